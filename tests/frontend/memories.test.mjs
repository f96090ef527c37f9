import test from "node:test";
import assert from "node:assert/strict";
import {
  albumRecord, albumList, hasMemories, snapshotFrom, emptySnapshot, buildTree, makeAggregates, visibleRows,
  sortKeys, mediaText, syncCell, originLine, albumActions, storageCard, onboardingState, resyncLine,
  relocateStep, RELOCATE_START, nextSortMode, defaultDbPath,
} from "../../frontend/lib/memories.js";

const row = (id, name, extra = {}) => ({ id, name, fullPath: "/pics/" + name, displayName: "", sizeBytes: 0, createdAt: "2026-01-0" + id + "T00:00:00Z", ...extra });
const album = (name, extra = {}) => albumRecord({ name, path: "/pics/" + name, ...extra });
const snapOf = (folders, members) => snapshotFrom({ folders: { folders, members }, semantic: { folders: null, members: null } }, "dev1", "/lib");

test("album records read lower-camel keys, else capitalised ones, and default the rest", () => {
  const a = albumRecord({ Name: "trip", PhotoCount: 3, SHA256Count: 2, displayName: "  ", managedPath: "/m" });
  assert.equal(a.name, "trip");
  assert.equal(a.photoCount, 3);
  assert.equal(a.sha256Count, 2);
  assert.equal(a.videoCount, 0);
  assert.equal(a.sourceMissing, false);
  assert.equal("displayName" in a, false);
  assert.equal(albumRecord({ name: "x", displayName: " Trip " }).displayName, "Trip");
});

test("the album list always starts with the camera roll", () => {
  assert.deepEqual(albumList([]).map((a) => a.name), ["default"]);
  assert.deepEqual(albumList([{ name: "b" }, { name: "default", path: "/p" }]).map((a) => a.name), ["default", "b"]);
  assert.equal(albumList([{ name: "b" }, { name: "default", path: "/p" }])[0].path, "/p");
  assert.equal(hasMemories(albumList([])), false);
  assert.equal(hasMemories(albumList(["b"])), true);
});

test("missing database paths are the library defaults joined with slashes", () => {
  assert.equal(defaultDbPath("/lib/", "/dev1/", "folders.db"), "/lib/dev1/Albums/folders.db");
  const s = snapshotFrom({ folders: { folders: [] } }, "dev1", "/lib");
  assert.equal(s.semanticDbPath, "/lib/dev1/Albums/semantic_folders.db");
  assert.deepEqual(snapshotFrom({ folders: { folders: [row(1, "a")] } }, "", "/lib"), emptySnapshot());
});

test("rows without an album are hidden unless virtual; a member cycle makes every node a root", () => {
  const snap = snapOf(
    [row(1, "a"), row(2, "b"), row(3, "orphan"), row(4, "v", { fullPath: " Semantic://Virtual/x " }), row(5, "__semantic__y")],
    [{ folderId: 1, subFolderId: 2 }, { folderId: 2, subFolderId: 1 }, { folderId: 1, subFolderId: 2 }, { folderId: 1, subFolderId: 1 }],
  );
  const tree = buildTree(snap, [album("a"), album("b")]);
  assert.deepEqual([...tree.nodes.keys()], ["1", "2", "4", "5"]);
  assert.deepEqual(tree.nodes.get("1").children, ["2"]);
  const cyc = buildTree(snapOf([row(1, "a"), row(2, "b")], [{ folderId: 1, subFolderId: 2 }, { folderId: 2, subFolderId: 1 }]), [album("a"), album("b")]);
  assert.deepEqual(cyc.roots.sort(), ["1", "2"]);
  const agg = makeAggregates(cyc);
  const rows = visibleRows(cyc, agg, new Set(["1", "2"]), "alpha", "asc", "en-US");
  assert.deepEqual(rows.map((r) => [r.key, r.depth, r.repeated]), [["1", 0, false], ["2", 1, false], ["1", 2, true], ["2", 0, false], ["1", 1, false], ["2", 2, true]]);
});

