// The background task panel: which task it shows and the texts it shows for it. Pure: the
// caller hands in the status (snapshot, or the cached one merged with a progress event), the
// tab, the selected device, the Stop marks and a device-label function.

import { percent } from "./format.js";

const num = (v) => Number(v) || 0;
const str = (v) => (typeof v === "string" ? v : "");

// ctx: {tab, selectedDevice, status, liveDelete: {running, device, folder, done, total} | null}
// The chosen task {kind, device, folder, done, total, found, phase, facePhase, stopRequested}
// or null.
export function chooseTask(ctx) {
  const s = ctx.status || {};
  const onMemories = ctx.tab === "memories";
  const sel = ctx.selectedDevice || "";

  const live = ctx.liveDelete || null;
  const deleting = s.deleteRunning !== undefined ? !!s.deleteRunning : !!(live && live.running);
  const deleteDevice = str(s.deleteDeviceId) || (live ? str(live.device) : "");
  if (onMemories && deleting && deleteDevice === sel) {
    return {
      kind: "delete",
      device: deleteDevice,
      folder: str(s.deleteFolder) || (live ? str(live.folder) : ""),
      done: s.deleteDone !== undefined ? num(s.deleteDone) : num(live && live.done),
      total: s.deleteTotal !== undefined ? num(s.deleteTotal) : num(live && live.total),
    };
  }

  const jobApplies = (folder, device) => (onMemories && folder !== "default" && device === sel) || folder === "default";

  if (s.resyncRunning) {
    const folder = str(s.resyncFolder) || "default";
    const device = str(s.resyncDeviceId);
    if (jobApplies(folder, device)) {
      const phase = str(s.resyncPhase) || "thumbnails";
      return {
        kind: "resync",
        device,
        folder,
        done: num(s.resyncDone),
        total: num(s.resyncTotal),
        phase,
        facePhase: phase === "face" ? str(s.faceIndexPhase) || "indexing" : "",
        stopRequested: !!s.resyncStopRequested,
      };
    }
  }
  if (s.faceIndexRunning) {
    const folder = str(s.faceIndexFolder) || "default";
    const device = str(s.faceIndexDeviceId);
    if (jobApplies(folder, device)) {
      return {
        kind: "face",
        device,
        folder,
        done: num(s.faceIndexDone),
        total: num(s.faceIndexTotal),
        facePhase: str(s.faceIndexPhase) || "indexing",
        stopRequested: !!s.faceIndexStopRequested,
      };
    }
  }
  if (onMemories && s.albumScanRunning && str(s.albumScanDeviceId) === sel) {
    const done = num(s.albumScanDone);
    const total = num(s.albumScanTotal);
    if (!(total > 0 && done >= total)) {
      return {
        kind: "scan",
        device: sel,
        folder: "",
        done,
        total,
        found: num(s.albumScanFoundCount),
        stopRequested: !!s.albumScanStopRequested,
      };
    }
  }
  return null;
}

// The key of a task for its Stop mark.
export const taskKey = (t) => t.kind + "|" + t.folder + "|" + t.device;

export function resyncPhaseLabel(phase) {
  switch (phase) {
    case "vector":
      return "Vector indexing";
    case "face":
      return "Face indexing";
    case "video":
      return "Indexing video thumbnails";
    default:
      return "Indexing thumbnails";
  }
}

export function facePhaseLabel(phase) {
  switch (phase) {
    case "clustering":
      return "Clustering faces…";
    case "syncing_unique":
      return "Copying unique faces…";
    case "resolving_global":
      return "Updating global faces…";
    default:
      return "";
  }
}

const noEllipsis = (t) => t.replace(/…$/, "");

// The panel's texts: {title, second, progress, percent, colour, tooltip, stopping, canStop}.
// labels: {scanDevice(): text, deviceLabel(id): text, albumName(folder): text}; marked: the
// user pressed Stop on this task.
export function panelTexts(task, labels, marked = false) {
  let title;
  if (task.kind === "scan") title = labels.scanDevice();
  else if (task.kind === "delete") title = task.folder || "Deleting folder";
  else if (task.folder === "default") title = labels.deviceLabel(task.device);
  else title = (labels.albumName(task.folder) || task.folder).replace(/_/g, " ");

  const faceLabel = task.kind === "face" || (task.kind === "resync" && task.phase === "face") ? facePhaseLabel(task.facePhase) : "";

  let second;
  if (task.kind === "delete") second = "Deleting folder and draining app usage";
  else if (task.kind === "scan") second = "Scanning directory";
  else if (task.kind === "face") second = faceLabel ? noEllipsis(faceLabel) : "Indexing faces";
  else second = faceLabel ? noEllipsis(faceLabel) : resyncPhaseLabel(task.phase);

  const pct = percent(task.done, task.total);
  let progress;
  if (faceLabel && task.total > 0) progress = `${task.done}/${task.total} (${pct}%)`;
  else if (faceLabel) progress = faceLabel;
  else if (task.total > 0) {
    progress = `${task.done}/${task.total}`;
    if (task.kind === "scan" && task.found > 0) progress += ` (${task.found} added)`;
    progress += ` (${pct}%)`;
  } else if (task.kind === "face") progress = "Indexing…";
  else if (task.kind === "delete") progress = "Deleting…";
  else progress = "Scanning…";

  const colour = { scan: "amber", delete: "red", resync: "green", face: "violet" }[task.kind];
  const stopping = task.kind !== "delete" && (marked || !!task.stopRequested);
  const out = {
    title,
    second,
    progress,
    percent: pct,
    colour,
    tooltip: task.kind === "delete" ? "Deleting folder" : second,
    stopping,
    canStop: task.kind !== "delete",
  };
  if (stopping) {
    out.second = "Stopping after the current operation";
    out.progress = "Stopping...";
    out.tooltip = "Stopping gracefully";
  }
  return out;
}
