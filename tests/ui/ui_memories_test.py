"""The Memories tab in its real engine, against the real program on libraries laid out by
make_library: the loading line and the onboarding without albums, the album tree (a parent
and its children, expansion, the statistics panel, the sort buttons kept across a reload),
the storage card, an album re-sync through "/resync" with its one finished line, a re-sync
of an album whose source is missing, the face-index menu through the "/face_index" route,
relocation and cascade deletion on stubbed bindings with their events."""

import os
import shutil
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


def link_children(p, parent, children):
    """The bound GetAlbumsHierarchy answers the program's own hierarchy with member rows that
    put children under parent in both graphs (the library's registries hold no member rows)."""
    p.js("""
      const [device, parent, children] = arguments;
      return fetch('http://localhost:8765/albums_hierarchy?device=' + device).then(r => r.json()).then(h => {
        for (const g of [h.folders, h.semantic]) {
          const id = (n) => g.folders.find(f => f.name === n).id;
          g.members = children.map(c => ({folderId: id(parent), subFolderId: id(c)}));
        }
        window.go.main.App.GetAlbumsHierarchy = () => Promise.resolve(h);
      });""", PHONE, parent, children)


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


class AlbumTreeTest(ProgramTest):
    library = {"phones": [{
        "id": PHONE, "name": "Pixel 8", "lastSeen": 1700000000, "files": files("IMG", 1),
        "albums": [
            {"name": "Trips", "source": "{scratch}/src/Trips", "files": files("T", 2)},
            {"name": "Rome", "parent": "Trips", "source": "{scratch}/src/Rome", "files": files("R", 3)},
            {"name": "alps", "parent": "Trips", "source": "{scratch}/src/alps", "files": files("A", 1)},
            {"name": "Gone", "source": "{scratch}/src/Gone-missing"},
        ]}]}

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
        link_children(p, "Trips", ["Rome", "alps"])
        open_memories(p)
        p.wait_for("return !document.getElementById('album-hierarchy-card').hidden", 30)
        rows = tree_rows(p)
        self.assertEqual([r[0] for r in rows], ["Gone", "Trips"])
        self.assertEqual(rows[1][3][:len("Aggregated (collapsed): ")], "Aggregated (collapsed): ")
        self.assertIn("Total", p.text("album-tree"))
        self.assertIn("Memory Albums Storage", p.text("memories-storage-card"))
        self.assertTrue(p.text("memories-storage-total").startswith("Total: "))
        p.shot("memories-tree-collapsed")
        click_row(p, "Trips", ".tree-toggle")
        p.wait_for("return document.querySelectorAll('#album-tree .tree-row[data-key]').length === 4")
        rows = tree_rows(p)
        self.assertEqual([r[0] for r in rows], ["Gone", "Trips", "alps", "Rome"])
        self.assertEqual(rows[2][1], "18px")
        self.assertTrue(rows[1][3].startswith("Direct media: "))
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
        link_children(p, "Trips", ["Rome", "alps"])
        open_memories(p)
        p.wait_for("return !document.getElementById('album-hierarchy-card').hidden", 30)
        self.assertEqual(p.js("return [localStorage.getItem('tolvo_memories_tree_sort_mode_v1'), localStorage.getItem('tolvo_memories_tree_sort_dir_v1')]"),
                         ["created", "desc"])
        self.assertEqual(p.js("return document.getElementById('tree-sort-dir').title"), "Sort descending")
        self.assertEqual(len(tree_rows(p)), 2)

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
        p = self.program
        p.wait_ready()
        open_memories(p)
        p.wait_for("return !document.getElementById('album-hierarchy-card').hidden", 30)
        p.stub("OpenFolderPickerForRelocate", [{"result": "/new/place"}])
        p.js("window.__relocateAnswers = [{ok: false, missingFile: 'T_1.jpg'}, {ok: true}];"
             "window.go.main.App.RelocateFolderSource = () => new Promise(r => setTimeout(() => r(window.__relocateAnswers.shift()), 1200));")
        p.js("document.querySelector('#album-tree .fix-location').click()")
        p.wait_for("return !document.getElementById('modal-relocate').hidden")
        p.click("#modal-relocate [data-confirm]")
        p.wait_for("return !document.getElementById('modal-relocate-result').hidden")
        self.assertEqual(p.text("relocate-result-title"), "Validating new origin")
        self.assertTrue(p.js("return document.getElementById('relocate-result-ok').disabled"))
        p.shot("memories-relocation-busy")
        p.wait_for("return document.getElementById('relocate-result-title').textContent !== 'Validating new origin'")
        self.assertEqual(p.text("relocate-result-title"), "Relocation not accepted")
        self.assertEqual(p.text("relocate-result-text"), "The destination does not contain files from the source album. Missing file: T_1.jpg")
        p.click("#relocate-result-ok")
        p.js("document.querySelector('#album-tree .fix-location').click()")
        p.click("#modal-relocate [data-confirm]")
        p.wait_for("return document.getElementById('relocate-result-title').textContent === 'Relocation complete'")
        self.assertEqual(p.text("relocate-result-text"), "Album source location updated.")
        p.shot("memories-relocation-done")
        p.click("#relocate-result-ok")

    def test_cascade_delete_and_locked_files(self):
        p = self.program
        p.wait_ready()
        open_memories(p)
        p.wait_for("return !document.getElementById('album-hierarchy-card').hidden", 30)
        p.stub("DeleteFolderCascadeByDB", [{"result": {"count": 3}}])
        click_row(p, "Trips", "[data-action='Delete folder and sub-folders']")
        p.wait_for("return !document.getElementById('modal-album-confirm').hidden")
        self.assertEqual(p.text("album-confirm-text"), "Remove Trips and all sub-folders from Tolvo?Your files on disk will not be deleted.")
        p.click("#album-confirm-ok")
        p.wait_for("return document.getElementById('activity-log').textContent.includes('Deleted \"Trips\" cascade (3 folders).')")
        self.assertEqual(p.stub_calls("DeleteFolderCascadeByDB"), [[PHONE, "Trips"]])
        p.emit("folderDeleteLocked", {"deviceId": PHONE, "failed": {"/x/a": "busy"}})
        text = accept_alert(p)
        self.assertEqual(text, "Some files/folders are locked by another app and could not be deleted.\n"
                               "Please close explorers/players/antivirus locks and delete manually if needed:\n\n- /x/a\n  busy")


if __name__ == "__main__":
    unittest.main(verbosity=2)
