// Bringing folders into the selected device's library, from the album hierarchy card's
// toolbar and the empty state: adding one folder, scanning a directory, importing an album
// folder of another installation, restoring the hierarchy from folders.db; the album import
// review dialog (one at a time from its queue) and the page's reaction to the scan's events.
// The rules live in lib/intake.js; this draws them. Program text reaches the page only
// through textContent and attributes.

import { binding, request } from "../platform.js";
import { KEYS } from "../lib/storage.js";
import { objectFrom } from "../lib/devices.js";
import { hasMemories } from "../lib/memories.js";
import { makeRefreshQueue } from "../lib/refresh.js";
import {
  leafName, cleanAlbumName, reviewFrom, exactReview, needsReview, makeReviewDialog, makeReviewQueue,
  scanStartedLine, scanFinishedLine, checkFailedLine, checkFailedToast, validationView, restoreBody,
  restoreOutcome, RESTORE_MIN_MS,
} from "../lib/intake.js";
import { setupModal } from "../modal.js";
import { $, el, icon, errText } from "./dom.js";

const modalRoot = (id, ...box) =>
  el("div", { id, class: "modal", role: "dialog", "aria-modal": "true", hidden: "" },
    el("div", { class: "modal-backdrop" }), el("div", { class: "modal-box" }, ...box));

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A line gauge: filled to pct, green once full.
function fillBar(bar, pct) {
  bar.style.width = pct + "%";
  bar.classList.toggle("green", pct >= 100);
  bar.classList.toggle("accent", pct < 100);
}

