"""The Settings, About and developer views in their real engine, against the real program:
the thumbnail parallelism and the model warm-up setting reaching base_path.json, the warm-up
rows from the program's own status (also after a warm-up at start-up that loaded nothing),
the configuration and log file lines, the folder buttons reaching xdg-open, the relay card
beside the title-bar indicator against a signaling service played on 127.0.0.1, the About
card, and under TOLVO_DEV the Debug, DB and Network views over their routes."""

import base64
import hashlib
import json
import os
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ProgramTest  # noqa: E402
from selenium.webdriver.support import expected_conditions  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

PHONE = "phone-settings-0001"


def skip_welcome(p):
    p.js("localStorage.setItem('hasCompletedDevicesMainTour_v1', 'true')")
    p.wait_for("return window.__tolvoPage.state.devices.length === 0"
               " || document.querySelectorAll('#devices-body tr').length > 0", 20)
    if p.js("return !document.getElementById('welcome').hidden"):
        p.wait_for("return !!document.getElementById('welcome-continue')", 5)
        p.click("#welcome-continue")
        p.click("#welcome-skip")


def open_tab(p, tab):
    p.js("document.querySelector(`.tab[data-tab=${arguments[0]}]`).click()", tab)


def toast(p, text):
    p.wait_for("return [...document.querySelectorAll('#toast-area *')].some(t => t.textContent === arguments[0])", 10, text)


def settings_file(p):
    with open(os.path.join(p.env["XDG_CONFIG_HOME"], "Tolvo", "base_path.json")) as f:
        return json.load(f)


def bound(p, name):
    """The bound method's own answer, read through the page."""
    return p.driver.execute_async_script(
        "const d = arguments[arguments.length - 1];"
        "window.go.main.App[arguments[0]]().then((v) => d({v}), (e) => d({e: String(e)}))", name)


class FakeSignaling:
    """The relay's signaling service on 127.0.0.1, as the desktop meets it: GET "/status"
    answers {"devices": [...]} (or status_code), and an Upgrade request on any other path
    is a WebSocket on which the desktop registers. Every text message received is kept.
    The test switches what it plays: list the desktop or not, take WebSockets or refuse
    them (404), and drop the open ones with a close 1000."""

    GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

    def __init__(self):
        self.devices = []
        self.accept_ws = True
        self.status_code = 200
        self.messages = []
        self.lock = threading.Lock()
        self.sockets = []
        self.server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(8)
        self.port = self.server.getsockname()[1]
        self.url = "ws://127.0.0.1:%d" % self.port
        self.running = True
        threading.Thread(target=self.accept_loop, daemon=True).start()

    def accept_loop(self):
        while self.running:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        conn.settimeout(30)
        try:
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = conn.recv(4096)
                if not chunk:
                    return conn.close()
                head += chunk
            lines = head.split(b"\r\n\r\n")[0].decode("latin-1").split("\r\n")
            path = lines[0].split(" ")[1]
            headers = {k.strip().lower(): v.strip() for k, v in (l.split(":", 1) for l in lines[1:] if ":" in l)}
            if "websocket" in headers.get("upgrade", "").lower():
                if not self.accept_ws:
                    conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                    return conn.close()
                key = headers["sec-websocket-key"]
                accept = base64.b64encode(hashlib.sha1((key + self.GUID).encode()).digest()).decode()
                conn.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Accept: %s\r\n\r\n" % accept).encode())
                conn.settimeout(None)
                with self.lock:
                    self.sockets.append(conn)
                return self.read_frames(conn)
            if path.split("?")[0] == "/status":
                with self.lock:
                    body = json.dumps({"devices": list(self.devices)}).encode()
                    code = self.status_code
                conn.sendall(b"HTTP/1.1 %d X\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
                             b"Connection: close\r\n\r\n" % (code, len(body)) + body)
            else:
                conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            conn.close()
        except OSError:
            conn.close()

    def read_frames(self, conn):
        def exact(n):
            data = b""
            while len(data) < n:
                chunk = conn.recv(n - len(data))
                if not chunk:
                    raise OSError("closed")
                data += chunk
            return data
        try:
            while True:
                b0, b1 = exact(2)
                n = b1 & 0x7F
                if n == 126:
                    n = int.from_bytes(exact(2), "big")
                elif n == 127:
                    n = int.from_bytes(exact(8), "big")
                mask = exact(4) if b1 & 0x80 else b"\0\0\0\0"
                data = bytes(c ^ mask[i % 4] for i, c in enumerate(exact(n)))
                opcode = b0 & 0x0F
                if opcode == 1:
                    with self.lock:
                        self.messages.append(json.loads(data))
                elif opcode == 8:
                    conn.sendall(b"\x88\x02\x03\xe8")
                    break
                elif opcode == 9:
                    conn.sendall(bytes([0x8A, len(data)]) + data)
        except (OSError, ValueError):
            pass
        with self.lock:
            if conn in self.sockets:
                self.sockets.remove(conn)
        conn.close()

    def connected(self):
        with self.lock:
            return len(self.sockets)

    def drop(self):
        """Closes every open WebSocket with a close 1000."""
        with self.lock:
            socks = list(self.sockets)
        for c in socks:
            try:
                c.sendall(b"\x88\x02\x03\xe8")
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def stop(self):
        self.running = False
        self.accept_ws = False
        self.drop()
        self.server.close()


