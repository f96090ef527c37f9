import { test } from "node:test";
import assert from "node:assert/strict";
import {
  relayCard, clampParallelism, warmupRows, warmupOverall, configLine, logLine,
  dbHeader, httpEntry, udpEntries, toggleFilter, localIPsLine,
} from "../../frontend/lib/settings.js";
import { relayIndicator } from "../../frontend/lib/relay.js";

test("relay card and title-bar indicator in the four states", () => {
  const cases = [
    [{ missing: true }, { address: "—", device: "—", bars: "none", tooltip: "" }, { shown: false, full: false, tooltip: "" }],
    [{ error: "boom" }, { address: "—", device: "—", bars: "struck", tooltip: "Could not read relay status" },
      { shown: true, full: false, tooltip: "Could not read relay status" }],
    [{ answer: { registered: true, wsConnected: true, statusUrl: "https://relay/status", deviceId: "pc-1" } },
      { address: "https://relay/status", device: "pc-1", bars: "full", tooltip: "PC listed on relay /status" },
      { shown: true, full: true, tooltip: "Relay: PC listed on /status and signaling WebSocket connected" }],
    [{ answer: { registered: true, wsConnected: false, statusUrl: "https://relay/status", deviceId: "pc-1" } },
      { address: "https://relay/status", device: "pc-1", bars: "full", tooltip: "PC listed on relay /status" },
      { shown: true, full: false, tooltip: "Signaling WebSocket disconnected" }],
    [{ answer: { registered: false, wsConnected: true, statusUrl: "", deviceId: "" } },
      { address: "—", device: "—", bars: "struck", tooltip: "PC not listed on relay /status" },
      { shown: true, full: false, tooltip: "PC not listed on relay /status" }],
  ];
  for (const [outcome, card, indicator] of cases) {
    assert.deepEqual(relayCard(outcome), card);
    assert.deepEqual(relayIndicator(outcome), indicator);
  }
});

test("thumbnail parallelism reads 1 to 10, anything else as 1", () => {
  for (const [v, want] of [[0, 1], ["x", 1], [12, 10], [4, 4], ["7", 7], [null, 1], [undefined, 1], [-3, 1], ["", 1], [NaN, 1]]) {
    assert.equal(clampParallelism(v), want, String(v));
  }
});

test("warm-up rows: ready, loading and not loaded, with the card colour", () => {
  const names = { vectorModelName: "SigLIP", faceModelName: "Buffalo" };
  let r = warmupRows({ running: true, phase: "vector", ...names });
  assert.deepEqual(r.vector, { pct: 50, label: "Loading into memory: SigLIP", colour: "cyan" });
  assert.deepEqual(r.face, { pct: 0, label: "Not loaded yet: Buffalo", colour: "grey" });
  assert.equal(r.block, "grey");
  r = warmupRows({ Running: false, VectorReady: true, FaceReady: true, ...names });
  assert.equal(r.vector.label, "In memory: SigLIP");
  assert.equal(r.face.colour, "green");
  assert.equal(r.block, "green");
  r = warmupRows({ running: true, phase: "face", vectorReady: true, faceReady: true });
  assert.equal(r.block, "grey", "both ready but still running");
});

test("warm-up that ended in an error with nothing loaded: amber, and the error on the face row", () => {
  const r = warmupRows({ running: false, done: 2, total: 2, error: "model file missing" });
  assert.equal(r.face.label, "Not loaded yet: face recognition model. model file missing");
  assert.equal(r.vector.label, "Not loaded yet: vector search model");
  assert.equal(r.block, "amber");
  const partly = warmupRows({ running: false, vectorReady: true, error: "face failed" });
  assert.equal(partly.face.label, "Not loaded yet: face recognition model");
  assert.equal(partly.block, "amber");
});

