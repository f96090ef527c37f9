"""The Components tab in its real engine, against the real program: the relevance slider and
the Faces settings written through the real store, the sub-tab kept across tabs, the
missing-binding paths; SigLIP2 and Buffalo_L packs of tiny ONNX models (the model tests'
fixtures) chosen through the queued folder picker, with their real smoke tests and switches,
the manifest copied through the runtime's clipboard; the global faces rebuild, complete and
cancelled, on a face index made by the real face indexing; the downloads through the queued
picker with the program's own tables; the face diagnostics on a memory album's real face
index (the merge check, the nearest faces and the cluster report with their pages, the
openers).

Stubs stay only where the program cannot produce a case on demand: a report under
capitalised keys, the inert diagnostics seam's answer and a report without a log (the
program's reports are lower-camel and always carry a log, and its seam is installed); a
download that runs or succeeds and a server's failing answer (the program's tables carry no
published links or digests and cannot be aimed at a local server)."""

import glob
import json
import os
import shutil
import sqlite3
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ProgramTest  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support import expected_conditions  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

PHONE = "comp-phone-1"
# The tiny models the model tests make at build time (scripts/make-siglip2-fixture.py,
# tests/face/make_face_models.py).
SIGLIP2_FIXTURE = os.environ.get("TOLVO_UI_SIGLIP2_FIXTURE", "")
FACE_MODELS = os.environ.get("TOLVO_UI_FACE_MODELS", "")
SIGLIP2_NO_FOLDER = "Choose a folder and drop the SigLIP2 model pack files listed above."
BUFFALO_NO_FOLDER = ("Download buffalo_l.zip from InsightFace, copy det_10g.onnx + w600k_r50.onnx + manifest.json, "
                     "then choose folder.")
SMOKE_PASSED = "ONNX smoke test passed — ready to switch."
FILES_OK = "Files OK — run the ONNX smoke test before switching."


def accept_alert(p, timeout=15):
    WebDriverWait(p.driver, timeout).until(expected_conditions.alert_is_present())
    alert = p.driver.switch_to.alert
    text = alert.text
    alert.accept()
    return text


def photo(name, shade):
    # Large enough for the tiny detector's one face (at 80, 80 of its 640 square).
    return {"name": name, "width": 640, "height": 640, "shade": shade}


def make_pack(folder, files):
    """A pack folder: each (name, source) copied, each (name, None) left out; manifest.json
    is written by the caller."""
    os.makedirs(folder, exist_ok=True)
    for name, source in files:
        shutil.copy(source, os.path.join(folder, name))
    return folder


