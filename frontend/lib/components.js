// The Components tab's pure texts: the bundled-component rows, the search relevance value,
// the model cards' index and status lines, the switch prompts, the global-faces rebuild line,
// the Faces settings fields and the download status texts. No DOM here; the view applies
// what these return.

import { formatShortDuration } from "./format.js";

// A record's value under its lower-camel key, else under the capitalised one (the program's
// reports and progress records come in both spellings).
export function field(record, key) {
  if (!record || typeof record !== "object") return undefined;
  if (record[key] !== undefined) return record[key];
  return record[key.charAt(0).toUpperCase() + key.slice(1)];
}

export const NO_AI_REASON = "No AI model connected yet";

// The FFmpeg row: {ok, text}; null status (a failed read) gives dashes.
export function ffmpegRow(status) {
  if (!status) return { ok: null, text: "—" };
  const ok = status.ffmpegAvailable === true;
  const path = typeof status.ffmpegPath === "string" ? status.ffmpegPath : "";
  return { ok, text: path || (ok ? "available" : "not found") };
}

// The AI Search row: {ok, state, amber, reason, model, modelTitle}.
export function aiSearchRow(status) {
  if (!status) return { ok: null, state: "—", amber: false, reason: "", model: "—", modelTitle: "" };
  const model = typeof status.clipModel === "string" && status.clipModel ? status.clipModel : "—";
  const modelTitle = typeof status.clipModelPath === "string" ? status.clipModelPath : "";
  if (status.aiSearchAvailable === true) return { ok: true, state: "Ready", amber: false, reason: "", model, modelTitle };
  const reason = typeof status.aiSearchReason === "string" ? status.aiSearchReason : "";
  if (reason === NO_AI_REASON) {
    return { ok: false, state: "No AI yet", amber: true, reason: "No AI model connected yet. Download and choose SigLIP2 to enable search.", model, modelTitle };
  }
  return { ok: false, state: "Not ready", amber: false, reason, model, modelTitle };
}

export const DEFAULT_RELEVANCE = 0.23;

// The relevance read, limited to the slider's range; 0 or not a number gives the default.
export function relevanceValue(v) {
  const n = Number(v);
  if (v === null || v === undefined || v === "" || !Number.isFinite(n) || n === 0) return DEFAULT_RELEVANCE;
  return Math.min(0.4, Math.max(0.1, n));
}

export const relevanceText = (v) => Number(v).toFixed(2);

// "Index: …" of a model's vector index.
export function indexLine(index) {
  const total = index ? Number(index.total) || 0 : 0;
  if (!index || total === 0) return "Index: no files yet";
  if (index.complete) return "Index: complete";
  return "Index: " + (Number(index.embedded) || 0) + " / " + total + " indexed";
}

export const SIGLIP2_NO_FOLDER = "Choose a folder and drop the SigLIP2 model pack files listed above.";
export const BUFFALO_NO_FOLDER = "Download buffalo_l.zip from InsightFace, copy det_10g.onnx + w600k_r50.onnx + manifest.json, then choose folder.";

// The status line of a pack card, first match: {text, tone} with tone grey, green, red or amber.
export function packStatusLine(option, noFolderText) {
  const pack = (option && option.pack) || {};
  if (!pack.dirSet) return { text: noFolderText, tone: "grey" };
  if (option.smokeTestPassed) return { text: "ONNX smoke test passed — ready to switch.", tone: "green" };
  if (option.smokeTestError) return { text: "Smoke test failed: " + option.smokeTestError, tone: "red" };
  if (pack.ready) return { text: "Files OK — run the ONNX smoke test before switching.", tone: "amber" };
  const issues = Array.isArray(pack.issues) ? pack.issues.filter((i) => typeof i === "string" && i) : [];
  return { text: issues.length ? issues[0] : "Pack incomplete.", tone: "amber" };
}

// The CLIP card's description and status line.
export function clipCard(clip) {
  const c = clip || {};
  const id = typeof c.modelId === "string" && c.modelId ? c.modelId : "—";
  let status;
  if (!c.embedded) status = "Status: no default model embedded";
  else if (!c.defaultReady) status = "Status: default model not ready";
  else status = indexLine(c.index);
  return {
    title: "CLIP " + id,
    embedded: !!c.embedded,
    status,
    active: !!c.active,
    canSwitch: !c.active && !!c.canUse,
  };
}

export function mobileFaceNetStatus(faces) {
  const f = faces || {};
  if (f.onnxBuildEnabled === false) return "ONNX build disabled — face indexing unavailable in this build.";
  if (f.mobileFaceNet && f.mobileFaceNet.defaultReady) return "Model ready in bin folder.";
  return "No default face model installed. Download and choose Buffalo_L to enable face recognition.";
}

const AI_NAMES = { clip: "CLIP (built-in)", siglip2: "SigLIP2" };
const FACE_NAMES = { mobilefacenet: "MobileFaceNet (default)", buffalo_l: "Buffalo_L" };

