"""The Memories tab in its real engine, against the real program on libraries laid out by
make_library: the loading line and the onboarding without albums, the album tree through the
bound album reads and through the HTTP fall-back (a parent and its children, expansion, the
statistics panel, the sort buttons kept across a reload), the storage card, an album re-sync
through "/resync" with its one finished line, a re-sync of an album whose source is missing,
the face-index menu through the "/face_index" route and on the real face engine, relocation
through the queued folder picker and the real validation, cascade deletion with its progress
events and a folder that cannot be removed, and an album's Drive sync that must connect
first."""

import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Program, ProgramTest  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support import expected_conditions  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

PHONE = "ui-memories-phone-0001"


def accept_alert(p, timeout=15):
    WebDriverWait(p.driver, timeout).until(expected_conditions.alert_is_present())
    alert = p.driver.switch_to.alert
    text = alert.text
    alert.accept()
    return text


def files(prefix, n, shade=40):
    return [{"name": "%s_%d.jpg" % (prefix, i), "shade": shade + i * 10} for i in range(n)]


def record_events(p):
    """Keeps every event the page hears from now on in window.__events ({name, payload})."""
    p.js("""
      if (!window.__events) {
        window.__events = [];
        document.addEventListener('tolvo:event', (e) => window.__events.push({name: e.detail.name, payload: e.detail.payload || null}));
      }""")


def events(p, name):
    return p.js("return (window.__events || []).filter(e => e.name === arguments[0]).map(e => e.payload)", name)


def write_file(path, data=b"x"):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def open_memories(p):
    p.click('.tab[data-tab="memories"]')
    p.wait_for("return !document.getElementById('memories-loading') || document.getElementById('memories-loading').hidden")


def tree_rows(p):
    return p.js("return [...document.querySelectorAll('#album-tree .tree-row[data-key]')].map(r => "
                "[r.querySelector('.tree-label').textContent, r.querySelector('.tree-folder').style.paddingLeft, "
                "r.querySelector('.tree-media').textContent, r.querySelector('.tree-media').title])")


def click_row(p, album, css):
    p.js("const r = [...document.querySelectorAll('#album-tree .tree-row')].find(x => x.dataset.album === arguments[0]);"
         "r.querySelector(arguments[1]).click()", album, css)


class NoAlbumsTest(ProgramTest):
    library = {"phones": [{"id": PHONE, "name": "Pixel 8", "lastSeen": 1700000000, "files": files("IMG", 1)}]}

    def test_onboarding_start_without_albums(self):
        p = self.program
        p.wait_ready()
        open_memories(p)
        p.wait_for("return !document.getElementById('onboarding-start').hidden")
        self.assertIn("Start Your First Memory Album", p.text("onboarding-start"))
        self.assertIn("Scan Memory Albums", p.text("onboarding-scan"))
        self.assertFalse(p.visible("album-hierarchy-card"))
        self.assertFalse(p.visible("memories-storage-card"))
        p.shot("memories-onboarding-start")

    def test_face_index_menu_on_the_http_fallback(self):
        p = self.program
        p.wait_ready()
        p.click('.tab[data-tab="main"]')
        p.wait_for("return !!document.querySelector('#devices-table .face-index')")
        p.unbind("StartFaceIndex")
        p.unbind("StartFaceIndexClear")
        p.js("document.querySelector('#devices-table .face-index').click()")
        p.wait_for("return !document.getElementById('face-index-menu').hidden")
        p.shot("memories-face-index-menu")
        # Escape closes it; opening again and choosing Re-sync posts to the route.
        p.driver.find_element("tag name", "body").send_keys(Keys.ESCAPE)
        p.wait_for("return document.getElementById('face-index-menu').hidden")
        p.js("document.querySelector('#devices-table .face-index').click()")
        p.wait_for("return !document.getElementById('face-index-menu').hidden")
        p.click("#face-index-resync")
        text = accept_alert(p)
        self.assertTrue(text.startswith("Face index failed: "), text)
        self.assertIn("face recognition unavailable", text)
        p.wait_for("return !document.querySelector('#devices-table .face-index').disabled")
        # "Clear and re-sync" runs only after its confirmation.
        p.js("document.querySelector('#devices-table .face-index').click()")
        p.wait_for("return !document.getElementById('face-index-menu').hidden")
        p.click("#face-index-clear")
        p.wait_for("return !document.getElementById('modal-album-confirm').hidden")
        self.assertIn("Clear face index for default", p.text("album-confirm-text"))
        p.click("#modal-album-confirm [data-cancel]")
        p.wait_for("return document.getElementById('modal-album-confirm').hidden")
        p.js("document.querySelector('#devices-table .face-index').click()")
        p.wait_for("return !document.getElementById('face-index-menu').hidden")
        p.click("#face-index-clear")
        p.click("#album-confirm-ok")
        self.assertTrue(accept_alert(p).startswith("Face index failed: "))


