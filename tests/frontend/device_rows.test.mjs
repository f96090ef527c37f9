import test from "node:test";
import assert from "node:assert/strict";
import * as r from "../../frontend/lib/device_rows.js";
import { deviceLabel } from "../../frontend/lib/devices.js";
import { fakeClock } from "./fake_clock.mjs";

const GIB = 1024 ** 3;
const MIB = 1024 ** 2;

test("the display label prefers a differing nickname, then the reported name, then the id", () => {
  const cases = [
    [{ id: "abc", name: "Pixel 8" }, { abc: " Anna " }, "Anna"],
    [{ id: "abc", name: "Pixel 8" }, { abc: "Pixel 8" }, "Pixel 8"],
    [{ id: "abc", name: "Pixel 8" }, { abc: "   " }, "Pixel 8"],
    [{ id: "0123456789abcdef", name: "" }, {}, "0123456789ab"],
    [{ id: "", name: "" }, {}, "Device"],
  ];
  for (const [device, nicks, want] of cases) assert.equal(deviceLabel(device, nicks), want, JSON.stringify(device));
});

test("online takes Connected, received and Uploading to drive; the dot follows the link kind", () => {
  const cases = [
    ["Connected", "", true, "green", true],
    ["File received!", "RELAY", true, "orange", true],
    ["Uploading to drive upon request", "P2P", true, "yellow", false],
    ["Syncing", "relay", false, "red", false],
    ["File repaired!", "", false, "red", false],
    ["Not Connected", "", false, "red", false],
    ["Error: disk full", "", false, "red", false],
  ];
  for (const [status, linkKind, online, colour, flicker] of cases) {
    const s = { status, linkKind };
    assert.equal(r.isOnline(s), online, status);
    assert.deepEqual(r.statusDot(s), { colour, flicker }, status);
  }
  assert.deepEqual(r.statusDot(null), { colour: "red", flicker: false });
});

test("the Size cell joins the Tolvo and total sizes, with dashes for the unknown parts", () => {
  assert.deepEqual(r.sizeCell(null), { text: "—", tooltip: "Tolvo size / total size" });
  assert.deepEqual(r.sizeCell({ tolvoFolderSize: 3 * MIB, diskTotal: 0 }), { text: "3.0 MB/—", tooltip: "Tolvo size / total size" });
  assert.deepEqual(r.sizeCell({ tolvoFolderSize: 3 * MIB, diskTotal: 2 * GIB, photoCount: 4, videoCount: 0 }),
    { text: "3.0 MB/2.0 GB", tooltip: "4 photos, 0 videos" });
});

test("Safe on PC: backupPct, else the counts capped at 100, else a dash", () => {
  const cases = [
    [{ backupPct: 42, backupBackedUp: 1, backupTotal: 100 }, 42, "1 / 100 backed up"],
    [{ backupBackedUp: 3, backupTotal: 4 }, 75, "3 / 4 backed up"],
    [{ backupBackedUp: 9, backupTotal: 4 }, 100, "9 / 4 backed up"],
    [{ backupBackedUp: 0, backupTotal: 0 }, null, "0 / 0 backed up"],
    [{ backupTotal: 5 }, null, "? / 5 backed up"],
    [null, null, "? / ? backed up"],
  ];
  for (const [s, pct, tooltip] of cases) assert.deepEqual(r.safeCell(s), { pct, tooltip }, JSON.stringify(s));
});

test("the Drive state reads the account between the parentheses", () => {
  assert.deepEqual(r.driveState({ driveStatus: "Connected (a@b.example)" }), { connected: true, account: "a@b.example" });
  assert.deepEqual(r.driveState({ driveStatus: "Connected" }), { connected: true, account: "" });
  assert.deepEqual(r.driveState({ driveStatus: "Not Connected" }), { connected: false, account: "" });
  assert.equal(r.driveSync(5, 5), null);
  assert.deepEqual(r.driveSync(1, 4), { done: 1, total: 4, pct: 25 });
});

test("the disk gauges split the used part and estimate what still fits", () => {
  assert.equal(r.diskGauge(null, "en-US"), null);
  assert.equal(r.diskGauge({ diskTotal: 0 }, "en-US"), null);
  const g = r.diskGauge({ diskTotal: 100 * GIB, diskUsed: 80 * GIB, tolvoFolderSize: 20 * GIB }, "en-US");
  assert.equal(g.pct, 80);
  assert.equal(g.tolvo, 20 * GIB);
  assert.equal(g.other, 60 * GIB);
  assert.equal(g.otherColour, "amber");
  assert.equal(g.otherWidth + g.tolvoWidth, 80);
  assert.equal(g.otherWidth, 60);
  assert.equal(g.photosText, "6,826 more Photos");
  assert.equal(g.videoText, "or 5 hours HD video left");
  assert.equal(g.freeLine, "20.0 GB free of 100.0 GB");
  // The Tolvo part never exceeds what is used; below an hour the minutes show.
  const small = r.diskGauge({ diskTotal: 1000 * MIB, diskUsed: 950 * MIB, tolvoFolderSize: 2000 * MIB }, "en-US");
  assert.equal(small.tolvo, 950 * MIB);
  assert.equal(small.other, 0);
  assert.equal(small.otherColour, "red");
  assert.equal(small.tolvoWidth, 95);
  assert.equal(small.videoText, "or 0 min HD video left");
  assert.equal(r.diskGauge({ diskTotal: 100, diskUsed: 10, tolvoFolderSize: 0 }, "en-US").otherColour, "green");
});