class SettingsTest(ProgramTest):
    library = {"phones": [{"id": PHONE, "name": "Pixel 8", "lastSeen": 1700000000}]}

    def setUp(self):
        self.program.wait_ready()
        skip_welcome(self.program)

    def enter_settings(self):
        p = self.program
        open_tab(p, "main")
        open_tab(p, "settings")
        p.wait_for("return document.getElementById('thumb-recommended').textContent !== 'Recommended for this PC: —'", 10)

    def test_parallelism_reaches_the_settings_file_and_reads_back_within_range(self):
        p = self.program
        self.enter_settings()
        self.assertRegex(p.text("thumb-recommended"), r"^Recommended for this PC: ([1-9]|10)$")
        # The program's own value, within the selector's range.
        own = p.driver.execute_async_script("const d = arguments[arguments.length - 1]; window.go.main.App.GetThumbnailParallelism().then(d)")
        self.assertEqual(p.js("return document.getElementById('thumb-parallelism').value"), str(min(10, max(1, own))))
        p.js("const s = document.getElementById('thumb-parallelism'); s.value = '4'; s.dispatchEvent(new Event('change'))")
        toast(p, "Thumbnail parallelism set to 4")
        self.assertEqual(settings_file(p)["thumbnailParallelism"], 4)
        self.enter_settings()
        self.assertEqual(p.js("return document.getElementById('thumb-parallelism').value"), "4")
        # Values out of range or not numbers read as the selector shows them.
        for answer, shown in ((0, "1"), ("x", "1"), (12, "10")):
            p.stub("GetThumbnailParallelism", [{"result": answer}])
            self.enter_settings()
            self.assertEqual(p.js("return document.getElementById('thumb-parallelism').value"), shown, answer)
        p.stub("SetThumbnailParallelism", [{"error": "disk full"}])
        p.js("const s = document.getElementById('thumb-parallelism'); s.value = '6'; s.dispatchEvent(new Event('change'))")
        toast(p, "Failed to update setting: disk full")
        p.wait_for("return document.getElementById('thumb-parallelism').value === '10'", 10)
        p.stub("GetRecommendedThumbnailParallelism", [{"error": "no"}])
        open_tab(p, "main")
        open_tab(p, "settings")
        p.wait_for("return document.getElementById('thumb-recommended').textContent === 'Recommended for this PC: —'", 10)
        p.driver.refresh()

    def test_warm_up_setting_reaches_the_settings_file_and_a_failed_save_is_undone(self):
        p = self.program
        self.enter_settings()
        p.wait_for("return document.getElementById('warm-current').textContent === 'Current: by first search'", 10)
        self.assertFalse(p.js("return document.getElementById('warm-on-startup').checked"))
        p.click("#warm-on-startup")
        self.assertEqual(p.text("warm-current"), "Current: warm models on startup")
        deadline = time.time() + 10
        while settings_file(p).get("warmModelsOnStartup") is not True and time.time() < deadline:
            time.sleep(0.1)
        self.assertTrue(settings_file(p).get("warmModelsOnStartup"))
        p.click("#warm-on-startup")
        self.assertEqual(p.text("warm-current"), "Current: by first search")
        deadline = time.time() + 10
        while settings_file(p).get("warmModelsOnStartup") and time.time() < deadline:
            time.sleep(0.1)
        self.assertFalse(settings_file(p).get("warmModelsOnStartup", False))
        p.stub("SetWarmModelsOnStartup", [{"error": "read-only"}])
        p.click("#warm-on-startup")
        toast(p, "Could not save model warmup setting")
        self.assertFalse(p.js("return document.getElementById('warm-on-startup').checked"))
        self.assertEqual(p.text("warm-current"), "Current: by first search")
        p.stub("GetWarmModelsOnStartup", [{"error": "no"}])
        self.enter_settings()
        p.wait_for("return document.getElementById('warm-current').textContent === 'Current: —'", 10)
        p.driver.refresh()

    def test_warm_up_rows_follow_the_status_and_its_events(self):
        p = self.program
        # The program's own status: no warm-up ran and no model is in memory, so both rows
        # read not loaded with the active models' names, grey.
        status = bound(p, "GetModelWarmupStatus")["v"]
        self.assertEqual([status["running"], status["vectorReady"], status["faceReady"]], [False, False, False])
        self.assertNotEqual(status["vectorModelName"], "")
        self.enter_settings()
        p.wait_for("return document.getElementById('warm-vector-label').textContent === arguments[0]", 10,
                   "Not loaded yet: " + status["vectorModelName"])
        self.assertEqual(p.text("warm-face-label"), "Not loaded yet: " + status["faceModelName"])
        self.assertIn("grey", p.js("return document.getElementById('settings-warmup').className"))
        # A status without names falls back to the generic ones.
        p.stub("GetModelWarmupStatus", [{"result": {"running": False, "vectorReady": False, "faceReady": False}}])
        self.enter_settings()
        p.wait_for("return document.getElementById('warm-vector-label').textContent === 'Not loaded yet: vector search model'", 10)
        self.assertEqual(p.text("warm-face-label"), "Not loaded yet: face recognition model")
        # A running warm-up and a finished one that loaded both models cannot be had on demand
        # without the models: they come as the program's event would bring them.
        p.emit("modelWarmupProgress", {"running": True, "phase": "vector", "done": 0, "total": 2,
                                       "vectorModelName": "SigLIP 2", "faceModelName": "Buffalo S"})
        self.assertEqual(p.text("warm-vector-label"), "Loading into memory: SigLIP 2")
        self.assertIn("cyan", p.js("return document.getElementById('warm-vector-bar').className"))
        p.shot("settings-warmup-loading")
        p.emit("modelWarmupProgress", {"running": False, "done": 2, "total": 2, "error": "model file missing"})
        self.assertEqual(p.text("warm-face-label"), "Not loaded yet: face recognition model. model file missing")
        self.assertIn("amber", p.js("return document.getElementById('settings-warmup').className"))
        p.emit("modelWarmupProgress", {"Running": False, "VectorReady": True, "FaceReady": True})
        self.assertEqual(p.text("warm-vector-label"), "In memory: vector search model")
        self.assertIn("green", p.js("return document.getElementById('settings-warmup').className"))

    def test_file_lines_name_the_scratch_folder_and_the_buttons_open_it(self):
        p = self.program
        self.enter_settings()
        config = os.path.join(p.env["XDG_CONFIG_HOME"], "Tolvo")
        p.wait_for("return document.getElementById('config-dir').textContent !== ''", 10)
        self.assertEqual(p.text("config-name"), "base_path.json")
        self.assertEqual(p.js("return document.getElementById('config-name').title"), os.path.join(config, "base_path.json"))
        self.assertEqual(p.text("config-dir").rstrip("/"), config)
        self.assertEqual(p.text("log-name"), "tolvo.log")
        self.assertEqual(p.js("return document.getElementById('log-name').title"), os.path.join(config, "tolvo.log"))
        self.assertEqual(p.text("log-dir").rstrip("/"), config)
        # A file-information answer for another file: the tooltip is built from its folder.
        p.stub("GetConfigFileInfo", [{"result": {"dir": "/srv/tolvo/", "fileName": "tolvo.log", "path": "/srv/tolvo/tolvo.log"}}])
        self.enter_settings()
        p.wait_for("return document.getElementById('config-name').title === '/srv/tolvo/base_path.json'", 10)
        p.unbind("GetConfigFileInfo")
        self.enter_settings()
        p.wait_for("return document.getElementById('config-name').title === arguments[0]", 10, os.path.join(config, "base_path.json"))
        p.unbind("GetLogFileInfo")
        self.enter_settings()
        p.wait_for("return document.getElementById('log-dir').hidden && document.getElementById('config-dir').hidden", 10)
        self.assertEqual(p.text("log-name"), "tolvo.log")
        p.driver.refresh()
        p.wait_ready()
        self.enter_settings()
        before = len(p.opened())
        p.click("#open-logs-folder")
        p.click("#open-config-folder")
        deadline = time.time() + 10
        while len(p.opened()) < before + 2 and time.time() < deadline:
            time.sleep(0.1)
        self.assertEqual([o.rstrip("/") for o in p.opened()[before:]], [config, config])

    def test_relay_card_without_a_relay_and_the_cases_the_program_cannot_give(self):
        p = self.program
        self.enter_settings()
        # The program's own answer with nothing listening at the signaling address.
        p.wait_for("return document.getElementById('relay-card-bars').title === 'PC not listed on relay /status'", 12)
        self.assertFalse(p.js("return document.getElementById('relay-card-bars').classList.contains('full')"))
        self.assertEqual(p.text("relay-address"), "http://127.0.0.1:9/status")
        self.assertEqual(p.text("relay-device"), bound(p, "GetRelayRegistrationStatus")["v"]["deviceId"])
        self.assertEqual(p.js("return document.getElementById('relay-indicator').title"), "PC not listed on relay /status")
        # The program's relay status never fails and is always bound: a failed call and a
        # missing binding are played on the page.
        p.stub("GetRelayRegistrationStatus", [{"error": "timeout"}])
        self.enter_settings()
        p.wait_for("return document.getElementById('relay-card-bars').title === 'Could not read relay status'", 12)
        self.assertEqual(p.text("relay-address"), "—")
        self.assertEqual(p.text("relay-device"), "—")
        self.assertEqual(p.js("return document.getElementById('relay-indicator').title"), "Could not read relay status")
        self.assertFalse(p.js("return document.getElementById('relay-indicator').hidden"))
        p.unbind("GetRelayRegistrationStatus")
        self.enter_settings()
        p.wait_for("return !document.getElementById('relay-card-none').hidden", 12)
        self.assertTrue(p.js("return document.getElementById('relay-card-bars').hidden"))
        self.assertEqual([p.text("relay-address"), p.text("relay-device"), p.text("relay-card-none")], ["—", "—", "—"])
        self.assertTrue(p.js("return document.getElementById('relay-indicator').hidden"))
        p.driver.refresh()

    def test_about_shows_the_text_and_the_makers_links(self):
        p = self.program
        open_tab(p, "about")
        self.assertEqual(p.text("about-version"), "Version " + p.text("version-label")[3:])
        self.assertIn("Back up photos and videos from your phone to this PC—on Wi‑Fi or remotely.", p.text("panel-about"))
        self.assertEqual(p.text("about-privacy"), "Privacy policy")
        self.assertIn("How we handle your data", p.text("about-links"))
        before = len(p.opened())
        p.click("#about-privacy")
        deadline = time.time() + 10
        while len(p.opened()) == before and time.time() < deadline:
            time.sleep(0.1)
        self.assertEqual(p.opened()[before:], ["https://tolvo.app/privacy"])
        p.shot("about")
        open_tab(p, "main")


