// The rules of bringing folders into a device's library from the Memories tab: album names,
// the duplicate review dialog (its texts, buttons and the examination poll, as a controller
// that the view draws), the review queue with the scan's quit mark, the import check's stages
// and the restore's outcome. Pure; the only waits are the clock handed in.

import { formatBytes, formatCount } from "./format.js";

const text = (v) => (typeof v === "string" ? v : "");
const num = (v) => (typeof v === "number" && Number.isFinite(v) ? v : Number(v) || 0);
const errText = (e) => (e && e.message ? e.message : String(e));

// ---- names ----

// The last element of a chosen folder ("/" and "\" both split); "folder" when there is none.
export function leafName(path) {
  const parts = text(path).split(/[\\/]/).filter((p) => p !== "");
  return parts.length ? parts[parts.length - 1] : "folder";
}

// The album name typed by the user, made safe as a folder name: trimmed, every run of white
// space as "_", the characters a folder name cannot hold and the control characters dropped;
// nothing left gives "folder_" and the time in milliseconds.
export function cleanAlbumName(typed, nowMs) {
  const s = text(typed)
    .trim()
    .replace(/\s+/g, "_")
    .replace(/[/\\:*?<>|"\u0000-\u001f\u007f]/g, "");
  return s === "" ? "folder_" + nowMs : s;
}

// ---- the review record ----

// A review as the dialog reads it: the prepared record, or the scan's exact match (name, path).
export function reviewFrom(raw) {
  const r = raw && typeof raw === "object" ? raw : {};
  return {
    id: text(r.id),
    deviceId: text(r.deviceId),
    path: text(r.path),
    name: text(r.name),
    exact: text(r.exact),
    candidates: (Array.isArray(r.candidates) ? r.candidates : [])
      .filter((c) => c && typeof c === "object")
      .map((c) => ({ name: text(c.name), path: text(c.path), reason: text(c.reason) })),
  };
}

export const exactReview = (p) => reviewFrom({ exact: text(p && p.name), path: text(p && p.path) });

export const needsReview = (r) => r.exact !== "" || r.candidates.length > 0;

// ---- the review dialog ----

export const REVIEW_TEXTS = Object.freeze({
  exactTitle: "This directory already exists",
  candidatesTitle: "Possible duplicate folders",
  exactText: "This exact directory is already used by an album and cannot be added again.",
  candidatesText:
    "Cached names, file counts or total bytes suggest a possible duplicate. Examine only these folders with SHA-256, or add without examination. A conflicting album name gets a numeric suffix.",
  examiningTitle: "Examining folder contents",
  examiningText: "Reading photos and videos from the new folder and the listed suspects. You can cancel this examination.",
  preparing: "Preparing examination…",
  listing: "Listing media files…",
  expiredText: "This review is no longer available. Select the folder again.",
});

const ENDINGS = {
  cancelled: ["Examination cancelled", "The examination stopped. Unfinished comparisons are unverified. You can still add the folder."],
  complete: ["Examination results", "Review the comparisons below. You can choose to add this folder, even if its media is identical."],
  other: ["Examination incomplete", "Some contents could not be verified. You can try again or add the folder without verification."],
};

export function resultLine(result) {
  if (!result) return "Not verified";
  switch (result.status) {
    case "identical":
      return "Identical media (SHA-256 verified)";
    case "different":
      return "Different media";
    case "unavailable":
    case "error":
      return "Could not verify: " + text(result.detail);
    default:
      return "Not verified";
  }
}

// The gauge of a running examination: {pct (null: indeterminate), phase, text}.
export function examGauge(p) {
  const phase = text(p && p.phase) || REVIEW_TEXTS.preparing;
  const done = num(p && p.done);
  const total = num(p && p.total);
  if (total <= 0) return { pct: null, phase, text: REVIEW_TEXTS.listing };
  const pct = Math.min(100, (done * 100) / total);
  return { pct, phase, text: Math.floor(pct) + "% · " + formatBytes(done) + " / " + formatBytes(total) };
}

const button = (label, shown = true) => ({ label, shown, disabled: false });

// The dialog of one review. env: {ops: {resolve(id, add), startExam(id), progress(id),
// cancelExam(id), stopScan()}, sleep(ms), toast(text), onQuit(), render(model)}; scan: the
// review came from a running scan. done gives the album name when the folder was added, else
// null. The model's phase: "deciding", "examining", "results", "expired", "closed".
export function makeReviewDialog(raw, scan, env) {
  const review = reviewFrom(raw);
  const exact = review.exact !== "";
  const m = {
    phase: "deciding",
    title: exact ? REVIEW_TEXTS.exactTitle : REVIEW_TEXTS.candidatesTitle,
    description: exact ? REVIEW_TEXTS.exactText : REVIEW_TEXTS.candidatesText,
    path: review.path,
    list: exact ? "Existing folder: " + review.exact : review.candidates.map((c) => c.name + "\n" + c.reason).join("\n\n"),
    progress: { shown: false, pct: null, phase: "", text: "" },
    skip: button(exact ? "Close" : "Skip folder"),
    quit: button("Quit scan", scan),
    examine: button("Examine with SHA-256", !exact),
    cancel: button("Cancel examination", false),
    add: button("Add without examination", !exact),
    examined: false,
    deciding: false,
  };
  let finish;
  const done = new Promise((r) => (finish = r));
  const draw = () => env.render(m);
  const close = (name) => {
    if (m.phase === "closed") return;
    m.phase = "closed";
    draw();
    finish(name);
  };
  const setAll = (disabled) => {
    for (const b of [m.skip, m.quit, m.examine, m.cancel, m.add]) b.disabled = disabled;
  };

  async function decide(add) {
    if (m.phase === "closed" || m.phase === "examining" || m.deciding) return;
    if (m.phase === "expired") {
      if (!add) close(null);
      return;
    }
    m.quit.shown = false;
    if (exact) {
      close(null);
      return;
    }
    m.deciding = true;
    setAll(true);
    draw();
    try {
      const answer = await env.ops.resolve(review.id, add);
      close(add ? text(answer) || review.name : null);
    } catch (e) {
      env.toast(errText(e));
      close(null);
    }
  }

  function endBusy() {
    m.skip.disabled = false;
    m.add.disabled = false;
    m.examine.shown = true;
    m.examine.disabled = false;
    m.cancel.shown = false;
    m.progress.shown = false;
  }

  function showEnd(p) {
    endBusy();
    m.phase = "results";
    const [title, description] = ENDINGS[p.state === "cancelled" || p.state === "complete" ? p.state : "other"];
    m.title = title;
    m.description = description;
    const results = Array.isArray(p.results) ? p.results : [];
    m.list = review.candidates
      .map((c) => c.name + "\n" + resultLine(results.find((r) => r && r.name === c.name)))
      .join("\n\n");
    m.add.label = results.some((r) => r && r.status === "identical") ? "Add anyway" : "Add folder";
  }

  async function poll() {
    for (;;) {
      if (m.phase === "closed") return;
      let p;
      try {
        p = (await env.ops.progress(review.id)) || {};
      } catch {
        if (m.phase === "closed") return;
        endBusy();
        m.phase = "expired";
        m.description = REVIEW_TEXTS.expiredText;
        m.add.disabled = true;
        m.examine.disabled = true;
        draw();
        return;
      }
      if (m.phase === "closed") return;
      if (p.state !== "running") {
        showEnd(p);
        draw();
        return;
      }
      const g = examGauge(p);
      m.progress = { shown: true, pct: g.pct, phase: g.phase, text: g.text };
      draw();
      await env.sleep(250);
    }
  }

  async function examine() {
    if (exact || m.phase === "closed" || m.phase === "examining" || m.phase === "expired" || m.deciding) return;
    m.examined = true;
    m.phase = "examining";
    m.quit.shown = false;
    m.quit.disabled = true;
    m.add.disabled = true;
    m.skip.disabled = true;
    m.examine.shown = false;
    m.cancel.shown = true;
    m.cancel.disabled = true;
    m.progress = { shown: true, pct: null, phase: REVIEW_TEXTS.preparing, text: "" };
    m.title = REVIEW_TEXTS.examiningTitle;
    m.description = REVIEW_TEXTS.examiningText;
    draw();
    try {
      await env.ops.startExam(review.id);
    } catch (e) {
      if (m.phase === "closed") return;
      endBusy();
      m.phase = "deciding";
      m.description = errText(e);
      draw();
      return;
    }
    if (m.phase === "closed") return;
    m.cancel.disabled = false;
    draw();
    await poll();
  }

  async function cancelExam() {
    if (m.phase !== "examining" || !m.cancel.shown || m.cancel.disabled) return;
    m.cancel.disabled = true;
    draw();
    try {
      await env.ops.cancelExam(review.id);
    } catch (e) {
      env.toast(errText(e));
      if (m.phase === "examining") {
        m.cancel.disabled = false;
        draw();
      }
    }
  }

  async function quit() {
    if (!scan || !m.quit.shown || m.quit.disabled || m.phase !== "deciding" || m.deciding) return;
    setAll(true);
    draw();
    try {
      await env.ops.stopScan();
    } catch (e) {
      env.toast(errText(e));
      setAll(false);
      draw();
      return;
    }
    env.onQuit();
    close(null);
  }

  const press = {
    skip: () => decide(false),
    add: () => decide(true),
    examine,
    cancel: cancelExam,
    quit,
  };
  draw();
  return {
    model: m,
    done,
    press,
    // The dialog's own cancel (Escape): cancels a running examination, else skips.
    escape: () => (m.phase === "examining" ? cancelExam() : decide(false)),
  };
}

// ---- the review queue ----

// Reviews shown strictly one after another. show(review, scanGen) runs one dialog and gives its
// answer; scanGen is the scan the review belongs to (null for the user's own add). A quit scan's
// queued and later reviews are skipped without showing (their answer is null); the mark is
// dropped when the next scan starts.
export function makeReviewQueue(show) {
  let gen = 0;
  let quitGen = -1;
  let tail = Promise.resolve();
  return {
    scanStarted() {
      gen += 1;
      quitGen = -1;
    },
    currentScan: () => gen,
    quit(scanGen) {
      if (scanGen === gen) quitGen = gen;
    },
    isQuit: (scanGen) => scanGen !== null && scanGen === quitGen,
    push(review, scan) {
      const scanGen = scan ? gen : null;
      const run = tail.then(() => (scanGen !== null && scanGen === quitGen ? null : show(review, scanGen)));
      tail = run.catch(() => null);
      return run;
    },
  };
}

// ---- the scan's activity lines ----

export const scanStartedLine = (folder) => "Scanning \"" + folder + "\" for memory albums…";
export const scanFinishedLine = (count) => "Finished scan " + num(count) + " albums";
export const checkFailedLine = (path) => "Could not check folder: " + text(path);
export const checkFailedToast = (path, error) => "Folder skipped: " + text(path) + ". " + text(error);

// ---- import of an album folder ----

// The modal after the check: {pct, label, details, message, canImport}.
export function validationView(answer, locale) {
  const a = answer && typeof answer === "object" ? answer : {};
  const dash = (v) => text(v) || "-";
  const yes = (v) => (v ? "yes" : "no");
  const lines = [
    "Album: " + dash(a.albumName),
    "Media rows: " + formatCount(num(a.mediaCount), locale),
    "Source: " + dash(a.sourcePath),
    "Destination: " + dash(a.destination),
    "Vector index: " + yes(a.hasVectorIndex),
    "Face index: " + yes(a.hasFaceIndex),
  ];
  const files = Array.isArray(a.checkedFiles) ? a.checkedFiles : [];
  const thumbs = Array.isArray(a.checkedThumbs) ? a.checkedThumbs : [];
  if (files.length) lines.push("", "Checked source files:", ...files.map((f) => "- " + f));
  if (thumbs.length) lines.push("", "Checked thumbnails:", ...thumbs.map((f) => "- " + f));
  const message = text(a.message);
  if (message) lines.push("", message);
  const canImport = !!a.ok && !!a.canImport;
  return {
    pct: canImport ? 100 : 90,
    label: canImport ? "Album is ready" : "Album needs attention",
    details: lines.join("\n"),
    message: message || "Validation finished.",
    canImport,
  };
}

// ---- restore of the hierarchy ----

// An answer body read as JSON; anything unreadable is an empty object.
export function restoreBody(raw) {
  try {
    const v = JSON.parse(raw);
    return v && typeof v === "object" && !Array.isArray(v) ? v : {};
  } catch {
    return {};
  }
}

// outcome: {failed} or {body}; the activity line and the toast.
export function restoreOutcome(outcome) {
  if (!outcome || outcome.failed) return { log: "Hierarchy restore failed", toast: "Failed to restore hierarchy" };
  const b = outcome.body || {};
  if (b.restored === false || b.message === "nothing_to_restore") return { log: "Nothing to restore", toast: "Nothing to restore" };
  return { log: "Album Hirarchy Restored to origin", toast: "Hierarchy restored" };
}

export const RESTORE_MIN_MS = 900;
