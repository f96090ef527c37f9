import test from "node:test";
import assert from "node:assert/strict";
import * as c from "../../frontend/lib/components.js";

test("component rows", () => {
  assert.deepEqual(c.ffmpegRow(null), { ok: null, text: "—" });
  assert.deepEqual(c.ffmpegRow({ ffmpegAvailable: true, ffmpegPath: "/x/ffmpeg" }), { ok: true, text: "/x/ffmpeg" });
  assert.deepEqual(c.ffmpegRow({ ffmpegAvailable: true }), { ok: true, text: "available" });
  assert.deepEqual(c.ffmpegRow({ ffmpegAvailable: false }), { ok: false, text: "not found" });
  const noAI = c.aiSearchRow({ aiSearchAvailable: false, aiSearchReason: "No AI model connected yet" });
  assert.equal(noAI.state, "No AI yet");
  assert.equal(noAI.amber, true);
  assert.equal(noAI.reason, "No AI model connected yet. Download and choose SigLIP2 to enable search.");
  assert.equal(noAI.model, "—");
  const other = c.aiSearchRow({ aiSearchAvailable: false, aiSearchReason: "model file missing", clipModel: "clip-vit", clipModelPath: "/m" });
  assert.deepEqual([other.ok, other.state, other.amber, other.reason, other.model, other.modelTitle],
    [false, "Not ready", false, "model file missing", "clip-vit", "/m"]);
  assert.equal(c.aiSearchRow({ aiSearchAvailable: true }).state, "Ready");
  const failed = c.aiSearchRow(null);
  assert.deepEqual([failed.ok, failed.state], [null, "—"]);
});

test("relevance is clamped and defaults to 0.23", () => {
  const cases = [[0.3, 0.3], [0.05, 0.1], [0.9, 0.4], [0, 0.23], ["abc", 0.23], [null, 0.23], [undefined, 0.23], [0.1, 0.1], [0.4, 0.4]];
  for (const [given, want] of cases) assert.equal(c.relevanceValue(given), want, String(given));
  assert.equal(c.relevanceText(0.1), "0.10");
});

test("index lines", () => {
  assert.equal(c.indexLine(null), "Index: no files yet");
  assert.equal(c.indexLine({ embedded: 0, total: 0 }), "Index: no files yet");
  assert.equal(c.indexLine({ embedded: 5, total: 5, complete: true }), "Index: complete");
  assert.equal(c.indexLine({ embedded: 2, total: 7, complete: false }), "Index: 2 / 7 indexed");
});

test("the pack status line takes the first match", () => {
  const cases = [
    [{ pack: { dirSet: false } }, c.SIGLIP2_NO_FOLDER, "grey"],
    [{ pack: { dirSet: true, ready: true }, smokeTestPassed: true, smokeTestError: "x" }, "ONNX smoke test passed — ready to switch.", "green"],
    [{ pack: { dirSet: true, ready: true }, smokeTestError: "bad output" }, "Smoke test failed: bad output", "red"],
    [{ pack: { dirSet: true, ready: true } }, "Files OK — run the ONNX smoke test before switching.", "amber"],
    [{ pack: { dirSet: true, ready: false, issues: ["missing text.onnx", "second"] } }, "missing text.onnx", "amber"],
    [{ pack: { dirSet: true, ready: false, issues: [] } }, "Pack incomplete.", "amber"],
  ];
  for (const [option, text, tone] of cases) assert.deepEqual(c.packStatusLine(option, c.SIGLIP2_NO_FOLDER), { text, tone });
  assert.equal(c.packStatusLine({}, c.BUFFALO_NO_FOLDER).text, c.BUFFALO_NO_FOLDER);
});

test("CLIP card and MobileFaceNet status", () => {
  assert.equal(c.clipCard({ embedded: false }).status, "Status: no default model embedded");
  assert.equal(c.clipCard({ embedded: true, defaultReady: false }).status, "Status: default model not ready");
  const ready = c.clipCard({ modelId: "clip-b32", embedded: true, defaultReady: true, canUse: true, index: { total: 3, embedded: 1 } });
  assert.deepEqual([ready.title, ready.status, ready.canSwitch], ["CLIP clip-b32", "Index: 1 / 3 indexed", true]);
  assert.equal(c.clipCard({}).title, "CLIP —");
  assert.equal(c.clipCard({ active: true, canUse: true }).canSwitch, false);
  assert.equal(c.mobileFaceNetStatus({ onnxBuildEnabled: false, mobileFaceNet: { defaultReady: true } }), "ONNX build disabled — face indexing unavailable in this build.");
  assert.equal(c.mobileFaceNetStatus({ onnxBuildEnabled: true, mobileFaceNet: { defaultReady: true } }), "Model ready in bin folder.");
  assert.equal(c.mobileFaceNetStatus({ onnxBuildEnabled: true }), "No default face model installed. Download and choose Buffalo_L to enable face recognition.");
});

