import test from "node:test";
import assert from "node:assert/strict";
import {
  leafName, cleanAlbumName, reviewFrom, exactReview, needsReview, makeReviewDialog, makeReviewQueue, examGauge,
  resultLine, validationView, restoreBody, restoreOutcome, scanStartedLine, scanFinishedLine, checkFailedToast,
} from "../../frontend/lib/intake.js";

const flush = async () => {
  for (let i = 0; i < 10; i++) await new Promise((r) => setImmediate(r));
};

test("the chosen folder's last element names the album, else folder", () => {
  for (const [path, leaf] of [
    ["/home/ann/Pictures/Trip 2024", "Trip 2024"],
    ["C:\\Users\\ann\\Summer", "Summer"],
    ["/home/ann/mixed\\back/", "back"],
    ["/", "folder"],
    ["", "folder"],
  ]) assert.equal(leafName(path), leaf, path);
});

test("typed album names are cleaned for use as a folder name", () => {
  for (const [typed, name] of [
    ["my trip/2024", "my_trip2024"],
    ["  two   blanks \t tab  ", "two_blanks_tab"],
    ["a:b*c?d<e>f|g\"h\\i", "abcdefghi"],
    ["bell\u0007 and del\u007f", "bell_and_del"],
    ["nul\u0000x", "nulx"],
    ["טיול בים", "טיול_בים"],
  ]) assert.equal(cleanAlbumName(typed, 1), name, JSON.stringify(typed));
  assert.equal(cleanAlbumName("", 1767000000123), "folder_1767000000123");
  assert.equal(cleanAlbumName(" /:\u0001 ", 42), "folder_42");
});

test("review records read every key and the scan's exact match becomes an exact review", () => {
  const r = reviewFrom({ id: "ab", path: "/p", name: "n", candidates: [{ name: "x", reason: "Same folder name" }, null] });
  assert.deepEqual(r.candidates, [{ name: "x", path: "", reason: "Same folder name" }]);
  assert.equal(needsReview(r), true);
  assert.equal(needsReview(reviewFrom({ id: "ab", candidates: [] })), false);
  const e = exactReview({ name: "Trips", path: "/pics/trips" });
  assert.equal(e.exact, "Trips");
  assert.equal(e.path, "/pics/trips");
  assert.equal(needsReview(e), true);
});

// A dialog over scripted operations: progress answers are taken in order (the last repeats;
// an {error} rejects); each sleep waits for step() when gated.
function harness(review, scan, { progress = [], resolve = "Trips_1", start = null, cancel = null, stop = null, gated = false } = {}) {
  const calls = [];
  const toasts = [];
  let quitCalls = 0;
  let i = 0;
  let gate = null;
  const ops = {
    resolve: async (id, add) => {
      calls.push(["resolve", id, add]);
      if (resolve && resolve.error) throw new Error(resolve.error);
      return add ? (scan ? "" : resolve) : "";
    },
    startExam: async (id) => {
      calls.push(["start", id]);
      if (start) throw new Error(start);
    },
    progress: async (id) => {
      calls.push(["progress", id]);
      const a = progress[Math.min(i++, progress.length - 1)];
      if (a && a.error) throw new Error(a.error);
      return a;
    },
    cancelExam: async (id) => {
      calls.push(["cancel", id]);
      if (cancel) throw new Error(cancel);
    },
    stopScan: async () => {
      calls.push(["stop"]);
      if (stop) throw new Error(stop);
    },
  };
  const frames = [];
  const d = makeReviewDialog(review, scan, {
    ops,
    sleep: (ms) => {
      calls.push(["sleep", ms]);
      return gated ? new Promise((r) => (gate = r)) : Promise.resolve();
    },
    toast: (t) => toasts.push(t),
    onQuit: () => quitCalls++,
    render: (m) => frames.push(JSON.parse(JSON.stringify(m))),
  });
  return { d, m: d.model, calls, toasts, frames, quits: () => quitCalls, step: () => gate && gate() };
}

const candidates = { id: "r1", path: "/pics/Trips", name: "Trips", exact: "", candidates: [
  { name: "Trips", path: "/old/Trips", reason: "Same folder name" },
  { name: "Summer", path: "/old/Summer", reason: "Same cached file count and total bytes" },
] };
const visible = (m) => ["skip", "quit", "examine", "cancel", "add"].filter((k) => m[k].shown).map((k) => m[k].label);