// frame: {state, store, statusCache, locale, updateUI(status), setTab(tab), fetchFolders(id,
// fresh), readAndApplyStatus(), showToast(text), memories: {render, addLog, onboarding}}.
export function installIntakeView(frame) {
  const { state, store, statusCache, locale, memories } = frame;
  const firstScanDone = (id) => !!objectFrom(store.get(KEYS.firstScan, "{}"))[id];

  // ---- markup ----

  const toolButton = (id, title, iconName, onclick) =>
    el("button", { id, class: "small-btn tool-btn", title, "aria-label": title, onclick }, icon(iconName), el("span", { text: title }));
  const toolbar = $("album-toolbar");
  toolbar.insertBefore(el("span", { class: "toolbar-gap" }), $("album-tour-button"));
  for (const b of [
    toolButton("album-scan-button", "Scan directory for memories", "folder-search", () => openScan(false)),
    toolButton("album-restore-button", "Restore hierarchy from folders.db", "history", openRestore),
    toolButton("album-add-button", "Add new memory folder", "folder-plus", addFolder),
    toolButton("album-import-button", "Import Tolvo album", "folder-input", openImport),
  ]) toolbar.insertBefore(b, $("album-tour-button"));

  const nameRoot = modalRoot("modal-album-name",
    el("h3", { text: "Name this album" }),
    el("p", { text: "Enter a unique name for the Memories album." }),
    el("input", { id: "album-name-input", class: "text-input", type: "text", dir: "auto", autocomplete: "off" }),
    el("p", { class: "small muted", text: "Spaces become underscores. Hebrew and any language supported." }),
    el("div", { class: "modal-buttons" },
      el("button", { id: "album-name-cancel", text: "Cancel" }),
      el("button", { id: "album-name-add", class: "primary", text: "Add" })));
  const scanRoot = modalRoot("modal-scan",
    el("h3", { text: "Scan directory for memories" }),
    el("p", { text: "Choose a directory to scan. Only subdirectories with 5+ photos or videos will be added as memory albums. The scan runs in the background and is read-only—your files are never modified." }),
    el("div", { class: "modal-buttons" }, el("button", { "data-cancel": "", text: "Cancel" }), el("button", { "data-confirm": "", class: "primary", text: "Choose directory" })));
  const importRoot = modalRoot("modal-import",
    el("h3", { text: "Import Tolvo album" }),
    el("p", { id: "import-text", text: "" }),
    el("div", { id: "import-progress", class: "intake-progress", hidden: "" },
      el("div", { class: "relocate-progress-head" }, el("span", { id: "import-progress-label" }), el("span", { id: "import-progress-pct" })),
      el("div", { class: "task-bar" }, el("div", { id: "import-bar-fill", class: "task-bar-fill" }))),
    el("pre", { id: "import-details", class: "intake-details", hidden: "" }),
    el("div", { class: "modal-buttons" },
      el("button", { id: "import-cancel", text: "Cancel" }),
      el("button", { id: "import-choose", text: "Choose directory" }),
      el("button", { id: "import-run", class: "primary", text: "Import", hidden: "" })));
  const restoreRoot = modalRoot("modal-restore",
    el("h3", { text: "Restore hierarchy" }),
    el("p", {}, "Restore semantic hierarchy to exactly match ", el("code", { text: "folders.db" }), "? This will replace current semantic arrangement."),
    el("div", { class: "modal-buttons" }, el("button", { "data-cancel": "", text: "Cancel" }), el("button", { "data-confirm": "", class: "primary", text: "Restore" })));
  const restoreProgressRoot = el("div", { id: "modal-restore-progress", class: "modal", role: "dialog", "aria-modal": "true", hidden: "" },
    el("div", { class: "modal-backdrop" }),
    el("div", { class: "modal-box small-box" },
      el("h3", {}, el("span", { class: "mini-spinner" }), " Restoring hierarchy"),
      el("div", { class: "relocate-progress-head" }, el("span", { id: "restore-progress-label" }), el("span", { id: "restore-progress-pct" })),
      el("div", { class: "task-bar" }, el("div", { id: "restore-bar-fill", class: "task-bar-fill" }))));
  const reviewRoot = el("div", { id: "modal-review", class: "modal", role: "dialog", "aria-modal": "true", "aria-labelledby": "review-title", hidden: "" },
    el("div", { class: "modal-backdrop" }),
    el("div", { class: "modal-box review-box" },
      el("h3", { id: "review-title" }),
      el("p", { id: "review-text" }),
      el("p", { class: "review-path" }, el("code", { id: "review-path" })),
      el("div", { id: "review-list", class: "review-list" }),
      el("div", { id: "review-progress", class: "intake-progress", hidden: "" },
        el("div", { class: "relocate-progress-head" }, el("span", { id: "review-phase" }), el("span", { id: "review-progress-text" })),
        el("div", { class: "task-bar" }, el("div", { id: "review-bar-fill", class: "task-bar-fill" }))),
      el("div", { class: "modal-buttons review-buttons" },
        el("button", { id: "review-skip" }),
        el("button", { id: "review-quit", class: "danger", text: "Quit scan" }),
        el("button", { id: "review-examine", text: "Examine with SHA-256" }),
        el("button", { id: "review-cancel", text: "Cancel examination" }),
        el("button", { id: "review-add", class: "primary" }))));
  document.body.append(nameRoot, scanRoot, importRoot, restoreRoot, restoreProgressRoot, reviewRoot);
  resetRestoreProgress();

  // After a flow changed the albums: read them afresh, show the tab, read and apply the status.
  async function afterChange(device) {
    await frame.fetchFolders(device, true);
    frame.setTab("memories");
    await frame.readAndApplyStatus();
  }

  // ---- the review dialog and its queue ----

  let dialog = null;
  const reviewButtons = { skip: "review-skip", quit: "review-quit", examine: "review-examine", cancel: "review-cancel", add: "review-add" };

  function drawReview(m) {
    if (m.phase === "closed") {
      reviewRoot.hidden = true;
      return;
    }
    reviewRoot.hidden = false;
    reviewRoot.dataset.phase = m.phase;
    $("review-title").textContent = m.title;
    $("review-text").textContent = m.description;
    $("review-path").textContent = m.path;
    $("review-list").textContent = m.list;
    $("review-progress").hidden = !m.progress.shown;
    $("review-phase").textContent = m.progress.phase;
    $("review-progress-text").textContent = m.progress.text;
    const bar = $("review-bar-fill");
    bar.classList.toggle("indeterminate", m.progress.pct === null);
    if (m.progress.pct === null) bar.style.width = "";
    else fillBar(bar, m.progress.pct);
    for (const [key, id] of Object.entries(reviewButtons)) {
      const b = $(id);
      b.hidden = !m[key].shown;
      b.disabled = m[key].disabled;
      b.textContent = m[key].label;
    }
  }

  for (const [key, id] of Object.entries(reviewButtons)) {
    $(id).addEventListener("click", () => dialog && dialog.press[key]());
  }
  document.addEventListener("keydown", (ev) => {
    if (ev.key !== "Escape" || !dialog || reviewRoot.hidden) return;
    ev.preventDefault();
    ev.stopImmediatePropagation();
    dialog.escape();
  }, true);

  const ops = {
    resolve: (id, add) => callBound("ResolveAlbumImport", id, add),
    startExam: (id) => callBound("StartAlbumImportExamination", id),
    progress: (id) => callBound("GetAlbumImportProgress", id),
    cancelExam: (id) => callBound("CancelAlbumImportExamination", id),
    stopScan: () => callBound("StopAlbumScan"),
  };
  function callBound(name, ...args) {
    const fn = binding(name);
    return fn ? fn(...args) : Promise.reject(new Error(name + " is not available"));
  }

  const queue = makeReviewQueue((review, scanGen) => {
    dialog = makeReviewDialog(review, scanGen !== null, {
      ops,
      sleep,
      toast: frame.showToast,
      onQuit: () => queue.quit(scanGen),
      render: drawReview,
    });
    const focus = dialog.model.skip.shown ? $("review-skip") : null;
    if (focus) focus.focus();
    return dialog.done.finally(() => {
      dialog = null;
    });
  });

  // ---- adding one folder ----

  let nameAnswer = null;
  function askName(leaf) {
    const input = $("album-name-input");
    input.value = leaf;
    input.placeholder = leaf;
    nameRoot.hidden = false;
    input.focus();
    input.select();
    return new Promise((resolve) => (nameAnswer = resolve));
  }
  const answerName = (value) => {
    if (nameRoot.hidden) return;
    nameRoot.hidden = true;
    const r = nameAnswer;
    nameAnswer = null;
    if (r) r(value);
  };
  $("album-name-add").addEventListener("click", () => answerName($("album-name-input").value.trim() || null));
  $("album-name-cancel").addEventListener("click", () => answerName(null));
  nameRoot.querySelector(".modal-backdrop").addEventListener("click", () => answerName(null));
  $("album-name-input").addEventListener("keydown", (ev) => {
    if (ev.key === "Enter") {
      ev.preventDefault();
      answerName($("album-name-input").value.trim() || null);
    }
  });
  document.addEventListener("keydown", (ev) => {
    if (ev.key === "Escape" && !nameRoot.hidden) answerName(null);
  });

  async function addFolder() {
    const pick = binding("OpenFolderPicker");
    const prepare = binding("PrepareAlbumImport");
    const resolve = binding("ResolveAlbumImport");
    const device = state.selected;
    if (!pick || !prepare || !resolve || !device) return;
    try {
      const folder = await pick();
      if (typeof folder !== "string" || folder === "") return;
      const typed = await askName(leafName(folder));
      if (typed === null) return;
      const name = cleanAlbumName(typed, Date.now());
      const review = reviewFrom(await prepare(device, name, folder));
      let added;
      if (needsReview(review)) {
        added = await queue.push(review, false);
        if (!added) return;
      } else {
        added = await resolve(review.id, true);
      }
      frame.showToast("Added album: " + (added || review.name));
      await afterChange(device);
    } catch (e) {
      window.alert("Failed to add folder: " + errText(e));
    }
  }

  // ---- scanning a directory ----

  const scanModal = setupModal("modal-scan", (ctx) => chooseScan(!!(ctx && ctx.fromEmpty)));
  function openScan(fromEmpty) {
    if (!binding("OpenFolderPickerForScan") || !binding("StartAlbumScan") || !state.selected) return;
    scanModal.open({ fromEmpty });
  }
  document.addEventListener("tolvo:onboarding-scan", () => openScan(true));

  async function chooseScan(fromEmpty) {
    const pick = binding("OpenFolderPickerForScan");
    const start = binding("StartAlbumScan");
    const device = state.selected;
    if (!pick || !start || !device) return;
    try {
      const folder = await pick();
      if (typeof folder !== "string" || folder === "") return;
      const hadAlbums = hasMemories(state.albums);
      await start(device, folder);
      if (fromEmpty && !firstScanDone(device) && !hadAlbums) {
        memories.onboarding.lockedTo = device;
        memories.onboarding.state = "scanning";
        memories.onboarding.found = 0;
      }
      frame.setTab("memories");
      memories.addLog({ text: scanStartedLine(folder) });
      await frame.readAndApplyStatus();
    } catch (e) {
      window.alert("Scan failed: " + errText(e));
    }
  }

  // The scan's state of the selected device, from an event, over its cached snapshot.
  function applyScanState(device, values) {
    if (device !== state.selected) return;
    const merged = statusCache.merge(device, Object.assign({ albumScanDeviceId: device }, values));
    frame.updateUI(merged);
  }

  // Live tree refreshes while a scan adds albums: one at a time, at most one more queued.
  const liveRefresh = makeRefreshQueue(async () => {
    const device = state.selected;
    if (device) await frame.fetchFolders(device, true);
  });

  const num = (v) => Number(v) || 0;
  document.addEventListener("tolvo:event", (ev) => {
    const { name, payload } = ev.detail;
    const p = payload || {};
    const device = p.deviceId || "";
    switch (name) {
      case "albumScanStart":
        queue.scanStarted();
        applyScanState(device, { albumScanRunning: true, albumScanStopRequested: false, albumScanDone: 0, albumScanTotal: 0, albumScanFoundCount: 0 });
        break;
      case "albumScanProgress":
        applyScanState(device, { albumScanRunning: true, albumScanDone: num(p.done), albumScanTotal: num(p.total), albumScanFoundCount: num(p.foundCount) });
        break;
      case "albumScanFound":
        if (device === state.selected && p.folderName && p.path) liveRefresh(true);
        break;
      // A review without its id (or an exact match without its album) could never be
      // answered: no dialog for it.
      case "albumImportReview":
        if (reviewFrom(p).id) queue.push(p, true).catch((e) => frame.showToast(errText(e)));
        break;
      case "albumImportExact":
        if (exactReview(p).exact) queue.push(exactReview(p), true).catch((e) => frame.showToast(errText(e)));
        break;
      case "albumScanCheckFailed":
        memories.addLog({ text: checkFailedLine(p.path) });
        frame.showToast(checkFailedToast(p.path, p.error));
        break;
      case "albumScanComplete":
        if (device === state.selected) {
          const ob = memories.onboarding;
          ob.found = num(p.foundCount);
          if (ob.lockedTo === device && !firstScanDone(device)) ob.state = "success";
          memories.addLog({ text: scanFinishedLine(p.foundCount) });
          applyScanState(device, { albumScanRunning: false, albumScanFoundCount: num(p.foundCount) });
        }
        break;
      default:
        break;
    }
  });

  // ---- importing an album folder ----

  let importFolder = "";
  const IMPORT_TEXT = "Choose a Tolvo memory album folder that contains tolvo.db, .source, and .thumbnails. Tolvo will verify the album database, sampled source files, and sampled thumbnails before import.";
  const setImportProgress = (pct, label) => {
    $("import-progress").hidden = false;
    fillBar($("import-bar-fill"), pct);
    $("import-progress-pct").textContent = pct + "%";
    $("import-progress-label").textContent = label;
  };
  function openImport() {
    importFolder = "";
    $("import-text").textContent = IMPORT_TEXT;
    $("import-details").hidden = true;
    $("import-details").textContent = "";
    $("import-run").hidden = true;
    setImportProgress(0, "");
    $("import-progress").hidden = true;
    importRoot.hidden = false;
  }
  const closeImport = () => {
    importRoot.hidden = true;
    importFolder = "";
  };
  $("import-cancel").addEventListener("click", closeImport);
  importRoot.querySelector(".modal-backdrop").addEventListener("click", closeImport);

  $("import-choose").addEventListener("click", async () => {
    const pick = binding("OpenFolderPickerForImportAlbum");
    const validate = binding("ValidateImportTolvoAlbum");
    const device = state.selected;
    if (!pick || !validate || !device) return;
    let folder;
    try {
      folder = await pick();
    } catch (e) {
      $("import-text").textContent = "Could not choose import folder: " + errText(e);
      return;
    }
    if (typeof folder !== "string" || folder === "") return;
    importFolder = "";
    $("import-run").hidden = true;
    $("import-details").hidden = true;
    setImportProgress(15, "Opening album folder");
    setImportProgress(45, "Checking database and source path");
    try {
      const v = validationView(await validate(device, folder), locale);
      setImportProgress(v.pct, v.label);
      $("import-details").textContent = v.details;
      $("import-details").hidden = false;
      $("import-text").textContent = v.message;
      if (v.canImport) {
        importFolder = folder;
        $("import-run").hidden = false;
      }
    } catch (e) {
      setImportProgress(100, "Validation failed");
      $("import-text").textContent = errText(e);
    }
  });

  $("import-run").addEventListener("click", async () => {
    const run = binding("ImportTolvoAlbum");
    const device = state.selected;
    if (!run || !device || !importFolder) return;
    $("import-run").hidden = true;
    setImportProgress(20, "Importing album");
    try {
      const answer = await run(device, importFolder);
      setImportProgress(100, "Import complete");
      $("import-text").textContent = (answer && typeof answer.message === "string" && answer.message) || "Album imported.";
      await frame.fetchFolders(device, true);
      await frame.readAndApplyStatus();
      setTimeout(closeImport, 500);
    } catch (e) {
      setImportProgress(100, "Import failed");
      $("import-text").textContent = errText(e);
      $("import-run").hidden = false;
    }
  });

  // ---- restoring the hierarchy ----

  const restoreModal = setupModal("modal-restore", () => runRestore());
  function openRestore() {
    if (!state.selected) {
      frame.showToast("Select a device first");
      return;
    }
    restoreModal.open();
  }

  function setRestoreProgress(pct, label) {
    fillBar($("restore-bar-fill"), pct);
    $("restore-progress-pct").textContent = pct + "%";
    $("restore-progress-label").textContent = label;
  }
  function resetRestoreProgress() {
    setRestoreProgress(0, "Aligning semantic hierarchy with folders.db...");
  }

  async function runRestore() {
    const device = state.selected;
    if (!device) {
      frame.showToast("Select a device first");
      return;
    }
    frame.setTab("memories");
    memories.addLog({ text: "Restoring hierarchy to origin..." });
    const began = performance.now();
    restoreProgressRoot.hidden = false;
    setRestoreProgress(10, "Preparing restore...");
    setRestoreProgress(45, "Applying folders.db hierarchy to semantic...");
    let outcome;
    try {
      const r = await request("POST", "/albums_hierarchy_restore", { device });
      if (!r.ok) throw new Error(r.statusText || String(r.status));
      outcome = { body: restoreBody(await r.text().catch(() => "")) };
      setRestoreProgress(80, "Refreshing hierarchy view...");
      await frame.fetchFolders(device, true);
      setRestoreProgress(100, "Done");
    } catch (e) {
      console.error("restore hierarchy:", e);
      outcome = { failed: true };
    }
    const o = restoreOutcome(outcome);
    memories.addLog({ text: o.log });
    frame.showToast(o.toast);
    // The modal stays up at least RESTORE_MIN_MS in all, so that a quick answer is still seen.
    const rest = () => RESTORE_MIN_MS - (performance.now() - began);
    while (rest() > 0) await sleep(rest());
    restoreProgressRoot.hidden = true;
    resetRestoreProgress();
  }

  return { queue };
}
