// What the devices view shows for a device and for the disk, and the receive monitor's list:
// pure rules over status snapshots, so that the page and Node agree. The view owns the DOM.

import { formatDiskSize, formatCount } from "./format.js";

const MIB = 1024 * 1024;

// Online: "Connected", or a text holding "received" or "Uploading to drive". "Syncing",
// "File repaired!", "Not Connected" and error texts count as offline.
export function isOnline(s) {
  const t = s && typeof s.status === "string" ? s.status : "";
  return t === "Connected" || t.includes("received") || t.includes("Uploading to drive");
}

// The status dot: {colour, flicker}. Offline red and steady; online p2p yellow and steady;
// online relay orange, otherwise green, both flickering.
export function statusDot(s) {
  if (!isOnline(s)) return { colour: "red", flicker: false };
  const kind = s && typeof s.linkKind === "string" ? s.linkKind.toLowerCase() : "";
  if (kind === "p2p") return { colour: "yellow", flicker: false };
  if (kind === "relay") return { colour: "orange", flicker: true };
  return { colour: "green", flicker: true };
}

const num = (v) => (typeof v === "number" && Number.isFinite(v) ? v : null);

// The Size cell: {text, tooltip}.
export function sizeCell(s) {
  const total = s ? num(s.diskTotal) || 0 : 0;
  const first = s ? formatDiskSize(num(s.tolvoFolderSize) || 0) : "—";
  const second = total > 0 ? formatDiskSize(total) : "—";
  const text = !s && total === 0 ? "—" : first + "/" + second;
  const photos = s ? num(s.photoCount) || 0 : 0;
  const videos = s ? num(s.videoCount) || 0 : 0;
  const tooltip = photos > 0 || videos > 0 ? photos + " photos, " + videos + " videos" : "Tolvo size / total size";
  return { text, tooltip };
}

// The Safe on PC cell: {pct (null for "—"), tooltip}.
export function safeCell(s) {
  let pct = null;
  if (s && num(s.backupPct) !== null) pct = s.backupPct;
  else if (s && num(s.backupTotal) > 0 && num(s.backupBackedUp) !== null) {
    pct = Math.min(100, Math.round((100 * s.backupBackedUp) / s.backupTotal));
  }
  const count = (v) => (num(v) === null ? "?" : String(v));
  const tooltip = count(s && s.backupBackedUp) + " / " + count(s && s.backupTotal) + " backed up";
  return { pct, tooltip };
}

// The Drive state of a snapshot: connected when the text begins with "Connected"; the account
// is the text between the parentheses.
export function driveState(s) {
  const t = s && typeof s.driveStatus === "string" ? s.driveStatus : "";
  const connected = t.startsWith("Connected");
  const m = /\(([^)]*)\)/.exec(t);
  return { connected, account: connected && m ? m[1] : "" };
}

// The Drive thumbnail sync in progress, or null: {done, total, pct}.
export function driveSync(done, total) {
  const d = Number(done) || 0;
  const t = Number(total) || 0;
  if (!(t > 0 && d < t)) return null;
  return { done: d, total: t, pct: Math.round((d / t) * 100) };
}

// The disk gauges, or null (hidden) without a status or a total.
export function diskGauge(s, locale) {
  const total = s ? num(s.diskTotal) || 0 : 0;
  if (!s || total <= 0) return null;
  const used = num(s.diskUsed) || 0;
  const tolvo = Math.min(num(s.tolvoFolderSize) || 0, used);
  const other = used - tolvo;
  const pct = Math.round((used / total) * 100);
  const free = Math.max(0, total - used);
  const minutes = Math.floor(free / (60 * MIB));
  const video =
    minutes >= 60
      ? "or " + formatCount(Math.floor(minutes / 60), locale) + " hours HD video left"
      : "or " + formatCount(minutes, locale) + " min HD video left";
  const filled = Math.max(0, Math.min(100, pct));
  const otherWidth = used > 0 ? (filled * other) / used : 0;
  return {
    pct,
    used,
    total,
    free,
    tolvo,
    other,
    photosText: formatCount(Math.floor(free / (3 * MIB)), locale) + " more Photos",
    videoText: video,
    // The storage block's track: the filled width split in proportion to bytes.
    otherWidth,
    tolvoWidth: filled - otherWidth,
    otherColour: pct >= 90 ? "red" : pct >= 75 ? "amber" : "green",
    freeLine: formatDiskSize(free) + " free of " + formatDiskSize(total),
  };
}

