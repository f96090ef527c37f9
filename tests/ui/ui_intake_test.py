"""Bringing folders in from the Memories tab, in the real engine against the real program and
its album management: folders laid out beforehand (JPEGs drawn by make_library), native
pickers answered through the automation queue, the real duplicate review and examination,
the real folder scan with its review and exact-match events, a real import of an album
folder that another library made, and the real hierarchy restore. Stubs stand in only for an
examination caught while it runs (tiny folders finish at once) and for a review that expires
in the middle of one; an emitted review stands in for a second review already queued when the
first scan review quits the scan (the scan itself waits for each decision)."""

import json
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import MAKE_LIBRARY, Program, ProgramTest  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support import expected_conditions  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

PHONE = "ui-intake-phone-0001"
OTHER = "ui-intake-other-0001"


def files(prefix, n, shade=40, width=64):
    return [{"name": "%s_%d.jpg" % (prefix, i), "shade": shade + i * 10, "width": width} for i in range(n)]


def lay_out_folders(program, albums):
    """Real folders of JPEGs for the test to bring in: the media folders ("source") of albums
    of another library, made by make_library under the scratch folder with a configuration of
    its own, so that the program's library knows none of them."""
    base = os.path.join(program.scratch, "other")
    config = os.path.join(program.scratch, "other-config", "Tolvo")
    os.makedirs(config, exist_ok=True)
    description = {"base": base, "phones": [{"id": OTHER, "name": "Other", "lastSeen": 1700000000, "albums": albums}]}
    text = json.dumps(description).replace("{scratch}", program.scratch)
    path = os.path.join(program.scratch, "other.json")
    with open(path, "w") as f:
        f.write(text)
    done = subprocess.run([MAKE_LIBRARY, config, path], capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError("make_library failed: " + done.stderr.strip())
    return os.path.join(base, OTHER, "Albums")


def open_memories(p):
    p.click('.tab[data-tab="memories"]')
    p.wait_for("return !document.getElementById('album-hierarchy-card').hidden", 30)


def album_names(p):
    return p.js("return window.__tolvoPage.state.albums.map(a => a.name)")


def review_state(p):
    return p.js("""
      const b = (id) => { const e = document.getElementById(id); return e.hidden ? null : [e.textContent, e.disabled]; };
      return {open: !document.getElementById('modal-review').hidden,
              title: document.getElementById('review-title').textContent,
              text: document.getElementById('review-text').textContent,
              path: document.getElementById('review-path').textContent,
              list: document.getElementById('review-list').textContent,
              buttons: ['review-skip', 'review-quit', 'review-examine', 'review-cancel', 'review-add'].map(b).filter(x => x)};""")


def wait_review(p, title=None, timeout=30):
    if title is None:
        p.wait_for("return !document.getElementById('modal-review').hidden", timeout)
    else:
        p.wait_for("return !document.getElementById('modal-review').hidden && document.getElementById('review-title').textContent === arguments[0]",
                   timeout, title)
    return review_state(p)


def wait_closed(p, timeout=30):
    p.wait_for("return document.getElementById('modal-review').hidden", timeout)


def wait_toast(p, text, timeout=30):
    p.wait_for("return document.getElementById('toast-area').textContent === arguments[0]", timeout, text)


def wait_log(p, text, timeout=60):
    p.wait_for("return [...document.querySelectorAll('#activity-log li')].some(li => li.textContent.startsWith(arguments[0]))", timeout, text)


def name_album(p, typed):
    p.wait_for("return !document.getElementById('modal-album-name').hidden")
    field = p.driver.find_element("id", "album-name-input")
    field.send_keys(Keys.CONTROL, "a")
    field.send_keys(typed, Keys.ENTER)


def accept_alert(p, timeout=15):
    WebDriverWait(p.driver, timeout).until(expected_conditions.alert_is_present())
    alert = p.driver.switch_to.alert
    text = alert.text
    alert.accept()
    return text


def picker_titles(p):
    return [e["title"] for e in p.picker_log() or []]


class IntakeTest(ProgramTest):
    library = {"phones": [{
        "id": PHONE, "name": "Pixel 8", "lastSeen": 1700000000, "files": files("IMG", 1),
        "albums": [
            {"name": "Trips", "source": "{scratch}/src/Trips", "files": files("T", 3, width=72)},
            {"name": "Summer", "source": "{scratch}/src/Summer", "files": files("S", 2, shade=120, width=80)},
        ]}]}

    @classmethod
    def setUpClass(cls):
        cls.program = Program(dev=cls.dev, library=cls.library)
        cls.other_albums = lay_out_folders(cls.program, [
            {"name": "Holiday", "source": "{scratch}/holiday-src/Holiday", "files": files("H", 2, shade=150, width=88)},
            {"name": "fresh", "source": "{scratch}/new/fresh", "files": files("F", 1, shade=200, width=96)},
            {"name": "SummerNew", "source": "{scratch}/new/Summer", "files": files("N", 1, shade=210, width=104)},
            # The same pictures as the library's own "Trips", byte for byte.
            {"name": "TripsCopy", "source": "{scratch}/copy/Trips", "files": files("T", 3, width=72)},
            {"name": "a1", "source": "{scratch}/scanA/Summer", "files": files("A", 1, shade=220, width=112)},
            {"name": "a2", "source": "{scratch}/scanA/beach", "files": files("B", 1, shade=230, width=120)},
            {"name": "b1", "source": "{scratch}/scanB/Summer", "files": files("C", 1, shade=240, width=128)},
            {"name": "b2", "source": "{scratch}/scanB/Trips", "files": files("D", 1, shade=245, width=136)},
            {"name": "c1", "source": "{scratch}/src/beach2", "files": files("E", 1, shade=250, width=144)},
        ])
        # The imported album folder has its thumbnails, as the other library's re-sync left them.
        thumbs = os.path.join(cls.other_albums, "Holiday", ".thumbnails")
        os.makedirs(thumbs, exist_ok=True)
        for f in files("H", 2):
            with open(os.path.join(thumbs, f["name"] + ".thumb"), "wb") as out:
                out.write(b"\xff\xd8\xff\xd9")
        cls.program.start()
        cls.failed = False

    def scratch(self, *parts):
        return os.path.join(self.program.scratch, *parts)

    def test_1_add_flows(self):
        p = self.program
        p.wait_ready()
        open_memories(p)
        for button in ("album-scan-button", "album-restore-button", "album-add-button", "album-import-button"):
            self.assertTrue(p.visible(button), button)
        self.assertEqual(p.js("return document.getElementById('album-add-button').title"), "Add new memory folder")
        p.shot("intake-toolbar")

        # A folder that is already an album's source: only "Close", nothing added.
        p.queue_folder(self.scratch("src", "Trips"))
        p.click("#album-add-button")
        p.wait_for("return !document.getElementById('modal-album-name').hidden")
        self.assertEqual(p.js("const i = document.getElementById('album-name-input');"
                              "return [i.value, i.placeholder, i.selectionStart, i.selectionEnd, i.dir]"),
                         ["Trips", "Trips", 0, 5, "auto"])
        self.assertIn("Select folder for Read Only Memories", picker_titles(p))
        p.shot("intake-name-modal")
        name_album(p, "Trips again")
        r = wait_review(p)
        self.assertEqual(r["title"], "This directory already exists")
        self.assertEqual(r["text"], "This exact directory is already used by an album and cannot be added again.")
        self.assertEqual(r["list"], "Existing folder: Trips")
        self.assertEqual(r["path"], self.scratch("src", "Trips"))
        self.assertEqual(r["buttons"], [["Close", False]])
        p.shot("intake-review-exact")
        p.click("#review-skip")
        wait_closed(p)
        self.assertEqual(sorted(album_names(p)), ["Summer", "Trips", "default"])

        # A new folder without look-alikes is added at once, under its cleaned name.
        p.queue_folder(self.scratch("new", "fresh"))
        p.click("#album-add-button")
        name_album(p, "my trip/2024")
        wait_toast(p, "Added album: my_trip2024")
        p.wait_for("return window.__tolvoPage.state.albums.some(a => a.name === 'my_trip2024')")
        p.wait_for("return [...document.querySelectorAll('#album-tree .tree-row')].some(r => r.dataset.album === 'my_trip2024')")

        # Cancelling the name adds nothing; so does an empty picker answer.
        p.queue_folder(self.scratch("new", "Summer"))
        p.click("#album-add-button")
        p.wait_for("return !document.getElementById('modal-album-name').hidden")
        p.driver.find_element("id", "album-name-input").send_keys(Keys.ESCAPE)
        p.wait_for("return document.getElementById('modal-album-name').hidden")
        p.queue_folder("")
        p.click("#album-add-button")
        p.js("return new Promise(r => setTimeout(r, 500))")
        self.assertTrue(p.js("return document.getElementById('modal-album-name').hidden"))

        # A name the program refuses: the alert with its error.
        p.queue_folder(self.scratch("new", "Summer"))
        p.click("#album-add-button")
        name_album(p, "default")
        self.assertEqual(accept_alert(p), "Failed to add folder: valid device and album name required")

        # Same name as an album, other pictures: examined, "Different media", added as "_1".
        p.queue_folder(self.scratch("new", "Summer"))
        p.click("#album-add-button")
        name_album(p, "Summer")
        r = wait_review(p, "Possible duplicate folders")
        self.assertEqual(r["list"], "Summer\nSame folder name")
        self.assertTrue(r["text"].startswith("Cached names, file counts or total bytes suggest a possible duplicate."), r["text"])
        self.assertEqual(r["buttons"], [["Skip folder", False], ["Examine with SHA-256", False], ["Add without examination", False]])
        p.shot("intake-review-candidates")
        p.click("#review-examine")
        r = wait_review(p, "Examination results")
        self.assertEqual(r["text"], "Review the comparisons below. You can choose to add this folder, even if its media is identical.")
        self.assertEqual(r["list"], "Summer\nDifferent media")
        self.assertEqual(r["buttons"], [["Skip folder", False], ["Examine with SHA-256", False], ["Add folder", False]])
        p.shot("intake-review-complete-different")
        p.click("#review-add")
        wait_toast(p, "Added album: Summer_1")
        p.wait_for("return window.__tolvoPage.state.albums.some(a => a.name === 'Summer_1')")

        # The very same pictures under the same name: "Identical media", "Add anyway"; Escape skips.
        p.queue_folder(self.scratch("copy", "Trips"))
        p.click("#album-add-button")
        name_album(p, "Trips")
        wait_review(p, "Possible duplicate folders")
        p.click("#review-examine")
        r = wait_review(p, "Examination results")
        self.assertEqual(r["list"], "Trips\nIdentical media (SHA-256 verified)")
        self.assertEqual(r["buttons"][-1], ["Add anyway", False])
        p.shot("intake-review-complete-identical")
        p.driver.find_element("tag name", "body").send_keys(Keys.ESCAPE)
        wait_closed(p)
        p.js("return new Promise(r => setTimeout(r, 300))")
        self.assertNotIn("Trips_1", album_names(p))

    def test_2_examination_states_caught_on_stubs(self):
        p = self.program
        p.wait_ready()
        open_memories(p)
        # The review is the program's own; its examination is held running by a stubbed progress read.
        p.stub("StartAlbumImportExamination", [{"result": None}])
        p.stub("GetAlbumImportProgress", [{"result": {"state": "running", "phase": "Hashing candidate media", "done": 3 * 1048576, "total": 8 * 1048576, "results": []}}])
        p.stub("CancelAlbumImportExamination", [{"result": None}])
        p.queue_folder(self.scratch("copy", "Trips"))
        p.click("#album-add-button")
        name_album(p, "Trips")
        wait_review(p, "Possible duplicate folders")
        p.click("#review-examine")
        r = wait_review(p, "Examining folder contents")
        p.wait_for("return document.getElementById('review-progress-text').textContent !== ''")
        self.assertEqual(r["text"], "Reading photos and videos from the new folder and the listed suspects. You can cancel this examination.")
        self.assertEqual(p.text("review-phase"), "Hashing candidate media")
        self.assertEqual(p.text("review-progress-text"), "37% · 3.0 MB / 8.0 MB")
        p.wait_for("return !document.getElementById('review-cancel').disabled")
        self.assertEqual([b[0] for b in review_state(p)["buttons"]], ["Skip folder", "Cancel examination", "Add without examination"])
        p.shot("intake-review-examining")
        # Escape presses "Cancel examination"; the next read shows the cancelled state.
        p.stub("GetAlbumImportProgress", [{"result": {"state": "cancelled", "results": [{"name": "Trips", "status": "different"}]}}])
        p.driver.find_element("tag name", "body").send_keys(Keys.ESCAPE)
        r = wait_review(p, "Examination cancelled")
        self.assertEqual(len(p.stub_calls("CancelAlbumImportExamination")), 1)
        self.assertEqual(r["text"], "The examination stopped. Unfinished comparisons are unverified. You can still add the folder.")
        self.assertEqual(r["list"], "Trips\nDifferent media")
        p.shot("intake-review-cancelled")
        # An examination that ends otherwise is incomplete.
        p.stub("GetAlbumImportProgress", [{"result": {"state": "error", "results": [{"name": "Trips", "status": "unavailable", "detail": "source folder is gone"}]}}])
        p.click("#review-examine")
        r = wait_review(p, "Examination incomplete")
        self.assertEqual(r["list"], "Trips\nCould not verify: source folder is gone")
        p.shot("intake-review-incomplete")
        # A review gone from the program: only "Skip folder", which closes with nothing added.
        p.stub("GetAlbumImportProgress", [{"error": "album review expired; select the folder again"}])
        p.click("#review-examine")
        p.wait_for("return document.getElementById('review-text').textContent === 'This review is no longer available. Select the folder again.'")
        self.assertEqual(review_state(p)["buttons"], [["Skip folder", False], ["Examine with SHA-256", True], ["Add folder", True]])
        p.shot("intake-review-expired")
        p.click("#review-skip")
        wait_closed(p)
        # A reload brings the real bindings back.
        p.driver.refresh()
        p.wait_ready()

    def test_3_scans(self):
        p = self.program
        p.wait_ready()
        open_memories(p)

        # A scan whose first proposal looks like an album: a scan review; added without examination.
        p.queue_folder(self.scratch("scanA"))
        p.click("#album-scan-button")
        p.wait_for("return !document.getElementById('modal-scan').hidden")
        self.assertIn("Only subdirectories with 5+ photos or videos will be added as memory albums.", p.text("modal-scan"))
        p.shot("intake-scan-modal")
        p.click("#modal-scan [data-confirm]")
        r = wait_review(p, "Possible duplicate folders")
        self.assertIn("Choose a directory to scan for memories", picker_titles(p))
        self.assertEqual(r["path"], self.scratch("scanA", "Summer"))
        self.assertIn("Summer\nSame folder name", r["list"])
        self.assertEqual([b[0] for b in r["buttons"]], ["Skip folder", "Quit scan", "Examine with SHA-256", "Add without examination"])
        wait_log(p, 'Scanning "%s" for memory albums…' % self.scratch("scanA"))
        p.shot("intake-review-scan")
        p.click("#review-add")
        wait_closed(p)
        wait_log(p, "Finished scan 3 albums")
        p.wait_for("return ['scanA', 'scanA.Summer', 'scanA.beach'].every(n => window.__tolvoPage.state.albums.some(a => a.name === n))", 30)

        # Quitting a scan in its first review: neither a review queued behind it nor a later one shows.
        p.queue_folder(self.scratch("scanB"))
        p.click("#album-scan-button")
        p.click("#modal-scan [data-confirm]")
        r = wait_review(p, "Possible duplicate folders")
        self.assertEqual(r["path"], self.scratch("scanB", "Summer"))
        p.emit("albumImportReview", {"id": "0" * 32, "deviceId": PHONE, "path": "/queued/behind", "name": "behind", "exact": "",
                                     "candidates": [{"name": "Trips", "path": "/x", "reason": "Same folder name"}]})
        p.click("#review-quit")
        wait_closed(p)
        wait_log(p, "Finished scan 1 albums")
        p.js("return new Promise(r => setTimeout(r, 1500))")
        self.assertTrue(p.js("return document.getElementById('modal-review').hidden"))
        self.assertNotIn("scanB.Trips", album_names(p))

        # A scan over folders that already are albums: their exact matches, one dialog after the other.
        p.queue_folder(self.scratch("src"))
        p.click("#album-scan-button")
        p.click("#modal-scan [data-confirm]")
        r = wait_review(p, "This directory already exists")
        self.assertEqual(r["list"], "Existing folder: Summer")
        self.assertEqual(r["buttons"], [["Close", False], ["Quit scan", False]])
        p.shot("intake-review-scan-exact")
        p.click("#review-skip")
        p.wait_for("return document.getElementById('review-list').textContent === 'Existing folder: Trips'")
        p.click("#review-skip")
        wait_closed(p)
        wait_log(p, "Finished scan 2 albums")
        p.wait_for("return window.__tolvoPage.state.albums.some(a => a.name === 'src.beach2')", 30)

        # A root that cannot be walked: the check failure's line and toast.
        root = self.scratch("src", "Trips", "T_0.jpg")
        p.queue_folder(root)
        p.click("#album-scan-button")
        p.click("#modal-scan [data-confirm]")
        wait_toast(p, "Folder skipped: %s. album scan source must be a directory: %s" % (root, root))
        wait_log(p, "Could not check folder: " + root)

    def test_4_import(self):
        p = self.program
        p.wait_ready()
        open_memories(p)
        folder = os.path.join(self.other_albums, "Holiday")
        p.click("#album-import-button")
        p.wait_for("return !document.getElementById('modal-import').hidden")
        self.assertTrue(p.text("import-text").startswith("Choose a Tolvo memory album folder that contains tolvo.db, .source, and .thumbnails."))
        self.assertFalse(p.visible("import-run"))
        p.queue_folder(folder)
        p.click("#import-choose")
        p.wait_for("return document.getElementById('import-progress-label').textContent === 'Album is ready'", 30)
        self.assertIn("Choose Tolvo album folder to import", picker_titles(p))
        self.assertEqual(p.text("import-progress-pct"), "100%")
        details = p.text("import-details").split("\n")
        self.assertEqual(details[:6], ["Album: Holiday", "Media rows: 2", "Source: " + self.scratch("holiday-src", "Holiday"),
                                       "Destination: " + os.path.join(p.library, PHONE, "Albums", "Holiday"),
                                       "Vector index: no", "Face index: no"])
        self.assertIn("Checked source files:", details)
        self.assertIn("- H_0.jpg.thumb", details)
        self.assertEqual(p.text("import-text"), 'Ready to import "Holiday" with 2 media rows.')
        self.assertTrue(p.visible("import-run"))
        p.shot("intake-import-ready")
        p.click("#import-run")
        p.wait_for("return document.getElementById('modal-import').hidden", 60)
        self.assertEqual(p.text("import-progress-label"), "Import complete")
        p.wait_for("return window.__tolvoPage.state.albums.some(a => a.name === 'Holiday')", 30)

        # The same folder again: its destination exists now.
        p.click("#album-import-button")
        p.queue_folder(folder)
        p.click("#import-choose")
        p.wait_for("return document.getElementById('import-progress-label').textContent === 'Album needs attention'", 30)
        self.assertEqual(p.text("import-progress-pct"), "90%")
        self.assertEqual(p.text("import-text"), 'Album "Holiday" already exists for this device.')
        self.assertFalse(p.visible("import-run"))
        p.shot("intake-import-exists")
        # Escape leaves it open; Cancel closes it.
        p.driver.find_element("tag name", "body").send_keys(Keys.ESCAPE)
        self.assertFalse(p.js("return document.getElementById('modal-import').hidden"))
        p.click("#import-cancel")
        p.wait_for("return document.getElementById('modal-import').hidden")

    def test_0_restore(self):
        p = self.program
        p.wait_ready()
        open_memories(p)
        # The progress modal's time on screen, measured in the page.
        p.js("""window.__restoreShown = [];
          new MutationObserver(() => window.__restoreShown.push([document.getElementById('modal-restore-progress').hidden, performance.now()]))
            .observe(document.getElementById('modal-restore-progress'), {attributes: true, attributeFilter: ['hidden']});""")
        outcomes = []
        for _ in range(2):
            p.click("#album-restore-button")
            p.wait_for("return !document.getElementById('modal-restore').hidden")
            self.assertIn("Restore semantic hierarchy to exactly match folders.db?", p.text("modal-restore"))
            p.click("#modal-restore [data-confirm]")
            p.wait_for("return !document.getElementById('modal-restore-progress').hidden")
            if not outcomes:
                p.shot("intake-restore-progress")
            p.wait_for("return document.getElementById('modal-restore-progress').hidden", 30)
            outcomes.append(p.js("return document.getElementById('toast-area').textContent"))
            self.assertEqual(p.text("restore-progress-label"), "Aligning semantic hierarchy with folders.db...")
        # The library's semantic graph is empty, unlike folders.db: restored once, then it matches.
        self.assertEqual(outcomes, ["Hierarchy restored", "Nothing to restore"])
        wait_log(p, "Nothing to restore")
        self.assertTrue(p.js("return document.getElementById('activity-log').textContent.includes('Album Hirarchy Restored to origin')"))
        self.assertEqual(sorted(p.js("return window.__tolvoPage.state.hierarchy.semantic.folders.map(f => f.name)")), ["Summer", "Trips"])
        shown = p.js("return window.__restoreShown")
        spans = [shown[i + 1][1] - shown[i][1] for i in range(0, len(shown) - 1, 2) if not shown[i][0] and shown[i + 1][0]]
        self.assertEqual(len(spans), 2, shown)
        # (The observer notes each change a moment after it; a few milliseconds of that slack.)
        self.assertTrue(all(s >= 895 for s in spans), spans)


class OnboardingScanTest(ProgramTest):
    library = {"phones": [{"id": PHONE, "name": "Pixel 8", "lastSeen": 1700000000, "files": files("IMG", 1)}]}

    @classmethod
    def setUpClass(cls):
        cls.program = Program(dev=cls.dev, library=cls.library)
        # The scan root becomes an album "ob"; its sub-folder of the same name is then a look-alike,
        # whose review holds the scan while the onboarding shows it running.
        lay_out_folders(cls.program, [{"name": "o1", "source": "{scratch}/ob/ob", "files": files("O", 1, shade=90, width=70)}])
        cls.program.start()
        cls.failed = False

    def test_first_scan_from_the_empty_state(self):
        p = self.program
        p.wait_ready()
        p.js("localStorage.removeItem('tolvo_first_scan_complete_v1'); localStorage.setItem('hasCompletedTour_v2', 'true')")
        p.click('.tab[data-tab="memories"]')
        p.wait_for("return !document.getElementById('onboarding-start').hidden", 30)
        p.queue_folder(os.path.join(p.scratch, "ob"))
        p.click("#onboarding-scan")
        p.wait_for("return !document.getElementById('modal-scan').hidden")
        p.click("#modal-scan [data-confirm]")
        r = wait_review(p, "Possible duplicate folders")
        self.assertEqual(r["list"], "ob\nSame folder name, cached file count and total bytes")
        # Behind the review the onboarding is locked in its scanning state, with the albums found so far.
        p.wait_for("return !document.getElementById('onboarding-scanning').hidden && document.getElementById('onboarding-found').textContent === 'Found 1 albums so far...'", 30)
        self.assertTrue(p.js("return document.getElementById('album-hierarchy-card').hidden"))
        self.assertEqual(p.js("return window.__tolvoPage.state.albums.map(a => a.name)"), ["default", "ob"])
        p.js("document.getElementById('modal-review').style.visibility = 'hidden'")
        p.shot("intake-onboarding-scanning")
        p.js("document.getElementById('modal-review').style.visibility = ''")
        p.click("#review-skip")
        wait_closed(p)
        p.wait_for("return !document.getElementById('onboarding-success').hidden", 60)
        self.assertIn("Your Memories are Ready!", p.text("onboarding-success"))
        self.assertTrue(p.js("return document.getElementById('album-hierarchy-card').hidden"))
        p.shot("intake-onboarding-success")
        p.click("#onboarding-finish")
        p.wait_for("return !!document.querySelector('.tolvo-tour-popover')", 10)
        self.assertEqual(p.js("return document.querySelector('.tolvo-tour-popover').textContent.includes('Memory Album Hierarchy')"), True)
        self.assertEqual(json.loads(p.js("return localStorage.getItem('tolvo_first_scan_complete_v1')")), {PHONE: True})
        p.shot("intake-onboarding-tour")
        self.assertFalse(p.js("return document.getElementById('album-hierarchy-card').hidden"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
