"""The devices view in its real engine, against the real program and the harness's phones:
the waiting card and the first-connect welcome, the devices table and its cells, the receive
monitor, selection when a phone comes online, the row re-sync and the storage block, the
drop of a device over the real stream, the activity bar's CPU capture and the install
button."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ProgramTest  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support import expected_conditions  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

TOUR_KEY = "hasCompletedDevicesMainTour_v1"


def jpeg(width=64, height=48, colour="red"):
    """A small real JPEG made locally with ffmpeg."""
    out = tempfile.mktemp(suffix=".jpg")
    subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "color=c=%s:s=%dx%d" % (colour, width, height),
                    "-frames:v", "1", out], check=True)
    with open(out, "rb") as f:
        data = f.read()
    os.remove(out)
    return data


def rows(p):
    return p.js("return [...document.querySelectorAll('#devices-body tr')].map(r => r.dataset.device)")


def cell(p, device, css):
    return p.js("const r = [...document.querySelectorAll('#devices-body tr')].find(x => x.dataset.device === arguments[0]);"
                "const c = r && r.querySelector(arguments[1]); return c ? [c.textContent, c.title || '', c.className] : null",
                device, css)


def click_in_table(p, css):
    """A click on a control of the devices table, found and clicked in one step: the table is
    redrawn on every status application, so a found element may be gone a moment later."""
    p.js("document.querySelector(arguments[0]).click()", css)


def wait_opened(p, count, timeout=10):
    """Waits until xdg-open has been handed count entries in all."""
    deadline = time.time() + timeout
    while len(p.opened()) < count and time.time() < deadline:
        time.sleep(0.1)
    if len(p.opened()) < count:
        raise AssertionError("xdg-open got %r, wanted %d entries" % (p.opened(), count))


def config_dir(program):
    return os.path.join(program.env["XDG_CONFIG_HOME"], "Tolvo")


def accept_alert(p, timeout=15):
    WebDriverWait(p.driver, timeout).until(expected_conditions.alert_is_present())
    alert = p.driver.switch_to.alert
    text = alert.text
    alert.accept()
    return text


class FirstPhoneTest(ProgramTest):
    """An empty library: the waiting card, then the welcome for the first phone."""

    def test_the_first_phone_is_welcomed_named_and_toured(self):
        p = self.program
        p.wait_ready()
        self.assertTrue(p.visible("waiting-card"))
        self.assertEqual(p.text("waiting-card").split("Open the")[0], "Waiting for your phone")
        self.assertFalse(p.visible("tabbar"))
        self.assertFalse(p.visible("devices-table"))
        self.assertFalse(p.visible("recent-activity"))
        self.assertFalse(p.visible("main-storage-gauge"))
        self.assertEqual(p.js("return localStorage.getItem(arguments[0])", TOUR_KEY), "false")
        p.shot("devices-waiting-card")

        status, _ = p.phone("/health", "first-phone-0001", "Pixel 8")
        self.assertEqual(status, 200)
        p.wait_for("return document.getElementById('welcome-box').textContent.includes('Found your phone')")
        p.wait_for("return !!document.getElementById('welcome-continue')", 10)
        self.assertIn("You're connected!", p.text("welcome-box"))
        p.shot("devices-welcome")
        p.click("#welcome-continue")
        self.assertEqual(p.js("return document.getElementById('welcome-name').value"), "Pixel 8")
        self.assertEqual(p.js("const f = document.getElementById('welcome-name');"
                              "return [f.selectionStart, f.selectionEnd, f.maxLength]"), [0, 7, 64])
        self.assertEqual(p.js("return document.querySelector('#welcome-box .avatar-choice.marked').dataset.index"), "0")
        p.click("#welcome-box .avatar-choice[data-index='4']")
        p.js("document.getElementById('welcome-name').value = 'Kitchen phone'")
        p.shot("devices-naming")
        p.click("#welcome-save")
        self.assertTrue(p.js("return document.getElementById('welcome').hidden"))
        self.assertEqual(json.loads(p.js("return localStorage.getItem('tolvo-device-nicknames')")), {"first-phone-0001": "Kitchen phone"})
        self.assertEqual(json.loads(p.js("return localStorage.getItem('tolvo-device-avatars')")), {"first-phone-0001": 4})
        p.wait_for("return document.querySelector('.driver-popover-title') !== null", 10)
        self.assertEqual(p.js("return document.querySelector('.driver-popover-title').textContent"), "Connected devices")
        self.assertTrue(p.visible("tabbar"))
        self.assertEqual(p.js("return document.querySelector('#devices-body .device-label').textContent"), "Kitchen phone")
        self.assertEqual(p.js("return document.querySelector('#devices-body .avatar-button img').getAttribute('src')"),
                         "assets/avatars/animal-05-fox.svg")
        self.assertTrue(p.js("return document.querySelector('#devices-body .avatar-button img').naturalWidth > 0"))
        p.click(".driver-popover-close-btn")
        p.wait_for("return localStorage.getItem(arguments[0]) === 'true'", 10, TOUR_KEY)

        # A later load with the tour not done: it starts 750 ms after the first table render;
        # a tab switch before that cancels it.
        p.js("localStorage.setItem(arguments[0], 'false')", TOUR_KEY)
        p.driver.refresh()
        p.wait_ready()
        p.wait_for("return document.querySelector('.driver-popover-title') !== null", 10)
        p.click(".driver-popover-close-btn")
        p.js("localStorage.setItem(arguments[0], 'false')", TOUR_KEY)
        p.driver.refresh()
        p.wait_for("return document.querySelectorAll('#devices-body tr').length === 1", 30)
        p.js("document.querySelector('.tab[data-tab=settings]').click()")
        time.sleep(1.5)
        self.assertIsNone(p.js("return document.querySelector('.driver-popover')"))
        p.click(".tab[data-tab=main]")

        # Inline rename: the reported name removes the nickname; Escape keeps it.
        click_in_table(p, "#devices-body .rename")
        field = p.driver.switch_to.active_element
        self.assertEqual(field.get_attribute("placeholder"), "Pixel 8")
        self.assertEqual(field.get_attribute("value"), "Kitchen phone")
        # Emptied by script: the driver's clear() would leave the field, which saves it.
        p.js("arguments[0].value = ''", field)
        field.send_keys("Pixel 8" + Keys.ENTER)
        p.wait_for("const l = document.querySelector('#devices-body .device-label'); return !!l && l.textContent === 'Pixel 8'")
        self.assertEqual(json.loads(p.js("return localStorage.getItem('tolvo-device-nicknames')")), {})
        click_in_table(p, "#devices-body .rename")
        field = p.driver.switch_to.active_element
        field.send_keys("Nope")
        field.send_keys(Keys.ESCAPE)
        p.wait_for("const l = document.querySelector('#devices-body .device-label'); return !!l && l.textContent === 'Pixel 8'")

        # The avatar picker stores the choice.
        click_in_table(p, "#devices-body .avatar-button")
        self.assertEqual(p.js("return [...document.querySelectorAll('#avatar-grid button')].map(b => b.getAttribute('aria-label'))"),
                         ["Animal %d" % i for i in range(1, 11)])
        p.shot("devices-avatar-picker")
        p.click("#avatar-grid button[data-index='9']")
        self.assertTrue(p.js("return document.getElementById('modal-avatar').hidden"))
        p.wait_for("return document.querySelector('#devices-body .avatar-button img').getAttribute('src')"
                   " === 'assets/avatars/animal-10-bee.svg'")

        # Dropping the last phone brings the waiting card back and resets the tour key.
        p.js("localStorage.setItem(arguments[0], 'true')", TOUR_KEY)
        click_in_table(p, "#devices-body .drop")
        p.click("#modal-drop [data-confirm]")
        p.wait_for("return document.getElementById('drop-label').textContent === 'Done'")
        p.wait_for("return !document.getElementById('waiting-card').hidden")
        self.assertFalse(p.visible("tabbar"))
        self.assertEqual(p.js("return localStorage.getItem(arguments[0])", TOUR_KEY), "false")


class TwoPhonesTest(ProgramTest):
    A = "phone-alpha-0001"
    B = "phone-bravo-0002"
    C = "phone-charlie-03"
    D = "phone-delta-0004"
    # Two more phones registered earlier and not in contact since.
    library = {"phones": [{"id": C, "name": "Moto G", "lastSeen": 1700000000},
                          {"id": D, "name": "Nokia 8", "lastSeen": 1700000000}]}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        p = cls.program
        p.wait_ready()
        # The first phone without the welcome in the way: the page loads with it registered.
        p.phone("/health", cls.A, "Pixel 8")
        p.js("localStorage.setItem(arguments[0], 'true')", TOUR_KEY)
        p.driver.refresh()
        p.wait_ready()

    def setUp(self):
        self.program.wait_ready()
        self.program.click(".tab[data-tab=main]")

    def test_a_uploads_fill_the_monitor_and_the_cells(self):
        p = self.program
        p.phone("/health", self.B, "Galaxy S24")
        status, _ = p.upload(self.A, "IMG_0001.jpg", jpeg(colour="red"), 1, "Pixel 8")
        self.assertEqual(status, 200)
        status, _ = p.upload(self.B, "IMG_0002.jpg", jpeg(colour="blue"), 2, "Galaxy S24")
        self.assertEqual(status, 200)
        p.wait_for("return document.querySelectorAll('#monitor-body .monitor-file').length === 2")
        files = p.js("return [...document.querySelectorAll('#monitor-body .monitor-file')].map(c => c.textContent)")
        # The stored names, newest first.
        self.assertEqual([f.split("_")[:2] for f in files], [["IMG", "0002"], ["IMG", "0001"]])
        srcs = p.js("return [...document.querySelectorAll('#monitor-body img')].map(i => i.getAttribute('src'))")
        for src in srcs:
            self.assertTrue(src.startswith("data:image/") or src.startswith("http://localhost:8765/thumbnail/"), src)
        p.wait_for("return [...document.querySelectorAll('#monitor-body img')].every(i => i.complete && i.naturalWidth > 0)")
        # A monitor entry without a data URL takes the thumbnail route.
        p.emit("monitorAdd", {"deviceId": self.A, "deviceName": "Pixel 8", "filename": files[1], "onDrive": False,
                              "receivedAt": 0, "thumbDataURL": ""})
        p.wait_for("const i = document.querySelector('#monitor-body img');"
                   "return i.getAttribute('src') === 'http://localhost:8765/thumbnail/phone-alpha-0001/' + arguments[0]"
                   " && i.complete && i.naturalWidth > 0", 20, files[1])
        p.emit("monitorUpdate", {"deviceId": self.A, "filename": files[1], "onDrive": True})
        self.assertEqual(p.js("return document.querySelector('#monitor-body .monitor-drive span').title"), "Uploaded to Drive")
        p.shot("devices-monitor")

        p.emit("refreshUI", {})
        p.wait_for("return document.querySelectorAll('#devices-body tr').length === 4")
        self.assertEqual(sorted(rows(p)), sorted([self.A, self.B, self.C, self.D]))
        p.wait_for("const r = document.querySelector(`#devices-body tr[data-device='${arguments[0]}']`);"
                   "return r && r.querySelector('.sync-cell').textContent === 'just now'", 20, self.A)
        self.assertEqual(cell(p, self.C, ".sync-cell")[0], "—")
        size = cell(p, self.A, ".size-cell")
        self.assertRegex(size[0], r"^\d+\.\d (KB|MB)/\d+\.\d (GB|TB)$")
        self.assertEqual(size[1], "1 photos, 0 videos")
        # The phone's own status read reports its counts: a quarter is safe.
        p.phone("/status", self.A, "Pixel 8", headers={"X-Tolvo-Total-Count": "4", "X-Tolvo-Backed-Up-Count": "1"})
        p.emit("refreshUI", {})
        p.wait_for("const r = document.querySelector(`#devices-body tr[data-device='${arguments[0]}'] .safe-text`);"
                   "return !!r && r.textContent === '⚡ 25% Safe'", 20, self.A)
        self.assertEqual(cell(p, self.A, ".safe-cell")[1], "1 / 4 backed up")
        self.assertEqual(cell(p, self.C, ".safe-cell")[0], "—")
        self.assertEqual(cell(p, self.A, ".status-dot")[2], "status-dot green flicker")
        self.assertFalse(p.visible("main-storage-gauge") is False)
        self.assertRegex(p.text("main-gauge-pct"), r"^\d+% used$")
        self.assertRegex(p.text("main-gauge-photos"), r" more Photos$")
        p.shot("devices-table")

    def test_b_link_kinds_colour_the_dot_and_sync_turns_it_red(self):
        p = self.program
        p.phone("/health", self.A, "Pixel 8", headers={"X-Tolvo-Link-Kind": "p2p"})
        p.phone("/health", self.B, "Galaxy S24", headers={"X-Tolvo-Link-Kind": "Relay"})
        p.emit("refreshUI", {})
        p.wait_for("return document.querySelectorAll('#devices-body .status-dot.yellow').length === 1"
                   " && document.querySelectorAll('#devices-body .status-dot.orange').length === 1")
        self.assertEqual(cell(p, self.A, ".status-dot")[2], "status-dot yellow")
        self.assertEqual(cell(p, self.B, ".status-dot")[2], "status-dot orange flicker")
        p.shot("devices-link-kinds")
        # A phone not in contact is offline: red and steady.
        self.assertEqual(cell(p, self.C, ".status-dot")[2], "status-dot red")
        # Coming online on the Main tab: it becomes the selected device.
        p.js("window.__tolvoPage.selectDevice(arguments[0])", self.A)
        p.wait_for("return document.querySelector('#devices-body tr.selected').dataset.device === arguments[0]", 10, self.A)
        p.phone("/health", self.C, "Moto G")
        p.emit("refreshUI", {})
        p.wait_for("return window.__tolvoPage.state.selected === arguments[0]", 10, self.C)
        p.wait_for("return document.querySelector('#devices-body tr.selected').dataset.device === arguments[0]", 10, self.C)
        # On another tab it does not.
        p.click(".tab[data-tab=settings]")
        p.phone("/health", self.D, "Nokia 8")
        p.emit("refreshUI", {})
        time.sleep(2)
        self.assertEqual(p.js("return window.__tolvoPage.state.selected"), self.C)
        p.click(".tab[data-tab=main]")
        p.wait_for("return document.querySelector(`#devices-body tr[data-device='${arguments[0]}'] .status-dot.green`) !== null",
                   10, self.D)
        self.assertEqual(p.js("return window.__tolvoPage.state.selected"), self.C)

    def test_c_row_resync_runs_and_the_storage_block_follows_it(self):
        p = self.program
        p.js("window.__tolvoPage.selectDevice(arguments[0])", self.B)
        p.wait_for("return window.__tolvoPage.state.selected === arguments[0]", 10, self.B)
        # Files that appeared in the camera-roll folder: the run registers and previews them.
        p.js("window.__tolvoPage.selectDevice(arguments[0])", self.A)
        p.wait_for("return window.__tolvoPage.state.selected === arguments[0]", 10, self.A)
        p.click(".tab[data-tab=settings]")
        p.wait_for("return document.getElementById('storage-path').textContent.includes(arguments[0])", 10, self.A)
        folder = p.text("storage-path")
        p.click(".tab[data-tab=main]")
        subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=s=1280x960:r=10", "-frames:v", "120",
                        os.path.join(folder, "IMG_2%03d.jpg")], check=True)
        p.js("window.__tolvoPage.selectDevice(arguments[0])", self.B)
        p.wait_for("return window.__tolvoPage.state.selected === arguments[0]", 10, self.B)
        click_in_table(p, "#devices-body tr[data-device='%s'] .resync" % self.A)
        self.assertEqual(p.text("modal-row-resync-device"), "Pixel 8")
        p.js("window.__seenStop = false; window.__seenDisabled = false;"
             "new MutationObserver(() => {"
             "  if (!document.getElementById('storage-stop').hidden) window.__seenStop = true;"
             "  if (document.getElementById('storage-resync').disabled) window.__seenDisabled = true;"
             "}).observe(document.getElementById('storage-block'), {subtree: true, attributes: true});")
        p.click("#modal-row-resync [data-confirm]")
        p.wait_for("return window.__tolvoPage.state.selected === arguments[0]", 10, self.A)
        p.wait_for("return window.__seenStop && window.__seenDisabled", 30)
        p.wait_for("return !document.getElementById('task-panel').classList.contains('shown')"
                   " && !document.getElementById('storage-resync').disabled", 60)
        p.click(".tab[data-tab=settings]")
        self.assertEqual(p.text("storage-path"), folder)
        self.assertTrue(p.visible("storage-gauge"))
        self.assertRegex(p.text("storage-free"), r" free of ")
        # The legend of a phone whose folder the size cache has measured (at the server's start).
        p.js("window.__tolvoPage.selectDevice(arguments[0])", self.C)
        p.wait_for("return /^Tolvo folder: \\d+\\.\\d KB$/.test(document.getElementById('storage-legend').textContent)", 20)
        p.shot("devices-storage-block")
        p.click(".tab[data-tab=main]")

    def test_d_a_refused_drop_and_a_drop_of_the_selected_phone(self):
        p = self.program
        # A page-side stub of that one fetch answering 404.
        p.js("""const real = window.fetch;
                window.fetch = (u, o) => String(u).includes('/devices/drop')
                  ? Promise.resolve(new Response('Not found', {status: 404})) : real(u, o);
                window.__realFetch = real;""")
        click_in_table(p, "#devices-body tr[data-device='%s'] .drop" % self.A)
        p.click("#modal-drop [data-confirm]")
        self.assertEqual(accept_alert(p), "Failed to drop device: 404")
        self.assertTrue(p.js("return document.getElementById('drop-panel').hidden"))
        p.js("window.fetch = window.__realFetch")

        p.js("window.__tolvoPage.selectDevice(arguments[0])", self.A)
        p.wait_for("return window.__tolvoPage.state.selected === arguments[0]", 10, self.A)
        click_in_table(p, "#devices-body tr[data-device='%s'] .drop" % self.A)
        p.click("#modal-drop [data-confirm]")
        p.wait_for("return document.getElementById('drop-label').textContent === 'Done'")
        p.shot("devices-drop-panel")
        p.wait_for("return document.querySelectorAll('#devices-body tr').length === 3")
        self.assertNotIn(self.A, rows(p))
        # The first remaining device is the selected one.
        first = p.js("return window.__tolvoPage.state.devices[0].id")
        self.assertEqual(p.js("return window.__tolvoPage.state.selected"), first)


    def test_e_copy_id_and_the_open_folder_buttons(self):
        p = self.program
        p.wait_for("return document.querySelectorAll('#devices-body tr').length === 3")
        # The copy button puts the id on the clipboard through the page runtime and says so.
        self.assertEqual(cell(p, self.B, ".copy-id")[1], "Device ID (tap to copy): " + self.B)
        click_in_table(p, "#devices-body tr[data-device='%s'] .copy-id" % self.B)
        p.wait_for("return [...document.querySelectorAll('#toast-area .toast')].some(t => t.textContent === arguments[0])",
                   10, "Copied: " + self.B)
        self.assertEqual(p.driver.execute_async_script(
            "const d = arguments[arguments.length - 1]; window.runtime.ClipboardGetText().then(d, (e) => d('error: ' + e))"), self.B)
        # The row's "Open folder" opens the phone's folder in the library through OpenFolder.
        before = len(p.opened())
        click_in_table(p, "#devices-body tr[data-device='%s'] .open-folder" % self.B)
        wait_opened(p, before + 1)
        self.assertEqual([o.rstrip("/") for o in p.opened()[before:]], [os.path.join(p.library, self.B)])
        # The storage block's "Open folder" opens the selected phone's camera-roll folder
        # through OpenFolderPath.
        p.js("window.__tolvoPage.selectDevice(arguments[0])", self.B)
        p.wait_for("return window.__tolvoPage.state.selected === arguments[0]", 10, self.B)
        p.click(".tab[data-tab=settings]")
        p.wait_for("return document.getElementById('storage-path').textContent.includes(arguments[0])", 10, self.B)
        folder = p.text("storage-path")
        before = len(p.opened())
        p.click("#storage-open")
        wait_opened(p, before + 1)
        self.assertEqual([o.rstrip("/") for o in p.opened()[before:]], [folder.rstrip("/")])
        p.click(".tab[data-tab=main]")


class ActivityAndUpdateTest(ProgramTest):
    # A registered phone, so that the tab bar shows.
    library = {"phones": [{"id": "phone-echo-0005", "name": "Pixel 4", "lastSeen": 1700000000}]}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.program.wait_ready()
        cls.program.js("localStorage.setItem(arguments[0], 'true')", TOUR_KEY)
        cls.program.driver.refresh()

    def setUp(self):
        self.program.wait_ready()

    def test_the_activity_bar_reads_the_program(self):
        p = self.program
        p.wait_for("return document.getElementById('activity-text').textContent !== 'Checking background activity...'", 10)
        self.assertNotEqual(p.text("activity-text"), "Background activity unavailable")
        self.assertEqual(p.js("return document.getElementById('activity-text').title"), p.text("activity-text"))
        p.unbind("GetActivityStatus")
        p.wait_for("return document.getElementById('activity-text').textContent === 'Background activity unavailable'"
                   " && document.getElementById('capture-cpu').disabled", 10)

    def test_the_cpu_capture_saves_a_profile_and_offers_its_folder(self):
        p = self.program
        p.driver.refresh()
        p.wait_ready()
        p.click("#capture-cpu")
        self.assertEqual(p.text("capture-cpu"), "Capturing CPU...")
        self.assertTrue(p.js("return document.getElementById('capture-cpu').disabled"))
        p.wait_for("return document.getElementById('capture-cpu').textContent === 'Capture CPU (15s)'", 40)
        toast = p.js("const t = document.querySelector('#toast-area .toast'); return t ? t.textContent : ''")
        self.assertTrue(toast.startswith("CPU profile saved: "), toast)
        path = toast[len("CPU profile saved: "):]
        self.assertTrue(os.path.isfile(path), path)
        self.assertTrue(p.visible("open-profile"))
        self.assertEqual(p.js("return document.getElementById('open-profile').title"), "Open folder containing " + path)
        p.shot("devices-activity-bar")
        # "Open folder" reaches the file manager through the program's OpenFolderPath.
        before = len(p.opened())
        p.click("#open-profile")
        wait_opened(p, before + 1)
        self.assertEqual([o.rstrip("/") for o in p.opened()[before:]], [os.path.dirname(path)])
        # A second capture while one runs is refused by the program.
        p.js("window.__capture = 'running'; window.go.main.App.CaptureCPUProfile()"
             ".then((v) => (window.__capture = v), (e) => (window.__capture = 'error: ' + e))")
        p.click("#capture-cpu")
        p.wait_for("const t = document.querySelector('#toast-area .toast');"
                   "return t && t.textContent === 'CPU capture failed: a CPU capture is already running'", 10)
        p.wait_for("return document.getElementById('capture-cpu').textContent === 'Capture CPU (15s)'"
                   " && !document.getElementById('capture-cpu').disabled", 10)
        p.wait_for("return window.__capture !== 'running'", 40)
        self.assertFalse(p.js("return window.__capture").startswith("error"))
        # A profile folder that has gone: the program's refusal shows in the toast.
        shutil.rmtree(os.path.dirname(path))
        p.click("#open-profile")
        p.wait_for("const t = document.querySelector('#toast-area .toast');"
                   "return t && t.textContent.startsWith('Could not open profile folder: folder is not available: ')", 10)

    def test_a_drop_ending_in_an_error_is_no_success(self):
        p = self.program
        # A drop stream whose last label is an error is no success. The program cannot be made
        # to fail a folder removal on demand: the stream is played by a page-side stub.
        p.click(".tab[data-tab=main]")
        p.wait_for("return document.querySelector('#devices-body .drop') !== null")
        p.js("""const real = window.fetch;
                window.__realFetch = real;
                window.fetch = (u, o) => String(u).includes('/devices/drop')
                  ? Promise.resolve(new Response('data: {"pct": 40, "label": "Removing files"}\\n\\n'
                      + 'data: {"pct": 100, "label": "Error: remove folder: busy"}\\n\\n', {status: 200}))
                  : real(u, o);""")
        try:
            click_in_table(p, "#devices-body .drop")
            p.click("#modal-drop [data-confirm]")
            self.assertEqual(accept_alert(p), "Failed to drop device: remove folder: busy")
            self.assertTrue(p.js("return document.getElementById('drop-panel').hidden"))
        finally:
            p.js("window.fetch = window.__realFetch")

    def test_the_install_button_turns_green_and_comes_back_after_a_failed_update(self):
        p = self.program
        p.click(".tab[data-tab=about]")
        p.wait_for("return document.getElementById('install-update').textContent !== '…'")
        self.assertEqual(p.text("install-update"), p.text("version-label")[3:])
        p.emit("latestVersion", {"version": "99.1.0", "isNewer": True})
        self.assertEqual(p.text("install-update"), "99.1.0")
        self.assertEqual(p.js("return document.getElementById('install-update').className"), "install-button green")
        p.shot("devices-install-button")
        # The download address is dead (TOLVO_OFFICE_URL points at a closed port).
        p.click("#install-update")
        p.wait_for("return document.getElementById('install-update').className === 'install-button green'"
                   " && !document.getElementById('install-update').disabled", 40)
        p.emit("latestVersion", {"version": "1.0.0", "isNewer": False})
        self.assertEqual(p.js("return document.getElementById('install-update').className"), "install-button blue")
        p.click(".tab[data-tab=main]")



# Nothing listens on port 9 of this machine: every Drive and sign-in address of the Drive
# tests leads there, so no call leaves it. The program takes only HTTPS addresses for Drive,
# which a service played here cannot serve with a certificate it trusts: its calls to Drive
# fail at the connection, while its sign-in, its token files and its link states are real.
DEAD_GOOGLE = "https://127.0.0.1:9"


class DriveTest(ProgramTest):
    A = "phone-drive-0001"  # signed in: its token file is laid down before the start
    B = "phone-drive-0002"  # never signed in
    library = {"phones": [{"id": A, "name": "Pixel 8", "lastSeen": 1700000000},
                          {"id": B, "name": "Galaxy S24", "lastSeen": 1700000000}]}

    @classmethod
    def prepare(cls, program):
        config = config_dir(program)
        path = os.path.join(config, "base_path.json")
        with open(path) as f:
            settings = json.load(f)
        settings.update({"driveApiUrl": DEAD_GOOGLE + "/drive/v3", "driveUploadUrl": DEAD_GOOGLE + "/upload/drive/v3"})
        with open(path, "w") as f:
            json.dump(settings, f)
        with open(os.path.join(config, "drive_client.json"), "w") as f:
            json.dump({"installed": {"client_id": "ui-test.apps", "client_secret": "ui-test-secret",
                                     "auth_uri": DEAD_GOOGLE + "/o/oauth2/auth", "token_uri": DEAD_GOOGLE + "/token"}}, f)
        cls.token_file = os.path.join(config, "drive_token_%s.json" % cls.A)
        with open(cls.token_file, "w") as f:
            f.write('{"access_token":"ui-test-access","token_type":"Bearer","expiry":"0001-01-01T00:00:00Z"}\n')
        os.chmod(cls.token_file, 0o600)

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        p = cls.program
        p.wait_ready()
        p.js("localStorage.setItem(arguments[0], 'true')", TOUR_KEY)
        p.driver.refresh()
        p.wait_ready()

    def drive_cell(self, device):
        return self.program.js(
            "const r = document.querySelector(`#devices-body tr[data-device='${arguments[0]}'] .drive-cell`);"
            "return r ? {connect: !!r.querySelector('.drive-connect'), resync: !!r.querySelector('.drive-resync'),"
            " disconnect: !!r.querySelector('.drive-disconnect'), open: !!r.querySelector('.drive-open'),"
            " cloud: !!r.querySelector('.green'), account: (r.querySelector('.drive-account') || {}).textContent || ''} : null",
            device)

    def sign_in_url(self, before):
        p = self.program
        wait_opened(p, before + 1, 20)
        url = p.opened()[before]
        self.assertTrue(url.startswith(DEAD_GOOGLE + "/o/oauth2/auth?"), url)
        return urllib.parse.parse_qs(urllib.parse.urlsplit(url).query)

    def callback(self, query):
        """The browser's return to the program's sign-in listener."""
        req = urllib.request.Request("http://127.0.0.1:8766/callback?" + urllib.parse.urlencode(query))
        try:
            with urllib.request.urlopen(req, timeout=15) as r:
                return r.status
        except urllib.error.HTTPError as e:
            return e.code

    def test_a_connected_phone_shows_its_drive_buttons_and_disconnects(self):
        p = self.program
        p.click(".tab[data-tab=main]")
        # The program's own link state: a usable token and no answer from Drive is "Connected".
        p.wait_for("const c = document.querySelector(`#devices-body tr[data-device='${arguments[0]}'] .drive-resync`);"
                   "return c !== null", 30, self.A)
        self.assertEqual(self.drive_cell(self.A), {"connect": False, "resync": True, "disconnect": True, "open": False,
                                                   "cloud": True, "account": ""})
        self.assertEqual(self.drive_cell(self.B)["connect"], True)
        self.assertEqual(p.js("return document.querySelector(`#devices-body tr[data-device='${arguments[0]}'] .drive-connect`).title",
                              self.B), "Connect to Drive")
        # The Camera Roll's sync as the program reports it: the gauge in that row only. (The
        # program's own sync needs Drive, so its progress event is delivered here.)
        p.emit("driveSyncProgress", {"done": 3, "total": 10, "deviceId": self.A})
        self.assertEqual(p.js("const g = document.querySelector(`#devices-body tr[data-device='${arguments[0]}'] .drive-sync`);"
                              "return g ? [g.title, g.textContent] : null", self.A), ["Syncing to Drive", "3/10 (30%)"])
        self.assertIsNone(p.js("return document.querySelector(`#devices-body tr[data-device='${arguments[0]}'] .drive-sync`)", self.B))
        p.shot("devices-table-drive")

        # "Re-sync drive now": the program's sync fails (Drive is not there), which is only
        # logged; the button is disabled while the call runs and the row stays connected.
        p.js("window.__resyncDisabled = false; new MutationObserver((records) => {"
             "  for (const r of records) if (r.target.classList && r.target.classList.contains('drive-resync') && r.target.disabled)"
             "    window.__resyncDisabled = true;"
             "}).observe(document.getElementById('devices-body'), {subtree: true, attributes: true, attributeFilter: ['disabled']})")
        click_in_table(p, "#devices-body tr[data-device='%s'] .drive-resync" % self.A)
        p.wait_for("return window.__resyncDisabled", 10)
        p.wait_for("const b = document.querySelector(`#devices-body tr[data-device='${arguments[0]}'] .drive-resync`);"
                   "return b && !b.disabled", 30, self.A)
        self.assertTrue(self.drive_cell(self.A)["resync"])

        # An account and a folder link come only from Drive itself: the snapshot's Drive keys
        # are filled in on the page for this part. The link opens in the browser only when it
        # is an https address.
        p.js("""const [id, extra] = arguments;
                const real = window.fetch;
                window.__realFetch = real;
                window.__driveExtra = extra;
                window.__statusReads = 0;
                window.fetch = async (u, o) => {
                  const r = await real(u, o);
                  const url = new URL(String(u), location.href);
                  if (!url.pathname.endsWith('/status') || url.searchParams.get('device') !== id || !r.ok) return r;
                  const j = await r.json();
                  window.__statusReads++;
                  return new Response(JSON.stringify(Object.assign(j, window.__driveExtra)), {status: 200});
                };""", self.A, {"driveStatus": "Connected (ann@example.com)",
                                "driveFolderLink": "https://drive.google.com/drive/folders/ui-test"})
        try:
            p.emit("refreshUI", {})
            p.wait_for("const a = document.querySelector(`#devices-body tr[data-device='${arguments[0]}'] .drive-account`);"
                       "return a && a.textContent === 'ann@example.com'", 20, self.A)
            self.assertTrue(self.drive_cell(self.A)["open"])
            before = len(p.opened())
            click_in_table(p, "#devices-body tr[data-device='%s'] .drive-open" % self.A)
            wait_opened(p, before + 1)
            self.assertEqual(p.opened()[before:], ["https://drive.google.com/drive/folders/ui-test"])
            p.shot("devices-table-drive-account")
            p.js("window.__driveExtra.driveFolderLink = 'javascript:alert(1)'; window.__statusReads = 0")
            # Two reads with the new link: a redraw has used it.
            p.emit("refreshUI", {})
            p.wait_for("return window.__statusReads >= 1", 20)
            p.emit("refreshUI", {})
            p.wait_for("return window.__statusReads >= 2"
                       " && !!document.querySelector(`#devices-body tr[data-device='${arguments[0]}'] .drive-open`)", 20, self.A)
            before = len(p.opened())
            click_in_table(p, "#devices-body tr[data-device='%s'] .drive-open" % self.A)
            time.sleep(1)
            self.assertEqual(p.opened()[before:], [])
        finally:
            p.js("window.fetch = window.__realFetch")
        p.emit("refreshUI", {})
        p.wait_for("return !document.querySelector(`#devices-body tr[data-device='${arguments[0]}'] .drive-account`)", 20, self.A)

        # Disconnect: the modal names the phone; the program removes its token file and the row
        # offers the sign-in again.
        click_in_table(p, "#devices-body tr[data-device='%s'] .drive-disconnect" % self.A)
        self.assertFalse(p.js("return document.getElementById('modal-disconnect').hidden"))
        self.assertIn('Disconnect "Pixel 8" from Google Drive and remove all thumbnails for this device from your Drive?'
                      " This cannot be undone.", p.text("modal-disconnect"))
        p.click("#modal-disconnect [data-confirm]")
        p.wait_for("return document.querySelector(`#devices-body tr[data-device='${arguments[0]}'] .drive-connect`) !== null", 30, self.A)
        self.assertFalse(os.path.exists(self.token_file))
        self.assertEqual(self.drive_cell(self.A)["resync"], False)

    def test_b_the_sign_in_goes_through_the_browser_and_its_failures_alert(self):
        p = self.program
        p.click(".tab[data-tab=main]")
        p.wait_for("return document.querySelector(`#devices-body tr[data-device='${arguments[0]}'] .drive-connect`) !== null", 30, self.B)
        # The program opens the consent page in the browser and waits for its return; a
        # return with another state ends the sign-in.
        before = len(p.opened())
        click_in_table(p, "#devices-body tr[data-device='%s'] .drive-connect" % self.B)
        query = self.sign_in_url(before)
        self.assertEqual(query["redirect_uri"], ["http://localhost:8766/callback"])
        self.assertEqual(query["client_id"], ["ui-test.apps"])
        self.assertTrue(p.js("return document.querySelector(`#devices-body tr[data-device='${arguments[0]}'] .drive-connect`).disabled",
                             self.B))
        self.assertEqual(self.callback({"state": "not-" + query["state"][0], "code": "c"}), 400)
        self.assertEqual(accept_alert(p), "Failed to connect: invalid state parameter")
        # The right state: the program exchanges the code at the token address, which does not
        # answer here.
        p.wait_for("const b = document.querySelector(`#devices-body tr[data-device='${arguments[0]}'] .drive-connect`);"
                   "return b && !b.disabled", 20, self.B)
        before = len(p.opened())
        click_in_table(p, "#devices-body tr[data-device='%s'] .drive-connect" % self.B)
        query = self.sign_in_url(before)
        self.assertEqual(self.callback({"state": query["state"][0], "code": "ui-code"}), 500)
        alert = accept_alert(p)
        self.assertTrue(alert.startswith('Failed to connect: token exchange: Post "%s/token": ' % DEAD_GOOGLE), alert)
        self.assertFalse(os.path.exists(os.path.join(config_dir(p), "drive_token_%s.json" % self.B)))
        # A sign-in that succeeds needs Google's token address over HTTPS: the program's
        # answer is played on the page for that one, which refreshes the table.
        p.wait_for("const b = document.querySelector(`#devices-body tr[data-device='${arguments[0]}'] .drive-connect`);"
                   "return b && !b.disabled", 20, self.B)
        p.stub("ConnectGoogleDrive", [{"result": None}])
        p.js("window.__devicesReads = 0; const real = window.fetch; window.__realFetch = real;"
             "window.fetch = (u, o) => { if (new URL(String(u), location.href).pathname === '/devices') window.__devicesReads++;"
             " return real(u, o); }")
        try:
            click_in_table(p, "#devices-body tr[data-device='%s'] .drive-connect" % self.B)
            p.wait_for("return (window.__stubCalls.ConnectGoogleDrive || []).length === 1 && window.__devicesReads >= 2", 20)
        finally:
            p.js("window.fetch = window.__realFetch")
        self.assertEqual(p.stub_calls("ConnectGoogleDrive"), [[self.B]])


class MoveTest(ProgramTest):
    PHONE = "phone-move-0001"
    library = {"phones": [{"id": PHONE, "name": "Pixel 8", "lastSeen": 1700000000,
                           "files": [{"name": "IMG_%04d.jpg" % i, "shade": i % 250} for i in range(60)]}]}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        p = cls.program
        p.wait_ready()
        p.js("localStorage.setItem(arguments[0], 'true')", TOUR_KEY)
        p.driver.refresh()
        p.wait_ready()

    def choose(self, folder, copy=False):
        """Opens the move modal, sets the copy flag and answers the folder picker with folder."""
        p = self.program
        p.queue_folder(folder)
        p.click("#storage-move")
        self.assertFalse(p.js("return document.getElementById('move-copy').checked"))
        if copy:
            p.click("#move-copy")
        p.click("#modal-move [data-confirm]")

    def test_the_library_moves_with_its_files_and_a_refused_move_alerts(self):
        p = self.program
        p.click(".tab[data-tab=settings]")
        p.wait_for("return !document.getElementById('storage-move').disabled", 10)
        p.wait_for("return document.getElementById('storage-path').textContent.startsWith(arguments[0])", 20, p.library)
        old = os.path.join(p.library, self.PHONE)
        self.assertTrue(os.path.isfile(os.path.join(old, "IMG_0000.jpg")))

        # A cancelled picker ends the flow; the picker is asked with its title.
        self.choose("")
        time.sleep(0.5)
        self.assertTrue(p.js("return document.getElementById('modal-move-confirm').hidden"))
        self.assertIn("Select new location for camera roll", json.dumps(p.picker_log()))

        # A folder that cannot be made: the program's refusal alerts.
        blocker = os.path.join(p.scratch, "a-file")
        with open(blocker, "w") as f:
            f.write("x")
        self.choose(os.path.join(blocker, "library"))
        p.wait_for("return !document.getElementById('modal-move-confirm').hidden")
        p.click("#modal-move-confirm [data-confirm]")
        alert = accept_alert(p)
        self.assertTrue(alert.startswith("Move failed: cannot create directory: "), alert)
        p.wait_for("return !document.getElementById('storage-move').disabled", 10)

        # The copying move: both folders in the confirmation, the program's progress events,
        # the files at the new place and the new base in the settings file.
        target = os.path.join(p.scratch, "new-library")
        self.choose(target, copy=True)
        p.wait_for("return !document.getElementById('modal-move-confirm').hidden")
        self.assertEqual(p.text("move-from"), p.library)
        self.assertEqual(p.text("move-to"), target)
        p.js("window.__moveTexts = []; window.__moveDisabled = false;"
             "new MutationObserver(() => {"
             "  const t = document.getElementById('move-text').textContent;"
             "  if (!document.getElementById('move-progress').hidden && window.__moveTexts.at(-1) !== t) window.__moveTexts.push(t);"
             "  if (document.getElementById('storage-move').disabled) window.__moveDisabled = true;"
             "}).observe(document.getElementById('storage-block'), {subtree: true, attributes: true, childList: true, characterData: true})")
        p.click("#modal-move-confirm [data-confirm]")
        p.wait_for("return window.__moveDisabled", 10)
        deadline = time.time() + 60
        while time.time() < deadline:
            with open(os.path.join(config_dir(p), "base_path.json")) as f:
                if json.load(f).get("basePath") == target:
                    break
            time.sleep(0.2)
        p.wait_for("return !document.getElementById('storage-move').disabled"
                   " && document.getElementById('move-progress').hidden", 30)
        texts = p.js("return window.__moveTexts")
        self.assertTrue(texts, "no move progress was shown")
        total = int(texts[0].split(" / ")[1].split(" ")[0])
        self.assertGreaterEqual(total, 60)
        # The first line shown may already be past 0 on a busy machine (events arrive faster
        # than the page is observed); the counts only ever go up and each line is well formed.
        done = []
        for t in texts:
            self.assertRegex(t, r"^Moving folder\.\.\. \d+ / %d \(\d+%%\)$" % total)
            done.append(int(t.split(" ")[2]))
        self.assertEqual(done, sorted(done), texts)
        self.assertLess(done[0], total, texts)
        moved = os.path.join(target, self.PHONE)
        for i in range(60):
            self.assertTrue(os.path.isfile(os.path.join(moved, "IMG_%04d.jpg" % i)), i)
        with open(os.path.join(config_dir(p), "base_path.json")) as f:
            self.assertEqual(json.load(f)["basePath"], target)
        self.assertEqual(p.driver.execute_async_script(
            "const d = arguments[arguments.length - 1]; window.go.main.App.GetBasePath().then(d)"), target)
        # The refresh after the move reads the camera roll's new place.
        p.wait_for("return document.getElementById('storage-path').textContent.startsWith(arguments[0])", 20, target)

        # Progress as the snapshot and the event show it, held for a picture: the program's
        # own move is over before one could be taken.
        p.emit("moveProgress", {"done": 3, "total": 10})
        self.assertEqual(p.text("move-text"), "Moving folder... 3 / 10 (30%)")
        self.assertTrue(p.js("return document.getElementById('storage-move').disabled"))
        p.shot("devices-storage-move")
        p.emit("moveComplete", {})
        p.wait_for("return !document.getElementById('storage-move').disabled", 10)

        # A picker that fails cannot be had from the program (in automation it answers from
        # its queue): played on the page.
        p.stub("OpenFolderPickerForMove", [{"error": "no portal"}])
        p.click("#storage-move")
        p.click("#modal-move [data-confirm]")
        self.assertEqual(accept_alert(p), "Failed to open folder picker: no portal")
        p.js("document.querySelector('.tab[data-tab=main]').click()")


if __name__ == "__main__":
    unittest.main(verbosity=2)
