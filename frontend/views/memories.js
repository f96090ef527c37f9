// The Memories tab: the loading line, the empty state with the first-scan onboarding, the
// storage card, the album hierarchy card (the tree, its sort buttons, statistics panels and
// per-album actions), the activity log, the face-index menu (also opened from a device row for
// the camera roll), relocation and cascade deletion. The frame hands in its state and readers;
// the album reads come from the frame's fetchFolders ("tolvo:albums"), statuses from
// "tolvo:status", events from "tolvo:event". Program text reaches the DOM only through
// textContent and attributes.

import { binding, request } from "../platform.js";
import { formatDiskSize, formatStorageCardSize, formatRelativeTime, formatCount } from "../lib/format.js";
import { KEYS } from "../lib/storage.js";
import { objectFrom } from "../lib/devices.js";
import {
  hasMemories, buildTree, makeAggregates, visibleRows, mediaText, syncCell, originLine, albumActions,
  storageCard, onboardingState, resyncLine, relocateStep, RELOCATE_START, nextSortMode, sortModeTitle,
  sortDirTitle, SORT_MODES,
} from "../lib/memories.js";
import { setupModal } from "../modal.js";
import { $, el, icon, errText } from "./dom.js";

const CONNECT_LIMIT_MS = 120000;
const LOG_LIMIT = 50;

const spinner = (title) => el("span", { class: "mini-spinner", title: title || "" });