test("collapsed parents show subtree sums, expanded ones their own values", () => {
  const snap = snapOf([row(1, "p", { sizeBytes: 100 }), row(2, "c"), row(3, "g", { sizeBytes: 5 })], [{ folderId: 1, subFolderId: 2 }, { folderId: 2, subFolderId: 3 }]);
  const albums = [album("p", { photoCount: 1, totalDirCount: 1 }), album("c", { sizeBytes: 50, videoCount: 2, totalDirCount: 4 }), album("g", { photoCount: 3, totalDirCount: 3 })];
  const tree = buildTree(snap, albums);
  const agg = makeAggregates(tree);
  assert.deepEqual(agg.of("1"), { size: 155, photos: 4, videos: 2, indexed: 6, total: 8 });
  assert.deepEqual(agg.own("1"), { size: 100, photos: 1, videos: 0, indexed: 1, total: 1 });
  assert.equal(mediaText(4, 2), "4 photos, 2 videos");
  assert.equal(mediaText(0, 2), "2 videos");
  assert.equal(mediaText(0, 0), "0");
});

test("sync cells", () => {
  const cases = [
    [false, false, { indexed: 0, total: 0 }, false, { kind: "none", text: "—", title: "" }],
    [true, true, { indexed: 0, total: 3 }, false, { kind: "spinner", text: "", title: "Sync in progress" }],
    [true, false, { indexed: 0, total: 0 }, true, { kind: "check", text: "", title: "Fully synced (aggregated 0/0)" }],
    [true, false, { indexed: 0, total: 0 }, false, { kind: "none", text: "—", title: "" }],
    [true, false, { indexed: 5, total: 4 }, false, { kind: "check", text: "", title: "Fully synced (5/4)" }],
    [true, false, { indexed: 2, total: 4 }, true, { kind: "text", text: "2/4", title: "Indexed 2 of 4 files" }],
  ];
  for (const [has, syncing, counts, collapsed, want] of cases) assert.deepEqual(syncCell(has, syncing, counts, collapsed), want);
});

test("size ties order by label, then key; desc reverses both; labels ignore case and count naturally", () => {
  const snap = snapOf([row(3, "b"), row(1, "B"), row(2, "a"), row(4, "x10"), row(5, "x9")], []);
  const tree = buildTree(snap, ["a", "b", "B", "x10", "x9"].map((n) => album(n)));
  const agg = makeAggregates(tree);
  assert.deepEqual(sortKeys(tree.roots, tree, agg, "size", "asc", "en-US"), ["2", "1", "3", "5", "4"]);
  assert.deepEqual(sortKeys(tree.roots, tree, agg, "size", "desc", "en-US"), ["4", "5", "3", "1", "2"]);
  assert.deepEqual(sortKeys(tree.roots, tree, agg, "created", "asc", "en-US"), ["1", "2", "3", "4", "5"]);
  assert.equal(nextSortMode("alpha"), "created");
  assert.equal(nextSortMode("size"), "alpha");
});

test("origin names, and the Tolvo folder button only for a separate managed folder", () => {
  assert.equal(originLine({ label: "Trip", originDisplayName: "trip", baselineDisplayName: "" }), "");
  assert.equal(originLine({ label: "Trip", originDisplayName: "", baselineDisplayName: "Old" }), "Old");
  assert.equal(albumActions(album("a", { managedPath: "/pics/a" })).includes("Open Tolvo folder (thumbnails, database)"), false);
  assert.deepEqual(albumActions(album("a", { managedPath: "/lib/a" })).slice(5), ["Open Tolvo folder (thumbnails, database)", "Delete folder and sub-folders"]);
});