test("the storage legend names the non-zero counts of the selected device", () => {
  assert.equal(r.storageLegend(0, { photoCount: 3 }), "");
  assert.equal(r.storageLegend(2 * GIB, { photoCount: 0, videoCount: 0 }), "Tolvo folder: 2.0 GB");
  assert.equal(r.storageLegend(2 * GIB, { photoCount: 12, videoCount: 0 }), "Tolvo folder: 2.0 GB (12 photos)");
  assert.equal(r.storageLegend(2 * GIB, { photoCount: 12, videoCount: 3 }), "Tolvo folder: 2.0 GB (12 photos, 3 videos)");
});

test("a rename equal to the reported name or empty removes the nickname", () => {
  assert.equal(r.renamedNickname("  ", "Pixel 8"), null);
  assert.equal(r.renamedNickname(" Pixel 8 ", "Pixel 8"), null);
  assert.equal(r.renamedNickname(" Anna ", "Pixel 8"), "Anna");
  assert.equal(r.welcomeNickname("", "Pixel 8"), null);
  assert.equal(r.welcomeNickname("My phone", ""), null);
  assert.equal(r.welcomeNickname("Kitchen", ""), "Kitchen");
});

test("a device coming online is chosen only after the first redraw and only when it was offline", () => {
  const devices = [{ id: "a" }, { id: "b" }, { id: "c" }];
  const now = new Map([["a", true], ["b", true], ["c", true]]);
  assert.equal(r.newlyOnline(devices, now, new Map([["a", false]]), true), "");
  assert.equal(r.newlyOnline(devices, now, new Map([["a", true], ["b", false], ["c", false]]), false), "b");
  // A device unseen at the last redraw is not "offline before".
  assert.equal(r.newlyOnline(devices, now, new Map([["a", true]]), false), "");
});

test("the monitor keeps thirty entries, newest first, and marks one on Drive", () => {
  const m = r.makeMonitor(() => 1000);
  assert.equal(m.add({ deviceId: "", filename: "x" }), false);
  assert.equal(m.add({ deviceId: "d", filename: "" }), false);
  for (let i = 0; i < 31; i++) m.add({ deviceId: "d", filename: "f" + i, receivedAt: i === 30 ? 0 : 500 + i, thumbDataURL: i === 30 ? "data:image/jpeg;base64,AA" : "http://x/" });
  assert.equal(m.entries.length, r.MONITOR_CAP);
  assert.equal(m.entries[0].filename, "f30");
  assert.equal(m.entries[0].when, 1000);
  assert.equal(m.entries[0].thumb, "data:image/jpeg;base64,AA");
  assert.equal(m.entries[1].thumb, "");
  assert.equal(m.entries.at(-1).filename, "f1");
  assert.equal(m.update({ deviceId: "d", filename: "f5", onDrive: false }), -1);
  const i = m.update({ deviceId: "d", filename: "f5", onDrive: true });
  assert.equal(m.entries[i].filename, "f5");
  assert.equal(m.entries[i].onDrive, true);
});

test("a drop stream ending on an error label is a failure with its cause", () => {
  assert.equal(r.dropFailure("Error: remove folder: permission denied"), "remove folder: permission denied");
  assert.equal(r.dropFailure("Done"), null);
  assert.equal(r.dropFailure(""), null);
});

test("the profile folder is the path up to its last separator; only https Drive links open", () => {
  assert.equal(r.folderOf("/home/u/.config/Tolvo/diagnostics/cpu-1.pprof"), "/home/u/.config/Tolvo/diagnostics/");
  assert.equal(r.folderOf("C:\\x\\cpu.pprof"), "C:\\x\\");
  assert.equal(r.folderOf("cpu.pprof"), "");
  assert.equal(r.safeDriveLink("https://drive.google.com/drive/folders/abc"), true);
  assert.equal(r.safeDriveLink("javascript:alert(1)"), false);
  assert.equal(r.safeDriveLink("http://drive.google.com/"), false);
});

test("the Drive connect stops waiting after 120 s with its own error", async () => {
  const clock = fakeClock();
  const setTimer = (fn, ms) => clock.sleep(ms).then(fn);
  const never = new Promise(() => {});
  const outcome = r.withTimeout(never, 120000, "Connection timed out. You can try again.", setTimer).then(() => "resolved", (e) => e.message);
  assert.equal(await clock.runUntil(outcome), "Connection timed out. You can try again.");
  assert.equal(clock.now(), 120000);
  const quick = r.withTimeout(Promise.resolve("ok"), 120000, "late", setTimer);
  assert.equal(await quick, "ok");
});