# The albums' sources nest as the tree does: the hierarchy repair of the bound read puts
# Rome and alps under Trips in both registries.
ALBUM_TREE_LIBRARY = {"phones": [{
    "id": PHONE, "name": "Pixel 8", "lastSeen": 1700000000, "files": files("IMG", 1),
    "albums": [
        {"name": "Trips", "source": "{scratch}/src/Trips", "files": files("T", 2)},
        {"name": "Rome", "parent": "Trips", "source": "{scratch}/src/Trips/Rome", "files": files("R", 3)},
        {"name": "alps", "parent": "Trips", "source": "{scratch}/src/Trips/alps", "files": files("A", 1)},
        {"name": "Gone", "source": "{scratch}/src/Gone-missing", "files": files("G", 2)},
    ]}]}


def check_tree(test, p):
    """The tree of ALBUM_TREE_LIBRARY, collapsed and then with Trips expanded."""
    p.wait_for("return !document.getElementById('album-hierarchy-card').hidden", 30)
    rows = tree_rows(p)
    test.assertEqual([r[0] for r in rows], ["Gone", "Trips"])
    test.assertEqual(rows[1][3][:len("Aggregated (collapsed): ")], "Aggregated (collapsed): ")
    test.assertIn("Total", p.text("album-tree"))
    click_row(p, "Trips", ".tree-toggle")
    p.wait_for("return document.querySelectorAll('#album-tree .tree-row[data-key]').length === 4")
    rows = tree_rows(p)
    test.assertEqual([r[0] for r in rows], ["Gone", "Trips", "alps", "Rome"])
    test.assertEqual(rows[2][1], "18px")
    test.assertTrue(rows[1][3].startswith("Direct media: "))


