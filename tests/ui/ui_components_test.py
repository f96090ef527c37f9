"""The Components tab in its real engine, against the real program: the relevance slider and
the Faces settings written through the real store, the sub-tab kept across tabs, the
missing-binding paths, and, with stubbed bindings, the model cards in their states, both
switch modals, the smoke-test cycle, the manifest copied through the runtime's clipboard, the
face diagnostics, the global faces rebuild driven by events and the two download cards."""

import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ProgramTest  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support import expected_conditions  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

PHONE = "comp-phone-1"
MANIFEST = '{"family": "siglip2", "files": ["image.onnx"]}'


def accept_alert(p, timeout=15):
    WebDriverWait(p.driver, timeout).until(expected_conditions.alert_is_present())
    alert = p.driver.switch_to.alert
    text = alert.text
    alert.accept()
    return text


def pack(dir_set, ready, files=(), issues=()):
    return {"dirSet": dir_set, "dir": "/packs/x" if dir_set else "", "ready": ready, "issues": list(issues),
            "files": [{"name": n, "present": present, "purpose": "part " + n} for n, present in files]}


SIG_FILES = [("image.onnx", True), ("text.onnx", False), ("manifest.json", True)]


def ai_status(clip=None, siglip2=None):
    return {"clip": clip or {"modelId": "", "embedded": False, "defaultReady": False, "active": False, "canUse": False},
            "siglip2": siglip2 or {"active": False, "canUse": False, "pack": pack(False, False)},
            "manifestHint": MANIFEST}