class RelayTest(ProgramTest):
    """The relay card and the title-bar indicator from the program's own relay status, with
    the signaling service played on 127.0.0.1."""

    library = {"phones": [{"id": PHONE, "name": "Pixel 8", "lastSeen": 1700000000}]}
    DESKTOP = "tolvo-desktop-ui-relay"

    @classmethod
    def prepare(cls, program):
        cls.signaling = FakeSignaling()
        cls.signaling.devices = [cls.DESKTOP]
        program.env.update({"TOLVO_SIGNALING_URL": cls.signaling.url, "TOLVO_SIGNALING_DEVICE_ID": cls.DESKTOP})

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            cls.signaling.stop()

    def test_the_card_and_the_indicator_follow_the_relay(self):
        p = self.program
        sig = self.signaling
        p.wait_ready()
        skip_welcome(p)
        open_tab(p, "settings")
        connected = "Relay: PC listed on /status and signaling WebSocket connected"
        # Listed on "/status" with the signaling WebSocket registered: full bars in both places.
        p.wait_for("return document.getElementById('relay-indicator').title === arguments[0]", 30, connected)
        self.assertTrue(p.js("return document.getElementById('relay-indicator').classList.contains('full')"))
        self.assertTrue(p.js("return document.getElementById('relay-card-bars').classList.contains('full')"))
        self.assertEqual(p.js("return document.getElementById('relay-card-bars').title"), "PC listed on relay /status")
        self.assertEqual(p.text("relay-address"), "http://127.0.0.1:%d/status" % sig.port)
        self.assertEqual(p.text("relay-device"), self.DESKTOP)
        with sig.lock:
            self.assertIn({"type": "register", "deviceId": self.DESKTOP},
                          [{k: m.get(k) for k in ("type", "deviceId")} for m in sig.messages])
        p.shot("settings-relay-connected")

        # The WebSocket drops and the service takes no new one: still listed, so the card keeps
        # its full bars while the title bar shows the socket down.
        sig.accept_ws = False
        sig.drop()
        p.wait_for("return document.getElementById('relay-indicator').title === 'Signaling WebSocket disconnected'", 20)
        self.assertFalse(p.js("return document.getElementById('relay-indicator').classList.contains('full')"))
        self.assertTrue(p.js("return document.getElementById('relay-card-bars').classList.contains('full')"))
        self.assertEqual(p.js("return document.getElementById('relay-card-bars').title"), "PC listed on relay /status")
        p.shot("settings")

        # No longer listed.
        with sig.lock:
            sig.devices = []
        p.wait_for("return document.getElementById('relay-card-bars').title === 'PC not listed on relay /status'", 20)
        self.assertFalse(p.js("return document.getElementById('relay-card-bars').classList.contains('full')"))
        self.assertEqual(p.js("return document.getElementById('relay-indicator').title"), "PC not listed on relay /status")
        # A "/status" that answers an error reads as not listed, even with the desktop in it.
        with sig.lock:
            sig.devices = [self.DESKTOP]
            sig.status_code = 500
        self.assertEqual(bound(p, "GetRelayRegistrationStatus")["v"]["registered"], False)
        self.enter_settings_again()
        self.assertEqual(p.js("return document.getElementById('relay-card-bars').title"), "PC not listed on relay /status")
        with sig.lock:
            sig.status_code = 200
        p.wait_for("return document.getElementById('relay-card-bars').title === 'PC listed on relay /status'", 20)

    def enter_settings_again(self):
        p = self.program
        p.js("window.__relayReads = 0; document.addEventListener('tolvo:relay', () => window.__relayReads++)")
        open_tab(p, "main")
        open_tab(p, "settings")
        p.wait_for("return window.__relayReads > 0", 12)