test("warm-up overall line of the loader", () => {
  const n = { vectorModelName: "V", faceModelName: "F" };
  const cases = [
    [{ running: true, phase: "vector", done: 0, total: 2, ...n }, { pct: 0, label: "Loading V into memory (1/2)" }],
    [{ running: true, phase: "face", done: 1, total: 2, ...n }, { pct: 50, label: "Loading F into memory (2/2)" }],
    [{ running: true, phase: "other", done: 2, total: 2, ...n }, { pct: 100, label: "Loading models into memory (2/2)" }],
    [{ running: true, phase: "vector", done: 0, total: 0, ...n }, { pct: 15, label: "Loading V into memory (0/0)" }],
    [{ running: false, vectorReady: true, faceReady: true, ...n }, { pct: 100, label: "In memory: V and F" }],
    [{ running: false, vectorReady: true, ...n }, { pct: 50, label: "In memory: V. Not loaded yet: F" }],
    [{ running: false, faceReady: true, ...n }, { pct: 50, label: "In memory: F. Not loaded yet: V" }],
    [{ running: false, ...n }, { pct: 0, label: "Not loaded yet: V and F" }],
    [{ running: false, message: "Warm-up skipped" }, { pct: 0, label: "Warm-up skipped" }],
  ];
  for (const [status, want] of cases) assert.deepEqual(warmupOverall(status), want, JSON.stringify(status));
});

test("configuration and log file lines", () => {
  assert.deepEqual(configLine({ dir: "/home/u/.config/tolvo", fileName: "base_path.json", path: "/x/base_path.json" }),
    { name: "base_path.json", tooltip: "/x/base_path.json", dir: "/home/u/.config/tolvo" });
  assert.deepEqual(configLine({ dir: "/home/u/.config/tolvo/", fileName: "tolvo.log", path: "/home/u/.config/tolvo/tolvo.log" }),
    { name: "base_path.json", tooltip: "/home/u/.config/tolvo/base_path.json", dir: "/home/u/.config/tolvo/" });
  assert.equal(configLine({ dir: "C:\\Tolvo\\", fileName: "tolvo.log" }).tooltip, "C:\\Tolvo/base_path.json");
  assert.deepEqual(logLine(null), { name: "tolvo.log", tooltip: "", dir: "" });
  assert.deepEqual(logLine({ dir: "/d", fileName: "app.log", path: "/d/app.log" }), { name: "app.log", tooltip: "/d/app.log", dir: "/d" });
});

test("developer list entries and filters", () => {
  assert.equal(dbHeader(3), "backed_up_files table (debug only) · 3 rows");
  assert.deepEqual(httpEntry({ datetime: "2026-12-27 10:00:00", method: "GET", url: "/health", code: 200, result: "ok\nmore" }),
    ["[2026-12-27 10:00:00] IN GET /health", "→ OUT 200", "ok\nmore"]);
  assert.deepEqual(httpEntry({ datetime: "t", method: "POST", url: "/sync", code: 404 }), ["[t] IN POST /sync", "→ OUT 404"]);
  const udp = [
    { datetime: "t1", direction: "incoming", from: "10.0.0.2:5353", size: 4, contentHex: "0a0b", fullContentHex: "0a0b0c0d" },
    { datetime: "t2", direction: "outgoing", from: "10.0.0.1:5353", size: 2, contentHex: "ffee" },
    { datetime: "t3", direction: "incoming", from: "10.0.0.3:5353", size: 1, contentHex: "01" },
  ];
  assert.deepEqual(udpEntries(udp, ""), [
    ["[t1] ← IN from 10.0.0.2:5353 (4 bytes)", "0a0b", "got message for me - 0a0b0c0d"],
    ["[t2] → OUT from 10.0.0.1:5353 (2 bytes)", "ffee"],
    ["[t3] ← IN from 10.0.0.3:5353 (1 bytes)", "01", "got message for me - 01"],
  ]);
  assert.equal(udpEntries(udp, "incoming").length, 2);
  assert.deepEqual(udpEntries(udp, "outgoing").map((e) => e[0]), ["[t2] → OUT from 10.0.0.1:5353 (2 bytes)"]);
  assert.deepEqual(udpEntries(null, ""), []);
  assert.equal(toggleFilter("", "incoming"), "incoming");
  assert.equal(toggleFilter("incoming", "outgoing"), "outgoing");
  assert.equal(toggleFilter("incoming", "incoming"), "");
  assert.equal(localIPsLine(["192.168.1.5", "10.0.0.2"]), "IP: 192.168.1.5, 10.0.0.2");
  assert.equal(localIPsLine(null), "IP: —");
});
