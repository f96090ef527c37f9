// The Memories tab's rules: album records and lists, the hierarchy snapshot, the album tree
// (graph, walks, memoised aggregates, order), its cells, the storage card, the onboarding
// state, the activity lines of finished re-syncs and the relocation progress curve. Pure
// functions; the view draws what they answer.

// ---- album records ----

const pick = (o, key) => {
  if (!o || typeof o !== "object") return undefined;
  if (o[key] !== undefined) return o[key];
  const cap = key[0].toUpperCase() + key.slice(1);
  return o[cap];
};
const num = (v) => (typeof v === "number" && Number.isFinite(v) ? v : Number(v) || 0);
const text = (v) => (typeof v === "string" ? v : "");

export function albumRecord(raw) {
  if (typeof raw === "string") raw = { name: raw };
  const r = raw && typeof raw === "object" ? raw : {};
  const sha = pick(r, "sha256Count") !== undefined ? pick(r, "sha256Count") : r.SHA256Count;
  const display = text(pick(r, "displayName")).trim();
  const out = {
    name: text(pick(r, "name")),
    path: text(pick(r, "path")),
    sourcePath: text(pick(r, "sourcePath")),
    managedPath: text(pick(r, "managedPath")),
    sourceMissing: !!pick(r, "sourceMissing"),
    count: num(pick(r, "count")),
    photoCount: num(pick(r, "photoCount")),
    videoCount: num(pick(r, "videoCount")),
    faceCount: num(pick(r, "faceCount")),
    uniqueFaceCount: num(pick(r, "uniqueFaceCount")),
    vectorCount: num(pick(r, "vectorCount")),
    sha256Count: num(sha),
    sizeBytes: num(pick(r, "sizeBytes")),
    totalDirCount: num(pick(r, "totalDirCount")),
    driveSynced: !!pick(r, "driveSynced"),
  };
  if (display) out.displayName = display;
  return out;
}

// The device's album list: records, "default" first (an empty camera roll when missing).
export function albumList(list) {
  const records = (Array.isArray(list) ? list : []).map(albumRecord).filter((a) => a.name !== "");
  const def = records.find((a) => a.name === "default") || albumRecord({ name: "default" });
  return [def, ...records.filter((a) => a !== def && a.name !== "default")];
}

export const hasMemories = (albums) => Array.isArray(albums) && albums.some((a) => a && a.name !== "default");

// ---- hierarchy snapshot ----

const trimSlashes = (s) => String(s).replace(/^[\\/]+|[\\/]+$/g, "");

export function defaultDbPath(base, deviceId, file) {
  const parts = [base, deviceId, "Albums", file].map(trimSlashes).filter((p) => p !== "");
  const lead = typeof base === "string" && base.startsWith("/") ? "/" : "";
  return lead + parts.join("/");
}

const graphOf = (g) => ({
  folders: g && Array.isArray(g.folders) ? g.folders.filter((f) => f && typeof f === "object") : [],
  members: g && Array.isArray(g.members) ? g.members.filter((m) => m && typeof m === "object") : [],
});

export const emptySnapshot = () => ({ baseline: graphOf(null), semantic: graphOf(null), foldersDbPath: "", semanticDbPath: "" });

// The snapshot from the hierarchy answer ("folders", "semantic", the two paths); missing paths
// are the library's defaults.
export function snapshotFrom(answer, deviceId, basePath) {
  if (!deviceId || !answer || typeof answer !== "object") return emptySnapshot();
  return {
    baseline: graphOf(answer.folders),
    semantic: graphOf(answer.semantic),
    foldersDbPath: text(answer.foldersDbPath) || defaultDbPath(basePath || "", deviceId, "folders.db"),
    semanticDbPath: text(answer.semanticDbPath) || defaultDbPath(basePath || "", deviceId, "semantic_folders.db"),
  };
}

// The semantic graph when it has folder rows, else the baseline one.
export const activeGraph = (snap) => (snap && snap.semantic.folders.length > 0 ? snap.semantic : snap ? snap.baseline : graphOf(null));

export function isVirtual(row) {
  const path = text(row.fullPath).trim().toLowerCase();
  return path.startsWith("semantic://virtual/") || text(row.name).startsWith("__semantic__");
}

// ---- the tree ----

const timeOf = (v) => {
  if (typeof v === "number") return v;
  const t = Date.parse(text(v));
  return Number.isFinite(t) ? t : 0;
};