class AlbumTreeTest(ProgramTest):
    library = ALBUM_TREE_LIBRARY

    @classmethod
    def setUpClass(cls):
        # The library is laid out first; then the source of "Gone" goes away.
        cls.program = Program(dev=cls.dev, library=cls.library)
        shutil.rmtree(os.path.join(cls.program.scratch, "src", "Gone-missing"))
        cls.program.start()
        cls.failed = False

    def test_a_tree_with_its_cards(self):
        p = self.program
        p.wait_ready()
        p.js("localStorage.removeItem('tolvo_memories_tree_sort_mode_v1'); localStorage.removeItem('tolvo_memories_tree_sort_dir_v1')")
        self.assertTrue(p.js("return typeof window.go.main.App.GetAlbumsHierarchy === 'function' && typeof window.go.main.App.GetFolders === 'function'"))
        open_memories(p)
        p.wait_for("return !document.getElementById('album-hierarchy-card').hidden", 30)
        self.assertIn("Memory Albums Storage", p.text("memories-storage-card"))
        self.assertTrue(p.text("memories-storage-total").startswith("Total: "))
        p.shot("memories-tree-collapsed")
        check_tree(self, p)
        click_row(p, "Rome", ".tree-label")
        p.wait_for("return document.querySelector('.stats-panel.open') !== null")
        self.assertIn("photos indexed", p.js("return document.querySelector('.stats-panel.open').textContent"))
        p.shot("memories-tree-expanded-stats")
        # Sort by created date, descending; both kept across a reload, the expansion not.
        p.click("#tree-sort-mode")
        p.click("#tree-sort-dir")
        self.assertEqual(p.js("return document.getElementById('tree-sort-mode').title"), "Sort by created date")
        p.driver.refresh()
        p.wait_ready()
        open_memories(p)
        p.wait_for("return !document.getElementById('album-hierarchy-card').hidden", 30)
        self.assertEqual(p.js("return [localStorage.getItem('tolvo_memories_tree_sort_mode_v1'), localStorage.getItem('tolvo_memories_tree_sort_dir_v1')]"),
                         ["created", "desc"])
        self.assertEqual(p.js("return document.getElementById('tree-sort-dir').title"), "Sort descending")
        self.assertEqual(len(tree_rows(p)), 2)
        p.js("localStorage.removeItem('tolvo_memories_tree_sort_mode_v1'); localStorage.removeItem('tolvo_memories_tree_sort_dir_v1')")
        p.driver.refresh()
        p.wait_ready()

    def test_a_tree_through_the_http_fallback(self):
        # Without the two bound reads the reader takes "/albums_hierarchy" and "/folders": the
        # same tree, from a fresh page so nothing read before is shown.
        p = self.program
        p.driver.refresh()
        p.wait_ready()
        p.js("""
          window.__reads = [];
          window.__readDone = false;
          const orig = window.fetch;
          window.fetch = (url, ...rest) => { window.__reads.push(String(url)); return orig(url, ...rest); };
          // The read that took "/folders" has ended once the albums are handed on after it.
          document.addEventListener('tolvo:albums', () => {
            if (window.__reads.some(u => u.includes('/folders?'))) window.__readDone = true;
          });""")
        p.unbind("GetAlbumsHierarchy")
        p.unbind("GetFolders")
        p.js("document.getElementById('memories-retry').click()")
        p.wait_for("return window.__readDone", 30)
        open_memories(p)
        check_tree(self, p)
        reads = p.js("return window.__reads")
        self.assertTrue(any("/albums_hierarchy?" in u for u in reads), reads)
        self.assertTrue(any("/folders?" in u for u in reads), reads)
        p.driver.refresh()
        p.wait_ready()

    def test_missing_source_only_toasts(self):
        p = self.program
        p.wait_ready()
        open_memories(p)
        p.wait_for("return !document.getElementById('album-hierarchy-card').hidden", 30)
        self.assertIn("Original folder is missing.", p.text("album-tree"))
        click_row(p, "Gone", "[data-action='Re-sync']")
        p.wait_for("return document.getElementById('toast-area').textContent === 'Original folder is missing. Fix location before re-sync.'")

    def test_album_resync_logs_once(self):
        p = self.program
        p.wait_ready()
        open_memories(p)
        p.wait_for("return !document.getElementById('album-hierarchy-card').hidden", 30)
        if not p.js("return [...document.querySelectorAll('#album-tree .tree-row')].some(x => x.dataset.album === 'Rome')"):
            click_row(p, "Trips", ".tree-toggle")
        click_row(p, "Rome", "[data-action='Re-sync']")
        p.wait_for("return [...document.querySelectorAll('#activity-log li')].some(li => li.textContent.startsWith('Finished syncing album \"Rome\"'))", 60)
        # The status poll also sees the end; the line stays single.
        p.js("return new Promise(r => setTimeout(r, 2500))")
        lines = p.js("return [...document.querySelectorAll('#activity-log li')].map(li => li.textContent)")
        self.assertEqual(len([l for l in lines if l.startswith('Finished syncing album "Rome"')]), 1, lines)

    def test_relocation_not_accepted_then_complete(self):
        # "Gone" is moved: first to a folder that lacks one of its files, then to one that holds
        # both. The real validation answers; the call is held 1.2 s on its way so the busy state
        # can be seen.
        p = self.program
        p.wait_ready()
        open_memories(p)
        p.wait_for("return !document.getElementById('album-hierarchy-card').hidden", 30)
        partial = os.path.join(p.scratch, "moved", "partial")
        whole = os.path.join(p.scratch, "moved", "whole")
        write_file(os.path.join(partial, "G_0.jpg"))
        write_file(os.path.join(whole, "G_0.jpg"))
        write_file(os.path.join(whole, "G_1.jpg"))
        p.js("""
          const real = window.go.main.App.RelocateFolderSource;
          window.__relocateCalls = [];
          window.go.main.App.RelocateFolderSource = (...args) => {
            window.__relocateCalls.push(args);
            return new Promise(r => setTimeout(r, 1200)).then(() => real(...args));
          };""")
        p.queue_folder(partial)
        p.js("[...document.querySelectorAll('#album-tree .fix-location')][0].click()")
        p.wait_for("return !document.getElementById('modal-relocate').hidden")
        self.assertEqual(p.text("relocate-album"), "Gone")
        p.click("#modal-relocate [data-confirm]")
        p.wait_for("return !document.getElementById('modal-relocate-result').hidden")
        self.assertEqual(p.text("relocate-result-title"), "Validating new origin")
        self.assertEqual(p.text("relocate-result-text"), "Checking Gone against the selected folder: " + partial)
        self.assertTrue(p.js("return document.getElementById('relocate-result-ok').disabled"))
        p.shot("memories-relocation-busy")
        p.wait_for("return document.getElementById('relocate-result-title').textContent !== 'Validating new origin'")
        self.assertEqual(p.text("relocate-result-title"), "Relocation not accepted")
        self.assertEqual(p.text("relocate-result-text"),
                         'The destination does not contain "G_1.jpg" from the source album. Missing file: G_1.jpg')
        self.assertEqual(p.js("return window.__relocateCalls"), [[PHONE, "Gone", partial]])
        p.click("#relocate-result-ok")
        self.assertIn("Original folder is missing.", p.text("album-tree"))
        p.queue_folder(whole)
        p.js("[...document.querySelectorAll('#album-tree .fix-location')][0].click()")
        p.click("#modal-relocate [data-confirm]")
        p.wait_for("return document.getElementById('relocate-result-title').textContent === 'Relocation complete'")
        self.assertEqual(p.text("relocate-result-text"),
                         "Album location updated. Tolvo will use the new source folder for future browsing and re-sync.")
        p.shot("memories-relocation-done")
        p.click("#relocate-result-ok")
        # The fresh read shows the album at home again.
        p.wait_for("return !document.getElementById('album-tree').textContent.includes('Original folder is missing.')")
        self.assertEqual([e["title"] for e in p.picker_log()], ["Select relocated album folder"] * 2)