test("an exact review offers only Close and closes with no album", async () => {
  const h = harness({ id: "", path: "/pics/Trips", exact: "Trips", candidates: [] }, false);
  assert.equal(h.m.title, "This directory already exists");
  assert.equal(h.m.description, "This exact directory is already used by an album and cannot be added again.");
  assert.equal(h.m.list, "Existing folder: Trips");
  assert.deepEqual(visible(h.m), ["Close"]);
  assert.equal(h.m.progress.shown, false);
  h.d.press.examine();
  h.d.press.add();
  h.d.press.skip();
  assert.equal(await h.d.done, null);
  assert.deepEqual(h.calls, []);
  // From a scan it may also quit the scan.
  assert.deepEqual(visible(harness(exactReview({ name: "Trips", path: "/p" }), true).m), ["Close", "Quit scan"]);
});

test("a review with candidates lists them and adds without examination", async () => {
  const h = harness(candidates, false);
  assert.equal(h.m.title, "Possible duplicate folders");
  assert.match(h.m.description, /^Cached names, file counts or total bytes suggest a possible duplicate\./);
  assert.equal(h.m.list, "Trips\nSame folder name\n\nSummer\nSame cached file count and total bytes");
  assert.deepEqual(visible(h.m), ["Skip folder", "Examine with SHA-256", "Add without examination"]);
  h.d.press.add();
  h.d.press.add(); // ignored once decided
  assert.equal(h.m.add.disabled && h.m.skip.disabled && h.m.examine.disabled, true);
  assert.equal(await h.d.done, "Trips_1");
  assert.deepEqual(h.calls, [["resolve", "r1", true]]);
});

test("a scan review answers the review's name; skip and failures close with none", async () => {
  const scanAdd = harness(candidates, true);
  scanAdd.d.press.add();
  assert.equal(await scanAdd.d.done, "Trips");
  const skip = harness(candidates, true);
  skip.d.press.skip();
  assert.equal(await skip.d.done, null);
  assert.deepEqual(skip.calls, [["resolve", "r1", false]]);
  const failed = harness(candidates, false, { resolve: { error: "review already finished" } });
  failed.d.press.add();
  assert.equal(await failed.d.done, null);
  assert.deepEqual(failed.toasts, ["review already finished"]);
});

test("an examination polls every 250 ms and ends in results, cancelled or incomplete", async () => {
  const table = [
    {
      end: { state: "complete", results: [{ name: "Trips", status: "identical" }, { name: "Summer", status: "different" }] },
      title: "Examination results",
      text: "Review the comparisons below. You can choose to add this folder, even if its media is identical.",
      list: "Trips\nIdentical media (SHA-256 verified)\n\nSummer\nDifferent media",
      add: "Add anyway",
    },
    {
      end: { state: "complete", results: [{ name: "Trips", status: "different" }, { name: "Summer", status: "different" }] },
      title: "Examination results",
      list: "Trips\nDifferent media\n\nSummer\nDifferent media",
      add: "Add folder",
    },
    {
      end: { state: "cancelled", results: [{ name: "Trips", status: "different" }] },
      title: "Examination cancelled",
      text: "The examination stopped. Unfinished comparisons are unverified. You can still add the folder.",
      list: "Trips\nDifferent media\n\nSummer\nNot verified",
      add: "Add folder",
    },
    {
      end: { state: "error", results: [{ name: "Trips", status: "unavailable", detail: "folder gone" }, { name: "Summer", status: "error", detail: "read failed" }] },
      title: "Examination incomplete",
      text: "Some contents could not be verified. You can try again or add the folder without verification.",
      list: "Trips\nCould not verify: folder gone\n\nSummer\nCould not verify: read failed",
      add: "Add folder",
    },
  ];
  for (const row of table) {
    const h = harness(candidates, true, { progress: [
      { state: "running", phase: "", done: 0, total: 0 },
      { state: "running", phase: "Hashing candidate media", done: 512, total: 2048 },
      row.end,
    ] });
    await h.d.press.examine();
    const busy = h.frames[1]; // after the opening frame
    assert.equal(busy.title, "Examining folder contents");
    assert.equal(busy.description, "Reading photos and videos from the new folder and the listed suspects. You can cancel this examination.");
    assert.deepEqual(visible(busy), ["Skip folder", "Cancel examination", "Add without examination"]);
    assert.equal(busy.cancel.disabled && busy.add.disabled && busy.skip.disabled, true);
    assert.equal(busy.progress.shown && busy.progress.pct === null, true);
    const listing = h.frames.find((f) => f.progress.text === "Listing media files…");
    assert.equal(listing.progress.phase, "Preparing examination…");
    assert.equal(listing.cancel.disabled, false);
    const hashing = h.frames.find((f) => f.progress.pct === 25);
    assert.equal(hashing.progress.text, "25% · 512 B / 2.0 KB");
    assert.equal(hashing.progress.phase, "Hashing candidate media");
    assert.deepEqual(h.calls.filter((c) => c[0] === "sleep"), [["sleep", 250], ["sleep", 250]]);
    assert.equal(h.m.phase, "results");
    assert.equal(h.m.title, row.title);
    if (row.text) assert.equal(h.m.description, row.text);
    assert.equal(h.m.list, row.list);
    assert.equal(h.m.add.label, row.add);
    assert.equal(h.m.progress.shown, false);
    assert.deepEqual(visible(h.m), ["Skip folder", "Examine with SHA-256", row.add], "Quit scan stays hidden after an examination");
    h.d.press.add();
    assert.equal(await h.d.done, "Trips");
  }
});

