"""The page's frame in its real engine: start-up, tabs, developer tabs, the background task
panel, the update note, toasts, the relay indicator, the About lines, the events handed to
the views, the guided tours, the device modals with the page-wide Escape handler, and the page
opened without the window shell (the fall-back poll and the missing-binding paths)."""

import json
import os
import sys
import time
import unittest
import urllib.error

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ProgramTest  # noqa: E402
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support import expected_conditions  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

TABS = ["main", "memories", "settings", "components", "about"]
SECTION = {"main": "Devices", "memories": "Memory Albums", "settings": "Settings",
           "components": "Components", "about": "About"}
OTHER = "other-phone-0123456789"
FRONTEND = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "frontend")

# The thirty events the page listens to, and the two it leaves alone.
PAGE_EVENTS = [
    "refreshUI", "status", "latestVersion", "modelWarmupProgress",
    "siglip2DownloadProgress", "buffaloDownloadProgress", "monitorAdd", "monitorUpdate",
    "driveSyncProgress", "driveSyncComplete", "resyncStart", "resyncProgress", "resyncComplete",
    "faceIndexProgress", "faceIndexComplete", "globalFacesRebuildProgress", "globalFacesRebuildComplete",
    "driveFolderSyncProgress", "driveFolderSyncComplete", "folderDeleteProgress", "folderDeleteLocked",
    "albumScanStart", "albumScanProgress", "albumScanFound", "albumScanComplete", "albumScanCheckFailed",
    "albumImportReview", "albumImportExact", "moveProgress", "moveComplete",
]


def skip_welcome(p):
    """The devices view welcomes the first phone in an overlay; the frame's tests skip it, with
    the devices tour counted as done so that it does not follow."""
    p.js("localStorage.setItem('hasCompletedDevicesMainTour_v1', 'true')")
    # The table is drawn (or the list is empty) once the view's waiting rules have run.
    p.wait_for("return window.__tolvoPage.state.devices.length === 0"
               " || document.querySelectorAll('#devices-body tr').length > 0", 20)
    if p.js("return !document.getElementById('welcome').hidden"):
        p.wait_for("return !!document.getElementById('welcome-continue')", 5)
        p.click("#welcome-continue")
        p.click("#welcome-skip")


def register_phone(p, device_id, name):
    status, _ = p.phone("/health", device_id, name)
    assert status == 200
    p.emit("refreshUI", {})
    p.wait_for("return window.__tolvoPage.state.devices.some(d => d.id === arguments[0])", 20, device_id)
    p.wait_for("return document.querySelector(`#devices-body tr[data-device='${arguments[0]}']`) !== null"
               " || document.querySelector('.tab.active').dataset.tab !== 'main'", 20, device_id)
    skip_welcome(p)


def show_task_until(p, event, payload, tab):
    """Sends a progress event until the panel shows it: the tab's own status read (no such job
    runs on the real server) may land after the event and hide the panel again."""
    p.click(".tab[data-tab=%s]" % tab)
    p.wait_for("""window.__tolvo.event(arguments[0], arguments[1]);
                  return document.getElementById('task-panel').classList.contains('shown')""",
               20, event, json.dumps(payload))
    time.sleep(1.2)
    p.wait_for("""window.__tolvo.event(arguments[0], arguments[1]);
                  return document.getElementById('task-panel').classList.contains('shown')""",
               20, event, json.dumps(payload))
    return p.js("return ['task-title', 'task-second', 'task-progress']"
                ".map(id => document.getElementById(id).textContent)")