class WarmupAtStartTest(ProgramTest):
    """A program whose settings warm the models at start-up, with no model installed: the
    warm-up ends with its error and nothing in memory, and the rows show it."""

    library = {"phones": [{"id": PHONE, "name": "Pixel 8", "lastSeen": 1700000000}]}

    @classmethod
    def prepare(cls, program):
        path = os.path.join(program.env["XDG_CONFIG_HOME"], "Tolvo", "base_path.json")
        with open(path) as f:
            settings = json.load(f)
        settings["warmModelsOnStartup"] = True
        with open(path, "w") as f:
            json.dump(settings, f)

    def test_the_rows_show_the_warm_up_error_with_nothing_loaded(self):
        p = self.program
        p.wait_ready()
        skip_welcome(p)
        # The warm-up has ended with nothing loaded.
        deadline = time.time() + 60
        while True:
            status = bound(p, "GetModelWarmupStatus")["v"]
            if not status["running"] and status["error"]:
                break
            self.assertLess(time.time(), deadline, status)
            time.sleep(0.2)
        self.assertEqual([status["vectorReady"], status["faceReady"]], [False, False])
        open_tab(p, "main")
        open_tab(p, "settings")
        p.wait_for("return document.getElementById('warm-current').textContent === 'Current: warm models on startup'", 10)
        self.assertTrue(p.js("return document.getElementById('warm-on-startup').checked"))
        p.wait_for("return document.getElementById('warm-face-label').textContent === arguments[0]", 10,
                   "Not loaded yet: " + status["faceModelName"] + ". " + status["error"])
        self.assertEqual(p.text("warm-vector-label"), "Not loaded yet: " + status["vectorModelName"])
        self.assertIn("amber", p.js("return document.getElementById('settings-warmup').className"))
        self.assertEqual(p.js("return [...document.querySelectorAll('#settings-warmup .line-gauge-fill')].map(f => f.style.width)"),
                         ["0%", "0%"])
        p.js("document.getElementById('settings-warmup').scrollIntoView()")
        p.shot("settings-warmup-error")


