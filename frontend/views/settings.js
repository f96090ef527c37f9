// The Settings tab below the storage block: the relay card, the thumbnail parallelism, the
// model warm-up, and the configuration and log file lines. Every value is read again each
// time the tab is shown; nothing is kept between visits. The relay card follows the frame's
// relay poll (the page event "tolvo:relay"); the warm-up rows also follow "modelWarmupProgress".

import { call } from "../platform.js";
import { relayCard, clampParallelism, warmupRows, configLine, logLine } from "../lib/settings.js";
import { el } from "./dom.js";

const errText = (e) => (e && e.message ? e.message : String(e));

// A bound call's outcome: {missing}, {answer} or {error}.
async function outcomeOf(name, ...args) {
  const p = call(name, ...args);
  if (!p) return { missing: true };
  try {
    return { answer: await p };
  } catch (e) {
    return { error: errText(e) };
  }
}

const bars = () => el("span", { class: "relay-bars" }, el("i"), el("i"), el("i"), el("i"));

// frame: {showToast(text)}. Gives {refresh()} for the frame's tab switch.
export function installSettingsView(frame) {
  const panel = document.getElementById("panel-settings");

  // ---- relay card ----
  const relayAddress = el("div", { id: "relay-address", class: "mono small", text: "—" });
  const relayBars = bars();
  relayBars.id = "relay-card-bars";
  const relayNone = el("span", { id: "relay-card-none", text: "—" });
  const relayDevice = el("span", { id: "relay-device", class: "mono", text: "—" });
  const relayCardEl = el("div", { class: "card", id: "settings-relay" },
    el("h3", { text: "Out of WIFI Relay Support" }),
    relayAddress,
    el("div", { class: "settings-line" }, relayBars, relayNone),
    el("div", { class: "settings-line" }, el("span", { text: "PC signaling name" }), relayDevice));
  function applyRelay(outcome) {
    const c = relayCard(outcome);
    relayAddress.textContent = c.address;
    relayDevice.textContent = c.device;
    relayNone.hidden = c.bars !== "none";
    relayBars.hidden = c.bars === "none";
    relayBars.classList.toggle("full", c.bars === "full");
    relayBars.title = c.tooltip;
  }
  applyRelay({ missing: true });
  document.addEventListener("tolvo:relay", (ev) => applyRelay(ev.detail));

  // ---- thumbnail parallelism ----
  const select = el("select", { id: "thumb-parallelism" });
  for (let i = 1; i <= 10; i++) select.append(el("option", { value: String(i), text: String(i) }));
  const recommended = el("div", { id: "thumb-recommended", class: "small", text: "Recommended for this PC: —" });
  const parCard = el("div", { class: "card", id: "settings-parallelism" },
    el("h3", { text: "Thumbnail parallelism" }),
    select,
    recommended,
    el("div", { class: "small", text: "Default is 1. Higher values create thumbnails in parallel and can use more CPU." }));
  async function readParallelism() {
    const cur = await outcomeOf("GetThumbnailParallelism");
    select.value = String(clampParallelism("answer" in cur ? cur.answer : 1));
    const rec = await outcomeOf("GetRecommendedThumbnailParallelism");
    recommended.textContent = "Recommended for this PC: " + ("answer" in rec ? clampParallelism(rec.answer) : "—");
  }
  select.addEventListener("change", async () => {
    const n = clampParallelism(select.value);
    const set = await outcomeOf("SetThumbnailParallelism", n);
    if ("answer" in set) {
      await readParallelism();
      frame.showToast("Thumbnail parallelism set to " + n);
    } else {
      frame.showToast("Failed to update setting: " + (set.error || "not available"));
      await readParallelism();
    }
  });

  // ---- model warm-up ----
  const warmBox = el("input", { type: "checkbox", id: "warm-on-startup" });
  const warmLine = el("div", { id: "warm-current", class: "small", text: "Current: —" });
  const row = (id, title) => {
    const fill = el("div", { class: "line-gauge-fill", id: id + "-bar" });
    const label = el("span", { class: "small", id: id + "-label" });
    return { fill, label, node: el("div", { class: "warmup-row", id }, el("span", { class: "warmup-name", text: title }), el("div", { class: "line-gauge" }, fill), label) };
  };
  const vectorRow = row("warm-vector", "Vector search");
  const faceRow = row("warm-face", "Face search");
  const warmCard = el("div", { class: "card warm-card grey", id: "settings-warmup" },
    el("h3", { text: "Model warmup" }),
    el("div", { class: "small", text: "Choose whether active vector and face models load during desktop startup or lazily on first search/index use." }),
    el("label", { class: "settings-line" }, warmBox, el("span", { text: "Warm models on startup" })),
    warmLine, vectorRow.node, faceRow.node);
  const currentText = (on) => (on ? "Current: warm models on startup" : "Current: by first search");
  function applyWarmRows(status) {
    const r = warmupRows(status);
    for (const [rowEl, v] of [[vectorRow, r.vector], [faceRow, r.face]]) {
      rowEl.fill.style.width = v.pct + "%";
      rowEl.fill.className = "line-gauge-fill " + v.colour;
      rowEl.label.textContent = v.label;
    }
    warmCard.className = "card warm-card " + r.block;
  }
  async function readWarmup() {
    const on = await outcomeOf("GetWarmModelsOnStartup");
    if ("answer" in on) {
      warmBox.checked = on.answer === true;
      warmLine.textContent = currentText(warmBox.checked);
    } else {
      warmLine.textContent = "Current: —";
    }
    const st = await outcomeOf("GetModelWarmupStatus");
    applyWarmRows("answer" in st ? st.answer : {});
  }
  warmBox.addEventListener("change", async () => {
    const on = warmBox.checked;
    const before = !on;
    warmLine.textContent = currentText(on);
    const set = await outcomeOf("SetWarmModelsOnStartup", on);
    if (!("answer" in set)) {
      warmBox.checked = before;
      warmLine.textContent = currentText(before);
      frame.showToast("Could not save model warmup setting");
    }
  });
  document.addEventListener("tolvo:event", (ev) => {
    if (ev.detail.name === "modelWarmupProgress") applyWarmRows(ev.detail.payload);
  });

  // ---- configuration file and logs ----
  const openLogs = () => {
    const p = call("OpenLogsDir");
    if (p) p.catch((e) => console.error("OpenLogsDir:", e));
  };
  const configName = el("span", { id: "config-name", class: "mono", text: "base_path.json" });
  const configDir = el("div", { id: "config-dir", class: "small mono", hidden: "" });
  const configCard = el("div", { class: "card", id: "settings-config" },
    el("h3", { text: "Configuration file" }),
    el("div", { class: "small", text: "Desktop settings: backup location, AI search model, face recognition model." }),
    configName, configDir,
    el("div", {}, el("button", { id: "open-config-folder", class: "small-btn", text: "Open configuration folder", onclick: openLogs })));
  const logName = el("span", { id: "log-name", class: "mono", text: "tolvo.log" });
  const logDir = el("div", { id: "log-dir", class: "small mono", hidden: "" });
  const logCard = el("div", { class: "card", id: "settings-logs" },
    el("h3", { text: "Application logs" }),
    logName,
    el("div", { class: "small" }, "Desktop diagnostics (truncated on each launch). ", el("span", { class: "mono", text: "exceptions.log" }), " lives in the same folder."),
    logDir,
    el("div", {}, el("button", { id: "open-logs-folder", class: "small-btn", text: "Open logs folder", onclick: openLogs })));
  const showLine = (nameEl, dirEl, line) => {
    nameEl.textContent = line.name;
    nameEl.title = line.tooltip;
    dirEl.textContent = line.dir;
    dirEl.hidden = line.dir === "";
  };
  async function readFiles() {
    const log = await outcomeOf("GetLogFileInfo");
    let conf = await outcomeOf("GetConfigFileInfo");
    if (!("answer" in conf)) conf = log;
    showLine(configName, configDir, configLine("answer" in conf ? conf.answer : null));
    showLine(logName, logDir, logLine("answer" in log ? log.answer : null));
  }

  panel.append(el("div", { class: "settings-grid" }, relayCardEl, parCard, warmCard, configCard, logCard));

  return {
    async refresh() {
      await Promise.all([readParallelism(), readWarmup(), readFiles()]);
    },
  };
}