// frame: {state, store, statusCache, fetchStatus(id), fetchFolders(id, fresh), locale,
// readAndApplyStatus(), refreshMainUI(fresh), showToast(text), deviceLabel(id),
// startMemoriesTourAfterOnboarding(), startMemoriesTourFromButton()}.
export function installMemoriesView(frame) {
  const { state, store, statusCache, locale } = frame;
  const view = {
    ob: { state: "idle", found: 0, lockedTo: "" },
    log: [],
    expanded: new Set(),
    openStats: new Set(),
    status: null,
    prevResyncRunning: false,
    skipOnce: false,
    faceBusy: false,
    obDevice: "",
  };
  const sortMode = () => {
    const m = store.get(KEYS.treeSortMode, "alpha");
    return SORT_MODES.includes(m) ? m : "alpha";
  };
  const sortDir = () => (store.get(KEYS.treeSortDir, "asc") === "desc" ? "desc" : "asc");
  const firstScans = () => objectFrom(store.get(KEYS.firstScan, "{}"));
  const setFirstScan = (id, on) => {
    const all = firstScans();
    if (on) all[id] = true;
    else delete all[id];
    store.set(KEYS.firstScan, JSON.stringify(all));
  };
  const albumOf = (name) => state.albums.find((a) => a && a.name === name) || null;
  const albumLabel = (name) => {
    const a = albumOf(name);
    return a && a.displayName ? a.displayName : name;
  };

  // ---- markup ----

  const panel = $("panel-memories");
  panel.replaceChildren(
    el("div", { id: "memories-loading", class: "memories-loading" },
      el("span", { id: "memories-loading-spinner", class: "mini-spinner" }),
      el("span", { id: "memories-loading-text", text: "Loading memory albums…" }),
      el("button", { id: "memories-retry", class: "small-btn", text: "Try again", hidden: "", onclick: () => frame.fetchFolders(state.selected, true).then(render) })),
    el("div", { id: "memories-empty", class: "memories-empty card", hidden: "" },
      el("div", { id: "onboarding-start", class: "onboarding", hidden: "" },
        el("h2", { text: "Start Your First Memory Album" }),
        el("p", { text: "Connect a folder on this PC to safely sync and manage photos from your connected devices." }),
        el("button", { id: "onboarding-scan", class: "primary-btn", onclick: () => document.dispatchEvent(new CustomEvent("tolvo:onboarding-scan")) },
          el("span", { text: "+ " }), "Scan Memory Albums"),
        el("p", { class: "small", text: "Tip: Once added, you can manage backups directly from the Tolvo mobile app." })),
      el("div", { id: "onboarding-scanning", class: "onboarding", hidden: "" },
        el("span", { class: "mini-spinner big" }),
        el("h2", { text: "Scanning your memories..." }),
        el("p", { text: "this will only take a moment." }),
        el("p", { id: "onboarding-found", class: "live", "aria-live": "polite" })),
      el("div", { id: "onboarding-success", class: "onboarding", hidden: "" },
        el("h2", { text: "Your Memories are Ready!" }),
        el("p", {}, "Your PC photos are now indexed. Open the ", el("b", { text: "TOLVO APP" }), " on your phone to browse through your old memories anytime, anywhere."),
        el("button", { id: "onboarding-finish", class: "primary-btn", text: "Take me to my Memory Album", onclick: finishOnboarding }))),
    el("div", { id: "memories-storage-card", class: "card", hidden: "" },
      el("div", { class: "card-head" }, el("h3", { text: "Memory Albums Storage" }), el("span", { id: "memories-storage-total" })),
      el("div", { class: "storage-bar" },
        el("div", { id: "memories-bar-photos", class: "storage-bar-photos" }),
        el("div", { id: "memories-bar-videos", class: "storage-bar-videos" })),
      el("div", { class: "small storage-legend" }, el("span", { id: "memories-storage-photos" }), el("span", { id: "memories-storage-videos" }))),
    el("div", { id: "album-hierarchy-card", class: "card", hidden: "" },
      el("div", { class: "card-head" },
        el("h3", { text: "Scanned folder hierarchy" }),
        el("div", { id: "album-toolbar", class: "album-toolbar" },
          el("button", { id: "tree-sort-mode", class: "icon-btn", onclick: () => { store.set(KEYS.treeSortMode, nextSortMode(sortMode())); store.set(KEYS.treeSortDir, sortDir()); renderTree(); } }),
          el("button", { id: "tree-sort-dir", class: "icon-btn", onclick: () => { store.set(KEYS.treeSortMode, sortMode()); store.set(KEYS.treeSortDir, sortDir() === "asc" ? "desc" : "asc"); renderTree(); } }),
          el("button", { id: "album-tour-button", class: "small-btn", text: "Start guided tour", onclick: () => frame.startMemoriesTourFromButton() }))),
      el("div", { id: "album-tree", class: "album-tree" })),
    el("div", { id: "memories-activity", class: "card", hidden: "" },
      el("div", { class: "card-head" }, el("h3", { text: "Activity" }),
        el("button", { id: "activity-clear", class: "small-btn", text: "Clear", onclick: () => { view.log = []; renderLog(); } })),
      el("ul", { id: "activity-log", class: "activity-log" })),
  );

  const confirmRoot = el("div", { id: "modal-album-confirm", class: "modal", role: "dialog", "aria-modal": "true", hidden: "" },
    el("div", { class: "modal-backdrop" }),
    el("div", { class: "modal-box" },
      el("h3", { text: "Remove album" }),
      el("p", { id: "album-confirm-text" }),
      el("div", { class: "modal-buttons" }, el("button", { "data-cancel": "", text: "Cancel" }), el("button", { id: "album-confirm-ok", "data-confirm": "", class: "danger" }))));
  const relocateRoot = el("div", { id: "modal-relocate", class: "modal", role: "dialog", "aria-modal": "true", hidden: "" },
    el("div", { class: "modal-backdrop" }),
    el("div", { class: "modal-box" },
      el("h3", { text: "Relocate album source" }),
      el("p", {}, "Choose the folder where ", el("code", { id: "relocate-album" }), " now lives. Tolvo will only update this album's source path."),
      el("p", { text: "Existing thumbnails, vector index, face index, and Tolvo databases stay in place. Tolvo will verify sample files from the album before accepting the new location." }),
      el("div", { class: "modal-buttons" }, el("button", { "data-cancel": "", text: "Cancel" }), el("button", { "data-confirm": "", class: "primary", text: "Choose new location" }))));
  const resultRoot = el("div", { id: "modal-relocate-result", class: "modal", role: "dialog", "aria-modal": "true", hidden: "" },
    el("div", { id: "relocate-result-backdrop", class: "modal-backdrop" }),
    el("div", { class: "modal-box" },
      el("h3", { id: "relocate-result-title" }),
      el("p", { id: "relocate-result-text" }),
      el("div", { id: "relocate-progress", class: "relocate-progress" },
        el("div", { class: "relocate-progress-head" }, el("span", { id: "relocate-progress-label" }), el("span", { id: "relocate-progress-pct" })),
        el("div", { class: "task-bar" }, el("div", { id: "relocate-bar-fill", class: "task-bar-fill green" }))),
      el("div", { class: "modal-buttons" }, el("button", { id: "relocate-result-ok", class: "primary", text: "OK" }))));
  const menu = el("div", { id: "face-index-menu", class: "face-index-menu", hidden: "" },
    el("button", { id: "face-index-resync", text: "Re-sync" }),
    el("button", { id: "face-index-clear", class: "danger-text", text: "Clear and re-sync" }));
  document.body.append(confirmRoot, relocateRoot, resultRoot, menu);

  const confirmModal = setupModal("modal-album-confirm", (ctx) => ctx && ctx.run());
  const relocateModal = setupModal("modal-relocate", (ctx) => ctx && chooseRelocation(ctx), { escape: false });

  function confirm(parts, okText, run) {
    const p = $("album-confirm-text");
    p.replaceChildren(...parts);
    $("album-confirm-ok").textContent = okText;
    confirmModal.open({ run });
  }

  // ---- activity log ----

  function addLog(entry) {
    view.log.unshift(Object.assign({ at: Math.floor(Date.now() / 1000) }, entry));
    if (view.log.length > LOG_LIMIT) view.log.length = LOG_LIMIT;
    renderLog();
  }

  function renderLog() {
    const list = $("activity-log");
    if (view.log.length === 0) {
      list.replaceChildren(el("li", { class: "muted", text: "No activity yet" }));
      return;
    }
    const now = Math.floor(Date.now() / 1000);
    list.replaceChildren(...view.log.map((e) => el("li", { class: "activity-entry" },
      ...(e.text !== undefined ? [e.text] : [e.prefix, el("b", { text: e.bold }), e.suffix]),
      el("span", { class: "muted", text: " · " + formatRelativeTime(e.at, now, locale) }))));
  }
  setInterval(() => {
    if (state.tab === "memories") renderLog();
  }, 30000);

  // ---- loading line, empty state and cards ----

  function render() {
    const selected = state.selected;
    const pending = state.loadedDevice !== selected;
    const loading = $("memories-loading");
    loading.hidden = !pending;
    $("memories-loading-spinner").hidden = !!state.loadError;
    $("memories-loading-text").textContent = state.loadError || "Loading memory albums…";
    $("memories-retry").hidden = !state.loadError;
    if (pending) {
      for (const id of ["memories-empty", "memories-storage-card", "album-hierarchy-card", "memories-activity"]) $(id).hidden = true;
      return;
    }
    if (view.obDevice !== selected) {
      view.obDevice = selected;
      view.ob.state = "idle";
      view.ob.found = 0;
    }
    const memories = hasMemories(state.albums);
    if (!memories && firstScans()[selected]) setFirstScan(selected, false);
    const snap = statusCache.get(selected) || view.status || {};
    const next = onboardingState(view.ob, selected, memories, !!firstScans()[selected], snap);
    view.ob.state = next.state;
    view.ob.found = next.found;
    const locked = view.ob.lockedTo !== "" && view.ob.lockedTo === selected;
    const emptyShown = !memories || locked;
    $("memories-empty").hidden = !emptyShown || view.ob.state === "idle";
    $("onboarding-start").hidden = view.ob.state !== "start";
    $("onboarding-scanning").hidden = view.ob.state !== "scanning";
    $("onboarding-success").hidden = view.ob.state !== "success";
    $("onboarding-found").textContent = "Found " + view.ob.found + " albums so far...";
    const cards = memories && !emptyShown;
    $("memories-storage-card").hidden = !cards;
    $("album-hierarchy-card").hidden = !cards;
    $("memories-activity").hidden = !cards;
    if (cards) {
      renderStorage();
      renderTree();
      renderLog();
    }
  }

  function renderStorage() {
    const c = storageCard(state.hierarchy, state.albums);
    $("memories-storage-total").textContent = "Total: " + formatStorageCardSize(c.totalBytes);
    const photos = $("memories-bar-photos");
    photos.style.width = c.photoShare + "%";
    photos.textContent = c.photoLabel;
    const videos = $("memories-bar-videos");
    videos.style.width = c.videoShare + "%";
    videos.textContent = c.videoLabel;
    $("memories-storage-photos").textContent = "Photos: " + formatStorageCardSize(c.photoBytes);
    $("memories-storage-videos").textContent = "Videos: " + formatStorageCardSize(c.videoBytes);
  }

  // ---- the tree ----

  function albumSyncing(name) {
    if (name === "default") return false;
    const live = state.live.resync;
    if (live) return live.device === state.selected && live.folder === name;
    const s = statusCache.get(state.selected) || {};
    return !!s.resyncRunning && (s.resyncDeviceId || "") === state.selected && (s.resyncFolder || "default") === name;
  }

  // A redraw of a tree of thousands of albums reuses the elements it drew: the row set drawn
  // at a place of the tree (row, missing-source line, statistics panel) is kept there and only
  // its changed texts and attributes are written, when its shape (album or not, origin line,
  // sync cell, buttons, missing line) is the same; elements that stay attached are not styled
  // again, so a sort costs text writes rather than a rebuild. One click listener on the tree
  // serves every row's buttons: each drawn set's entry {shape, v, refs, els, node, album,
  // open} names the node and album it shows now.
  const rowOwner = new WeakMap(); // each element of a drawn set -> its entry
  const treeBox = $("album-tree");
  let treeHead = null;
  let drawn = []; // the entries in tree order, as last drawn

  function renderTree() {
    const mode = sortMode();
    const dir = sortDir();
    $("tree-sort-mode").title = sortModeTitle(mode);
    $("tree-sort-mode").replaceChildren(icon(mode === "alpha" ? "arrow-down-a-z" : mode === "created" ? "calendar" : "hard-drive"));
    $("tree-sort-dir").title = sortDirTitle(dir);
    $("tree-sort-dir").replaceChildren(icon(dir === "desc" ? "arrow-down-wide-narrow" : "arrow-up-narrow-wide"));
    const box = treeBox;
    const tree = buildTree(state.hierarchy, state.albums);
    if (tree.nodes.size === 0) {
      drawn = [];
      box.replaceChildren(el("div", { class: "muted", text: "No folders yet" }));
      return;
    }
    const agg = makeAggregates(tree);
    const rows = visibleRows(tree, agg, view.expanded, mode, dir, locale);
    if (!treeHead) {
      treeHead = el("div", { class: "tree-row tree-head" },
        el("span", { class: "tree-folder", text: "Folder" }), el("span", { text: "Sync" }), el("span", { text: "Media" }), el("span", { text: "Size" }), el("span"));
    }
    const out = [treeHead];
    const next = rows.map((r, i) => nodeRows(tree, agg, r, drawn[i]));
    drawn = next;
    for (const entry of next) for (const e of entry.els) out.push(e);
    let photos = 0, videos = 0, size = 0;
    for (const key of tree.nodes.keys()) {
      const o = agg.own(key);
      photos += o.photos;
      videos += o.videos;
      size += o.size;
    }
    const totalMedia = mediaText(photos, videos);
    const totalSize = formatDiskSize(size);
    out.push(el("div", { class: "tree-row tree-total" },
      el("span", { class: "tree-folder", text: "Total" }), el("span"),
      el("span", { text: totalMedia, title: "All folders: " + totalMedia }),
      el("span", { text: totalSize, title: "All folders: " + totalSize }), el("span")));
    placeChildren(box, out);
  }

  // Puts children in order with as few moves as the order allows: the elements already in
  // order (the longest increasing run of their old places) stay where they are.
  function placeChildren(box, wanted) {
    const oldIndex = new Map();
    let i = 0;
    for (let c = box.firstChild; c; c = c.nextSibling) oldIndex.set(c, i++);
    const wantedSet = new Set(wanted);
    for (let c = box.firstChild; c;) {
      const next = c.nextSibling;
      if (!wantedSet.has(c)) c.remove();
      c = next;
    }
    const keep = new Set(longestIncreasing(wanted, oldIndex));
    let after = null;
    for (let k = wanted.length - 1; k >= 0; k--) {
      const e = wanted[k];
      if (!keep.has(e)) box.insertBefore(e, after);
      after = e;
    }
  }

  // The elements of wanted already in the box whose old places increase, longest such run.
  function longestIncreasing(wanted, oldIndex) {
    const tails = [];
    const tailIdx = [];
    const prev = new Array(wanted.length).fill(-1);
    for (let k = 0; k < wanted.length; k++) {
      const v = oldIndex.get(wanted[k]);
      if (v === undefined) continue;
      let lo = 0, hi = tails.length;
      while (lo < hi) {
        const mid = (lo + hi) >> 1;
        if (tails[mid] < v) lo = mid + 1;
        else hi = mid;
      }
      tails[lo] = v;
      tailIdx[lo] = k;
      prev[k] = lo > 0 ? tailIdx[lo - 1] : -1;
    }
    const out = [];
    for (let k = tails.length ? tailIdx[tails.length - 1] : -1; k >= 0; k = prev[k]) out.push(wanted[k]);
    return out;
  }

  // The set of a visible row: the one drawn at its place, written over, or a new one.
  function nodeRows(tree, agg, r, old) {
    const n = tree.nodes.get(r.key);
    const a = n.album;
    const parent = n.children.length > 0 && !r.repeated;
    const open = parent && view.expanded.has(n.key);
    const collapsedParent = parent && !open;
    const counts = collapsedParent ? agg.of(n.key) : agg.own(n.key);
    const origin = originLine(n);
    const sync = syncCell(!!a, !!a && albumSyncing(a.name), counts, collapsedParent);
    const media = mediaText(counts.photos, counts.videos);
    const sizeText = counts.size > 0 ? formatDiskSize(counts.size) : "—";
    const scope = collapsedParent ? "Aggregated (collapsed): " : null;
    const v = {
      key: n.key, album: a ? a.name : "", depth: r.depth, parent, open, label: n.label, origin,
      syncText: sync.text, syncTitle: sync.title, media, mediaTitle: (scope || "Direct media: ") + media,
      size: sizeText, sizeTitle: (scope || "Direct size: ") + sizeText,
      stats: a && view.openStats.has(a.name) ? a.name + "\u0000" + statsFigures(a) : "",
    };
    const shape = [!!a, origin !== "", sync.kind, a ? albumActions(a).join("\u0000") : "", !!(a && a.sourceMissing)].join("\u0001");
    let entry = old;
    if (entry && entry.shape === shape && entry.v.stats === "" && v.stats === "") patchRow(entry, v);
    else {
      entry = buildRow(n, a, v, sync.kind);
      entry.shape = shape;
      for (const e of entry.els) rowOwner.set(e, entry);
    }
    entry.v = v;
    entry.node = n;
    entry.album = a;
    entry.open = open;
    return entry;
  }

  const folderPad = (depth) => "padding-left:" + depth * 18 + "px";
  const linePad = (depth) => "padding-left:" + (depth * 18 + 40) + "px";
  const panelPad = (depth) => "margin-left:" + (depth * 18 + 40) + "px";

  function buildRow(n, a, v, syncKind) {
    const refs = {};
    refs.toggle = el("button", { class: "tree-toggle" + (v.parent ? "" : " invisible"), text: v.open ? "−" : "+", "data-tree": "toggle" });
    refs.label = a
      ? el("button", { class: "tree-label link", text: v.label, "data-tree": "stats" })
      : el("span", { class: "tree-label", text: v.label });
    refs.origin = v.origin ? el("span", { class: "tree-origin small", text: v.origin }) : null;
    refs.sync = syncKind === "spinner" ? spinner(v.syncTitle)
      : syncKind === "check" ? el("span", { class: "sync-check", text: "✓", title: v.syncTitle })
      : el("span", { text: v.syncText, title: v.syncTitle });
    refs.folder = el("span", { class: "tree-folder", style: folderPad(v.depth) },
      refs.toggle, icon("folder", "folder-icon"), el("span", { class: "tree-names" }, refs.label, refs.origin));
    refs.media = el("span", { class: "tree-media", text: v.media, title: v.mediaTitle });
    refs.size = el("span", { class: "tree-size", text: v.size, title: v.sizeTitle });
    refs.row = el("div", { class: "tree-row", "data-key": v.key, "data-album": v.album },
      refs.folder, el("span", { class: "tree-sync" }, refs.sync), refs.media, refs.size,
      el("span", { class: "tree-actions" }, ...(a ? actionButtons(a) : [])));
    const els = [refs.row];
    if (a && a.sourceMissing) {
      refs.missing = el("div", { class: "tree-missing", style: linePad(v.depth) },
        el("span", { class: "red", text: "Original folder is missing." }), " ",
        el("button", { class: "link fix-location", text: "Fix location", "data-tree": "relocate" }));
      els.push(refs.missing);
    }
    if (a) {
      refs.panel = statsPanel(a, v.depth);
      refs.inner = refs.panel.firstChild;
      els.push(refs.panel);
    }
    return { refs, els };
  }

  // Writes a text as the element's only text, keeping its text node when it has one.
  const setText = (e, t) => {
    const c = e.firstChild;
    if (t !== "" && c && c === e.lastChild && c.nodeType === Node.TEXT_NODE) {
      if (c.data !== t) c.data = t;
    } else e.textContent = t;
  };

  // Writes what differs from what the set shows (same shape, both panels closed).
  function patchRow(entry, v) {
    const o = entry.v;
    const x = entry.refs;
    if (o.key !== v.key) x.row.setAttribute("data-key", v.key);
    if (o.album !== v.album) x.row.setAttribute("data-album", v.album);
    if (o.depth !== v.depth) {
      x.folder.setAttribute("style", folderPad(v.depth));
      if (x.missing) x.missing.setAttribute("style", linePad(v.depth));
      if (x.panel) x.panel.setAttribute("style", panelPad(v.depth));
    }
    if (o.parent !== v.parent) x.toggle.className = "tree-toggle" + (v.parent ? "" : " invisible");
    if (o.open !== v.open) setText(x.toggle, v.open ? "−" : "+");
    if (o.label !== v.label) setText(x.label, v.label);
    if (x.origin && o.origin !== v.origin) setText(x.origin, v.origin);
    if (o.syncTitle !== v.syncTitle) x.sync.title = v.syncTitle;
    if (o.syncText !== v.syncText && !x.sync.classList.contains("mini-spinner") && !x.sync.classList.contains("sync-check")) setText(x.sync, v.syncText);
    if (o.media !== v.media) setText(x.media, v.media);
    if (o.mediaTitle !== v.mediaTitle) x.media.title = v.mediaTitle;
    if (o.size !== v.size) setText(x.size, v.size);
    if (o.sizeTitle !== v.sizeTitle) x.size.title = v.sizeTitle;
    if (x.panel) {
      // A panel opened and closed again since the last draw keeps its filled items: a closed
      // panel is drawn empty.
      if (x.panel.className !== "stats-panel") x.panel.className = "stats-panel";
      if (x.inner.firstChild) x.inner.replaceChildren();
      if (o.album !== v.album) x.panel.setAttribute("data-stats", v.album);
    }
  }

  function actionButtons(a) {
    return albumActions(a).map((t) => el("button", {
      class: "small-btn" + (t.startsWith("Delete") ? " danger" : ""),
      "data-action": t,
      text: t,
    }));
  }

  // The tree's one click listener: the button's row entry says which node and album it acts on.
  treeBox.addEventListener("click", (ev) => {
    const button = ev.target instanceof Element ? ev.target.closest("button") : null;
    if (!button || !treeBox.contains(button)) return;
    let host = button.parentElement;
    while (host && host.parentElement !== treeBox) host = host.parentElement;
    const entry = host ? rowOwner.get(host) : null;
    if (!entry) return;
    const n = entry.node;
    const a = entry.album;
    const what = button.dataset.tree;
    if (what === "toggle") {
      if (entry.open) view.expanded.delete(n.key);
      else view.expanded.add(n.key);
      renderTree();
      return;
    }
    if (!a) return;
    if (what === "stats") return toggleStats(a.name);
    if (what === "relocate") return openRelocate(a);
    switch (button.dataset.action) {
      case "Face index": return openFaceMenu(button, a.name);
      case "Sync to Drive": return driveSync(a.name);
      case "Re-sync": return resyncAlbum(a);
      case "Open original folder": return openOriginal(a);
      case "Relocate source folder": return openRelocate(a);
      case "Open Tolvo folder (thumbnails, database)": return openManaged(a);
      case "Delete folder and sub-folders": return deleteCascade(a, n.label);
      default: return undefined;
    }
  });

  // What an open panel shows, for telling whether a kept row's panel is still right.
  const statsFigures = (a) => [a.photoCount, a.videoCount, a.faceCount, a.uniqueFaceCount, a.vectorCount, a.sha256Count].join(",");

  function statsItems(a) {
    const fmt = (v) => formatCount(v, locale);
    // The emoji are drawn from the page's own pictures (a desktop may lack an emoji font).
    const item = (emoji, code, value, label, title) => el("div", { class: "stat", title: title || "" },
      el("img", { class: "stat-emoji", src: "assets/emoji/" + code + ".svg", alt: emoji }), el("b", { text: value }), " ", label);
    return [
      item("📷", "1f4f7", fmt(a.photoCount), "photos indexed"),
      item("🎬", "1f3ac", fmt(a.videoCount), "videos processed"),
      item("🙂", "1f642", fmt(a.faceCount), "faces recognized"),
      item("👥", "1f465", fmt(a.uniqueFaceCount), "unique faces"),
      item("🧠", "1f9e0", fmt(a.vectorCount), "AI vectors created"),
      item("🔒", "1f512", fmt(a.sha256Count) + " / " + fmt(a.photoCount + a.videoCount), "SHA-256 stored",
        "Stored checksums / indexed files. Re-sync fills missing SHA-256 checksums."),
    ];
  }

  // A closed panel is filled when it first opens: a tree of thousands of albums redraws
  // without building thousands of hidden panels.
  function statsPanel(a, depth) {
    const open = view.openStats.has(a.name);
    return el("div", { class: "stats-panel" + (open ? " open" : ""), "data-stats": a.name, style: "margin-left:" + (depth * 18 + 40) + "px" },
      el("div", { class: "stats-inner" }, ...(open ? statsItems(a) : [])));
  }

  function toggleStats(name) {
    const open = !view.openStats.has(name);
    if (open) view.openStats.add(name);
    else view.openStats.delete(name);
    const a = albumOf(name);
    for (const p of document.querySelectorAll(".stats-panel")) {
      if (p.dataset.stats !== name) continue;
      const inner = p.querySelector(".stats-inner");
      if (open && a && inner && !inner.firstChild) inner.replaceChildren(...statsItems(a));
      p.classList.toggle("open", open);
    }
  }

  // ---- face-index menu ----

  let menuFolder = "";
  let menuButton = null; // the tree's button, or null for a device row's
  function closeMenu() {
    menu.hidden = true;
  }
  function openFaceMenu(button, folder, rect) {
    closeMenu();
    menuFolder = folder;
    menuButton = button;
    menu.hidden = false;
    const r = rect || button.getBoundingClientRect();
    const w = Math.max(176, menu.offsetWidth);
    menu.style.minWidth = "176px";
    const left = Math.max(8, Math.min(r.left, window.innerWidth - w - 8));
    const top = Math.max(8, Math.min(r.bottom + 6, window.innerHeight - menu.offsetHeight - 8));
    menu.style.left = left + "px";
    menu.style.top = top + "px";
  }
  document.addEventListener("mousedown", (ev) => {
    if (!menu.hidden && !menu.contains(ev.target)) closeMenu();
  }, true);
  document.addEventListener("keydown", (ev) => {
    if (ev.key === "Escape" && !menu.hidden) closeMenu();
  });
  $("face-index-resync").addEventListener("click", () => {
    closeMenu();
    runFaceIndex(menuFolder, false, menuButton);
  });
  $("face-index-clear").addEventListener("click", () => {
    closeMenu();
    const folder = menuFolder;
    const button = menuButton;
    confirm(["Clear face index for ", el("code", { text: folder }),
      " and rebuild it from scratch? This deletes face crops, unique faces, and the face DB for the active model only."],
    "Clear and re-sync", () => runFaceIndex(folder, true, button));
  });
  // A device row's "Face index" opens the menu for the camera roll.
  document.addEventListener("tolvo:face-index-menu", (ev) => openFaceMenu(null, "default", ev.detail.rect));

  async function runFaceIndex(folder, clear, button) {
    const device = state.selected;
    if (!device) {
      window.alert("Please select a device first.");
      return;
    }
    // The camera roll's run dims its device row's button (found again: the rows redraw).
    const rowButtons = () => (folder === "default" ? [...document.querySelectorAll("#devices-table tr")].filter((r) => r.dataset.device === device).map((r) => r.querySelector(".face-index")).filter(Boolean) : []);
    for (const b of rowButtons()) {
      b.disabled = true;
      b.classList.add("dimmed");
    }
    try {
      const bound = binding(clear ? "StartFaceIndexClear" : "StartFaceIndex");
      if (bound) {
        await bound(device, folder);
      } else {
        const query = { folder, device };
        if (clear) query.clear = 1;
        const r = await request("POST", "/face_index", query);
        if (!r.ok) throw new Error((await r.text()).trim() || r.statusText);
      }
      await frame.readAndApplyStatus();
    } catch (e) {
      window.alert("Face index failed: " + errText(e));
    } finally {
      for (const b of rowButtons()) {
        b.disabled = false;
        b.classList.remove("dimmed");
      }
    }
  }

  // ---- album actions ----

  async function driveSync(folder) {
    const start = binding("StartDriveSyncForFolder");
    const device = state.selected;
    if (!start || !device) return;
    try {
      let s = await frame.fetchStatus(device);
      const connected = (x) => !!x && typeof x.driveStatus === "string" && x.driveStatus.startsWith("Connected");
      if (!connected(s)) {
        const connect = binding("ConnectGoogleDrive");
        if (connect) {
          await Promise.race([connect(device), new Promise((_, rej) => setTimeout(() => rej(new Error("timed out")), CONNECT_LIMIT_MS))]).catch((e) => console.error("ConnectGoogleDrive:", e));
        }
        s = await frame.fetchStatus(device);
        if (!connected(s)) {
          window.alert("Please connect Google Drive first.");
          return;
        }
      }
      await start(device, folder);
      await frame.readAndApplyStatus();
    } catch (e) {
      window.alert("Drive sync failed: " + errText(e));
    }
  }

  async function resyncAlbum(a) {
    if (a.sourceMissing) {
      frame.showToast("Original folder is missing. Fix location before re-sync.");
      return;
    }
    try {
      const r = await request("POST", "/resync", { folder: a.name, device: state.selected });
      if (r.ok) {
        await frame.readAndApplyStatus();
        return;
      }
      const body = (await r.text().catch(() => "")).trim();
      frame.showToast((body || r.statusText || "Re-sync failed").trim());
    } catch (e) {
      console.error("resync:", e);
    }
  }

  async function openOriginal(a) {
    const open = binding("OpenFolderPath");
    const missing = () => frame.showToast("Original folder is missing. Use Relocate source folder.");
    if (!a.path || !open) return missing();
    try {
      await open(a.path);
    } catch {
      missing();
    }
  }

  async function openManaged(a) {
    const open = binding("OpenFolderPath");
    if (!open) return;
    try {
      await open(a.managedPath || a.path);
    } catch {
      // Silent: the button is a convenience.
    }
  }

  // ---- relocation ----

  let relocateTimer = null;
  let relocateBusy = false;
  let relocatePct = RELOCATE_START;
  const stopRelocateTimer = () => {
    clearInterval(relocateTimer);
    relocateTimer = null;
  };
  const setRelocateBar = (pct, label) => {
    relocatePct = pct;
    $("relocate-bar-fill").style.width = pct + "%";
    $("relocate-progress-pct").textContent = pct + "%";
    if (label) $("relocate-progress-label").textContent = label;
  };
  const closeResult = () => {
    if (!relocateBusy) resultRoot.hidden = true;
  };
  $("relocate-result-ok").addEventListener("click", closeResult);
  $("relocate-result-backdrop").addEventListener("click", closeResult);

  function openRelocate(a) {
    $("relocate-album").textContent = a.name;
    relocateModal.open({ name: a.name });
  }

  function endRelocation(title, message) {
    stopRelocateTimer();
    relocateBusy = false;
    $("relocate-result-title").textContent = title;
    $("relocate-result-text").textContent = message;
    $("relocate-progress").hidden = true;
    $("relocate-result-ok").disabled = false;
  }

  async function chooseRelocation({ name }) {
    const pick = binding("OpenFolderPickerForRelocate");
    const relocate = binding("RelocateFolderSource");
    const device = state.selected;
    if (!pick || !relocate || !device) return;
    let folder = "";
    try {
      folder = await pick();
    } catch (e) {
      console.error("OpenFolderPickerForRelocate:", e);
      return;
    }
    if (typeof folder !== "string" || folder === "") return;
    relocateBusy = true;
    stopRelocateTimer();
    $("relocate-result-title").textContent = "Validating new origin";
    $("relocate-result-text").textContent = "Checking " + name + " against the selected folder: " + folder;
    $("relocate-progress").hidden = false;
    setRelocateBar(RELOCATE_START, "Validating new origin against indexed files");
    $("relocate-result-ok").disabled = true;
    resultRoot.hidden = false;
    relocateTimer = setInterval(() => setRelocateBar(relocateStep(relocatePct)), 450);
    try {
      const answer = (await relocate(device, name, folder)) || {};
      stopRelocateTimer();
      setRelocateBar(100, "Validation finished");
      if (!answer.ok) {
        const missing = typeof answer.missingFilename === "string" && answer.missingFilename ? " Missing file: " + answer.missingFilename : "";
        endRelocation("Relocation not accepted", (answer.message || "The destination does not contain files from the source album.") + missing);
        return;
      }
      await frame.fetchFolders(device, true);
      await frame.readAndApplyStatus();
      endRelocation("Relocation complete", answer.message || "Album source location updated.");
    } catch (e) {
      endRelocation("Relocation failed", errText(e));
    }
  }

  // ---- cascade deletion ----

  function deleteCascade(a, label) {
    confirm(["Remove ", el("code", { text: label }), " and all sub-folders from Tolvo?", el("br"), "Your files on disk will not be deleted."],
      "Remove", async () => {
        const del = binding("DeleteFolderCascadeByDB");
        const device = state.selected;
        if (!del || !device) return;
        addLog({ text: "Deleting \"" + label + "\"..." });
        try {
          const answer = await del(device, a.name);
          await frame.fetchFolders(device, true);
          await frame.readAndApplyStatus();
          const count = answer && typeof answer === "object" ? Number(answer.count ?? answer.deleted ?? 0) : Number(answer) || 0;
          addLog({ text: "Deleted \"" + label + "\" cascade (" + count + " folders)." });
        } catch (e) {
          window.alert("Failed to cascade delete folder: " + errText(e));
        }
      });
  }

  // ---- onboarding ----

  async function finishOnboarding() {
    const device = state.selected;
    const fresh = !firstScans()[device];
    setFirstScan(device, true);
    if (view.ob.lockedTo === device) view.ob.lockedTo = "";
    view.ob.state = "idle";
    await frame.readAndApplyStatus();
    render();
    if (fresh) {
      view.log = [];
      renderLog();
      frame.startMemoriesTourAfterOnboarding();
    }
  }

  // ---- statuses and events ----

  function finishedLine(result, stopped, folder, deviceId) {
    addLog(resyncLine({
      result,
      stopped,
      folder,
      deviceLabel: deviceId ? frame.deviceLabel(deviceId) : "Device",
      albumLabel: albumLabel(folder || "default"),
    }));
  }

  document.addEventListener("tolvo:status", (ev) => {
    const s = ev.detail || null;
    view.status = s;
    const running = !!(s && s.resyncRunning);
    if (view.prevResyncRunning && s && !running) {
      if (view.skipOnce) view.skipOnce = false;
      else {
        const r = s.resyncLastResult || {};
        finishedLine(r, !!s.resyncLastStopped, s.resyncLastFolder || s.resyncFolder || "default", s.resyncDeviceId || "");
      }
    }
    if (s) view.prevResyncRunning = running;
    render();
  });
  document.addEventListener("tolvo:albums", render);

  document.addEventListener("tolvo:event", (ev) => {
    const { name, payload } = ev.detail;
    const p = payload || {};
    const device = p.deviceId || p.device || "";
    const mine = device === state.selected;
    switch (name) {
      case "resyncStart":
      case "resyncProgress":
        if ((p.folder || "default") !== "default" && mine && !$("album-hierarchy-card").hidden) renderTree();
        break;
      case "resyncComplete": {
        const cached = statusCache.get(device);
        if (cached) {
          Object.assign(cached, { resyncRunning: false, resyncFolder: "", resyncPhase: "", resyncDone: 0, resyncTotal: 0 });
        }
        view.skipOnce = true;
        finishedLine(p, !!p.stopped, p.folder || "default", device);
        if (!$("album-hierarchy-card").hidden) renderTree();
        break;
      }
      case "folderDeleteProgress":
        if (!p.deleteRunning && !$("album-hierarchy-card").hidden) renderTree();
        break;
      case "folderDeleteLocked": {
        const failed = p.failed && typeof p.failed === "object" ? p.failed : {};
        const entries = Object.entries(failed);
        if ((p.deviceId || p.deleteDeviceId || "") === state.selected && entries.length > 0) {
          window.alert("Some files/folders are locked by another app and could not be deleted.\nPlease close explorers/players/antivirus locks and delete manually if needed:\n\n"
            + entries.map(([path, err]) => "- " + path + "\n  " + err).join("\n"));
        }
        break;
      }
      case "driveFolderSyncComplete":
        if (mine) addLog({ text: "Drive sync complete for \"" + String(p.folder || "").replace(/_/g, " ") + "\"." });
        break;
      default:
        break;
    }
  });

  render();
  return { render, openFaceMenu, addLog, onboarding: view.ob };
}
