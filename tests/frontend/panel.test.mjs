import test from "node:test";
import assert from "node:assert/strict";
import { chooseTask, panelTexts } from "../../frontend/lib/panel.js";
import { makeStatusCache, anyJobRunning } from "../../frontend/lib/status.js";

const labels = {
  scanDevice: () => "Pixel",
  deviceLabel: (id) => (id === "other" ? "Other phone" : "Pixel"),
  albumName: (f) => "",
};

test("the status cache merges each answer key by key", () => {
  const c = makeStatusCache();
  c.merge("a", { resyncRunning: true, filesCount: 3 });
  const m = c.merge("a", { filesCount: 4 });
  assert.deepEqual(m, { resyncRunning: true, filesCount: 4 });
  assert.equal(c.merge("a", null).filesCount, 4);
  assert.equal(c.get("b"), null);
  assert.equal(anyJobRunning(m), true);
  assert.equal(anyJobRunning({ resyncRunning: false }), false);
});

test("a camera-roll re-sync of another phone shows on every tab, named after it", () => {
  for (const tab of ["main", "memories", "settings", "about"]) {
    const t = chooseTask({ tab, selectedDevice: "sel", status: { resyncRunning: true, resyncDeviceId: "other", resyncDone: 30, resyncTotal: 120 } });
    assert.equal(t.kind, "resync", tab);
    assert.equal(panelTexts(t, labels).title, "Other phone");
  }
  const album = { resyncRunning: true, resyncFolder: "Trips", resyncDeviceId: "sel" };
  assert.equal(chooseTask({ tab: "main", selectedDevice: "sel", status: album }), null);
  assert.equal(chooseTask({ tab: "memories", selectedDevice: "sel", status: album }).folder, "Trips");
  assert.equal(chooseTask({ tab: "memories", selectedDevice: "x", status: album }), null);
});

test("panel texts", () => {
  const cases = [
    [{ kind: "face", folder: "default", device: "sel", done: 12, total: 40, facePhase: "clustering" },
      { second: "Clustering faces", progress: "12/40 (30%)", colour: "violet" }],
    [{ kind: "face", folder: "default", device: "sel", done: 0, total: 0, facePhase: "indexing" },
      { second: "Indexing faces", progress: "Indexing…" }],
    [{ kind: "scan", folder: "", device: "sel", done: 30, total: 120, found: 4 },
      { title: "Pixel", second: "Scanning directory", progress: "30/120 (4 added) (25%)", colour: "amber" }],
    [{ kind: "resync", folder: "My_Trips", device: "sel", done: 0, total: 0, phase: "video" },
      { title: "My Trips", second: "Indexing video thumbnails", progress: "Scanning…", colour: "green" }],
    [{ kind: "resync", folder: "default", device: "sel", done: 1, total: 3, phase: "face", facePhase: "resolving_global" },
      { second: "Updating global faces", progress: "1/3 (33%)" }],
    [{ kind: "delete", folder: "", device: "sel", done: 0, total: 0 },
      { title: "Deleting folder", second: "Deleting folder and draining app usage", progress: "Deleting…", tooltip: "Deleting folder", canStop: false }],
  ];
  for (const [task, want] of cases) {
    const got = panelTexts(task, labels);
    for (const [k, v] of Object.entries(want)) assert.equal(got[k], v, `${task.kind} ${k}`);
  }
});

test("stop marks and stop requests turn the panel to stopping", () => {
  const task = { kind: "resync", folder: "default", device: "sel", done: 5, total: 10, phase: "thumbnails" };
  for (const [marked, requested] of [[true, false], [false, true]]) {
    const got = panelTexts({ ...task, stopRequested: requested }, labels, marked);
    assert.equal(got.second, "Stopping after the current operation");
    assert.equal(got.progress, "Stopping...");
    assert.equal(got.tooltip, "Stopping gracefully");
  }
  assert.equal(panelTexts(task, labels).progress, "5/10 (50%)");
});

test("a finished scan and a deletion of another device show nothing", () => {
  assert.equal(chooseTask({ tab: "memories", selectedDevice: "sel", status: { albumScanRunning: true, albumScanDeviceId: "sel", albumScanDone: 5, albumScanTotal: 5 } }), null);
  assert.equal(chooseTask({ tab: "memories", selectedDevice: "sel", status: { deleteRunning: true, deleteDeviceId: "x" } }), null);
  const live = chooseTask({ tab: "memories", selectedDevice: "sel", status: {}, liveDelete: { running: true, device: "sel", folder: "Old", done: 1, total: 2 } });
  assert.equal(live.kind, "delete");
  assert.equal(live.folder, "Old");
});