// Nodes of the active graph (Map by key), roots, and the album records by name.
export function buildTree(snap, albums) {
  const byName = new Map((albums || []).map((a) => [a.name, a]));
  const graph = activeGraph(snap);
  const baselineById = new Map(snap ? snap.baseline.folders.map((f) => [String(f.id), f]) : []);
  const nodes = new Map();
  for (const row of graph.folders) {
    if (row.id === undefined || row.id === null || row.id === "") continue;
    const name = text(row.name);
    const album = byName.get(name) || null;
    if (!album && !isVirtual(row)) continue;
    const key = String(row.id);
    const display = text(row.displayName).trim();
    const base = baselineById.get(key);
    nodes.set(key, {
      key,
      name,
      label: display || name,
      displayName: display,
      originDisplayName: text(row.originDisplayName).trim(),
      baselineDisplayName: base ? text(base.displayName).trim() : "",
      created: timeOf(row.createdAt),
      mediaInfo: text(row.mediaInfo),
      dbSize: num(row.sizeBytes),
      children: [],
      album,
      hasParent: false,
    });
  }
  for (const m of graph.members) {
    const p = nodes.get(String(m.folderId));
    const c = nodes.get(String(m.subFolderId));
    if (!p || !c || p === c || p.children.includes(c.key)) continue;
    p.children.push(c.key);
    c.hasParent = true;
  }
  let roots = [...nodes.values()].filter((n) => !n.hasParent).map((n) => n.key);
  if (roots.length === 0) roots = [...nodes.keys()];
  return { nodes, roots };
}

export const ownSize = (n) => (n.dbSize > 0 ? n.dbSize : n.album ? n.album.sizeBytes : 0);
const ownCounts = (n) => {
  const a = n.album;
  const photos = a ? a.photoCount : 0;
  const videos = a ? a.videoCount : 0;
  return { size: ownSize(n), photos, videos, indexed: photos + videos, total: a ? a.totalDirCount : 0 };
};

// Aggregates over the subtree, memoised per node; a node already on the path being followed
// is not followed again.
export function makeAggregates(tree) {
  const memo = new Map();
  const walk = (key, path) => {
    if (memo.has(key)) return memo.get(key);
    const n = tree.nodes.get(key);
    const sum = ownCounts(n);
    path.add(key);
    for (const c of n.children) {
      if (path.has(c)) continue;
      const s = walk(c, path);
      sum.size += s.size;
      sum.photos += s.photos;
      sum.videos += s.videos;
      sum.indexed += s.indexed;
      sum.total += s.total;
    }
    path.delete(key);
    memo.set(key, sum);
    return sum;
  };
  return { of: (key) => walk(key, new Set()), own: (key) => ownCounts(tree.nodes.get(key)) };
}

export const SORT_MODES = ["alpha", "created", "size"];
export const nextSortMode = (m) => SORT_MODES[(SORT_MODES.indexOf(m) + 1) % SORT_MODES.length];
export const sortModeTitle = (m) => ({ alpha: "Sort alphabetically", created: "Sort by created date", size: "Sort by size" })[m] || "Sort alphabetically";
export const sortDirTitle = (d) => (d === "desc" ? "Sort descending" : "Sort ascending");

// The keys in tree order; mode "alpha", "created" or "size", dir "asc" or "desc" (reversing
// every comparison, ties by key included).
const collators = new Map();
const collatorFor = (locale) => {
  const key = locale === undefined ? "" : String(locale);
  let c = collators.get(key);
  if (!c) {
    c = new Intl.Collator(locale, { sensitivity: "base", numeric: true });
    collators.set(key, c);
  }
  return c;
};

export function sortKeys(keys, tree, agg, mode, dir, locale) {
  const collator = collatorFor(locale);
  const byLabel = (a, b) => collator.compare(a.label, b.label);
  const cmp = (ka, kb) => {
    const a = tree.nodes.get(ka);
    const b = tree.nodes.get(kb);
    let r = 0;
    if (mode === "created") r = a.created - b.created;
    else if (mode === "size") r = agg.of(ka).size - agg.of(kb).size;
    if (r === 0) r = byLabel(a, b);
    if (r === 0) r = ka < kb ? -1 : ka > kb ? 1 : 0;
    return dir === "desc" ? -r : r;
  };
  return [...keys].sort(cmp);
}

// The visible rows depth first: {key, depth, repeated}; a node met again on its own path is a
// leaf (repeated) without toggle.
export function visibleRows(tree, agg, expanded, mode, dir, locale) {
  const rows = [];
  const walk = (keys, depth, path) => {
    for (const key of sortKeys(keys, tree, agg, mode, dir, locale)) {
      const repeated = path.has(key);
      rows.push({ key, depth, repeated });
      const n = tree.nodes.get(key);
      if (repeated || n.children.length === 0 || !expanded.has(key)) continue;
      path.add(key);
      walk(n.children, depth + 1, path);
      path.delete(key);
    }
  };
  walk(tree.roots, 0, new Set());
  return rows;
}

export function mediaText(photos, videos) {
  const parts = [];
  if (photos) parts.push(photos + " photos");
  if (videos) parts.push(videos + " videos");
  return parts.length ? parts.join(", ") : "0";
}

// The sync cell: {kind: "none"|"spinner"|"check"|"text", text, title}. collapsedParent: a
// collapsed node with children (aggregates shown).
export function syncCell(hasAlbum, syncing, counts, collapsedParent) {
  if (!hasAlbum) return { kind: "none", text: "—", title: "" };
  if (syncing) return { kind: "spinner", text: "", title: "Sync in progress" };
  const { indexed, total } = counts;
  if (total === 0) {
    return collapsedParent ? { kind: "check", text: "", title: "Fully synced (aggregated 0/0)" } : { kind: "none", text: "—", title: "" };
  }
  if (indexed >= total) return { kind: "check", text: "", title: "Fully synced (" + indexed + "/" + total + ")" };
  return { kind: "text", text: indexed + "/" + total, title: "Indexed " + indexed + " of " + total + " files" };
}