test("a failed progress read means the review expired: only skip, which closes with none", async () => {
  const h = harness(candidates, false, { progress: [{ error: "album review expired; select the folder again" }] });
  await h.d.press.examine();
  assert.equal(h.m.phase, "expired");
  assert.equal(h.m.description, "This review is no longer available. Select the folder again.");
  assert.equal(h.m.add.disabled && h.m.examine.disabled, true);
  assert.equal(h.m.skip.disabled, false);
  h.d.press.add();
  h.d.press.examine();
  h.d.press.skip();
  assert.equal(await h.d.done, null);
  assert.equal(h.calls.some((c) => c[0] === "resolve"), false);
});

test("a failed start leaves the busy state with the error as the description", async () => {
  const h = harness(candidates, false, { start: "review is busy or finished" });
  await h.d.press.examine();
  assert.equal(h.m.description, "review is busy or finished");
  assert.deepEqual(visible(h.m), ["Skip folder", "Examine with SHA-256", "Add without examination"]);
  assert.equal(h.m.add.disabled || h.m.skip.disabled, false);
});

test("Escape cancels a running examination, else skips; decisions wait for the examination", async () => {
  const h = harness(candidates, false, { gated: true, progress: [
    { state: "running", phase: "Hashing", done: 1, total: 4 },
    { state: "cancelled", results: [] },
  ] });
  const run = h.d.press.examine();
  await flush();
  h.d.press.add();
  h.d.press.skip();
  assert.equal(h.calls.some((c) => c[0] === "resolve"), false);
  await h.d.escape();
  assert.deepEqual(h.calls.filter((c) => c[0] === "cancel"), [["cancel", "r1"]]);
  assert.equal(h.m.cancel.disabled, true);
  h.step();
  await run;
  assert.equal(h.m.title, "Examination cancelled");
  h.d.escape();
  assert.equal(await h.d.done, null);
  assert.deepEqual(h.calls.filter((c) => c[0] === "resolve"), [["resolve", "r1", false]]);
});

test("a failed cancel shows its error and enables the button again", async () => {
  const h = harness(candidates, false, { gated: true, cancel: "no such examination", progress: [{ state: "running", done: 0, total: 0 }] });
  h.d.press.examine();
  await flush();
  await h.d.press.cancel();
  assert.deepEqual(h.toasts, ["no such examination"]);
  assert.equal(h.m.cancel.disabled, false);
});

test("the poll stops once the dialog is closed", async () => {
  const h = harness(exactReview({ name: "x", path: "/p" }), false);
  h.d.escape();
  assert.equal(await h.d.done, null);
  const g = harness(candidates, false, { gated: true, progress: [{ state: "running", done: 0, total: 0 }] });
  g.d.press.examine();
  await flush();
  const before = g.calls.filter((c) => c[0] === "progress").length;
  g.d.model.phase = "closed"; // as the view's close does
  g.step();
  await flush();
  assert.equal(g.calls.filter((c) => c[0] === "progress").length, before);
});

test("Quit scan stops the scan first, then marks it quit; a failure enables the buttons again", async () => {
  const h = harness(candidates, true);
  await h.d.press.quit();
  assert.deepEqual(h.calls, [["stop"]]);
  assert.equal(h.quits(), 1);
  assert.equal(await h.d.done, null);
  const f = harness(candidates, true, { stop: "scan not running" });
  await f.d.press.quit();
  assert.deepEqual(f.toasts, ["scan not running"]);
  assert.equal(f.quits(), 0);
  assert.equal(f.m.quit.disabled || f.m.skip.disabled || f.m.add.disabled, false);
  assert.equal(harness(candidates, false).m.quit.shown, false);
});

