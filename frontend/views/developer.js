// The developer tabs (Debug, DB, Network), shown only in developer mode. Each reads its route
// once when its tab is opened and every 3000 ms while it is shown; failed requests are ignored
// and the lists keep their last content. The Network view remembers its sub-tab and filter
// until the page reloads.

import { request, getJSON, BASE } from "../platform.js";
import { dbHeader, httpEntry, udpEntries, toggleFilter, localIPsLine } from "../lib/settings.js";
import { el } from "./dom.js";

const POLL_MS = 3000;

async function post(path, query) {
  try {
    const r = await request("POST", path, query);
    return r.ok;
  } catch {
    return false;
  }
}

// One boxed entry; its lines keep their line breaks.
const entry = (lines) => el("div", { class: "dev-entry" }, ...lines.map((l) => el("div", { class: "dev-line", text: l })));

function fill(list, nodes, emptyText) {
  list.replaceChildren(...(nodes.length ? nodes : [el("div", { class: "small dev-empty", text: emptyText })]));
  list.scrollTop = list.scrollHeight;
}

// frame: {state (its tab and selected device), locale}. Gives {open(tab)} for the frame's
// tab switch.
export function installDeveloperViews(frame) {
  const { state } = frame;

  // ---- Debug ----
  const debugList = el("div", { class: "dev-list", id: "debug-list" });
  let debugLogs = [];
  const drawDebug = () => fill(debugList, debugLogs.map((t) => entry([String(t)])), "No events yet");
  document.getElementById("panel-debug").append(
    el("div", { class: "dev-head" },
      el("span", { class: "small", text: "Actionable events only (HTTP health, sync, upload)" }),
      el("button", { id: "debug-clear", class: "small-btn", text: "Clear", onclick: async () => {
        await post("/debug", { clear: 1 });
        debugLogs = [];
        drawDebug();
      } })),
    debugList);
  async function readDebug() {
    const j = await getJSON("/debug");
    if (!j) return;
    debugLogs = Array.isArray(j.logs) ? j.logs : [];
    drawDebug();
  }

  // ---- DB ----
  const dbTitle = el("span", { id: "db-header", text: dbHeader(0) });
  const dbList = el("div", { class: "dev-list", id: "db-list" });
  let dbItems = [];
  const whenText = (secs) => {
    const d = new Date(Number(secs) * 1000);
    return isNaN(d.getTime()) ? "" : d.toLocaleString(frame.locale);
  };
  function drawDb() {
    dbTitle.textContent = dbHeader(dbItems.length);
    const device = state.selected || "";
    fill(dbList, dbItems.map((it) => {
      const img = el("img", { class: "db-thumb", width: "48", height: "48", alt: "" });
      img.addEventListener("error", () => (img.hidden = true));
      img.src = BASE + "/thumbnail/" + encodeURIComponent(device) + "/" + encodeURIComponent(String(it.filename || ""));
      return el("div", { class: "dev-entry db-row", "data-id": String(it.id) },
        img,
        el("button", { class: "small-btn danger db-delete", text: "Delete row", onclick: async () => {
          await post("/db", { delete: it.id, device });
          await readDb();
        } }),
        el("div", { class: "db-cells" },
          el("div", { class: "db-original", text: String(it.original_name ?? "") }),
          el("div", { class: "small mono db-filename", text: String(it.filename ?? "") }),
          el("div", { class: "small db-when", text: whenText(it.received_at) + " · " + (it.size_bytes ?? 0) })));
    }), "No records");
  }
  document.getElementById("panel-db").append(
    el("div", { class: "dev-head" },
      dbTitle,
      el("button", { id: "db-clear", class: "small-btn danger", text: "Clear all", onclick: async () => {
        if (!window.confirm("Delete all records? This cannot be undone.")) return;
        await post("/db", { deleteAll: 1, device: state.selected || "" });
        dbItems = [];
        drawDb();
      } })),
    dbList);
  async function readDb() {
    const j = await getJSON("/db", { device: state.selected || "" });
    if (!j) return;
    dbItems = Array.isArray(j.items) ? j.items : [];
    drawDb();
  }

  // ---- Network ----
  let net = { items: [], udpItems: [], actionItems: [], localIPs: null, snifferRunning: false };
  let sub = "http";
  let filter = "";
  const netList = el("div", { class: "dev-list", id: "network-list" });
  const ipLine = el("div", { id: "network-ips", class: "small mono", text: localIPsLine(null) });
  const snifferState = el("span", { id: "sniffer-state", text: "stopped" });
  const filterIn = el("button", { id: "filter-incoming", class: "small-btn", text: "incoming udp msg" });
  const filterOut = el("button", { id: "filter-outgoing", class: "small-btn", text: "broadcasting udp msg" });
  const udpControls = el("div", { class: "dev-head", id: "udp-controls", hidden: "" },
    el("button", { id: "sniffer-start", class: "small-btn", text: "Start sniffer", onclick: () => switchSniffer("startSniffer") }),
    el("button", { id: "sniffer-stop", class: "small-btn", text: "Stop sniffer", onclick: () => switchSniffer("stopSniffer") }),
    snifferState, filterIn, filterOut);
  const subButtons = {};
  for (const [name, label] of [["http", "HTTP"], ["udp", "UDP"], ["actions", "Actions"]]) {
    subButtons[name] = el("button", { class: "subtab", "data-sub": name, text: label, onclick: () => {
      sub = name;
      drawNetwork();
      if (name !== "http") readNetwork();
    } });
  }
  function drawNetwork() {
    for (const [name, b] of Object.entries(subButtons)) b.classList.toggle("active", name === sub);
    udpControls.hidden = sub !== "udp";
    ipLine.textContent = localIPsLine(net.localIPs);
    snifferState.textContent = net.snifferRunning ? "running" : "stopped";
    snifferState.className = net.snifferRunning ? "green" : "";
    filterIn.classList.toggle("active", filter === "incoming");
    filterOut.classList.toggle("active", filter === "outgoing");
    if (sub === "http") fill(netList, (Array.isArray(net.items) ? net.items : []).map((e) => entry(httpEntry(e || {}))), "No HTTP requests yet");
    else if (sub === "udp") fill(netList, udpEntries(net.udpItems, filter).map(entry), "No UDP messages yet");
    else fill(netList, (Array.isArray(net.actionItems) ? net.actionItems : []).map((t) => entry([String(t)])), "No applicative actions yet");
  }
  filterIn.addEventListener("click", () => {
    filter = toggleFilter(filter, "incoming");
    drawNetwork();
  });
  filterOut.addEventListener("click", () => {
    filter = toggleFilter(filter, "outgoing");
    drawNetwork();
  });
  async function switchSniffer(key) {
    await post("/network", { [key]: 1 });
    await readNetwork();
  }
  document.getElementById("panel-network").append(
    el("div", { class: "small", text: "HTTP/UDP=raw traffic. Actions=applicative (listener + what happened). Independent of sniffer." }),
    el("div", { class: "dev-head" },
      subButtons.http, subButtons.udp, subButtons.actions,
      el("button", { id: "network-clear", class: "small-btn", text: "Clear", onclick: async () => {
        await post("/network", { clear: 1 });
        net = Object.assign({}, net, { items: [], udpItems: [], actionItems: [] });
        drawNetwork();
      } })),
    ipLine, udpControls, netList);
  async function readNetwork() {
    const j = await getJSON("/network");
    if (!j) return;
    net = {
      items: j.items || [],
      udpItems: j.udpItems || [],
      actionItems: j.actionItems || [],
      localIPs: j.localIPs,
      snifferRunning: j.snifferRunning === true,
    };
    drawNetwork();
  }
  drawDebug();
  drawDb();
  drawNetwork();

  const readers = { debug: readDebug, db: readDb, network: readNetwork };
  setInterval(() => {
    const read = readers[state.tab];
    if (read && state.devMode) read();
  }, POLL_MS);
  return {
    open(tab) {
      if (readers[tab]) readers[tab]();
    },
  };
}