export const switchAIText = (family) =>
  "Switch to " + AI_NAMES[family] + "? Switching AI model requires building a new vector index. Search may be partial until you re-sync and indexing completes.";
export const switchFaceText = (family) =>
  "Switch to " + FACE_NAMES[family] + "? Switching face model requires re-indexing each memory album. Existing Unique faces data was built with a different model.";

export const errorText = (e) => {
  if (e === null || e === undefined || e === "") return "unknown error";
  if (typeof e === "string") return e;
  if (e.message) return e.message;
  return String(e);
};
export const switchFailure = (e) => "Could not switch model: " + errorText(e);

// What the rebuild area shows for a progress record.
export function rebuildView(progress) {
  const p = progress || {};
  const done = Number(field(p, "done")) || 0;
  const total = Number(field(p, "total")) || 0;
  const failed = Number(field(p, "failed")) || 0;
  const running = !!field(p, "running");
  const stop = !!field(p, "stopRequested");
  const canceled = !!field(p, "canceled");
  const error = field(p, "error");
  const errorMsg = typeof error === "string" ? error : error ? String(error) : "";
  const current = field(p, "current");
  const eta = field(p, "etaSeconds");
  const pct = total > 0 ? Math.max(0, Math.min(100, Math.round((done / total) * 100))) : 0;
  const out = {
    percent: pct,
    hidden: false,
    line: "",
    status: "",
    startDisabled: running,
    cancelHidden: !running,
    cancelDisabled: running && stop,
    cancelLabel: running && stop ? "Canceling..." : "Cancel",
  };
  if (!running && total === 0 && !errorMsg && !canceled) {
    return Object.assign(out, { hidden: true, startDisabled: false, cancelHidden: true });
  }
  const counts = done + "/" + total + " (" + pct + "%)";
  if (running) {
    out.line = "Rebuilding global faces " + counts;
    if (eta !== undefined && eta !== null && eta !== "" && Number.isFinite(Number(eta)) && Number(eta) >= 0) {
      out.line += " · ETA " + formatShortDuration(Number(eta));
    }
    if (typeof current === "string" && current) out.line += " · " + current;
    out.status = stop ? "Cancel requested. Finishing the current album..." : "";
  } else if (errorMsg) {
    out.line = "Stopped at " + counts;
    out.status = "Rebuild failed: " + errorMsg;
  } else if (canceled) {
    out.line = "Canceled at " + counts;
    out.status = failed > 0 ? "Canceled. " + failed + " albums failed before cancel." : "Canceled.";
  } else {
    out.line = "Done " + done + "/" + total + " (100%)";
    out.status = failed > 0 ? "Done. " + failed + " albums failed." : "Done.";
  }
  return out;
}

// A Faces settings field's value to save: its whole part, at least 1; not a number or 0
// gives the field's default.
export function facesValue(raw, fallback) {
  const n = Math.trunc(Number(String(raw).trim() === "" ? NaN : raw));
  if (!Number.isFinite(n) || n === 0) return fallback;
  return Math.max(1, n);
}
export const PAGE_LIMIT_DEFAULT = 100;
export const MIN_COUNT_DEFAULT = 3;

export const SIGLIP2_FILES = ["image.onnx", "text_model.onnx_data", "text.onnx", "tokenizer.model", "manifest.json"];
export const BUFFALO_FILES = ["det_10g.onnx", "w600k_r50.onnx", "manifest.json"];

export const DOWNLOAD_UNAVAILABLE =
  "Download is unavailable in this running desktop build. Restart/rebuild the desktop app so the new backend method is loaded.";

// "Downloading …" when a download starts: one file, or all of a card's files ("").
export const downloadStartText = (file, label) => (file ? "Downloading " + file + "..." : "Downloading " + label + " files...");

export function downloadProgressText(ev) {
  const file = ev && typeof ev.file === "string" ? ev.file : "";
  const total = Number(ev && ev.total) || 0;
  if (total > 0) return "Downloading " + file + " (" + (Number(ev.done) || 0) + "/" + total + ")...";
  return "Downloading " + file + "...";
}

// The outcome of a finished download: {status, toast} (toast "" for none).
export function downloadResult(result, label) {
  const dir = result && typeof result.directory === "string" ? result.directory : "";
  if (!dir) return { status: "Download cancelled.", toast: "" };
  const count = Array.isArray(result.files) ? result.files.length : Number(result.files) || 0;
  const s = count === 1 ? "" : "s";
  return {
    status: "Downloaded " + count + " file" + s + " to " + dir,
    toast: "Downloaded " + count + " " + label + " file" + s,
  };
}

export const downloadFailure = (e) => "Download failed: " + errorText(e);

// The configuration folder joined with a name, as the page shows the program's files.
export const configPath = (dir, name) => (dir ? dir.replace(/\/+$/, "") + "/" + name : name);