class ComponentsTest(ProgramTest):
    library = {"phones": [{"id": PHONE, "name": "Pixel 7", "lastSeen": 1700000000,
                           "files": [photo("IMG_1.jpg", 90), photo("IMG_2.jpg", 170)],
                           "albums": [{"name": "Trip 2024", "files": [photo("TRIP_1.jpg", 60), photo("TRIP_2.jpg", 200)]},
                                      {"name": "Beach", "files": []}]}]}

    @classmethod
    def setUpClass(cls):
        for path in (os.path.join(SIGLIP2_FIXTURE, "text.onnx"), os.path.join(FACE_MODELS, "w600k_r50.onnx")):
            if not os.path.isfile(path):
                raise RuntimeError("the model fixture %r is missing (TOLVO_UI_SIGLIP2_FIXTURE, TOLVO_UI_FACE_MODELS)" % path)
        super().setUpClass()

    def setUp(self):
        p = self.program
        p.wait_ready()
        p.wait_for("return window.__tolvoPage.state.selected === arguments[0]", 20, PHONE)

    def open_tab(self, sub=None):
        p = self.program
        p.click(".tab[data-tab=main]")
        p.click(".tab[data-tab=components]")
        if sub:
            p.click(".comp-subtab[data-subtab=%s]" % sub)

    def keep(self, *names):
        """The bound methods named are put back when the test ends (after unbind or stub)."""
        p = self.program
        p.js("window.__kept = window.__kept || {};"
             "for (const n of arguments[0]) if (!(n in window.__kept)) window.__kept[n] = window.go.main.App[n];", list(names))
        self.addCleanup(p.js, "for (const n of arguments[0]) { window.go.main.App[n] = window.__kept[n]; delete window.__kept[n]; }",
                        list(names))

    def hold(self, name):
        """The next call of the bound method waits for release(name), then runs the real one."""
        self.keep(name)
        self.program.js("const n = arguments[0], real = window.__kept[n];"
                        "window.go.main.App[n] = (...a) => new Promise((r) => (window['__hold_' + n] = r)).then(() => real(...a));", name)

    def release(self, name):
        self.program.js("window['__hold_' + arguments[0]]()", name)

    def record_events(self):
        self.program.js("window.__events = [];"
                        "if (!window.__recording) { window.__recording = true;"
                        "  document.addEventListener('tolvo:event', (e) => window.__events.push(e.detail)); }")

    def events(self, name):
        return self.program.js("return window.__events.filter((e) => e.name === arguments[0]).map((e) => e.payload)", name)

    def picker_titles(self):
        log = self.program.picker_log()
        if isinstance(log, str):
            log = json.loads(log)
        return [entry["title"] for entry in log]

    def call(self, name, *args):
        """Calls a bound method; its result, or {"error": text}."""
        return self.program.driver.execute_async_script(
            "const done = arguments[arguments.length - 1], [n, a] = [arguments[0], arguments[1]];"
            "window.go.main.App[n](...a).then((v) => done(v === undefined ? null : v), (e) => done({error: String(e)}));",
            name, list(args))

    def reenter(self):
        self.program.click(".tab[data-tab=about]")
        self.program.click(".tab[data-tab=components]")

    def settings(self):
        path = os.path.join(self.program.env["XDG_CONFIG_HOME"], "Tolvo", "base_path.json")
        with open(path) as f:
            return json.load(f)

    def test_1_relevance_faces_fields_and_the_kept_sub_tab(self):
        p = self.program
        self.open_tab("ai")
        p.wait_for("return document.getElementById('comp-relevance-value').textContent === '0.23'")
        # Releasing the slider saves its value; Reset saves 0.23.
        p.js("const s = document.getElementById('comp-relevance'); s.value = '0.31';"
             "s.dispatchEvent(new Event('input')); s.dispatchEvent(new Event('change'));")
        self.assertEqual(p.text("comp-relevance-value"), "0.31")
        deadline = time.time() + 10
        while abs(self.settings().get("searchMinScore", 0) - 0.31) > 1e-9 and time.time() < deadline:
            time.sleep(0.1)
        self.assertAlmostEqual(self.settings()["searchMinScore"], 0.31)
        p.click("#comp-relevance-reset")
        self.assertEqual(p.text("comp-relevance-value"), "0.23")
        deadline = time.time() + 10
        while abs(self.settings().get("searchMinScore", 0) - 0.23) > 1e-9 and time.time() < deadline:
            time.sleep(0.1)
        self.assertAlmostEqual(self.settings()["searchMinScore"], 0.23)

        # The Faces settings: 0 saved as 3; 5000 kept by the store as 1000 and shown so.
        self.open_tab("faces")
        p.js("document.getElementById('comp-faces-settings').open = true")
        p.wait_for("return document.getElementById('faces-limit').value !== ''")
        p.js("const f = document.getElementById('faces-min'); f.value = '0'; f.dispatchEvent(new Event('change'))")
        p.wait_for("return document.getElementById('faces-status').textContent === 'Saved.'")
        self.assertEqual(p.js("return document.getElementById('faces-min').value"), "3")
        self.assertEqual(self.settings()["globalFacesMinCount"], 3)
        p.js("document.getElementById('faces-status').textContent = '';"
             "const f = document.getElementById('faces-limit'); f.value = '5000'; f.dispatchEvent(new Event('change'))")
        p.wait_for("return document.getElementById('faces-limit').value === '1000'")
        self.assertEqual(p.text("faces-status"), "Saved.")
        self.assertEqual(self.settings()["globalFacesPageLimit"], 1000)
        p.js("document.getElementById(arguments[0]).scrollIntoView()", "comp-faces-settings")
        p.shot("components-faces-settings")

        # The sub-tab stays chosen across tab switches.
        p.click(".tab[data-tab=about]")
        p.click(".tab[data-tab=components]")
        self.assertEqual(p.js("return document.querySelector('.comp-subtab.active').dataset.subtab"), "faces")
        self.assertTrue(p.visible("comp-page-faces"))
        self.assertFalse(p.visible("comp-page-ai"))

    def test_2_missing_bindings_show_dashes_and_the_unavailable_download(self):
        p = self.program
        names = ("GetComponentStatus", "GetAISearchModelStatus", "DownloadSigLIP2ModelFiles")
        self.keep(*names)
        for name in names:
            p.unbind(name)
        self.open_tab("ai")
        p.wait_for("return document.getElementById('comp-ffmpeg-text').textContent === '—'")
        self.assertEqual(p.text("comp-ai-state"), "—")
        # The folder shown is the real configuration folder.
        folder = os.path.join(p.env["XDG_CONFIG_HOME"], "Tolvo")
        self.assertIn(folder + "/bin", p.text("comp-bundled"))
        p.shot("components-ai-missing-bindings")
        self.open_tab("downloads")
        p.click("#siglip2-dl-all")
        unavailable = ("Download is unavailable in this running desktop build. Restart/rebuild the desktop app "
                       "so the new backend method is loaded.")
        self.assertEqual(accept_alert(p), unavailable)
        self.assertEqual(p.text("siglip2-dl-status"), unavailable)

    def test_3_ai_cards_real_packs_smoke_test_and_switch(self):
        p = self.program
        p.sync(PHONE, "Pixel 7")  # the phone is seen, so the index lines count its camera roll
        self.open_tab("ai")
        # This build carries no CLIP model: the row and card say so.
        p.wait_for("return document.getElementById('comp-ai-state').textContent === 'No AI yet'")
        self.assertEqual(p.text("comp-ai-reason"), "No AI model connected yet. Download and choose SigLIP2 to enable search.")
        self.assertNotEqual(p.text("comp-ffmpeg-text"), "—")
        p.wait_for("return document.getElementById('siglip2-status').textContent !== ''")
        self.assertEqual(p.text("clip-desc"), "Default CLIP model is not embedded in this build. Use SigLIP2 after downloading the model pack.")
        self.assertEqual(p.text("clip-status"), "Status: no default model embedded")
        self.assertFalse(p.visible("clip-use"))
        self.assertEqual(p.text("siglip2-status"), SIGLIP2_NO_FOLDER)
        self.assertEqual(p.js("return document.getElementById('siglip2-status').className"), "comp-status grey")
        self.assertFalse(p.visible("siglip2-path"))
        self.assertFalse(p.visible("siglip2-test"))
        self.assertEqual(p.text("siglip2-index"), "Index: 0 / 2 indexed")
        # The open buttons reveal the tool's folder, and the bin folder for the absent model.
        bin_dir = os.path.join(p.env["XDG_CONFIG_HOME"], "Tolvo", "bin")
        ffmpeg = p.text("comp-ffmpeg-text")
        p.click("#comp-ffmpeg-open")
        p.click("#comp-ai-open")
        deadline = time.time() + 10
        while len(p.opened()) < 2 and time.time() < deadline:
            time.sleep(0.1)
        self.assertEqual(p.opened(), [os.path.dirname(ffmpeg), bin_dir])
        p.shot("components-ai-clip-absent")

        # A pack without its text model, chosen through the folder picker.
        manifest = p.js("return document.getElementById('siglip2-manifest').textContent")
        self.assertEqual(json.loads(manifest)["family"], "siglip2")
        folder = make_pack(os.path.join(p.scratch, "siglip2-pack"), [
            ("image.onnx", os.path.join(SIGLIP2_FIXTURE, "image.onnx")),
            ("tokenizer.model", os.path.join(SIGLIP2_FIXTURE, "tokenizer.model"))])
        with open(os.path.join(folder, "manifest.json"), "w") as f:
            f.write(manifest)
        p.queue_folder(folder)
        p.click("#siglip2-pick")
        p.wait_for("return document.getElementById('siglip2-path').textContent === arguments[0]", 20, folder)
        self.assertEqual(self.picker_titles()[-1], "Select SigLIP2 model pack folder")
        self.assertEqual(self.settings()["siglip2PackDir"], folder)
        self.assertEqual(p.text("siglip2-status"), "Missing or empty: text.onnx")
        self.assertEqual(p.js("return document.getElementById('siglip2-status').className"), "comp-status amber")
        marks = p.js("return Object.fromEntries([...document.querySelectorAll('#siglip2-files li')]"
                     ".map((li) => [li.dataset.file, li.querySelector('.comp-mark').className]))")
        self.assertEqual(marks, {"manifest.json": "comp-mark green", "image.onnx": "comp-mark green",
                                 "text.onnx": "comp-mark grey", "tokenizer.model": "comp-mark green"})
        self.assertFalse(p.visible("siglip2-test"))
        self.assertFalse(p.visible("siglip2-use"))
        p.click("#siglip2-open")
        deadline = time.time() + 10
        while folder not in p.opened() and time.time() < deadline:
            time.sleep(0.1)
        self.assertEqual(p.opened()[-1], folder)
        p.shot("components-ai-clip-absent-siglip2-missing-file")

        # The whole pack: the real smoke test, "Testing…" while it is held, then the card read again.
        shutil.copy(os.path.join(SIGLIP2_FIXTURE, "text.onnx"), os.path.join(folder, "text.onnx"))
        self.reenter()
        p.wait_for("return document.getElementById('siglip2-status').textContent === arguments[0]", 20, FILES_OK)
        self.assertTrue(p.visible("siglip2-test"))
        self.assertFalse(p.visible("siglip2-use"))
        self.hold("RunSigLIP2SmokeTest")
        p.click("#siglip2-test")
        self.assertEqual(p.text("siglip2-test"), "Testing…")
        self.assertTrue(p.js("return document.getElementById('siglip2-test').disabled"))
        self.release("RunSigLIP2SmokeTest")
        p.wait_for("return document.getElementById('siglip2-status').textContent === arguments[0]", 60, SMOKE_PASSED)
        self.assertEqual(p.text("siglip2-test"), "Test model (ONNX smoke test)")
        self.assertFalse(p.js("return document.getElementById('siglip2-test').disabled"))
        self.assertTrue(p.visible("siglip2-use"))
        self.assertEqual(p.js("return document.getElementById('siglip2-status').className"), "comp-status green")
        p.shot("components-ai-smoke-passed")

        # The switch modal closes only by its buttons; Cancel switches nothing.
        p.click("#siglip2-use")
        self.assertTrue(p.visible("modal-switch-ai"))
        self.assertEqual(p.text("modal-switch-ai-text"),
                         "Switch to SigLIP2? Switching AI model requires building a new vector index. "
                         "Search may be partial until you re-sync and indexing completes.")
        p.shot("components-ai-switch-modal")
        p.js("document.querySelector('#modal-switch-ai .modal-backdrop').click()")
        p.driver.find_element("css selector", "body").send_keys(Keys.ESCAPE)
        self.assertTrue(p.visible("modal-switch-ai"))
        p.click("#modal-switch-ai [data-cancel]")
        self.assertFalse(p.visible("modal-switch-ai"))
        self.assertNotIn("activeAISearchFamily", self.settings())
        self.assertEqual(p.text("siglip2-status"), SMOKE_PASSED)

        # The pack loses a file after its test: the program refuses, and the refusal lands in
        # the SigLIP2 line after the card is read again.
        text_model = os.path.join(folder, "text.onnx")
        os.rename(text_model, text_model + ".away")
        p.click("#siglip2-use")
        p.click("#modal-switch-ai [data-confirm]")
        p.wait_for("return document.getElementById('siglip2-status').textContent === arguments[0]", 20,
                   "Could not switch model: aisearch: SigLIP2 pack not validated")
        self.assertEqual(p.js("return document.getElementById('siglip2-status').className"), "comp-status red")
        self.assertNotIn("activeAISearchFamily", self.settings())

        # Back whole (the test still counts for the same folder): the real switch.
        os.rename(text_model + ".away", text_model)
        self.reenter()
        p.wait_for("return document.getElementById('siglip2-status').textContent === arguments[0]", 20, SMOKE_PASSED)
        p.click("#siglip2-use")
        p.click("#modal-switch-ai [data-confirm]")
        p.wait_for("return !document.querySelector('#siglip2-card .comp-badge').hidden", 60)
        self.assertFalse(p.visible("siglip2-use"))
        self.assertEqual(self.settings()["activeAISearchFamily"], "siglip2")
        p.wait_for("return document.getElementById('comp-ai-state').textContent === 'Ready'", 60)

        # The program's sample manifest goes through the runtime's clipboard and reads back.
        p.js("document.getElementById('siglip2-details').open = true")
        p.click("#siglip2-copy")
        p.wait_for("return document.getElementById('toast-area').textContent === 'manifest.json copied to clipboard'")
        back = p.driver.execute_async_script(
            "const done = arguments[arguments.length - 1]; window.runtime.ClipboardGetText().then(done, (e) => done('error ' + e));")
        self.assertEqual(back, manifest)

        # Forgetting the folder of the active pack falls back to CLIP first.
        p.click("#siglip2-clear")
        p.wait_for("return document.getElementById('siglip2-status').textContent === arguments[0]", 20, SIGLIP2_NO_FOLDER)
        self.assertNotIn("siglip2PackDir", self.settings())
        self.assertEqual(self.settings()["activeAISearchFamily"], "clip")
        self.assertTrue(p.js("return !document.querySelector('#clip-card .comp-badge').hidden"))
        self.assertFalse(p.visible("siglip2-clear"))

    def test_4_face_cards_real_pack_and_switch(self):
        p = self.program
        self.open_tab("faces")
        p.wait_for("return document.getElementById('buffalo-status').textContent === arguments[0]", 20, BUFFALO_NO_FOLDER)
        self.assertEqual(p.text("mfn-status"),
                         "No default face model installed. Download and choose Buffalo_L to enable face recognition.")
        self.assertFalse(p.visible("mfn-use"))
        manifest = p.js("return document.getElementById('buffalo-manifest').textContent")
        # A folder that is gone: its first issue; opening it fails where a file took its
        # place, and the failure lands in the status line.
        gone = os.path.join(p.scratch, "buffalo-gone")
        p.queue_folder(gone)
        p.click("#buffalo-pick")
        p.wait_for("return document.getElementById('buffalo-status').textContent === 'The chosen folder does not exist.'")
        with open(gone, "w") as f:
            f.write("not a folder")
        p.click("#buffalo-open")
        p.wait_for("return document.getElementById('buffalo-status').className === 'comp-status red'")
        self.assertIn("buffalo-gone", p.text("buffalo-status"))
        self.assertNotIn(gone, p.opened())
        os.remove(gone)
        folder = make_pack(os.path.join(p.scratch, "buffalo-pack"), [
            ("det_10g.onnx", os.path.join(FACE_MODELS, "det_10g.onnx")),
            ("w600k_r50.onnx", os.path.join(FACE_MODELS, "w600k_r50.onnx"))])
        with open(os.path.join(folder, "manifest.json"), "w") as f:
            f.write(manifest)
        p.queue_folder(folder)
        p.click("#buffalo-pick")
        p.wait_for("return document.getElementById('buffalo-status').textContent === arguments[0]", 20, FILES_OK)
        self.assertEqual(self.picker_titles()[-1], "Select Buffalo_L face model pack folder")
        self.assertEqual(self.settings()["facePackDir"], folder)
        self.assertEqual(p.text("buffalo-path"), folder)
        p.click("#buffalo-test")
        p.wait_for("return document.getElementById('buffalo-status').textContent === arguments[0]", 60, SMOKE_PASSED)
        self.assertTrue(p.visible("buffalo-use"))
        p.shot("components-faces-buffalo-ready")

        # The face switch modal closes on Escape like the page's other modals.
        p.click("#buffalo-use")
        self.assertTrue(p.visible("modal-switch-face"))
        p.driver.find_element("css selector", "body").send_keys(Keys.ESCAPE)
        self.assertFalse(p.visible("modal-switch-face"))
        self.assertNotIn("activeFaceFamily", self.settings())
        # A pack that lost its recognition model is refused.
        rec = os.path.join(folder, "w600k_r50.onnx")
        os.rename(rec, rec + ".away")
        p.click("#buffalo-use")
        self.assertIn("Switch to Buffalo_L? Switching face model requires", p.text("modal-switch-face-text"))
        p.click("#modal-switch-face [data-confirm]")
        p.wait_for("return document.getElementById('buffalo-status').textContent === arguments[0]", 20,
                   "Could not switch model: facerec: Buffalo_L pack not validated")
        self.assertNotIn("activeFaceFamily", self.settings())
        os.rename(rec + ".away", rec)
        self.reenter()
        p.wait_for("return document.getElementById('buffalo-status').textContent === arguments[0]", 20, SMOKE_PASSED)
        p.click("#buffalo-use")
        p.click("#modal-switch-face [data-confirm]")
        p.wait_for("return !document.querySelector('#buffalo-card .comp-badge').hidden", 60)
        self.assertEqual(self.settings()["activeFaceFamily"], "buffalo_l")
        self.assertIn("faces-insightface-buffalo-l-v1.db", p.text("comp-face-model-card"))
        self.assertFalse(p.js("return !document.querySelector('#mfn-card .comp-badge').hidden"))

    def test_5_rebuild_complete_and_cancelled_on_a_real_face_index(self):
        p = self.program
        self.assertEqual(self.settings().get("activeFaceFamily"), "buffalo_l", "needs the switch of test_4")
        # The face indexes of the camera roll and of "Trip 2024", made by the real face indexing
        # with the Buffalo_L pack.
        for album in ("default", "Trip 2024"):
            self.record_events()
            self.assertIsNone(self.call("StartFaceIndex", PHONE, album))
            p.wait_for("return window.__events.some((e) => e.name === 'faceIndexComplete')", 120)
        face_dbs = sorted(glob.glob(os.path.join(p.library, "**", "faces-insightface-buffalo-l-v1.db"), recursive=True), key=len)
        self.assertEqual(len(face_dbs), 2, face_dbs)
        for path in face_dbs:
            with sqlite3.connect(path) as db:
                self.assertGreater(db.execute("SELECT COUNT(*) FROM face_embeddings").fetchone()[0], 0, path)
        face_db = face_dbs[0]  # the camera roll's, in the phone's folder
        store = os.path.join(os.path.dirname(face_db), "global_faces", "global_faces.db")
        self.assertTrue(os.path.isfile(store))
        self.record_events()

        # A whole rebuild: the camera roll and the two albums, its lines from the program's events.
        self.open_tab("faces")
        p.js("document.getElementById('comp-rebuild').open = true")
        p.js("window.confirm = () => true")
        p.click("#rebuild-start")
        p.wait_for("return document.getElementById('rebuild-line-text').textContent === 'Done 3/3 (100%)'", 60)
        self.assertEqual(p.text("rebuild-status"), "Done.")
        self.assertFalse(p.visible("rebuild-cancel"))
        self.assertFalse(p.js("return document.getElementById('rebuild-start').disabled"))
        progress = self.events("globalFacesRebuildProgress")
        self.assertEqual([(e["current"], e["done"], e["total"], e["running"]) for e in progress[:2]],
                         [("Clearing global faces", 0, 3, True), ("default", 0, 3, True)])
        complete = self.events("globalFacesRebuildComplete")
        self.assertEqual([(e["done"], e["total"], e["running"], e["canceled"], e["error"]) for e in complete],
                         [(3, 3, False, False, "")])
        with sqlite3.connect(store) as db:
            self.assertGreater(db.execute("SELECT COUNT(*) FROM global_persons").fetchone()[0], 0)

        # A rebuild held at the camera roll (its face database locked here) and cancelled: it
        # stops before the next album.
        self.record_events()
        lock = sqlite3.connect(face_db, isolation_level=None)
        lock.execute("BEGIN EXCLUSIVE")
        try:
            p.click("#rebuild-start")
            p.wait_for("return document.getElementById('rebuild-line-text').textContent.endsWith(' · default')")
            self.assertTrue(p.text("rebuild-line-text").startswith("Rebuilding global faces 0/3 (0%)"), p.text("rebuild-line-text"))
            self.assertTrue(p.js("return document.getElementById('rebuild-start').disabled"))
            self.assertTrue(p.visible("rebuild-cancel"))
            p.js("document.getElementById(arguments[0]).scrollIntoView()", "comp-rebuild")
            p.shot("components-rebuild-running")
            p.click("#rebuild-cancel")
            p.wait_for("return document.getElementById('rebuild-cancel').textContent === 'Canceling...'")
            self.assertEqual(p.text("rebuild-status"), "Cancel requested. Finishing the current album...")
            self.assertTrue(p.js("return document.getElementById('rebuild-cancel').disabled"))
        finally:
            lock.execute("ROLLBACK")
            lock.close()
        p.wait_for("return document.getElementById('rebuild-line-text').textContent === 'Canceled at 1/3 (33%)'", 30)
        self.assertEqual(p.text("rebuild-status"), "Canceled.")
        self.assertFalse(p.visible("rebuild-cancel"))
        self.assertFalse(p.js("return document.getElementById('rebuild-start').disabled"))
        complete = self.events("globalFacesRebuildComplete")
        self.assertEqual([(e["done"], e["total"], e["canceled"], e["failed"]) for e in complete], [(1, 3, True, 0)])
        p.js("document.getElementById(arguments[0]).scrollIntoView()", "comp-rebuild")
        p.shot("components-rebuild-cancelled")
        # Entering the tab again reads the same state back from the program.
        self.reenter()
        p.wait_for("return document.getElementById('rebuild-line-text').textContent === 'Canceled at 1/3 (33%)'")

    def test_6_face_diagnostics_on_the_real_face_index(self):
        p = self.program
        self.assertEqual(len(glob.glob(os.path.join(p.library, "**", "faces-insightface-buffalo-l-v1.db"), recursive=True)), 2,
                         "needs the face indexes of test_5")
        config = os.path.join(p.env["XDG_CONFIG_HOME"], "Tolvo")
        self.open_tab("faces")
        p.js("document.getElementById('comp-merge-debug').open = true")
        p.js("document.getElementById('comp-cluster').open = true")
        self.assertIn(config + "/face_merge_debug.html", p.text("comp-merge-debug"))
        self.assertIn(config + "/face_cluster_report.html", p.text("comp-cluster"))
        p.click("#dbg-merge")
        self.assertEqual(accept_alert(p), "Select a device on the main tab, then enter memory folder + both face crop filenames.")
        p.click("#dbg-nearest")
        self.assertEqual(accept_alert(p), "Select a device, enter memory folder, and face crop A.")
        # No page yet: the openers' own answers.
        p.click("#dbg-open-merge")
        self.assertEqual(accept_alert(p), "face_merge_debug.html not found — run Face merge debug first")
        p.click("#dbg-open-nearest")
        self.assertEqual(accept_alert(p), "face_nearest_debug.html not found — run Nearest 20 first")
        p.click("#cluster-open")
        self.assertEqual(accept_alert(p), "face_cluster_report.html not found — run Cluster report first")

        def wait_opened(count):
            deadline = time.time() + 10
            while len(p.opened()) < count and time.time() < deadline:
                time.sleep(0.1)
            return p.opened()

        # The merge check of two crops of "Trip 2024", typed as their source names with the
        # face number: its log in the output, its page written and opened.
        for fid, value in (("dbg-folder", " Trip 2024 "), ("dbg-a", "TRIP_1.jpg_face_0"), ("dbg-b", "TRIP_2.jpg_face_0")):
            p.driver.find_element("id", fid).send_keys(value)
        opened = len(p.opened())
        p.click("#dbg-merge")
        p.wait_for("return document.getElementById('dbg-output').textContent.startsWith('=== Face merge debug ===')", 60)
        self.assertIn("model id: insightface-buffalo-l-v1\n", p.text("dbg-output"))
        self.assertEqual(p.text("dbg-merge"), "Run merge debug")
        merge_page = os.path.join(config, "face_merge_debug.html")
        self.assertEqual(wait_opened(opened + 1)[opened:], [merge_page])
        p.click("#dbg-open-merge")
        self.assertEqual(wait_opened(opened + 2)[opened:], [merge_page, merge_page])
        # Nearest faces of crop A.
        p.click("#dbg-nearest")
        p.wait_for("return document.getElementById('dbg-output').textContent.startsWith('=== Face nearest debug ===')", 60)
        self.assertEqual(p.text("dbg-nearest"), "Nearest 20 (face A)")
        self.assertEqual(wait_opened(opened + 3)[opened + 2:], [os.path.join(config, "face_nearest_debug.html")])
        # A crop the album does not have: the program's answer in the alert.
        p.driver.find_element("id", "dbg-b").clear()
        p.driver.find_element("id", "dbg-b").send_keys("NOPE_face_0")
        p.click("#dbg-merge")
        text = accept_alert(p)
        self.assertTrue(text.startswith('Face merge debug failed: face merge debug: "NOPE_face_0" not found in '), text)
        self.assertEqual(p.text("dbg-merge"), "Run merge debug")
        self.assertFalse(p.js("return document.getElementById('dbg-merge').disabled"))

        # The cluster report takes the merge folder when its own field is empty.
        p.click("#cluster-run")
        p.wait_for("return document.getElementById('dbg-output').textContent.startsWith('=== Face cluster report ===')", 60)
        self.assertIn("folder: Trip 2024\n", p.text("dbg-output"))
        self.assertEqual(p.text("cluster-run"), "Generate cluster report")
        page = os.path.join(config, "face_cluster_report.html")
        self.assertTrue(os.path.isfile(page))
        self.assertEqual(wait_opened(opened + 4)[opened + 3:], [page])
        p.click("#cluster-open")
        self.assertEqual(wait_opened(opened + 5)[opened + 3:], [page, page])
        p.js("document.getElementById(arguments[0]).scrollIntoView()", "dbg-output")
        p.shot("components-faces-diagnostics")
        # An album the phone does not have.
        p.driver.find_element("id", "cluster-folder").send_keys("Nowhere")
        p.click("#cluster-run")
        self.assertEqual(accept_alert(p), 'Cluster report failed: face cluster report: folder "Nowhere" not found')
        self.assertEqual(p.text("cluster-run"), "Generate cluster report")

        # Stubbed, as the program cannot give them: a report under capitalised keys, the
        # inert seam's answer, and a report without a log (shown as indented JSON).
        self.keep("DebugFaceMerge", "OpenFaceMergeDebugHTML", "DebugFaceClusterReport")
        p.stub("DebugFaceMerge", [{"result": {"LogText": "similarity 0.81", "HtmlPath": "/x/face_merge_debug.html"}},
                                  {"error": "face diagnostics unavailable"}])
        p.stub("OpenFaceMergeDebugHTML", [{"result": None}])
        p.click("#dbg-merge")
        p.wait_for("return document.getElementById('dbg-output').textContent === 'similarity 0.81'")
        self.assertEqual(p.stub_calls("DebugFaceMerge"), [[PHONE, "Trip 2024", "TRIP_1.jpg_face_0", "NOPE_face_0"]])
        p.wait_for("return (window.__stubCalls.OpenFaceMergeDebugHTML || []).length === 1")
        p.click("#dbg-merge")
        self.assertEqual(accept_alert(p), "Face merge debug failed: face diagnostics unavailable")
        self.assertEqual(p.text("dbg-merge"), "Run merge debug")
        p.stub("DebugFaceClusterReport", [{"result": {"persons": 2}}])
        p.driver.find_element("id", "cluster-folder").clear()
        p.click("#cluster-run")
        p.wait_for("return document.getElementById('dbg-output').textContent === arguments[0]", 20, '{\n  "persons": 2\n}')
        self.assertEqual(p.stub_calls("DebugFaceClusterReport"), [[PHONE, "Trip 2024"]])

    def test_7_downloads(self):
        p = self.program
        self.record_events()
        self.open_tab("downloads")
        # Through the queued picker with the program's own tables: a cancelled picker, then a
        # file the table holds no digest for, refused before anything is fetched.
        p.queue_folder("")
        p.click("#siglip2-dl-all")
        p.wait_for("return document.getElementById('siglip2-dl-status').textContent === 'Download cancelled.'")
        self.assertEqual(self.picker_titles()[-1], "Select folder to download SigLIP2 files")
        self.assertEqual(self.events("siglip2DownloadProgress"), [])
        target = os.path.join(p.scratch, "downloads", "buffalo")
        p.queue_folder(target)
        p.click("#buffalo-dl-card button[data-file='w600k_r50.onnx']")
        failed = "Download failed: download w600k_r50.onnx: no checksum configured"
        self.assertEqual(accept_alert(p), failed)
        self.assertEqual(p.text("buffalo-dl-status"), failed)
        self.assertEqual(self.picker_titles()[-1], "Select folder to download Buffalo_L files")
        self.assertEqual(self.events("buffaloDownloadProgress"), [{"file": "w600k_r50.onnx", "done": 0, "total": 1}])
        self.assertEqual(os.listdir(target), [])
        p.wait_for("return ![...document.querySelectorAll('#buffalo-dl-card button')].some(b => b.disabled)")

        # A download that runs and succeeds, and a failing server answer, stubbed: the program
        # cannot be aimed at a local server.
        self.keep("DownloadSigLIP2ModelFiles", "DownloadBuffaloModelFiles")
        p.js("window.__dl = null; window.go.main.App.DownloadSigLIP2ModelFiles = (f) => new Promise((r) => (window.__dl = r));")
        p.stub("DownloadBuffaloModelFiles", [{"result": {"directory": "", "files": None}}, {"error": "HTTP 404"}])
        p.click("#siglip2-dl-all")
        self.assertEqual(p.text("siglip2-dl-status"), "Downloading SigLip2 files...")
        self.assertTrue(p.js("return [...document.querySelectorAll('#siglip2-dl-card button')].every(b => b.disabled)"))
        p.emit("siglip2DownloadProgress", {"file": "image.onnx", "done": 1, "total": 5})
        self.assertEqual(p.text("siglip2-dl-status"), "Downloading image.onnx (1/5)...")
        p.shot("components-download-running")
        p.js("window.__dl({directory: '/home/me/siglip2', files: ['a', 'b', 'c', 'd', 'e']})")
        p.wait_for("return document.getElementById('siglip2-dl-status').textContent === 'Downloaded 5 files to /home/me/siglip2'")
        self.assertEqual(p.text("toast-area"), "Downloaded 5 SigLip2 files")
        self.assertFalse(p.js("return [...document.querySelectorAll('#siglip2-dl-card button')].some(b => b.disabled)"))
        p.click("#buffalo-dl-all")
        p.wait_for("return document.getElementById('buffalo-dl-status').textContent === 'Download cancelled.'")
        p.click("#buffalo-dl-card button[data-file='w600k_r50.onnx']")
        self.assertEqual(accept_alert(p), "Download failed: HTTP 404")
        self.assertEqual(p.text("buffalo-dl-status"), "Download failed: HTTP 404")
        self.assertEqual(p.stub_calls("DownloadBuffaloModelFiles"), [[""], ["w600k_r50.onnx"]])


if __name__ == "__main__":
    unittest.main(verbosity=2)