// The storage block legend, or "" (hidden) when the Tolvo part is 0.
export function storageLegend(tolvoBytes, selected) {
  if (!(tolvoBytes > 0)) return "";
  const parts = [];
  const photos = selected ? num(selected.photoCount) || 0 : 0;
  const videos = selected ? num(selected.videoCount) || 0 : 0;
  if (photos > 0) parts.push(photos + " photos");
  if (videos > 0) parts.push(videos + " videos");
  return "Tolvo folder: " + formatDiskSize(tolvoBytes) + (parts.length ? " (" + parts.join(", ") + ")" : "");
}

// The nickname a rename leaves: null removes it (empty text or the reported name).
export function renamedNickname(text, reported) {
  const t = typeof text === "string" ? text.trim() : "";
  const r = typeof reported === "string" ? reported.trim() : "";
  return t === "" || t === r ? null : t;
}

// The welcome's naming step: the nickname to keep (null removes it).
export function welcomeNickname(fieldText, reported) {
  const prefilled = reported || "My phone";
  const name = (typeof fieldText === "string" ? fieldText.trim() : "") || prefilled;
  return name === prefilled ? null : name;
}

// The first device, in list order, that is online now and was offline at the last redraw
// (never at the first redraw); "" for none.
export function newlyOnline(devices, onlineNow, previous, first) {
  if (first) return "";
  for (const d of devices) {
    const id = d && d.id;
    if (id && onlineNow.get(id) && previous.get(id) === false) return id;
  }
  return "";
}

// The receive monitor: at most 30 entries, newest first.
export const MONITOR_CAP = 30;

export function makeMonitor(nowSeconds) {
  const entries = [];
  return {
    entries,
    // A "monitorAdd" payload; false when it was ignored.
    add(p) {
      if (!p || !p.deviceId || !p.filename) return false;
      const when = Number(p.receivedAt) > 0 ? Number(p.receivedAt) : nowSeconds();
      entries.unshift({
        deviceId: String(p.deviceId),
        deviceName: typeof p.deviceName === "string" ? p.deviceName : "",
        filename: String(p.filename),
        onDrive: !!p.onDrive,
        when,
        thumb: typeof p.thumbDataURL === "string" && p.thumbDataURL.startsWith("data:image/") ? p.thumbDataURL : "",
      });
      entries.length = Math.min(entries.length, MONITOR_CAP);
      return true;
    },
    // A "monitorUpdate" payload: the index of the entry marked as on Drive, or -1.
    update(p) {
      if (!p || p.onDrive !== true) return -1;
      const i = entries.findIndex((e) => e.deviceId === p.deviceId && e.filename === p.filename);
      if (i >= 0) entries[i].onDrive = true;
      return i;
    },
  };
}

// How a drop stream ended: the cause of a last label "Error: <cause>", else null.
export function dropFailure(lastLabel) {
  return typeof lastLabel === "string" && lastLabel.startsWith("Error: ") ? lastLabel.slice(7) : null;
}

// The folder part of a saved path: up to and including its last "/" or "\".
export function folderOf(path) {
  const p = typeof path === "string" ? path : "";
  const at = Math.max(p.lastIndexOf("/"), p.lastIndexOf("\\"));
  return at >= 0 ? p.slice(0, at + 1) : "";
}

// Whether "Open in Drive" may open the link.
export const safeDriveLink = (link) => typeof link === "string" && /^https:\/\/[^\s]+$/i.test(link);

// The promise, or the error `message` once ms have passed (the call itself may still end
// later). setTimer: setTimeout, or a fake clock's.
export function withTimeout(promise, ms, message, setTimer) {
  return new Promise((resolve, reject) => {
    setTimer(() => reject(new Error(message)), ms);
    promise.then(resolve, reject);
  });
}