class CascadeDeleteTest(ProgramTest):
    library = {"phones": [{
        "id": PHONE, "name": "Pixel 8", "lastSeen": 1700000000, "files": files("IMG", 1),
        "albums": [
            {"name": "Trips", "source": "{scratch}/src/Trips", "files": files("T", 2)},
            {"name": "Rome", "parent": "Trips", "source": "{scratch}/src/Trips/Rome", "files": files("R", 1)},
            {"name": "alps", "parent": "Trips", "source": "{scratch}/src/Trips/alps", "files": files("A", 1)},
            {"name": "Stuck", "source": "{scratch}/src/Stuck", "files": files("S", 1)},
            {"name": "Kept", "source": "{scratch}/src/Kept", "files": files("K", 1)},
        ]}]}

    @classmethod
    def setUpClass(cls):
        cls.program = Program(dev=cls.dev, library=cls.library)
        # A file of "Stuck"'s own folder that nobody may remove: immutable as root, in a
        # read-only folder otherwise.
        cls.stuck_dir = os.path.join(cls.program.library, PHONE, "Albums", "Stuck")
        cls.pinned = os.path.join(cls.stuck_dir, "pinned.bin")
        write_file(cls.pinned)
        if os.geteuid() == 0:
            cls.locked = subprocess.run(["chattr", "+i", cls.pinned], capture_output=True).returncode == 0
        else:
            os.chmod(cls.stuck_dir, 0o555)
            cls.locked = True
        cls.program.start()
        cls.failed = False

    @classmethod
    def tearDownClass(cls):
        if os.geteuid() == 0:
            subprocess.run(["chattr", "-i", cls.pinned], capture_output=True)
        elif os.path.isdir(cls.stuck_dir):
            os.chmod(cls.stuck_dir, 0o755)
        super().tearDownClass()

    def open_tree(self):
        p = self.program
        p.wait_ready()
        record_events(p)
        open_memories(p)
        p.wait_for("return !document.getElementById('album-hierarchy-card').hidden", 30)
        # The real call, with its arguments kept.
        p.js("""
          if (!window.__deleteCalls) {
            window.__deleteCalls = [];
            const real = window.go.main.App.DeleteFolderCascadeByDB;
            window.go.main.App.DeleteFolderCascadeByDB = (...args) => { window.__deleteCalls.push(args); return real(...args); };
          }""")

    def test_cascade_delete_with_progress(self):
        p = self.program
        self.open_tree()
        click_row(p, "Trips", "[data-action='Delete folder and sub-folders']")
        p.wait_for("return !document.getElementById('modal-album-confirm').hidden")
        self.assertEqual(p.text("album-confirm-text"), "Remove Trips and all sub-folders from Tolvo?Your files on disk will not be deleted.")
        self.assertEqual(p.text("album-confirm-ok"), "Remove")
        p.click("#album-confirm-ok")
        p.wait_for("return document.getElementById('activity-log').textContent.includes('Deleted \"Trips\" cascade (3 folders).')", 30)
        self.assertIn('Deleting "Trips"...', p.text("activity-log"))
        self.assertEqual(p.js("return window.__deleteCalls.slice(-1)"), [[PHONE, "Trips"]])
        progress = events(p, "folderDeleteProgress")
        self.assertTrue(progress and all(e["deleteDeviceId"] == PHONE and e["deleteFolder"] == "Trips" for e in progress), progress)
        self.assertIn({"deleteRunning": True, "deleteDeviceId": PHONE, "deleteFolder": "Trips", "deleteDone": 3, "deleteTotal": 3}, progress)
        self.assertFalse(progress[-1]["deleteRunning"])
        # The tree is drawn again without the three.
        p.wait_for("return [...document.querySelectorAll('#album-tree .tree-row[data-key]')].map(r => r.dataset.album).join() === 'Kept,Stuck'")
        for name in ("Trips", "Rome", "alps"):
            self.assertFalse(os.path.exists(os.path.join(p.library, PHONE, "Albums", name)), name)
        # The files on disk stay.
        self.assertTrue(os.path.exists(os.path.join(p.scratch, "src", "Trips", "Rome", "R_0.jpg")))

    def test_locked_files_alert(self):
        p = self.program
        if not self.locked:
            self.skipTest("chattr +i is refused here, so no folder can be made undeletable")
        self.open_tree()
        click_row(p, "Stuck", "[data-action='Delete folder and sub-folders']")
        p.wait_for("return !document.getElementById('modal-album-confirm').hidden")
        p.click("#album-confirm-ok")
        text = accept_alert(p, 30)
        head = ("Some files/folders are locked by another app and could not be deleted.\n"
                "Please close explorers/players/antivirus locks and delete manually if needed:\n\n- " + self.stuck_dir + "\n  ")
        locked = events(p, "folderDeleteLocked")
        self.assertEqual([list(e["failed"].keys()) for e in locked], [[self.stuck_dir]])
        self.assertTrue(locked[0]["failed"][self.stuck_dir])
        self.assertEqual(text, head + locked[0]["failed"][self.stuck_dir])
        self.assertEqual(p.js("return window.__deleteCalls.slice(-1)"), [[PHONE, "Stuck"]])
        p.wait_for("return document.getElementById('activity-log').textContent.includes('Deleted \"Stuck\" cascade (0 folders).')", 30)


