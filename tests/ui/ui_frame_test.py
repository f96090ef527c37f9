"""The page's frame in its real engine: start-up, tabs, developer tabs, the background task
panel, the update note and toasts."""

import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ProgramTest  # noqa: E402

TABS = ["main", "memories", "settings", "components", "about"]
SECTION = {"main": "Devices", "memories": "Memory Albums", "settings": "Settings",
           "components": "Components", "about": "About"}
OTHER = "other-phone-0123456789"


class FrameTest(ProgramTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # The page as the driver first gets it: the loader, unless the server was quicker.
        cls.program.driver.save_screenshot(cls.program.shot_path("startup"))

    def setUp(self):
        self.program.wait_ready()

    def test_start_up_shows_the_frame_with_the_program_version(self):
        p = self.program
        self.assertEqual(p.driver.title, "Tolvo Desktop")
        self.assertTrue(p.text("app-main-title").startswith("Tolvo / Devices"))
        self.assertRegex(p.text("version-label"), r"^ver\d+\.\d+\.\d+$")
        self.assertNotEqual(p.text("version-label"), "ver1.0.0")
        self.assertTrue(p.text("uptime-text").startswith("uptime "))
        self.assertFalse(p.visible("dev-badge"))
        for tab in ("debug", "db", "network"):
            self.assertFalse(p.js("return !document.querySelector(`.tab[data-tab=${arguments[0]}]`).hidden", tab))
        p.shot("frame-main")

    def test_each_tab_shows_its_panel_alone(self):
        p = self.program
        for tab in TABS:
            p.click(".tab[data-tab=%s]" % tab)
            shown = p.js("return [...document.querySelectorAll('.panel')].filter(x => !x.hidden).map(x => x.dataset.panel)")
            self.assertEqual(shown, [tab])
            self.assertEqual(p.js("return !document.getElementById('storage-block').hidden"), tab == "settings")
            self.assertEqual(p.js("return !document.getElementById('devices-area').hidden"), tab == "main")
            self.assertEqual(p.js("return document.querySelector('.tab.active').dataset.tab"), tab)
            self.assertTrue(p.text("app-main-title").startswith("Tolvo / " + SECTION[tab]))
            p.shot("frame-tab-" + tab)
        p.click(".tab[data-tab=main]")

    def test_a_registered_phone_is_selected_and_named_in_the_title(self):
        p = self.program
        status, _ = p.phone("/health", "phone-a-1", "Pixel 8")
        self.assertEqual(status, 200)
        p.emit("refreshUI", {})
        p.wait_for("return document.getElementById('app-main-title').textContent === 'Tolvo / Devices > Pixel 8'")

    def test_an_upload_refreshes_the_page_through_the_programs_event(self):
        p = self.program
        status, _ = p.upload("phone-b-2", "IMG_0001.jpg", b"\xff\xd8\xff\xe0 not much of a photo \xff\xd9", 11, "Galaxy")
        self.assertEqual(status, 200)
        p.wait_for("return window.__tolvoPage.state.devices.some(d => d.id === 'phone-b-2')")

    def test_another_phones_camera_roll_resync_shows_on_every_tab_and_stops(self):
        p = self.program
        progress = {"folder": "default", "deviceId": OTHER, "phase": "thumbnails", "done": 30, "total": 120}
        for tab in TABS:
            p.click(".tab[data-tab=%s]" % tab)
            # The tab's own status read (no re-sync runs on the real server) may land after
            # the event and hide the panel again, so the event is sent until it shows.
            p.wait_for("""window.__tolvo.event('resyncProgress', arguments[0]);
                          return document.getElementById('task-panel').classList.contains('shown')""",
                       20, json.dumps(progress))
            texts = p.js("return ['task-title', 'task-second', 'task-progress']"
                         ".map(id => document.getElementById(id).textContent)")
            self.assertEqual(texts, [OTHER[:12], "Indexing thumbnails", "30/120 (25%)"])
        p.shot("task-panel")
        # Every text the panel shows is recorded, so the short-lived "Stopping..." is seen
        # although the real server's answer to the stop hides the panel right after.
        p.js("""window.__seen = [];
                new MutationObserver(() => window.__seen.push(document.getElementById('task-progress').textContent))
                  .observe(document.getElementById('task-panel'), {subtree: true, childList: true, characterData: true});""")
        # Click only once the panel has slid in and no status read of a tab click is left.
        for _ in range(5):
            p.emit("resyncProgress", progress)
            time.sleep(1.2)
            if p.js("return document.getElementById('task-panel').classList.contains('shown')"):
                break
        p.click("#task-stop")
        p.wait_for("return window.__seen.includes('Stopping...')")
        p.wait_for("return !document.getElementById('task-panel').classList.contains('shown')")
        p.click(".tab[data-tab=main]")

    def test_the_content_security_policy_holds_in_the_engine(self):
        p = self.program
        blocked = p.js("""
          const s = document.createElement('script');
          s.textContent = 'window.__inlineRan = true';
          document.body.appendChild(s);
          const b = document.createElement('button');
          b.setAttribute('onclick', 'window.__handlerRan = true');
          document.body.appendChild(b);
          b.click();
          b.remove(); s.remove();
          return [window.__inlineRan === undefined, window.__handlerRan === undefined];""")
        self.assertEqual(blocked, [True, True])
        reads = p.driver.execute_async_script("""
          const done = arguments[arguments.length - 1];
          const read = (u) => fetch(u).then((r) => r.status, () => 'blocked');
          Promise.all([read('http://localhost:8765/devices'), read('http://127.0.0.1:8765/devices')]).then(done);""")
        self.assertEqual(reads, [200, "blocked"])

    def test_the_embedded_font_icons_and_tour_library_load_from_the_page(self):
        p = self.program
        loaded = p.driver.execute_async_script("""
          const done = arguments[arguments.length - 1];
          const image = new Promise((ok) => {
            const i = new Image();
            i.onload = () => ok(i.naturalWidth > 0);
            i.onerror = () => ok(false);
            i.src = 'assets/vendor/lucide/house.svg';
          });
          const tours = new Promise((ok) => {
            const s = document.createElement('script');
            s.onload = () => ok(typeof window.driver === 'object' && typeof window.driver.js.driver === 'function');
            s.onerror = () => ok(false);
            s.src = 'assets/vendor/driver.js/driver.js.iife.js';
            document.head.appendChild(s);
          });
          document.fonts.ready.then(() => Promise.all([image, tours]))
            .then((r) => done([document.fonts.check('700 16px "DM Sans"'), ...r]));""")
        self.assertEqual(loaded, [True, True, True])

    def test_toasts_replace_each_other(self):
        p = self.program
        p.js("window.__tolvoPage.showToast('first'); window.__tolvoPage.showToast('second')")
        self.assertEqual(p.js("return [...document.querySelectorAll('#toast-area .toast')].map(t => t.textContent)"), ["second"])
        p.shot("toast")
        p.wait_for("return document.querySelectorAll('#toast-area .toast').length === 0", 5)

    def test_the_update_note_stays_dismissed_across_a_reload(self):
        p = self.program
        p.wait_for("return !document.getElementById('update-note').hidden")
        version = p.text("version-label")[3:]
        self.assertEqual(p.text("update-note-heading"), "New in Tolvo " + version)
        p.shot("update-note")
        p.click("#update-note-dismiss")
        self.assertFalse(p.visible("update-note"))
        p.driver.refresh()
        p.wait_ready()
        self.assertEqual(p.js("return localStorage.getItem('tolvo-desktop-update-dismissed')"), version)
        self.assertTrue(p.js("return document.getElementById('update-note').hidden"))
        # A later version shows it again.
        p.js("window.__tolvoPage.updateUI({desktopVersion: '99.0.0'})")
        self.assertFalse(p.js("return document.getElementById('update-note').hidden"))
        self.assertEqual(p.text("update-note-heading"), "New in Tolvo 99.0.0")
        p.driver.refresh()
        p.wait_ready()


class DeveloperFrameTest(ProgramTest):
    dev = True

    def setUp(self):
        self.program.wait_ready()

    def test_developer_tabs_show_under_dev_mode_and_close_without_it(self):
        p = self.program
        # Without a phone the start-up applies no snapshot; the program's next refresh does.
        p.emit("refreshUI", {})
        p.wait_for("return !document.querySelector('.tab[data-tab=debug]').hidden")
        self.assertTrue(p.visible("dev-badge"))
        p.click(".tab[data-tab=debug]")
        self.assertEqual(p.text("app-main-title"), "Tolvo / Devices")
        p.shot("frame-dev-debug")
        p.js("window.__tolvoPage.updateUI({devMode: false})")
        self.assertEqual(p.js("return document.querySelector('.tab.active').dataset.tab"), "main")
        self.assertTrue(p.js("return document.querySelector('.tab[data-tab=debug]').hidden"))
        self.assertFalse(p.visible("dev-badge"))


if __name__ == "__main__":
    unittest.main()
