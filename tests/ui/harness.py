"""Drives the real program's window through WebKitWebDriver in its automation mode.

Each test class starts one program (`tolvo-desktop --child --automation`) in a scratch home
with its own configuration, data, runtime folders and library, against the real local server
on port 8765. The page is reached through selenium; the helpers below fill the folder-picker
queue, read what was handed to xdg-open, stub bound methods, send events, save
screenshots and play a phone; a class can start its program on a library laid out beforehand
by make_library. On a failure the driver's log (with the program's standard error) and tolvo.log
are kept and their paths printed.
"""

import fcntl
import glob
import hashlib
import json
import os
import shutil
import socket
import stat
import subprocess
import tempfile
import time
import unittest
import urllib.request

from selenium import webdriver
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait
from selenium.webdriver.webkitgtk.options import Options

PORT = 8765
BASE = "http://127.0.0.1:%d" % PORT
PROGRAM = os.environ.get("TOLVO_DESKTOP", "")
MAKE_LIBRARY = os.environ.get("TOLVO_MAKE_LIBRARY", "")
SHOTS = os.environ.get("TOLVO_UI_SHOTS", os.path.join(tempfile.gettempdir(), "tolvo-ui-screenshots"))

XDG_OPEN_RECORDER = """#!/bin/sh
printf '%s\\n' "$*" >> "$TOLVO_UI_OPENED"
"""


# Page tests of every checkout on this machine take turns on the port: each test process holds
# this lock from its first program until it exits.
PORT_LOCK = os.path.join(tempfile.gettempdir(), "tolvo-ui-port-%d.lock" % PORT)
_port_lock = None


def hold_port_lock(timeout=900):
    global _port_lock
    if _port_lock is not None:
        return
    f = open(PORT_LOCK, "a")
    deadline = time.time() + timeout
    told = False
    while True:
        try:
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
            break
        except BlockingIOError:
            if time.time() > deadline:
                f.close()
                raise RuntimeError("another page test has held %s for %d s" % (PORT_LOCK, timeout))
            if not told:
                print("waiting for another page test to free port %d" % PORT, flush=True)
                told = True
            time.sleep(0.5)
    _port_lock = f