FACE_MODELS = os.environ.get("TOLVO_UI_FACE_MODELS", "")


@unittest.skipUnless(FACE_MODELS and os.path.exists(os.path.join(FACE_MODELS, "face_embedding.onnx")),
                     "TOLVO_UI_FACE_MODELS names no folder of the tiny face models")
class FaceIndexTest(ProgramTest):
    library = {"phones": [{
        "id": PHONE, "name": "Pixel 8", "lastSeen": 1700000000, "files": files("IMG", 2),
        "albums": [{"name": "Trips", "source": "{scratch}/src/Trips", "files": files("T", 2)}]}]}

    @classmethod
    def setUpClass(cls):
        # The default family's embedding model where the program looks for it; the program
        # writes its carried runtime beside it.
        cls.program = Program(dev=cls.dev, library=cls.library)
        bin_dir = os.path.join(cls.program.env["XDG_CONFIG_HOME"], "Tolvo", "bin")
        os.makedirs(bin_dir, exist_ok=True)
        shutil.copy(os.path.join(FACE_MODELS, "face_embedding.onnx"), bin_dir)
        cls.program.start()
        cls.failed = False

    def run_menu(self, p, open_menu, clear, folder):
        before = len(events(p, "faceIndexComplete"))
        seen = len(events(p, "faceIndexProgress"))
        open_menu()
        p.wait_for("return !document.getElementById('face-index-menu').hidden")
        if clear:
            p.click("#face-index-clear")
            p.wait_for("return !document.getElementById('modal-album-confirm').hidden")
            self.assertIn("Clear face index for " + folder, p.text("album-confirm-text"))
            p.click("#album-confirm-ok")
        else:
            p.click("#face-index-resync")
        p.wait_for("return (window.__events || []).filter(e => e.name === 'faceIndexComplete').length > %d" % before, 60)
        done = events(p, "faceIndexComplete")[before]
        self.assertEqual(done, {"deviceId": PHONE, "folder": folder})
        progress = events(p, "faceIndexProgress")[seen:]
        self.assertTrue(progress and all(e["deviceId"] == PHONE and e["folder"] == folder for e in progress), progress)
        # Both pictures went through the engine.
        self.assertIn({"deviceId": PHONE, "folder": folder, "phase": "indexing", "done": 2, "total": 2}, progress)
        self.assertFalse(p.js("return !!(window.__alerts && window.__alerts.length)"))

    def test_face_index_on_the_real_engine(self):
        p = self.program
        p.wait_ready()
        # The Main tab's first tour is not part of this.
        p.js("localStorage.setItem('hasCompletedDevicesMainTour_v1', 'true')")
        p.driver.refresh()
        p.wait_ready()
        record_events(p)
        # An alert would be a failure of the run; it is kept rather than shown.
        p.js("window.__alerts = []; window.alert = (t) => window.__alerts.push(String(t));")
        # The camera roll from its device row: the button dimmed while the call runs, then back.
        p.click('.tab[data-tab="main"]')
        p.wait_for("return !!document.querySelector('#devices-table .face-index')")
        self.run_menu(p, lambda: p.js("document.querySelector('#devices-table .face-index').click()"), False, "default")
        p.wait_for("return !document.querySelector('#devices-table .face-index').disabled")
        # An album of the tree, then its clear-and-re-sync after the confirmation.
        open_memories(p)
        p.wait_for("return !document.getElementById('album-hierarchy-card').hidden", 30)
        self.run_menu(p, lambda: click_row(p, "Trips", "[data-action='Face index']"), False, "Trips")
        self.run_menu(p, lambda: click_row(p, "Trips", "[data-action='Face index']"), True, "Trips")
        self.assertEqual(p.js("return window.__alerts"), [])