test("the queue shows one review at a time and drops a quit scan's queued and later reviews", async () => {
  const shown = [];
  let close = null;
  const q = makeReviewQueue((review, scanGen) => {
    shown.push([review.id, scanGen]);
    return new Promise((r) => (close = r));
  });
  q.scanStarted();
  const first = q.push({ id: "a" }, true);
  const second = q.push({ id: "b" }, true);
  const own = q.push({ id: "mine" }, false);
  await flush();
  assert.deepEqual(shown, [["a", 1]]);
  q.quit(1);
  close(null);
  assert.equal(await first, null);
  assert.equal(await second, null);
  await flush();
  assert.deepEqual(shown, [["a", 1], ["mine", null]], "the user's own review still shows");
  const later = q.push({ id: "c" }, true);
  close("mine");
  assert.equal(await own, "mine");
  assert.equal(await later, null);
  // The next scan starts afresh.
  q.scanStarted();
  q.push({ id: "d" }, true);
  await flush();
  assert.deepEqual(shown.map((s) => s[0]), ["a", "mine", "d"]);
  // Quitting an older scan does not mark the running one.
  q.quit(1);
  close(null);
  q.push({ id: "e" }, true);
  await flush();
  assert.deepEqual(shown.map((s) => s[0]), ["a", "mine", "d", "e"]);
});

test("examination gauges and result lines", () => {
  assert.deepEqual(examGauge({ phase: "", done: 0, total: 0 }), { pct: null, phase: "Preparing examination…", text: "Listing media files…" });
  assert.deepEqual(examGauge({ phase: "p", done: 3 * 1048576, total: 2 * 1048576 }), { pct: 100, phase: "p", text: "100% · 3.0 MB / 2.0 MB" });
  assert.equal(examGauge({ done: 1, total: 3 }).text, "33% · 1 B / 3 B");
  assert.equal(resultLine(undefined), "Not verified");
  assert.equal(resultLine({ status: "odd" }), "Not verified");
});

test("the import check's stages: ready, needing attention, details", () => {
  const ready = validationView({
    ok: true, canImport: true, message: "Ready to import \"Trips\" with 1234 media rows.", albumName: "Trips", mediaCount: 1234,
    sourcePath: "/pics/trips", destination: "/lib/d/Albums/Trips", hasVectorIndex: false, hasFaceIndex: true,
    checkedFiles: ["a.jpg", "b.jpg"], checkedThumbs: ["a.jpg.thumb"],
  }, "en-US");
  assert.equal(ready.pct, 100);
  assert.equal(ready.label, "Album is ready");
  assert.equal(ready.canImport, true);
  assert.equal(ready.details, [
    "Album: Trips", "Media rows: 1,234", "Source: /pics/trips", "Destination: /lib/d/Albums/Trips", "Vector index: no", "Face index: yes",
    "", "Checked source files:", "- a.jpg", "- b.jpg", "", "Checked thumbnails:", "- a.jpg.thumb",
    "", "Ready to import \"Trips\" with 1234 media rows.",
  ].join("\n"));
  const exists = validationView({ ok: false, canImport: false, message: "Album \"x\" already exists for this device.", albumName: "x", destination: "/lib/d/Albums/x", checkedFiles: null }, "en-US");
  assert.equal(exists.pct, 90);
  assert.equal(exists.label, "Album needs attention");
  assert.equal(exists.canImport, false);
  assert.equal(exists.message, "Album \"x\" already exists for this device.");
  assert.equal(exists.details.split("\n")[2], "Source: -");
  // ok without canImport still needs attention; no message reads "Validation finished.".
  const partial = validationView({ ok: true }, "en-US");
  assert.equal(partial.canImport, false);
  assert.equal(partial.message, "Validation finished.");
});

test("restore outcomes", () => {
  for (const [outcome, log, toast] of [
    [{ body: { restored: true, message: "ok" } }, "Album Hirarchy Restored to origin", "Hierarchy restored"],
    [{ body: { restored: false } }, "Nothing to restore", "Nothing to restore"],
    [{ body: { restored: true, message: "nothing_to_restore" } }, "Nothing to restore", "Nothing to restore"],
    [{ body: restoreBody("not json") }, "Album Hirarchy Restored to origin", "Hierarchy restored"],
    [{ failed: true }, "Hierarchy restore failed", "Failed to restore hierarchy"],
  ]) assert.deepEqual(restoreOutcome(outcome), { log, toast }, JSON.stringify(outcome));
  assert.deepEqual(restoreBody("[1]"), {});
  assert.deepEqual(restoreBody('{"restored":false}'), { restored: false });
});

test("scan lines", () => {
  assert.equal(scanStartedLine("/pics"), "Scanning \"/pics\" for memory albums…");
  assert.equal(scanFinishedLine(3), "Finished scan 3 albums");
  assert.equal(checkFailedToast("/pics/x", "permission denied"), "Folder skipped: /pics/x. permission denied");
});