def port_taken(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    # As the server binds: connections left in TIME_WAIT by the last run do not count.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind(("127.0.0.1", port))
        return False
    except OSError:
        return True
    finally:
        s.close()


class Program:
    """One run of the program under the driver."""

    def __init__(self, dev=False, env=None, scratch=None, library=None):
        if not PROGRAM or not os.access(PROGRAM, os.X_OK):
            raise RuntimeError("TOLVO_DESKTOP must name the built tolvo-desktop, got %r" % PROGRAM)
        hold_port_lock()
        if port_taken(PORT):
            raise RuntimeError("port %d is taken by another program; the page tests need it free" % PORT)
        self.scratch = scratch or tempfile.mkdtemp(prefix="tolvo-ui-")
        self.env = {}
        for name in ("HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "library", "bin"):
            path = os.path.join(self.scratch, name)
            os.makedirs(path, mode=0o700, exist_ok=True)
        for name in ("HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"):
            self.env[name] = os.path.join(self.scratch, name)
        self.library = os.path.join(self.scratch, "library")
        recorder = os.path.join(self.scratch, "bin", "xdg-open")
        with open(recorder, "w") as f:
            f.write(XDG_OPEN_RECORDER)
        os.chmod(recorder, stat.S_IRWXU)
        self.opened_file = os.path.join(self.scratch, "opened.txt")
        self.env.update({
            "PATH": os.path.join(self.scratch, "bin") + os.pathsep + os.environ.get("PATH", ""),
            "TOLVO_UI_OPENED": self.opened_file,
            "TOLVO_OFFICE_REGISTER": "0",
            "TOLVO_OFFICE_URL": "http://127.0.0.1:9",  # nothing listens there
            # The signaling client dials and the relay card asks ".../status" here instead
            # of the public service; a test that plays the service gives its own address.
            "TOLVO_SIGNALING_URL": "ws://127.0.0.1:9",
            "LANG": "en_US.UTF-8",
            "NO_AT_BRIDGE": "1",
        })
        if dev:
            self.env["TOLVO_DEV"] = "1"
        else:
            os.environ.pop("TOLVO_DEV", None)
        self.env.update(env or {})
        self.driver_log = os.path.join(self.scratch, "driver.log")
        self.driver = None
        if library is not None:
            self.make_library(library)

    def make_library(self, description):
        """Lays out the library before the program starts (see make_library.cpp for the
        description); "{library}" and "{scratch}" in its texts name this run's folders."""
        if not MAKE_LIBRARY or not os.access(MAKE_LIBRARY, os.X_OK):
            raise RuntimeError("TOLVO_MAKE_LIBRARY must name the built make_library, got %r" % MAKE_LIBRARY)
        text = json.dumps(dict(description, base="{library}"))
        text = text.replace("{library}", self.library).replace("{scratch}", self.scratch)
        path = os.path.join(self.scratch, "library.json")
        with open(path, "w") as f:
            f.write(text)
        config = os.path.join(self.env["XDG_CONFIG_HOME"], "Tolvo")
        done = subprocess.run([MAKE_LIBRARY, config, path], capture_output=True, text=True)
        if done.returncode != 0:
            raise RuntimeError("make_library failed: " + done.stderr.strip())

    def start(self):
        # WebKitWebDriver starts the program with its own environment.
        saved = dict(os.environ)
        os.environ.update(self.env)
        if "TOLVO_DEV" not in self.env:
            os.environ.pop("TOLVO_DEV", None)
        try:
            options = Options()
            options.binary_location = PROGRAM
            options.add_argument("--child")
            options.add_argument("--automation")
            # The driver matches browserName against the name the program gives its session.
            options.set_capability("browserName", "tolvo-desktop")
            self.driver = webdriver.WebKitGTK(executable_path="WebKitWebDriver", options=options,
                                              service_log_path=self.driver_log)
        finally:
            os.environ.clear()
            os.environ.update(saved)
        self.driver.set_script_timeout(30)
        return self

    def quit(self):
        if self.driver:
            try:
                self.driver.quit()
            finally:
                self.driver = None
        # The program ends through its graceful shutdown; wait until the port is free again.
        deadline = time.time() + 20
        while port_taken(PORT) and time.time() < deadline:
            time.sleep(0.1)

    # ---- helpers for tests ----

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def wait_for(self, script, timeout=20, *args):
        try:
            WebDriverWait(self.driver, timeout, poll_frequency=0.1).until(lambda d: d.execute_script(script, *args))
        except TimeoutException:
            raise AssertionError("timed out waiting for: " + script)

    def wait_ready(self, timeout=30):
        self.wait_for("return document.getElementById('loader').hidden === true", timeout)

    def text(self, element_id):
        return self.js("return document.getElementById(arguments[0]).textContent", element_id)

    def visible(self, element_id):
        return self.driver.find_element(By.ID, element_id).is_displayed()

    def click(self, css):
        self.driver.find_element(By.CSS_SELECTOR, css).click()

    def bridge(self, message):
        return self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "window.webkit.messageHandlers.tolvo.postMessage(JSON.stringify(arguments[0]))"
            ".then((t) => done(JSON.parse(t)), (e) => done({error: String(e)}));", message)

    def queue_folder(self, path):
        """The next folder picker answers path ("" cancels)."""
        return self.bridge({"kind": "automation.queueFolder", "path": path})

    def picker_log(self):
        return self.bridge({"kind": "automation.pickerLog"}).get("result")

    def opened(self):
        """What the program handed to xdg-open, one entry a call."""
        try:
            with open(self.opened_file) as f:
                return [line.rstrip("\n") for line in f]
        except FileNotFoundError:
            return []

    def stub(self, name, answers):
        """Replaces the bound method: each call takes the next answer ({"result": v} or
        {"error": text}; the last repeats) and is recorded in window.__stubCalls[name]."""
        self.js("""
          const [name, answers] = arguments;
          window.__stubCalls = window.__stubCalls || {};
          window.__stubCalls[name] = [];
          let i = 0;
          window.go.main.App[name] = (...args) => {
            window.__stubCalls[name].push(args);
            const a = answers[Math.min(i++, answers.length - 1)] || {result: null};
            return 'error' in a ? Promise.reject(a.error) : Promise.resolve(a.result);
          };""", name, answers)

    def unbind(self, name):
        self.js("delete window.go.main.App[arguments[0]]", name)

    def stub_calls(self, name):
        return self.js("return (window.__stubCalls || {})[arguments[0]] || []", name)

    def emit(self, name, payload=None):
        """Delivers an event as the program does."""
        self.js("window.__tolvo.event(arguments[0], arguments[1] === null ? undefined : arguments[1])",
                name, None if payload is None else json.dumps(payload))

    def shot_path(self, name):
        os.makedirs(SHOTS, exist_ok=True)
        return os.path.join(SHOTS, name + ".png")

    def shot(self, name):
        path = self.shot_path(name)
        time.sleep(0.3)  # let the last frame settle
        self.driver.save_screenshot(path)
        return path

    # ---- a phone ----

    def phone(self, path, device_id, name="Pixel 8", method="GET", body=None, headers=None):
        h = {"X-Tolvo-Device-Id": device_id, "X-Tolvo-Device": name}
        h.update(headers or {})
        req = urllib.request.Request(BASE + path, data=body, method=method, headers=h)
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status, r.read()

    def sync(self, device_id, name="Pixel 8", limit=None, media_id=None):
        """The phone's "/sync": the status and the rows of its stored media, newest first."""
        query = "&".join("%s=%s" % (k, v) for k, v in (("limit", limit), ("media_id", media_id)) if v is not None)
        status, body = self.phone("/sync" + ("?" + query if query else ""), device_id, name)
        return status, json.loads(body)["items"]

    def upload(self, device_id, filename, data, media_id=0, name="Pixel 8"):
        """Sends one file as the phone's "/upload" does, with its SHA-256."""
        boundary = "tolvo-ui-" + hashlib.sha256(data).hexdigest()[:16]
        fields = [("sha256", hashlib.sha256(data).hexdigest()), ("media_id", str(media_id))]
        body = b""
        for key, value in fields:
            body += ("--%s\r\nContent-Disposition: form-data; name=\"%s\"\r\n\r\n%s\r\n" % (boundary, key, value)).encode()
        body += ("--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"%s\"\r\n"
                 "Content-Type: application/octet-stream\r\n\r\n" % (boundary, filename)).encode()
        body += data + ("\r\n--%s--\r\n" % boundary).encode()
        return self.phone("/upload", device_id, name, method="POST", body=body,
                          headers={"Content-Type": "multipart/form-data; boundary=" + boundary})

    def logs(self):
        found = [self.driver_log]
        found += glob.glob(os.path.join(self.scratch, "**", "tolvo.log"), recursive=True)
        return [p for p in found if os.path.exists(p)]


class ProgramTest(unittest.TestCase):
    """A test class whose tests share one program; dev=True runs it with TOLVO_DEV."""

    dev = False
    library = None  # a make_library description, or None for an empty library
    env = None  # more environment for the program
    program = None

    @classmethod
    def prepare(cls, program):
        """Runs after the library is laid out and before the program starts (files in its
        configuration folder, services it is pointed at)."""

    @classmethod
    def setUpClass(cls):
        program = Program(dev=cls.dev, env=cls.env, library=cls.library)
        cls.prepare(program)
        cls.program = program.start()
        cls.failed = False

    @classmethod
    def tearDownClass(cls):
        program = cls.program
        if program is None:
            return
        program.quit()
        if cls.failed:
            for p in program.logs():
                print("kept for the failure:", p)
        else:
            shutil.rmtree(program.scratch, ignore_errors=True)

    def run(self, result=None):
        result = super().run(result)
        if result is not None and (result.failures or result.errors):
            type(self).failed = True
        return result
