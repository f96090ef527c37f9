// The Settings, About and developer views' pure rules: the relay card, the thumbnail
// parallelism choice, the model warm-up rows and overall line (shared with the start-up
// loader), the configuration and log file lines, and the developer lists' entries.

// ---- relay card ----

// outcome as for the title-bar indicator: {missing}, {error} or {answer}. Gives the card's
// address line, device name, bars and tooltip.
export function relayCard(outcome) {
  if (!outcome || outcome.missing) return { address: "—", device: "—", bars: "none", tooltip: "" };
  if ("error" in outcome) return { address: "—", device: "—", bars: "struck", tooltip: "Could not read relay status" };
  const a = outcome.answer && typeof outcome.answer === "object" ? outcome.answer : {};
  const text = (v) => (typeof v === "string" && v !== "" ? v : "—");
  const registered = a.registered === true;
  return {
    address: text(a.statusUrl),
    device: text(a.deviceId),
    bars: registered ? "full" : "struck",
    tooltip: registered ? "PC listed on relay /status" : "PC not listed on relay /status",
  };
}

// ---- thumbnail parallelism ----

// A worker count as the selector shows it: 1 to 10; anything that is not a number reads as 1.
export function clampParallelism(v) {
  const n = typeof v === "number" ? v : typeof v === "string" && v.trim() !== "" ? Number(v) : NaN;
  if (!Number.isFinite(n)) return 1;
  return Math.min(10, Math.max(1, Math.round(n)));
}

// ---- model warm-up ----

// The status's key in lower-camel form, else with a capital first letter.
function key(s, name) {
  if (!s || typeof s !== "object") return undefined;
  if (name in s) return s[name];
  return s[name[0].toUpperCase() + name.slice(1)];
}

export function readWarmup(s) {
  const str = (v, d) => (typeof v === "string" && v !== "" ? v : d);
  const total = key(s, "total");
  const w = {
    running: key(s, "running") === true,
    done: Number(key(s, "done")) || 0,
    total: total === undefined || total === null || !Number.isFinite(Number(total)) ? 2 : Number(total),
    phase: str(key(s, "phase"), ""),
    vectorReady: key(s, "vectorReady") === true,
    faceReady: key(s, "faceReady") === true,
    vectorName: str(key(s, "vectorModelName"), "vector search model"),
    faceName: str(key(s, "faceModelName"), "face recognition model"),
    message: str(key(s, "message"), ""),
    error: str(key(s, "error"), ""),
  };
  // Outside a run, the models already in memory count as done.
  if (!w.running) w.done = Math.max(w.done, (w.vectorReady ? 1 : 0) + (w.faceReady ? 1 : 0));
  return w;
}

// The two rows of the Settings card and the card's colour.
export function warmupRows(status) {
  const w = readWarmup(status);
  const row = (ready, phase, name) => {
    if (ready) return { pct: 100, label: "In memory: " + name, colour: "green" };
    if (w.running && w.phase === phase) return { pct: 50, label: "Loading into memory: " + name, colour: "cyan" };
    return { pct: 0, label: "Not loaded yet: " + name, colour: "grey" };
  };
  const vector = row(w.vectorReady, "vector", w.vectorName);
  const face = row(w.faceReady, "face", w.faceName);
  if (w.error && !w.running && !w.vectorReady && !w.faceReady) face.label += ". " + w.error;
  let block = "grey";
  if (w.vectorReady && w.faceReady && !w.running) block = "green";
  else if (w.error) block = "amber";
  return { vector, face, block };
}

// The loader's one gauge and its overall label.
export function warmupOverall(status) {
  const w = readWarmup(status);
  if (w.running) {
    const pct = w.total > 0 ? Math.round((w.done / w.total) * 100) : 15;
    const what = w.phase === "vector" ? w.vectorName : w.phase === "face" ? w.faceName : "models";
    return { pct, label: "Loading " + what + " into memory (" + Math.min(w.done + 1, w.total) + "/" + w.total + ")" };
  }
  const pct = w.total > 0 ? Math.round((w.done / w.total) * 100) : 0;
  let label;
  if (w.vectorReady && w.faceReady) label = "In memory: " + w.vectorName + " and " + w.faceName;
  else if (w.vectorReady) label = "In memory: " + w.vectorName + ". Not loaded yet: " + w.faceName;
  else if (w.faceReady) label = "In memory: " + w.faceName + ". Not loaded yet: " + w.vectorName;
  else if (!w.message) label = "Not loaded yet: " + w.vectorName + " and " + w.faceName;
  else label = w.message || "Models are not warmed yet";
  return { pct, label };
}

// ---- file lines ----

const CONFIG_NAME = "base_path.json";
const str = (v) => (typeof v === "string" ? v : "");

// The configuration file line from a file-information answer (null when the read failed).
export function configLine(info) {
  const i = info && typeof info === "object" ? info : {};
  const dir = str(i.dir);
  const tooltip = str(i.fileName) === CONFIG_NAME ? str(i.path) : dir.replace(/[/\\]$/, "") + "/" + CONFIG_NAME;
  return { name: CONFIG_NAME, tooltip, dir };
}

export function logLine(info) {
  const i = info && typeof info === "object" ? info : {};
  return { name: str(i.fileName) || "tolvo.log", tooltip: str(i.path), dir: str(i.dir) };
}

// ---- developer lists ----

export const dbHeader = (count) => "backed_up_files table (debug only) · " + count + " rows";

export function httpEntry(e) {
  const lines = ["[" + str(e.datetime) + "] IN " + str(e.method) + " " + str(e.url), "→ OUT " + (e.code ?? "")];
  if (e.result !== undefined && e.result !== null && e.result !== "") lines.push(String(e.result));
  return lines;
}

// filter: "", "incoming" or "outgoing".
export function udpEntries(items, filter) {
  const list = Array.isArray(items) ? items : [];
  return list
    .filter((e) => e && (!filter || e.direction === filter))
    .map((e) => {
      const incoming = e.direction === "incoming";
      const lines = [
        "[" + str(e.datetime) + "] " + (incoming ? "← IN" : "→ OUT") + " from " + str(e.from) + " (" + (e.size ?? 0) + " bytes)",
        str(e.contentHex),
      ];
      if (incoming) lines.push("got message for me - " + (str(e.fullContentHex) || str(e.contentHex)));
      return lines;
    });
}

// A click on a filter: the one active filter, or none when the active one is clicked again.
export const toggleFilter = (current, clicked) => (current === clicked ? "" : clicked);

export const localIPsLine = (ips) => "IP: " + (Array.isArray(ips) && ips.length ? ips.join(", ") : "—");