class FrameTest(ProgramTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # The page as the driver first gets it: the loader, unless the server was quicker.
        cls.program.driver.save_screenshot(cls.program.shot_path("startup"))

    def setUp(self):
        self.program.wait_ready()
        skip_welcome(self.program)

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

    def test_the_about_tab_copies_the_version_and_names_the_toolchain(self):
        p = self.program
        p.click(".tab[data-tab=about]")
        self.assertEqual(p.text("about-version"), "Version " + p.text("version-label")[3:])
        self.assertRegex(p.text("about-build"), r"^Built with G\+\+ \d")
        self.assertTrue(p.visible("about-build"))
        p.shot("frame-about")
        p.click(".tab[data-tab=main]")

    def test_the_relay_indicator_follows_the_relay_status(self):
        p = self.program
        # The program's own answer: no relay is set up in the scratch home.
        p.wait_for("return !document.getElementById('relay-indicator').hidden")
        self.assertEqual(p.js("return document.getElementById('relay-indicator').title"), "PC not listed on relay /status")
        cases = [
            ({"result": {"registered": True, "wsConnected": True}}, True,
             "Relay: PC listed on /status and signaling WebSocket connected"),
            ({"result": {"registered": True, "wsConnected": False}}, False, "Signaling WebSocket disconnected"),
            ({"error": "relay: no answer"}, False, "Could not read relay status"),
        ]
        for answer, full, tooltip in cases:
            p.stub("GetRelayRegistrationStatus", [answer])
            p.wait_for("const el = document.getElementById('relay-indicator');"
                       "return !el.hidden && el.title === arguments[0] && el.classList.contains('full') === arguments[1]",
                       12, tooltip, full)
            if full:
                p.shot("relay-indicator")
        p.unbind("GetRelayRegistrationStatus")
        p.wait_for("return document.getElementById('relay-indicator').hidden", 12)
        p.driver.refresh()
        p.wait_ready()

    def test_the_views_hear_the_thirty_events_and_not_the_download_completions(self):
        p = self.program
        p.js("window.__heard = []; document.addEventListener('tolvo:event', (e) => window.__heard.push(e.detail.name))")
        for name in PAGE_EVENTS + ["siglip2DownloadComplete", "buffaloDownloadComplete"]:
            p.emit(name, {})
        self.assertEqual(p.js("return window.__heard"), PAGE_EVENTS)
        p.click(".tab[data-tab=main]")

    def test_the_panel_shows_a_deletion_and_a_face_index_run_from_their_events(self):
        p = self.program
        register_phone(p, "phone-del-3", "Pixel Fold")
        p.js("window.__tolvoPage.selectDevice('phone-del-3')")
        texts = show_task_until(p, "folderDeleteProgress", {
            "deleteRunning": True, "deleteDeviceId": "phone-del-3", "deleteFolder": "Trips",
            "deleteDone": 2, "deleteTotal": 8}, "memories")
        self.assertEqual(texts, ["Trips", "Deleting folder and draining app usage", "2/8 (25%)"])
        self.assertFalse(p.visible("task-stop"))
        p.emit("folderDeleteProgress", {"deleteRunning": False, "deleteDeviceId": "phone-del-3"})
        p.wait_for("return !document.getElementById('task-panel').classList.contains('shown')")
        p.stub("StopFaceIndex", [{"result": None}])
        texts = show_task_until(p, "faceIndexProgress", {
            "folder": "default", "deviceId": OTHER, "phase": "clustering", "done": 12, "total": 40}, "settings")
        self.assertEqual(texts, [OTHER[:12], "Clustering faces", "12/40 (30%)"])
        # The event and the press in one step, so no status read hides the panel in between.
        p.js("window.__tolvo.event('faceIndexProgress', arguments[0]); document.getElementById('task-stop').click()",
             json.dumps({"folder": "default", "deviceId": OTHER, "phase": "clustering", "done": 12, "total": 40}))
        p.wait_for("return (window.__stubCalls.StopFaceIndex || []).length === 1")
        p.click(".tab[data-tab=main]")

    def test_the_memories_tour_runs_on_the_targets_there_are(self):
        p = self.program
        p.js("localStorage.removeItem('hasCompletedTour_v2')")
        p.js("window.__tolvoPage.startMemoriesTourFromButton()")
        p.wait_for("const el = document.querySelector('.driver-popover.tolvo-tour-popover');"
                   "return el && el.getClientRects().length > 0")
        popover = p.js("""const q = (s) => document.querySelector('.driver-popover ' + s);
                          return [q('.driver-popover-title').textContent, q('.driver-popover-description').textContent,
                                  q('.driver-popover-progress-text').textContent, q('.driver-popover-next-btn').textContent]""")
        # The Memories view draws the hierarchy card with the intake toolbar's add button.
        self.assertEqual(popover, ["Memory Album Hierarchy",
                                   "This is your indexed library. You can see all your PC folders organized here.",
                                   "1 of 3", "Next"])
        self.assertEqual(p.js("return localStorage.getItem('hasCompletedTour_v2')"), "false")
        p.shot("tour")
        p.click(".driver-popover-next-btn")
        p.wait_for("const t = document.querySelector('.driver-popover-title');"
                   "return t && t.textContent === 'Connected Devices'")
        self.assertEqual(p.js("return document.querySelector('.driver-popover-progress-text').textContent"), "2 of 3")
        p.click(".driver-popover-next-btn")
        p.wait_for("const t = document.querySelector('.driver-popover-title');"
                   "return t && t.textContent === 'Add More Memories'")
        self.assertEqual(p.js("""const q = (s) => document.querySelector('.driver-popover ' + s);
                                 return [q('.driver-popover-description').textContent, q('.driver-popover-progress-text').textContent,
                                         q('.driver-popover-next-btn').textContent]"""),
                         ["Want to add more memories? Just click here to index a new folder from your PC.", "3 of 3", "Done"])
        p.click(".driver-popover-next-btn")
        p.wait_for("return !document.querySelector('.driver-popover')")
        self.assertEqual(p.js("return localStorage.getItem('hasCompletedTour_v2')"), "true")
        # Done: only a forced start runs it again; Escape closes it, still done.
        self.assertFalse(p.js("return window.__tolvoPage.runTour('memories', false)"))
        self.assertTrue(p.js("return window.__tolvoPage.runTour('memories', true)"))
        p.wait_for("return !!document.querySelector('.driver-popover')")
        ActionChains(p.driver).send_keys(Keys.ESCAPE).perform()
        p.wait_for("return !document.querySelector('.driver-popover')")
        self.assertEqual(p.js("return localStorage.getItem('hasCompletedTour_v2')"), "true")

    def test_the_devices_tour_takes_the_targets_a_view_draws(self):
        p = self.program
        register_phone(p, "phone-tour-6", "Moto E")
        p.click(".tab[data-tab=main]")
        # The devices view draws the table; the tour takes its first row.
        p.wait_for("return !!document.querySelector('#devices-table tbody tr .status-dot')")
        try:
            for hidden, titles in ((False, ["Connected devices", "Online status", "Backup folder", "Storage on this PC"]),
                                   (True, ["Online status", "Backup folder", "Storage on this PC"])):
                p.js("document.getElementById('devices-table').style.visibility = arguments[0] ? 'hidden' : ''", hidden)
                self.assertTrue(p.js("return window.__tolvoPage.runTour('devices', true)"))
                seen = []
                for _ in titles:
                    p.wait_for("const t = document.querySelector('.driver-popover-title');"
                               "return t && t.textContent !== arguments[0]", 10, seen[-1] if seen else "")
                    seen.append(p.js("return document.querySelector('.driver-popover-title').textContent"))
                    if not hidden and len(seen) == 2:
                        p.shot("tour-devices")
                    p.click(".driver-popover-next-btn")
                self.assertEqual(seen, titles)
                p.wait_for("return !document.querySelector('.driver-popover')")
                self.assertEqual(p.js("return localStorage.getItem('hasCompletedDevicesMainTour_v1')"), "true")
        finally:
            p.js("document.getElementById('devices-table').style.visibility = ''")

    def test_tours_that_cannot_start_say_why(self):
        p = self.program
        register_phone(p, "phone-tour-5", "Moto G")
        p.click(".tab[data-tab=main]")
        # Without the devices view's targets (taken out and put back in one step, so that no
        # redraw runs in between).
        self.assertFalse(p.js("""const area = document.getElementById('devices-area');
                                 const at = area.nextSibling, parent = area.parentNode;
                                 area.remove();
                                 const started = window.__tolvoPage.runTour('devices', true);
                                 parent.insertBefore(area, at);
                                 return started;"""))
        self.assertEqual(p.text("toast-area"), "Tour could not start: connect a device first")
        # Scheduled, then the Main tab is left first: the tour is cancelled.
        p.js("document.getElementById('toast-area').replaceChildren(); window.__tolvoPage.scheduleDevicesTour(750)")
        p.click(".tab[data-tab=settings]")
        time.sleep(1.5)
        self.assertEqual(p.text("toast-area"), "")
        p.click(".tab[data-tab=main]")
        p.js("window.__savedDriver = window.driver; delete window.driver")
        try:
            self.assertFalse(p.js("return window.__tolvoPage.runTour('memories', true)"))
            self.assertEqual(p.text("toast-area"), "Tour could not start: tour library not loaded")
        finally:
            p.js("window.driver = window.__savedDriver")


class DeveloperFrameTest(ProgramTest):
    dev = True

    def setUp(self):
        self.program.wait_ready()

    def test_developer_tabs_show_under_dev_mode_and_close_without_it(self):
        p = self.program
        # The tab bar shows once a phone is registered.
        register_phone(p, "phone-dev-1", "Pixel 5")
        p.wait_for("return !document.querySelector('.tab[data-tab=debug]').hidden")
        self.assertTrue(p.visible("dev-badge"))
        p.click(".tab[data-tab=debug]")
        self.assertTrue(p.text("app-main-title").startswith("Tolvo / Devices"))
        p.shot("frame-dev-debug")
        p.js("window.__tolvoPage.updateUI({devMode: false})")
        self.assertEqual(p.js("return document.querySelector('.tab.active').dataset.tab"), "main")
        self.assertTrue(p.js("return document.querySelector('.tab[data-tab=debug]').hidden"))
        self.assertFalse(p.visible("dev-badge"))



class DeviceModalsTest(ProgramTest):
    PHONE = "phone-modal-7"

    def setUp(self):
        self.program.wait_ready()
        register_phone(self.program, self.PHONE, "Pixel 7")

    def open_modals(self):
        return self.program.js("return [...document.querySelectorAll('.modal')].filter(m => !m.hidden).map(m => m.id)")

    def device(self, device_id=None):
        return {"id": device_id or self.PHONE, "name": "Pixel 7"}

    def test_each_modal_closes_on_cancel_backdrop_and_escape(self):
        p = self.program
        openers = {
            "modal-row-resync": "window.__tolvoPage.deviceModals.openRowResync(arguments[0])",
            "modal-storage-resync": "window.__tolvoPage.deviceModals.openStorageResync()",
            "modal-disconnect": "window.__tolvoPage.deviceModals.openDisconnect(arguments[0])",
            "modal-drop": "window.__tolvoPage.deviceModals.openDrop(arguments[0])",
        }
        for modal, opener in openers.items():
            p.js(opener, self.device())
            self.assertEqual(self.open_modals(), [modal])
            p.click("#%s [data-cancel]" % modal)
            self.assertEqual(self.open_modals(), [])
            p.js(opener, self.device())
            backdrop = p.driver.find_element(By.CSS_SELECTOR, "#%s .modal-backdrop" % modal)
            size = backdrop.size
            ActionChains(p.driver).move_to_element_with_offset(
                backdrop, -size["width"] // 2 + 8, -size["height"] // 2 + 8).click().perform()
            self.assertEqual(self.open_modals(), [])
            p.js(opener, self.device())
            ActionChains(p.driver).send_keys(Keys.ESCAPE).perform()
            self.assertEqual(self.open_modals(), [])

    def test_the_modals_name_the_device(self):
        p = self.program
        nameless = {"id": "0123456789abcdefXYZ", "name": ""}
        cases = [
            ("openRowResync", self.device(), "modal-row-resync-device", "Pixel 7"),
            ("openRowResync", nameless, "modal-row-resync-device", "0123456789ab"),
            ("openRowResync", {"id": "", "name": ""}, "modal-row-resync-device", "this device"),
            ("openDrop", self.device(), "modal-drop-name", "Pixel 7"),
            ("openDrop", nameless, "modal-drop-name", "01234567"),
            ("openDisconnect", nameless, "modal-disconnect-name", "01234567"),
        ]
        for opener, device, element, name in cases:
            p.js("window.__tolvoPage.deviceModals[arguments[0]](arguments[1])", opener, device)
            self.assertEqual(p.text(element), name, (opener, device))
            if opener == "openRowResync" and name == "Pixel 7":
                p.shot("modal")
            ActionChains(p.driver).send_keys(Keys.ESCAPE).perform()
        p.js("window.__tolvoPage.deviceModals.openDrop(arguments[0])", self.device())
        self.assertEqual(
            p.js("return document.querySelector('#modal-drop p').textContent"),
            "Drop device \"Pixel 7\"? This removes it from the registry and deletes Tolvo's copy of its files "
            "(backups, thumbnails, databases). Original photos on the mobile are not affected. The mobile will "
            "re-register as new on reconnect.")
        ActionChains(p.driver).send_keys(Keys.ESCAPE).perform()

    def test_escape_closes_the_open_modals_in_the_page_order(self):
        p = self.program
        p.js("""const m = window.__tolvoPage.deviceModals, d = arguments[0];
                m.openRowResync(d); m.openStorageResync(); m.openDisconnect(d); m.openDrop(d);""", self.device())
        left = []
        for _ in range(4):
            ActionChains(p.driver).send_keys(Keys.ESCAPE).perform()
            left.append(self.open_modals())
        self.assertEqual(left, [
            ["modal-disconnect", "modal-storage-resync", "modal-row-resync"],
            ["modal-storage-resync", "modal-row-resync"],
            ["modal-row-resync"],
            [],
        ])

    def test_the_resync_modals_start_the_camera_roll_resync(self):
        p = self.program
        for opener, button in (("openRowResync", "Re-sync"), ("openStorageResync", "Sync")):
            p.js("window.__starts = []; window.runtime.EventsOn('resyncStart', (e) => window.__starts.push(e))")
            p.js("window.__tolvoPage.deviceModals[arguments[0]](arguments[1])", opener, self.device())
            confirm = "#modal-%s-resync [data-confirm]" % ("row" if opener == "openRowResync" else "storage")
            self.assertEqual(p.driver.find_element(By.CSS_SELECTOR, confirm).text, button)
            p.click(confirm)
            self.assertEqual(self.open_modals(), [])
            p.wait_for("return window.__starts.some(e => e.deviceId === arguments[0] && e.folder === 'default')",
                       20, self.PHONE)
            p.wait_for("return window.__tolvoPage.state.selected === arguments[0]", 20, self.PHONE)
            # The next run starts only once this one has ended.
            p.wait_for("return fetch('http://localhost:8765/status?device=' + arguments[0])"
                       ".then(r => r.json()).then(s => !s.resyncRunning)", 30, self.PHONE)

    def test_disconnect_calls_the_drive_binding_and_nothing_without_it(self):
        p = self.program
        p.stub("DisconnectGoogleDrive", [{"result": None}])
        p.js("window.__tolvoPage.deviceModals.openDisconnect(arguments[0])", self.device())
        p.click("#modal-disconnect [data-confirm]")
        p.wait_for("return (window.__stubCalls.DisconnectGoogleDrive || []).length === 1")
        self.assertEqual(p.stub_calls("DisconnectGoogleDrive"), [[self.PHONE]])
        p.unbind("DisconnectGoogleDrive")
        p.js("window.__tolvoPage.deviceModals.openDisconnect(arguments[0])", self.device())
        p.click("#modal-disconnect [data-confirm]")
        self.assertEqual(self.open_modals(), [])
        p.driver.refresh()
        p.wait_ready()

    def test_a_refused_drop_alerts_with_the_status_code(self):
        p = self.program
        p.js("window.__tolvoPage.deviceModals.openDrop({id: '', name: 'Nobody'})")
        p.click("#modal-drop [data-confirm]")
        WebDriverWait(p.driver, 10).until(expected_conditions.alert_is_present())
        alert = p.driver.switch_to.alert
        self.assertEqual(alert.text, "Failed to drop device: 400")
        alert.accept()
        self.assertTrue(p.js("return document.getElementById('drop-panel').hidden"))

    def test_zz_dropping_a_device_streams_its_progress_and_forgets_it(self):
        p = self.program
        p.js("window.__tolvoPage.selectDevice(arguments[0])", self.PHONE)
        p.wait_for("return window.__tolvoPage.state.selected === arguments[0]", 10, self.PHONE)
        p.js("""window.__labels = [];
                new MutationObserver(() => window.__labels.push(document.getElementById('drop-label').textContent + ' '
                                                               + document.getElementById('drop-pct').textContent))
                  .observe(document.getElementById('drop-panel'), {subtree: true, childList: true, characterData: true});""")
        p.js("window.__tolvoPage.deviceModals.openDrop(arguments[0])", self.device())
        p.click("#modal-drop [data-confirm]")
        p.wait_for("return document.getElementById('drop-label').textContent === 'Done'")
        p.shot("drop-panel")
        labels = p.js("return window.__labels")
        # Several events can land between two observations; the first and last are seen, and
        # the bar only grows.
        self.assertEqual(labels[0], "Removing from registry… 0%")
        self.assertEqual(labels[-1], "Done 100%")
        pcts = [int(label.rsplit(" ", 1)[1].rstrip("%")) for label in labels]
        self.assertEqual(pcts, sorted(pcts))
        p.wait_for("return !window.__tolvoPage.state.devices.some(d => d.id === arguments[0])", 10, self.PHONE)
        p.wait_for("return window.__tolvoPage.state.selected === ''")
        self.assertEqual(p.text("app-main-title"), "Tolvo / Devices")
        self.assertEqual(p.js("return localStorage.getItem('hasCompletedDevicesMainTour_v1')"), "false")
        p.wait_for("return document.getElementById('drop-panel').hidden", 5)


class BarePageTest(ProgramTest):
    """The page opened without the window shell, in a frame of the program's own page: no
    runtime and no bindings, so it polls and takes the routes in their place."""

    def setUp(self):
        self.program.wait_ready()

    def test_the_page_without_the_shell_polls_and_uses_the_routes(self):
        p = self.program
        with open(os.path.join(FRONTEND, "index.html")) as f:
            html = f.read().replace("<head>", '<head>\n  <base href="tolvo://app/">', 1)
        p.js("""const f = document.createElement('iframe');
                f.id = 'bare'; f.style.cssText = 'position:fixed;inset:0;width:100%;height:100%;border:0;z-index:5000;background:#000';
                f.srcdoc = arguments[0];
                document.body.appendChild(f);""", html)
        p.driver.switch_to.frame(p.driver.find_element(By.ID, "bare"))
        try:
            p.wait_for("return !!window.__tolvoPage")
            self.assertEqual(p.js("return [typeof window.runtime, typeof window.go]"), ["undefined", "undefined"])
            # Every request of the bare page is recorded as it goes out.
            p.js("""window.__requests = [];
                    const real = window.fetch.bind(window);
                    window.fetch = (url, opts) => { window.__requests.push(((opts && opts.method) || 'GET') + ' ' + url); return real(url, opts); };""")
            p.wait_ready()
            # No bindings: no warm-up line, no relay indicator.
            self.assertTrue(p.js("return document.getElementById('loader-warming').hidden"))
            self.assertTrue(p.js("return document.getElementById('relay-indicator').hidden"))
            # A phone that registers now reaches the page only through the 5 s poll.
            status, _ = p.phone("/health", "phone-bare-1", "Nokia")
            self.assertEqual(status, 200)
            p.wait_for("return window.__tolvoPage.state.devices.some(d => d.id === 'phone-bare-1')", 15)
            p.wait_for("return window.__tolvoPage.state.selected === 'phone-bare-1'", 15)
            p.wait_for("return window.__requests.includes('GET http://localhost:8765/folders?device=phone-bare-1')", 15)
            # The answer is applied after the request went out: wait for it, then read it.
            p.wait_for("return (window.__tolvoPage.state.albums || []).length > 0", 15)
            self.assertEqual(p.js("return window.__tolvoPage.state.albums[0].name"), "default")
            p.shot("bare-page")
            # A face-index run's Stop falls back to the route.
            # The snapshot and the press in one step, so no poll hides the panel in between.
            p.js("""window.__tolvoPage.updateUI({faceIndexRunning: true, faceIndexFolder: 'default',
                      faceIndexDeviceId: 'phone-bare-1', faceIndexDone: 1, faceIndexTotal: 4});
                    document.getElementById('task-stop').click();""")
            p.wait_for("return window.__requests.includes('POST http://localhost:8765/face_index/stop')")
        finally:
            p.driver.switch_to.default_content()
            p.js("document.getElementById('bare').remove()")


class LaidOutLibraryTest(ProgramTest):
    """The program started on a library laid out by make_library: a phone with its camera
    roll and a memory album whose media live in a source folder."""

    library = {"phones": [{
        "id": "lib-phone-1", "name": "Pixel 6", "lastSeen": 1700000000,
        "files": [
            {"name": "IMG_0001.jpg", "mediaId": 41, "date": 1690000000, "shade": 40},
            {"name": "IMG_0002.jpg", "mediaId": 42, "date": 1690000100, "shade": 200, "width": 96, "height": 64},
            {"name": "IMG_0003.jpg", "onDisk": False, "mediaId": 43},
        ],
        "albums": [{"name": "Trips", "displayName": "Trips 2024", "source": "{scratch}/trips",
                    "files": [{"name": "beach.jpg"}, {"name": "hill.jpg", "sha256": False}]}],
    }]}

    def setUp(self):
        self.program.wait_ready()

    def test_the_page_and_the_phone_find_the_laid_out_library(self):
        p = self.program
        p.wait_for("return document.getElementById('app-main-title').textContent === 'Tolvo / Devices > Pixel 6'")
        status, rows = p.sync("lib-phone-1", "Pixel 6")
        self.assertEqual(status, 200)
        self.assertEqual(sorted((r["filename"], r["media_id"]) for r in rows),
                         [("IMG_0001.jpg", 41), ("IMG_0002.jpg", 42), ("IMG_0003.jpg", 43)])
        status, rows = p.sync("lib-phone-1", "Pixel 6", media_id=42)
        self.assertEqual([r["filename"] for r in rows], ["IMG_0002.jpg"])
        albums = p.js("return window.__tolvoPage.state.albums.map(a => [a.name, a.displayName || '', a.sourcePath || ''])")
        self.assertEqual(albums[0][0], "default")
        self.assertIn(["Trips", "Trips 2024", os.path.join(p.scratch, "trips")], albums)
        self.assertTrue(os.path.isfile(os.path.join(p.scratch, "trips", "beach.jpg")))
        # The album list comes from the bound GetFolders, called with the device alone.
        p.js("""const real = window.go.main.App.GetFolders;
                window.__folderCalls = [];
                window.go.main.App.GetFolders = (...args) => { window.__folderCalls.push(args); return real(...args); };
                window.__tolvoPage.state.albums = [];
                window.__tolvoPage.refreshMainUI(true);""")
        # (A read begun before the wrapper may fill the list first: wait for the wrapped one.)
        p.wait_for("return window.__folderCalls.length > 0 && window.__tolvoPage.state.albums.some(a => a.name === 'Trips')")
        # Other refreshes (a read's coalesced follow-up, the phone's "refreshUI") may read it too.
        calls = p.js("return window.__folderCalls")
        self.assertEqual([c for c in calls if c != ["lib-phone-1"]], [])
        # The pictures are real JPEGs: a camera-roll re-sync makes their thumbnails.
        status, _ = p.phone("/resync?folder=default&device=lib-phone-1", "lib-phone-1", "Pixel 6", method="POST")
        self.assertEqual(status, 200)
        deadline = time.time() + 60
        while True:
            try:
                status, body = p.phone("/thumbnail/lib-phone-1/IMG_0002.jpg", "lib-phone-1", "Pixel 6")
                break
            except urllib.error.HTTPError:
                if time.time() > deadline:
                    raise
                time.sleep(0.5)
        self.assertEqual((status, body[:2]), (200, b"\xff\xd8"))


if __name__ == "__main__":
    unittest.main()