class DriveSyncTest(ProgramTest):
    library = {"phones": [{
        "id": PHONE, "name": "Pixel 8", "lastSeen": 1700000000, "files": files("IMG", 1),
        "albums": [{"name": "Trips", "source": "{scratch}/src/Trips", "files": files("T", 1)}]}]}

    def test_album_drive_sync_connects_first(self):
        # Not signed in: the real sign-in runs first; this home holds no OAuth client, so it
        # ends at once without a browser, and the sync does not start.
        p = self.program
        p.wait_ready()
        record_events(p)
        open_memories(p)
        p.wait_for("return !document.getElementById('album-hierarchy-card').hidden", 30)
        p.js("""
          window.__driveCalls = [];
          for (const name of ['ConnectGoogleDrive', 'StartDriveSyncForFolder']) {
            const real = window.go.main.App[name];
            window.go.main.App[name] = (...args) => { window.__driveCalls.push([name, ...args]); return real(...args); };
          }""")
        click_row(p, "Trips", "[data-action='Sync to Drive']")
        self.assertEqual(accept_alert(p, 30), "Please connect Google Drive first.")
        self.assertEqual(p.js("return window.__driveCalls"), [["ConnectGoogleDrive", PHONE]])
        self.assertEqual(p.opened(), [])
        self.assertEqual(events(p, "driveFolderSyncComplete"), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