test("the storage card splits bytes by media and hides in-bar texts under 18 %", () => {
  const albums = albumList([{ name: "a", photoCount: 9, sizeBytes: 10 }, { name: "b", videoCount: 1, sizeBytes: 1000 }]);
  const before = storageCard(emptySnapshot(), albums);
  assert.equal(before.totalBytes, 1010);
  assert.equal(before.photoLabel, "9 photos");
  assert.equal(before.videoLabel, "");
  assert.equal(before.photoBytes + before.videoBytes, 1010);
  const snap = snapOf([row(1, "a", { sizeBytes: 400 }), row(2, "b")], []);
  assert.equal(storageCard(snap, albums).totalBytes, 1400);
  const none = storageCard(emptySnapshot(), albumList([]));
  assert.deepEqual([none.photoShare, none.photoBytes, none.photoLabel], [50, 0, "0 photos"]);
});

test("onboarding states", () => {
  const idle = { state: "idle", found: 0, lockedTo: "" };
  const scan = { albumScanRunning: true, albumScanDeviceId: "d", albumScanFoundCount: 4 };
  const cases = [
    [idle, false, false, {}, "start"],
    [idle, false, false, scan, "scanning"],
    [{ ...idle, state: "scanning" }, true, false, {}, "success"],
    [idle, true, false, {}, "idle"],
    [idle, true, true, {}, "idle"],
    [{ ...idle, state: "success" }, false, true, {}, "start"],
    [{ ...idle, lockedTo: "d" }, true, true, scan, "scanning"],
    [{ ...idle, lockedTo: "d" }, true, true, {}, "success"],
    [{ ...idle, lockedTo: "d" }, false, true, {}, "start"],
    [{ ...idle, lockedTo: "other" }, true, true, {}, "idle"],
  ];
  for (const [ob, mem, done, snap, want] of cases) assert.equal(onboardingState(ob, "d", mem, done, snap).state, want, JSON.stringify([ob, mem, done, snap]));
  assert.equal(onboardingState(idle, "d", false, false, scan).found, 4);
  assert.equal(onboardingState({ ...idle, found: 2 }, "d", false, false, {}).found, 2);
});

test("finished re-sync lines", () => {
  const line = (o) => resyncLine({ deviceLabel: "Pixel 8", ...o });
  assert.equal(line({ result: { added: 1, removed: 3, thumbnailsCreated: 1, driveUploaded: 5 } }).text,
    "Finished Camera Roll re-sync for Pixel 8: 1 file added, 3 files removed, 1 thumbnail created, 5 uploaded to Drive.");
  assert.equal(line({ result: { deduped: 1 } }).text, "Finished Camera Roll re-sync for Pixel 8: 1 duplicate merged.");
  assert.equal(line({ result: {}, stopped: true }).text, "Re-sync stopped for Pixel 8: no new files found.");
  assert.equal(line({ result: { thumbnailsRemoved: 2, embedded: 1 } }).text, "Finished Camera Roll re-sync for Pixel 8: 2 orphan thumbnails removed, 1 vector embedded.");
  assert.deepEqual(line({ folder: "trip", albumLabel: "Trip", result: { deduped: 2, embedded: 3 } }),
    { prefix: 'Finished syncing album "', bold: "Trip", suffix: '": no new files found.' });
  assert.deepEqual(line({ folder: "trip", stopped: true, result: { added: 2, deduped: 1 } }),
    { prefix: 'Re-sync stopped for Album "', bold: "trip", suffix: '": 2 files added, 1 duplicate merged.' });
});

test("the relocation bar creeps towards 88 %", () => {
  const seen = [RELOCATE_START];
  for (let i = 0; i < 40; i++) seen.push(relocateStep(seen[seen.length - 1]));
  assert.deepEqual(seen.slice(0, 4), [8, 20, 30, 39]);
  assert.equal(seen[seen.length - 1], 88);
  assert.ok(seen.every((v, i) => i === 0 || v >= seen[i - 1]));
});
