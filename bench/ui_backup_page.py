"""Backup throughput with the page open against the program without a window.

Two phones upload 300 small JPEGs each, at once, to the real program (two more are
registered and idle): first with the Main
tab of the page open (the program driven by WebKitWebDriver under Xvfb), then with no
display at all. The goal is a throughput ratio (page open / no display) of at least 0.9;
the page's own requests to the local server per uploaded file are reported too.

Run: xvfb-run -a -s "-screen 0 1920x1200x24" /usr/bin/python3 bench/ui_backup_page.py build/dev/tolvo-desktop
"""

import os
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "ui"))
import harness  # noqa: E402

FILES_PER_PHONE = 300
PHONES = ["bench-phone-a", "bench-phone-b"]
# Registered and idle: the devices table reads the status of every phone on each redraw.
IDLE_PHONES = ["bench-phone-c", "bench-phone-d"]


def small_jpeg():
    out = os.path.join(tempfile.mkdtemp(prefix="tolvo-bench-"), "base.jpg")
    subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=160x120", "-frames:v", "1", out],
                   check=True)
    with open(out, "rb") as f:
        return f.read()


def upload_all(program, base):
    errors = []
    for device_id in IDLE_PHONES:
        program.phone("/health", device_id)

    def phone(device_id):
        for i in range(FILES_PER_PHONE):
            # Bytes after the end-of-image marker keep the JPEG whole and its hash unique.
            data = base + ("%s-%d" % (device_id, i)).encode()
            try:
                status, _ = program.upload(device_id, "IMG_%04d.jpg" % i, data, media_id=i + 1)
                if status != 200:
                    errors.append(status)
            except Exception as e:  # noqa: BLE001 - counted and reported
                errors.append(str(e))

    threads = [threading.Thread(target=phone, args=(d,)) for d in PHONES]
    start = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.monotonic() - start
    if errors:
        raise RuntimeError("uploads failed: %r" % errors[:5])
    return len(PHONES) * FILES_PER_PHONE / elapsed


def page_requests(program):
    return program.js("return performance.getEntriesByType('resource')"
                      ".filter(e => e.name.startsWith('http://localhost:8765')).length")


def with_page(base):
    program = harness.Program().start()
    try:
        program.wait_ready()
        program.js("performance.setResourceTimingBufferSize(100000)")
        before = page_requests(program)
        rate = upload_all(program, base)
        time.sleep(1)
        return rate, page_requests(program) - before
    finally:
        program.quit()


def without_display(base):
    program = harness.Program()
    env = dict(os.environ)
    env.update(program.env)
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    proc = subprocess.Popen([harness.PROGRAM, "--child"], env=env, stdout=subprocess.DEVNULL,
                            stderr=open(os.path.join(program.scratch, "program.log"), "w"))
    try:
        deadline = time.time() + 30
        while time.time() < deadline:
            try:
                urllib.request.urlopen(harness.BASE + "/devices", timeout=2).read()
                break
            except OSError:
                time.sleep(0.2)
        return upload_all(program, base)
    finally:
        proc.terminate()
        proc.wait(timeout=30)
        while harness.port_taken(harness.PORT):
            time.sleep(0.1)


def main():
    if len(sys.argv) > 1:
        harness.PROGRAM = os.path.abspath(sys.argv[1])
    base = small_jpeg()
    page_rate, requests = with_page(base)
    bare_rate = without_display(base)
    files = len(PHONES) * FILES_PER_PHONE
    print("page open:   %.1f files/s" % page_rate)
    print("no display:  %.1f files/s" % bare_rate)
    print("ratio:       %.3f (goal >= 0.9)" % (page_rate / bare_rate))
    print("page requests per file: %.3f (%d requests for %d files)" % (requests / files, requests, files))


if __name__ == "__main__":
    main()