class DeveloperViewsTest(ProgramTest):
    dev = True
    library = {"phones": [{"id": PHONE, "name": "Pixel 8", "lastSeen": 1700000000,
                           "files": [{"name": "IMG_0001.jpg", "shade": 40, "original": "beach.jpg"},
                                     {"name": "IMG_0002.jpg", "shade": 200, "original": "dog.jpg"}]}]}

    def setUp(self):
        self.program.wait_ready()
        skip_welcome(self.program)
        self.program.wait_for("return !document.querySelector('.tab[data-tab=debug]').hidden", 20)

    def test_debug_lists_the_events_and_clears_them(self):
        p = self.program
        p.phone("/health", PHONE, "Pixel 8")
        open_tab(p, "debug")
        p.wait_for("return document.querySelectorAll('#debug-list .dev-entry').length > 0", 10)
        p.shot("developer-debug")
        p.click("#debug-clear")
        p.wait_for("return document.getElementById('debug-list').textContent === 'No events yet'", 10)
        # The poll reads the route again while the tab is shown.
        p.phone("/health", PHONE, "Pixel 8")
        p.wait_for("return document.querySelectorAll('#debug-list .dev-entry').length > 0", 10)
        open_tab(p, "main")

    def test_db_rows_are_deleted_one_by_one_and_all_after_the_confirmation(self):
        p = self.program
        folder = os.path.join(p.library, PHONE)
        open_tab(p, "db")
        p.wait_for("return document.querySelectorAll('#db-list .db-row').length === 2", 10)
        self.assertEqual(p.text("db-header"), "backed_up_files table (debug only) · 2 rows")
        self.assertIn("beach.jpg", p.text("db-list"))
        self.assertRegex(p.js("return document.querySelector('#db-list .db-when').textContent"), r" · \d+$")
        p.shot("developer-db")
        first = p.js("return document.querySelector('#db-list .db-row .db-filename').textContent")
        self.assertTrue(os.path.exists(os.path.join(folder, first)))
        p.js("document.querySelector('#db-list .db-row .db-delete').click()")
        p.wait_for("return document.querySelectorAll('#db-list .db-row').length === 1", 10)
        self.assertFalse(os.path.exists(os.path.join(folder, first)))
        # Declined: nothing happens.
        p.js("window.__confirm = window.confirm; window.confirm = () => false")
        p.click("#db-clear")
        time.sleep(0.5)
        self.assertEqual(p.js("return document.querySelectorAll('#db-list .db-row').length"), 1)
        p.js("window.confirm = window.__confirm")
        p.click("#db-clear")
        WebDriverWait(p.driver, 10).until(expected_conditions.alert_is_present())
        alert = p.driver.switch_to.alert
        self.assertEqual(alert.text, "Delete all records? This cannot be undone.")
        alert.accept()
        p.wait_for("return document.getElementById('db-list').textContent === 'No records'", 10)
        time.sleep(3.5)  # one more poll: the route agrees
        self.assertEqual(p.text("db-header"), "backed_up_files table (debug only) · 0 rows")
        self.assertEqual([n for n in os.listdir(folder) if n.endswith(".jpg")], [])
        # Developer mode switched off while the DB tab is open: back to Main.
        open_tab(p, "db")
        p.js("window.__tolvoPage.updateUI({devMode: false})")
        self.assertEqual(p.js("return document.querySelector('.tab.active').dataset.tab"), "main")
        p.driver.refresh()

    def test_network_lists_sub_tabs_and_the_sniffer_switch(self):
        p = self.program
        p.phone("/health", PHONE, "Pixel 8")
        open_tab(p, "network")
        p.wait_for("return document.querySelectorAll('#network-list .dev-entry').length > 0", 10)
        self.assertRegex(p.text("network-ips"), r"^IP: ")
        self.assertTrue(p.js("return document.getElementById('udp-controls').hidden"))
        self.assertRegex(p.js("return document.querySelector('#network-list .dev-line').textContent"), r"^\[.+\] IN [A-Z]+ http://localhost:8765/")
        p.shot("developer-network")
        p.js("document.querySelector('.subtab[data-sub=udp]').click()")
        self.assertFalse(p.js("return document.getElementById('udp-controls').hidden"))
        p.wait_for("return document.getElementById('sniffer-state').textContent === 'stopped'", 10)
        p.click("#sniffer-start")
        p.wait_for("return document.getElementById('sniffer-state').textContent === 'running'", 10)
        p.click("#filter-incoming")
        self.assertTrue(p.js("return document.getElementById('filter-incoming').classList.contains('active')"))
        p.click("#filter-outgoing")
        self.assertEqual(p.js("return ['filter-incoming', 'filter-outgoing'].map(i => document.getElementById(i).classList.contains('active'))"),
                         [False, True])
        p.click("#filter-outgoing")
        self.assertFalse(p.js("return document.getElementById('filter-outgoing').classList.contains('active')"))
        p.shot("developer-network-udp")
        p.click("#sniffer-stop")
        p.wait_for("return document.getElementById('sniffer-state').textContent === 'stopped'", 10)
        p.js("document.querySelector('.subtab[data-sub=actions]').click()")
        p.js("document.querySelector('.subtab[data-sub=http]').click()")
        p.click("#network-clear")
        p.wait_for("return document.getElementById('network-list').textContent === 'No HTTP requests yet'", 5)
        open_tab(p, "main")


if __name__ == "__main__":
    unittest.main(verbosity=2)