test("switch texts", () => {
  assert.equal(c.switchAIText("clip"), "Switch to CLIP (built-in)? Switching AI model requires building a new vector index. Search may be partial until you re-sync and indexing completes.");
  assert.equal(c.switchAIText("siglip2").slice(0, 19), "Switch to SigLIP2? ");
  assert.equal(c.switchFaceText("mobilefacenet"), "Switch to MobileFaceNet (default)? Switching face model requires re-indexing each memory album. Existing Unique faces data was built with a different model.");
  assert.equal(c.switchFaceText("buffalo_l").slice(0, 21), "Switch to Buffalo_L? ");
  assert.equal(c.switchFailure("pack not ready"), "Could not switch model: pack not ready");
  assert.equal(c.switchFailure(new Error("boom")), "Could not switch model: boom");
  assert.equal(c.switchFailure(""), "Could not switch model: unknown error");
});

test("rebuild lines", () => {
  const hidden = c.rebuildView({});
  assert.deepEqual([hidden.hidden, hidden.startDisabled, hidden.cancelHidden], [true, false, true]);
  const run = c.rebuildView({ running: true, done: 1, total: 4, etaSeconds: 75, current: "Trip 2024" });
  assert.deepEqual([run.line, run.status, run.startDisabled, run.cancelHidden, run.cancelLabel],
    ["Rebuilding global faces 1/4 (25%) · ETA 1m 15s · Trip 2024", "", true, false, "Cancel"]);
  assert.equal(c.rebuildView({ running: true, done: 0, total: 3, etaSeconds: -1 }).line, "Rebuilding global faces 0/3 (0%)");
  const stop = c.rebuildView({ Running: true, Done: 2, Total: 5, StopRequested: true });
  assert.deepEqual([stop.line, stop.status, stop.cancelDisabled, stop.cancelLabel],
    ["Rebuilding global faces 2/5 (40%)", "Cancel requested. Finishing the current album...", true, "Canceling..."]);
  const err = c.rebuildView({ done: 1, total: 3, error: "disk full" });
  assert.deepEqual([err.line, err.status], ["Stopped at 1/3 (33%)", "Rebuild failed: disk full"]);
  const cancel = c.rebuildView({ done: 2, total: 5, canceled: true });
  assert.deepEqual([cancel.line, cancel.status, cancel.cancelHidden], ["Canceled at 2/5 (40%)", "Canceled.", true]);
  assert.equal(c.rebuildView({ done: 2, total: 5, canceled: true, failed: 1 }).status, "Canceled. 1 albums failed before cancel.");
  assert.deepEqual([c.rebuildView({ done: 5, total: 5 }).line, c.rebuildView({ done: 5, total: 5 }).status], ["Done 5/5 (100%)", "Done."]);
  assert.equal(c.rebuildView({ done: 5, total: 5, failed: 2 }).status, "Done. 2 albums failed.");
  assert.equal(c.rebuildView({ running: true, done: 9, total: 5 }).percent, 100);
});

test("Faces fields", () => {
  const cases = [["0", 100, 100], ["0", 3, 3], ["abc", 100, 100], ["", 3, 3], ["-5", 3, 1], ["5000", 100, 5000], ["12.7", 3, 12]];
  for (const [raw, fallback, want] of cases) assert.equal(c.facesValue(raw, fallback), want, raw);
});

test("download texts", () => {
  assert.equal(c.downloadStartText("text.onnx", "SigLip2"), "Downloading text.onnx...");
  assert.equal(c.downloadStartText("", "Buffalo_L"), "Downloading Buffalo_L files...");
  assert.equal(c.downloadProgressText({ file: "image.onnx", done: 2, total: 5 }), "Downloading image.onnx (2/5)...");
  assert.equal(c.downloadProgressText({ file: "image.onnx" }), "Downloading image.onnx...");
  assert.deepEqual(c.downloadResult({ directory: "", files: [] }, "SigLip2"), { status: "Download cancelled.", toast: "" });
  assert.deepEqual(c.downloadResult(null, "SigLip2"), { status: "Download cancelled.", toast: "" });
  assert.deepEqual(c.downloadResult({ directory: "/d", files: ["a"] }, "Buffalo_L"),
    { status: "Downloaded 1 file to /d", toast: "Downloaded 1 Buffalo_L file" });
  assert.deepEqual(c.downloadResult({ directory: "/d", files: ["a", "b", "c", "d", "e"] }, "SigLip2"),
    { status: "Downloaded 5 files to /d", toast: "Downloaded 5 SigLip2 files" });
  assert.equal(c.downloadFailure("HTTP 404"), "Download failed: HTTP 404");
  assert.equal(c.DOWNLOAD_UNAVAILABLE, "Download is unavailable in this running desktop build. Restart/rebuild the desktop app so the new backend method is loaded.");
});

test("records are read in both spellings", () => {
  assert.equal(c.field({ logText: "a" }, "logText"), "a");
  assert.equal(c.field({ LogText: "b" }, "logText"), "b");
  assert.equal(c.field(null, "logText"), undefined);
  assert.equal(c.configPath("/home/u/.config/Tolvo", "bin"), "/home/u/.config/Tolvo/bin");
});