class ComponentsTest(ProgramTest):
    library = {"phones": [{"id": PHONE, "name": "Pixel 7", "lastSeen": 1700000000, "files": []}]}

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
        for name in ("GetComponentStatus", "GetAISearchModelStatus", "DownloadSigLIP2ModelFiles"):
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

    def test_3_ai_cards_smoke_test_switch_and_manifest(self):
        p = self.program
        missing = ai_status(siglip2={"active": False, "canUse": False, "index": None,
                                     "pack": pack(True, False, SIG_FILES, ["text.onnx is missing", "other"])})
        ready = ai_status(siglip2={"active": False, "canUse": True, "index": {"embedded": 2, "total": 7},
                                   "pack": pack(True, True, [(n, True) for n, _ in SIG_FILES])})
        passed = dict(ready, siglip2=dict(ready["siglip2"], smokeTestPassed=True))
        p.stub("GetComponentStatus", [{"result": {"ffmpegAvailable": True, "ffmpegPath": "/usr/bin/ffmpeg",
                                                  "aiSearchAvailable": False, "aiSearchReason": "No AI model connected yet"}}])
        p.stub("GetAISearchModelStatus", [{"result": missing}])
        self.open_tab("ai")
        p.wait_for("return document.getElementById('siglip2-status').textContent === 'text.onnx is missing'")
        self.assertEqual(p.text("clip-desc"), "Default CLIP model is not embedded in this build. Use SigLIP2 after downloading the model pack.")
        self.assertEqual(p.text("clip-status"), "Status: no default model embedded")
        self.assertEqual(p.text("comp-ai-state"), "No AI yet")
        self.assertEqual(p.js("return document.querySelector('#siglip2-files li[data-file=\"text.onnx\"] .comp-mark').className"),
                         "comp-mark grey")
        self.assertFalse(p.visible("siglip2-test"))
        self.assertFalse(p.visible("siglip2-use"))
        self.assertEqual(p.text("siglip2-path"), "/packs/x")
        p.shot("components-ai-clip-absent-siglip2-missing-file")

        # The smoke test: "Testing…" while it runs, then the card is read again.
        p.stub("GetAISearchModelStatus", [{"result": ready}])
        p.click(".tab[data-tab=about]")
        self.open_tab()
        p.wait_for("return !document.getElementById('siglip2-test').hidden")
        self.assertEqual(p.text("siglip2-status"), "Files OK — run the ONNX smoke test before switching.")
        p.js("window.__smoke = null; window.go.main.App.RunSigLIP2SmokeTest = () => new Promise((r) => (window.__smoke = r));")
        p.stub("GetAISearchModelStatus", [{"result": passed}])
        p.click("#siglip2-test")
        self.assertEqual(p.text("siglip2-test"), "Testing…")
        self.assertTrue(p.js("return document.getElementById('siglip2-test').disabled"))
        p.js("window.__smoke(null)")
        p.wait_for("return document.getElementById('siglip2-status').textContent === 'ONNX smoke test passed — ready to switch.'")
        self.assertEqual(p.text("siglip2-test"), "Test model (ONNX smoke test)")
        self.assertTrue(p.visible("siglip2-use"))
        self.assertEqual(p.js("return document.getElementById('siglip2-status').className"), "comp-status green")
        p.shot("components-ai-smoke-passed")

        # The switch modal closes only by its buttons; a failure lands in the SigLIP2 line.
        p.stub("SwitchAISearchModel", [{"error": "pack not ready"}])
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
        self.assertEqual(p.stub_calls("SwitchAISearchModel"), [])
        p.click("#siglip2-use")
        p.click("#modal-switch-ai [data-confirm]")
        p.wait_for("return document.getElementById('siglip2-status').textContent === 'Could not switch model: pack not ready'")
        self.assertEqual(p.stub_calls("SwitchAISearchModel"), [["siglip2"]])
        self.assertEqual(p.js("return document.getElementById('siglip2-status').className"), "comp-status red")

        # The manifest goes through the runtime's clipboard and reads back.
        p.js("document.getElementById('siglip2-details').open = true")
        p.click("#siglip2-copy")
        p.wait_for("return document.getElementById('toast-area').textContent === 'manifest.json copied to clipboard'")
        back = p.driver.execute_async_script(
            "const done = arguments[arguments.length - 1]; window.runtime.ClipboardGetText().then(done, (e) => done('error ' + e));")
        self.assertEqual(back, MANIFEST)

    def test_4_face_cards_and_diagnostics(self):
        p = self.program
        faces = {"onnxBuildEnabled": True,
                 "mobileFaceNet": {"modelId": "mobilefacenet", "active": True, "canUse": True, "defaultReady": True},
                 "buffaloL": {"active": False, "canUse": True, "smokeTestPassed": True,
                              "pack": pack(True, True, [("det_10g.onnx", True), ("w600k_r50.onnx", True), ("manifest.json", True)])},
                 "manifestHint": MANIFEST}
        p.stub("GetFaceModelStatus", [{"result": faces}])
        p.stub("SwitchFaceFamily", [{"error": "re-index first"}])
        self.open_tab("faces")
        p.wait_for("return document.getElementById('mfn-status').textContent === 'Model ready in bin folder.'")
        self.assertEqual(p.text("buffalo-status"), "ONNX smoke test passed — ready to switch.")
        self.assertTrue(p.visible("buffalo-use"))
        p.shot("components-faces-buffalo-ready")
        # The face switch modal closes on Escape like the page's other modals.
        p.click("#buffalo-use")
        self.assertTrue(p.visible("modal-switch-face"))
        p.driver.find_element("css selector", "body").send_keys(Keys.ESCAPE)
        self.assertFalse(p.visible("modal-switch-face"))
        p.click("#buffalo-use")
        self.assertIn("Switch to Buffalo_L? Switching face model requires", p.text("modal-switch-face-text"))
        p.click("#modal-switch-face [data-confirm]")
        p.wait_for("return document.getElementById('buffalo-status').textContent === 'Could not switch model: re-index first'")
        self.assertEqual(p.stub_calls("SwitchFaceFamily"), [["buffalo_l"]])

        # Merge debug: checks, output, the report page opened, and a failure.
        p.js("document.getElementById('comp-merge-debug').open = true")
        p.click("#dbg-merge")
        self.assertEqual(accept_alert(p), "Select a device on the main tab, then enter memory folder + both face crop filenames.")
        p.stub("DebugFaceMerge", [{"result": {"LogText": "similarity 0.81", "HtmlPath": "/x/face_merge_debug.html"}},
                                  {"error": "face diagnostics unavailable"}])
        p.stub("OpenFaceMergeDebugHTML", [{"result": None}])
        for fid, value in (("dbg-folder", " Trip 2024 "), ("dbg-a", "IMG_1.JPG_face_0"), ("dbg-b", "IMG_2.JPG_face_0")):
            p.driver.find_element("id", fid).send_keys(value)
        p.click("#dbg-merge")
        p.wait_for("return document.getElementById('dbg-output').textContent === 'similarity 0.81'")
        self.assertEqual(p.stub_calls("DebugFaceMerge"), [[PHONE, "Trip 2024", "IMG_1.JPG_face_0", "IMG_2.JPG_face_0"]])
        p.wait_for("return (window.__stubCalls.OpenFaceMergeDebugHTML || []).length === 1")
        self.assertEqual(p.text("dbg-merge"), "Run merge debug")
        p.click("#dbg-merge")
        self.assertEqual(accept_alert(p), "Face merge debug failed: face diagnostics unavailable")
        self.assertEqual(p.text("dbg-merge"), "Run merge debug")
        # The cluster report takes the merge folder when its own field is empty.
        p.stub("DebugFaceClusterReport", [{"result": {"persons": 2}}])
        p.js("document.getElementById('comp-cluster').open = true")
        p.click("#cluster-run")
        p.wait_for("return document.getElementById('dbg-output').textContent.includes('\"persons\": 2')")
        self.assertEqual(p.stub_calls("DebugFaceClusterReport"), [[PHONE, "Trip 2024"]])
        p.js("document.getElementById(arguments[0]).scrollIntoView()", "dbg-output")
        p.shot("components-faces-diagnostics")

    def test_5_rebuild_lines_follow_the_events(self):
        p = self.program
        p.stub("StartGlobalFacesRebuild", [{"result": {"running": True, "done": 0, "total": 5}}])
        p.stub("StopGlobalFacesRebuild", [{"result": None}])
        p.stub("GetGlobalFacesRebuildProgress", [{"result": {"running": True, "done": 2, "total": 5}}])
        self.open_tab("faces")
        p.js("document.getElementById('comp-rebuild').open = true")
        p.js("window.confirm = () => true")
        p.click("#rebuild-start")
        p.wait_for("return document.getElementById('rebuild-line-text').textContent === 'Rebuilding global faces 0/5 (0%)'")
        self.assertEqual(p.stub_calls("StartGlobalFacesRebuild"), [[PHONE]])
        p.emit("globalFacesRebuildProgress", {"running": True, "done": 2, "total": 5, "etaSeconds": 90, "current": "Trip 2024"})
        self.assertEqual(p.text("rebuild-line-text"), "Rebuilding global faces 2/5 (40%) · ETA 1m 30s · Trip 2024")
        self.assertTrue(p.js("return document.getElementById('rebuild-start').disabled"))
        p.js("document.getElementById(arguments[0]).scrollIntoView()", "comp-rebuild")
        p.shot("components-rebuild-running")
        p.click("#rebuild-cancel")
        p.wait_for("return document.getElementById('rebuild-cancel').textContent === 'Canceling...'")
        self.assertEqual(p.text("rebuild-status"), "Cancel requested. Finishing the current album...")
        p.emit("globalFacesRebuildComplete", {"running": False, "done": 2, "total": 5, "canceled": True})
        self.assertEqual(p.text("rebuild-line-text"), "Canceled at 2/5 (40%)")
        self.assertEqual(p.text("rebuild-status"), "Canceled.")
        self.assertFalse(p.visible("rebuild-cancel"))
        self.assertFalse(p.js("return document.getElementById('rebuild-start').disabled"))
        p.js("document.getElementById(arguments[0]).scrollIntoView()", "comp-rebuild")
        p.shot("components-rebuild-cancelled")

    def test_6_downloads_with_progress(self):
        p = self.program
        p.js("window.__dl = null; window.go.main.App.DownloadSigLIP2ModelFiles = (f) => new Promise((r) => (window.__dl = r));")
        p.stub("DownloadBuffaloModelFiles", [{"result": {"directory": "", "files": []}}, {"error": "HTTP 404"}])
        self.open_tab("downloads")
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