// The origin name under the label, or "" when it matches the label without regard to case.
export function originLine(node) {
  const origin = node.originDisplayName || node.baselineDisplayName;
  if (!origin || origin.toLowerCase() === node.label.toLowerCase()) return "";
  return origin;
}

// The album's action buttons, in order.
export function albumActions(album) {
  const out = ["Face index", "Sync to Drive", "Re-sync", "Open original folder", "Relocate source folder"];
  if (album.managedPath !== "" && album.managedPath !== album.path) out.push("Open Tolvo folder (thumbnails, database)");
  out.push("Delete folder and sub-folders");
  return out;
}

// ---- storage card ----

export function storageCard(snap, albums) {
  const list = (albums || []).filter((a) => a.name !== "default");
  const byName = new Map(list.map((a) => [a.name, a]));
  const rows = activeGraph(snap).folders;
  let photos = 0;
  let videos = 0;
  let total = 0;
  if (rows.length === 0) {
    for (const a of list) {
      photos += a.photoCount;
      videos += a.videoCount;
      total += a.sizeBytes;
    }
  } else {
    for (const row of rows) {
      const a = byName.get(text(row.name));
      photos += a ? a.photoCount : 0;
      videos += a ? a.videoCount : 0;
      total += num(row.sizeBytes) > 0 ? num(row.sizeBytes) : a ? a.sizeBytes : 0;
    }
  }
  const media = photos + videos;
  const photoBytes = media > 0 ? Math.round((total * photos) / media) : 0;
  const videoBytes = media > 0 ? total - photoBytes : 0;
  const photoShare = media > 0 ? (photos / media) * 100 : 50;
  return {
    photos,
    videos,
    totalBytes: total,
    photoBytes,
    videoBytes,
    photoShare,
    videoShare: 100 - photoShare,
    photoLabel: photoShare >= 18 ? photos + " photos" : "",
    videoLabel: 100 - photoShare >= 18 ? videos + " videos" : "",
  };
}

// ---- onboarding ----

// {state, found}. ob: {state, found, lockedTo}; selected device; memories; firstScanDone;
// snapshot of the selected device (albumScan* keys).
export function onboardingState(ob, selected, memories, firstScanDone, snap) {
  const s = snap || {};
  const scanning = !!s.albumScanRunning && (s.albumScanDeviceId || "") === selected;
  const found = typeof s.albumScanFoundCount === "number" ? s.albumScanFoundCount : ob.found;
  let state = ob.state;
  if (ob.lockedTo && ob.lockedTo === selected) {
    state = scanning ? "scanning" : memories ? "success" : "start";
  } else if (!firstScanDone) {
    if (state === "idle" && !memories) state = "start";
    if (scanning) state = "scanning";
    if (state === "scanning" && memories && !scanning) state = "success";
  } else {
    state = memories ? "idle" : "start";
  }
  return { state, found };
}

// ---- finished re-sync lines ----

const plural = (n, noun) => n + " " + noun.replace("#", n === 1 ? "" : "s");

// The detail of a finished run; r: {added, removed, deduped, thumbnailsCreated,
// thumbnailsRemoved, driveUploaded, embedded}.
export function resyncDetail(r, album) {
  const v = (k) => num(r && r[k]);
  const parts = [];
  if (v("added")) parts.push(plural(v("added"), "file# added"));
  if (v("removed")) parts.push(plural(v("removed"), "file# removed"));
  if (v("deduped")) parts.push(plural(v("deduped"), "duplicate# merged"));
  if (v("thumbnailsCreated")) parts.push(plural(v("thumbnailsCreated"), "thumbnail# created"));
  if (v("thumbnailsRemoved")) parts.push(plural(v("thumbnailsRemoved"), "orphan thumbnail# removed"));
  if (v("driveUploaded")) parts.push(v("driveUploaded") + " uploaded to Drive");
  if (v("embedded")) parts.push(plural(v("embedded"), "vector# embedded"));
  const counts = ["added", "removed", "thumbnailsCreated", "thumbnailsRemoved", "driveUploaded"].some((k) => v(k));
  if (parts.length === 0 || (album && !counts)) return "no new files found.";
  return parts.join(", ") + ".";
}

// The activity entry: {text} for the camera roll, {prefix, bold, suffix} for an album.
export function resyncLine({ result, stopped, folder, deviceLabel, albumLabel }) {
  const f = folder || "default";
  if (f === "default") {
    return { text: (stopped ? "Re-sync stopped" : "Finished Camera Roll re-sync") + " for " + deviceLabel + ": " + resyncDetail(result, false) };
  }
  return {
    prefix: (stopped ? "Re-sync stopped for Album " : "Finished syncing album ") + '"',
    bold: albumLabel || f,
    suffix: '": ' + resyncDetail(result, true),
  };
}

// ---- relocation ----

export const RELOCATE_START = 8;
export const relocateStep = (pct) => Math.min(88, pct + Math.max(2, Math.round((90 - pct) / 7)));
