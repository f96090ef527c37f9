// The page's entry: the frame every view shares. Start-up and its loader, tabs, the central
// status application, full refreshes, the window shell's events, the fast status poll, the
// background task panel, toasts, the update note, the relay indicator, the guided tours and
// the device modals. Program text reaches the page only through textContent and attributes.

import { call, binding, hasRuntime, onEvent, request, getJSON, openExternal } from "./platform.js";
import { pageLocale, formatUptime, buildLine } from "./lib/format.js";
import { KEYS, makeStore, makeUpdateNote } from "./lib/storage.js";
import { makeStatusCache, anyJobRunning } from "./lib/status.js";
import { chooseTask, panelTexts, taskKey } from "./lib/panel.js";
import { waitForServer } from "./lib/readiness.js";
import { makeRefreshQueue, makeFolderReader } from "./lib/refresh.js";
import { deviceLabel, objectFrom } from "./lib/devices.js";
import { setText } from "./lib/dom_patch.js";
import { relayIndicator } from "./lib/relay.js";
import { startTour } from "./lib/tours.js";
import { installDeviceModals } from "./views/device_modals.js";
import { installDevicesView } from "./views/devices.js";
import { installSettingsView } from "./views/settings.js";
import { installAboutView } from "./views/about.js";
import { installDeveloperViews } from "./views/developer.js";
import { warmupOverall } from "./lib/settings.js";
import { installMemoriesView } from "./views/memories.js";
import { installIntakeView } from "./views/intake.js";
import { albumList, emptySnapshot, snapshotFrom } from "./lib/memories.js";
import { installComponentsView } from "./views/components.js";
// Addresses left as configuration values; an empty one hides its link.
import config from "./config.json" with { type: "json" };

const $ = (id) => document.getElementById(id);
// The locale every view formats with (see pageLocale for the POSIX case).
export const locale = pageLocale(navigator.language);
const store = makeStore(() => window.localStorage);
const updateNote = makeUpdateNote(store);
const statusCache = makeStatusCache();

const ORDINARY_TABS = ["main", "memories", "settings", "components", "about"];
const DEV_TABS = ["debug", "db", "network"];
const SECTION = { main: "Devices", memories: "Memory Albums", settings: "Settings", components: "Components", about: "About" };

const state = {
  tab: "main",
  devices: [],
  selected: "",
  albums: [],
  hierarchy: emptySnapshot(),
  loadedDevice: null,
  loadError: "",
  devMode: false,
  live: { resync: null, deletion: null },
  stopMarks: new Set(),
  fastTimer: null,
  version: "",
};

// ---- small helpers ----

const nicknames = () => objectFrom(store.get(KEYS.nicknames, "{}"));
const selectedDevice = () => state.devices.find((d) => d && d.id === state.selected) || null;
const labelOf = (id) => deviceLabel(state.devices.find((d) => d && d.id === id) || { id }, nicknames());

let toastTimer = null;
export function showToast(message) {
  const area = $("toast-area");
  area.replaceChildren();
  const box = document.createElement("div");
  box.className = "toast";
  box.textContent = message;
  area.appendChild(box);
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => area.replaceChildren(), 2500);
}

// ---- readers ----

// The page's reads say so ("X-Tolvo-UI"), so that they never count as the phone's contact.
export async function fetchStatus(deviceId) {
  return getJSON("/status", deviceId ? { device: deviceId } : null, { "X-Tolvo-UI": "1" });
}

export async function fetchDevices() {
  const body = await getJSON("/devices");
  return body && Array.isArray(body.devices) ? body.devices : [];
}

// The albums of a device: the hierarchy snapshot first (the bound GetAlbumsHierarchy, else
// GET "/albums_hierarchy", else the empty one), then the album list (the bound GetFolders,
// else GET "/folders"; a non-2xx answer fails the read), so that an album added between the
// two reads cannot lose its place in the tree. The list always begins with "default".
// (The reader's fresh flag decides only when a read runs; the read itself is the same.)
async function boundOrNull(name, ...args) {
  const fn = binding(name);
  if (!fn) return null;
  try {
    return await fn(...args);
  } catch (e) {
    console.error(name + ":", e);
    return null;
  }
}

async function loadFolders(deviceId) {
  let hierarchy = emptySnapshot();
  if (deviceId) {
    let answer = await boundOrNull("GetAlbumsHierarchy", deviceId);
    if (!answer || typeof answer !== "object") answer = await getJSON("/albums_hierarchy", { device: deviceId });
    const base = answer && (!answer.foldersDbPath || !answer.semanticDbPath) ? await boundOrNull("GetBasePath") : "";
    hierarchy = snapshotFrom(answer, deviceId, typeof base === "string" ? base : "");
  }
  let list = deviceId ? await boundOrNull("GetFolders", deviceId) : null;
  if (!Array.isArray(list)) {
    const r = await request("GET", "/folders", { device: deviceId });
    if (!r.ok) throw new Error("Could not load folders");
    const body = JSON.parse(await r.text());
    list = Array.isArray(body) ? body : body && Array.isArray(body.folders) ? body.folders : [];
  }
  const albums = albumList(list);
  if (albums[0].path === "" && deviceId) {
    const save = await boundOrNull("GetSavePath", deviceId);
    if (typeof save === "string") albums[0].path = save;
  }
  return { albums, hierarchy };
}

const readFolders = makeFolderReader(loadFolders, () => state.selected);

// Every view's album reader: the albums of the device (null when the read failed or another
// device was selected meanwhile). A read of the selected device keeps its hierarchy, marks
// the device as loaded, or sets the load error; the Memories tab hears "tolvo:albums".
export async function fetchFolders(deviceId, fresh = false) {
  if (deviceId === state.selected) {
    state.loadError = "";
    document.dispatchEvent(new CustomEvent("tolvo:albums"));
  }
  const got = await readFolders(deviceId, fresh);
  if (deviceId !== state.selected) return null;
  if (got) {
    state.albums = got.albums;
    state.hierarchy = got.hierarchy;
    state.loadedDevice = deviceId;
  } else {
    state.loadError = "Could not load memory albums. Please try again.";
  }
  document.dispatchEvent(new CustomEvent("tolvo:albums"));
  return got ? got.albums : null;
}

async function readAlbums(fresh) {
  const albums = await fetchFolders(state.selected, fresh);
  if (albums) state.albums = albums;
}

// ---- title, tabs ----

function renderTitle() {
  const title = $("app-main-title");
  title.replaceChildren();
  const section = SECTION[state.tab] || "Devices";
  title.append("Tolvo", " / ", section);
  const dev = selectedDevice();
  if (dev) {
    const phone = document.createElement("span");
    phone.className = "phone-icon";
    phone.setAttribute("aria-hidden", "true");
    const label = document.createElement("span");
    label.className = "title-device";
    label.textContent = deviceLabel(dev, nicknames());
    title.append(" > ", phone, label);
  }
}

export function setTab(tab) {
  if (DEV_TABS.includes(tab) && !state.devMode) tab = "main";
  if (state.tab === "main" && tab !== "main") cancelDevicesTour();
  state.tab = tab;
  for (const b of document.querySelectorAll(".tab")) b.classList.toggle("active", b.dataset.tab === tab);
  for (const p of document.querySelectorAll(".panel")) p.hidden = p.dataset.panel !== tab;
  $("storage-block").hidden = tab !== "settings";
  $("devices-area").hidden = tab !== "main";
  if (tab === "about") $("about-version").textContent = "Version " + (state.version || "—");
  renderTitle();
  renderTaskPanel(panelStatus);
  if (tab === "settings") {
    pollRelay();
    settingsView.refresh();
  }
}

function applyDevMode(on) {
  state.devMode = on;
  for (const b of document.querySelectorAll(".dev-tab")) b.hidden = !on;
  $("dev-badge").hidden = !on;
  if (!on && DEV_TABS.includes(state.tab)) setTab("main");
}

// ---- update note ----

function applyUpdateNote(version) {
  const show = updateNote.apply(version);
  if (show === null) return;
  $("update-note-heading").textContent = updateNote.heading();
  $("update-note").hidden = !show;
}

// ---- background task panel ----

let panelKey = "";
let panelHideTimer = null;

// The status the panel was last drawn from (a snapshot, or one merged with a progress event),
// so that a Stop press or a tab change redraws the same task.
let panelStatus = null;

function renderTaskPanel(status) {
  panelStatus = status || null;
  const task = chooseTask({
    tab: state.tab,
    selectedDevice: state.selected,
    status: status || {},
    liveDelete: state.live.deletion,
  });
  const panel = $("task-panel");
  if (!task) {
    if (panel.classList.contains("shown")) {
      panel.classList.remove("shown");
      clearTimeout(panelHideTimer);
      panelHideTimer = setTimeout(() => {
        if (!panel.classList.contains("shown")) panelKey = "";
      }, 920);
    }
    state.stopMarks.clear();
    return;
  }
  clearTimeout(panelHideTimer);
  const key = taskKey(task);
  const dev = selectedDevice();
  const texts = panelTexts(
    task,
    {
      scanDevice: () => {
        if (!dev) return "Selected device";
        const nick = nicknames()[dev.id];
        return (typeof nick === "string" && nick.trim()) || dev.name || dev.id.slice(0, 12);
      },
      deviceLabel: labelOf,
      albumName: (folder) => {
        const a = state.albums.find((x) => x && x.name === folder);
        return a && typeof a.displayName === "string" ? a.displayName : "";
      },
    },
    state.stopMarks.has(key),
  );
  const content = $("task-content");
  const fill = () => {
    $("task-title").textContent = texts.title;
    $("task-second").textContent = texts.second;
    $("task-progress").textContent = texts.progress;
    $("task-progress").classList.toggle("stopping", texts.stopping);
    $("task-second").classList.toggle("stopping", texts.stopping);
    const bar = $("task-bar-fill");
    bar.style.width = texts.percent + "%";
    bar.className = "task-bar-fill " + texts.colour + (texts.stopping ? " pulsing" : "");
    bar.parentElement.title = texts.tooltip;
    const stop = $("task-stop");
    stop.hidden = !texts.canStop;
    stop.disabled = texts.stopping;
    stop.title = texts.stopping ? "Stopping..." : "Stop";
    stop.textContent = texts.stopping ? "" : "Stop";
    stop.classList.toggle("spinning", texts.stopping);
    stop.onclick = () => pressStop(task);
  };
  if (panel.classList.contains("shown") && panelKey && panelKey !== key) {
    content.classList.add("fading");
    setTimeout(() => {
      fill();
      content.classList.remove("fading");
    }, 220);
  } else {
    fill();
  }
  panelKey = key;
  panel.classList.add("shown");
}

async function pressStop(task) {
  state.stopMarks.add(taskKey(task));
  renderTaskPanel(panelStatus);
  if (task.kind === "resync") {
    try {
      const r = await request("POST", "/resync/stop");
      if (r.ok) await readAndApplyStatus();
    } catch (e) {
      console.error("resync stop:", e);
    }
  } else if (task.kind === "face") {
    const p = call("StopFaceIndex");
    if (p) p.catch((e) => console.error("StopFaceIndex:", e));
    else request("POST", "/face_index/stop").catch((e) => console.error("face index stop:", e));
    readAndApplyStatus();
  } else if (task.kind === "scan") {
    const p = call("StopAlbumScan");
    if (p) p.catch((e) => console.error("StopAlbumScan:", e));
    readAndApplyStatus();
  }
}

// ---- the central status application ----

function fastPoll(status) {
  clearTimeout(state.fastTimer);
  state.fastTimer = null;
  if (!anyJobRunning(status)) return;
  state.fastTimer = setTimeout(async () => {
    const device = state.selected;
    const fresh = await fetchStatus(device);
    if (device !== state.selected) return;
    const merged = statusCache.merge(device, fresh);
    renderTaskPanel(merged);
    fastPoll(fresh);
  }, 800);
}

export function updateUI(status) {
  const s = status || null;
  applyDevMode(!!(s && s.devMode));
  const version = s && typeof s.desktopVersion === "string" ? s.desktopVersion : "";
  const toolchain = s && typeof s.toolchainVersion === "string" ? s.toolchainVersion : "";
  if (toolchain) {
    setText($("about-build"), buildLine(toolchain));
    $("about-build").hidden = false;
  }
  applyUpdateNote(version);
  state.version = version;
  setText($("version-label"), "ver" + (version || "1.0.0"));
  renderTaskPanel(s);
  renderTitle();
  fastPoll(s);
  setText($("uptime-text"), s && typeof s.uptimeHours === "number" ? "uptime " + formatUptime(s.uptimeHours) : "");
  document.dispatchEvent(new CustomEvent("tolvo:status", { detail: s }));
}

async function readAndApplyStatus() {
  const device = state.selected;
  const fresh = await fetchStatus(device);
  if (device !== state.selected) return;
  updateUI(fresh ? statusCache.merge(device, fresh) : null);
}

async function readDevices() {
  state.devices = await fetchDevices();
  if (state.selected && !state.devices.some((d) => d && d.id === state.selected)) state.selected = "";
  if (!state.selected && state.devices.length > 0) state.selected = state.devices[0].id || "";
  if (state.devices.length === 0) store.setFlag(KEYS.devicesTour, false);
}

export const refreshMainUI = makeRefreshQueue(async (fresh) => {
  await readDevices();
  await readAlbums(fresh);
  await readAndApplyStatus();
});

// Selecting a device: its albums, then its status; each step drops its result when another
// device was selected meanwhile.
export async function selectDevice(deviceId) {
  state.selected = deviceId || "";
  renderTitle();
  const device = state.selected;
  const albums = await fetchFolders(device, false);
  if (device !== state.selected) return;
  if (albums) state.albums = albums;
  await readAndApplyStatus();
}

// After a Drive action: the device list again and the selected device's status.
async function refreshDevices() {
  await readDevices();
  if (state.selected) await readAndApplyStatus();
  else updateUI(null);
}

// After a drop: the device list again (the first remaining device is selected when the
// selected one is gone), then the albums and status of the selected device, or a null status.
async function afterDrop() {
  await readDevices();
  if (state.selected) {
    await readAlbums(false);
    await readAndApplyStatus();
  } else {
    updateUI(null);
  }
}

const deviceModals = installDeviceModals({
  state,
  nicknames,
  selectDevice,
  readAndApplyStatus,
  refreshDevices,
  afterDrop,
});

installDevicesView({
  state,
  store,
  statusCache,
  fetchStatus,
  locale,
  selectDevice,
  readAndApplyStatus,
  refreshDevices,
  renderTitle,
  scheduleDevicesTour,
  runTour,
  showToast,
  deviceModals,
});

const settingsView = installSettingsView({ showToast });
installAboutView(config.about);
const developerViews = installDeveloperViews({ state, locale });
const memoriesView = installMemoriesView({
  state,
  store,
  statusCache,
  locale,
  fetchStatus,
  fetchFolders,
  readAndApplyStatus,
  refreshMainUI,
  showToast,
  deviceLabel: labelOf,
  startMemoriesTourFromButton,
  startMemoriesTourAfterOnboarding,
});
installIntakeView({
  state,
  store,
  statusCache,
  locale,
  updateUI,
  setTab,
  fetchFolders,
  readAndApplyStatus,
  showToast,
  memories: memoriesView,
});
installComponentsView({ state, showToast, sources: config.modelSources || {} });

// ---- relay indicator ----

async function pollRelay() {
  const p = call("GetRelayRegistrationStatus");
  let outcome;
  if (!p) outcome = { missing: true };
  else {
    try {
      outcome = { answer: await p };
    } catch (e) {
      outcome = { error: String(e) };
    }
  }
  const ind = relayIndicator(outcome);
  const el = $("relay-indicator");
  el.hidden = !ind.shown;
  el.classList.toggle("full", ind.full);
  el.title = ind.tooltip;
  // The Settings card reads the same answer.
  document.dispatchEvent(new CustomEvent("tolvo:relay", { detail: outcome }));
}

// ---- guided tours ----

const tourLibrary = () => (window.driver && window.driver.js && typeof window.driver.js.driver === "function" ? window.driver.js.driver : null);
const shown = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== "hidden";

// Starts a tour now; true when it started. The devices tour runs only on the Main tab with
// at least one registered device.
export function runTour(name, forced) {
  if (name === "devices" && !(state.tab === "main" && state.devices.length > 0)) return false;
  return startTour(name, forced, {
    store,
    find: (sel) => document.querySelector(sel),
    visible: shown,
    library: tourLibrary(),
    toast: showToast,
  });
}

// The hierarchy card's "Start guided tour": the tour counts as not done and starts 120 ms later.
export function startMemoriesTourFromButton() {
  store.setFlag(KEYS.memoriesTour, false);
  setTimeout(() => runTour("memories", false), 120);
}

// After the first-scan onboarding: the tour, forced, 320 ms later; when it cannot start it
// counts as not done.
export function startMemoriesTourAfterOnboarding() {
  setTimeout(() => {
    if (!runTour("memories", true)) store.setFlag(KEYS.memoriesTour, false);
  }, 320);
}

let devicesTourTimer = null;
// A forced devices tour after ms, unless it is done already; leaving the Main tab first
// cancels it.
export function scheduleDevicesTour(ms) {
  cancelDevicesTour();
  if (store.getFlag(KEYS.devicesTour)) return;
  devicesTourTimer = setTimeout(() => {
    devicesTourTimer = null;
    runTour("devices", true);
  }, ms);
}

function cancelDevicesTour() {
  clearTimeout(devicesTourTimer);
  devicesTourTimer = null;
}

// ---- events ----

function applyLiveResync(p, running) {
  state.live.resync = running
    ? { folder: p.folder || "default", device: p.deviceId || p.device || "", phase: p.phase || "thumbnails" }
    : null;
}

// The thirty events the page listens to; the views hear each one as the DOM event
// "tolvo:event" ({name, payload}) after the frame's own handling.
export const PAGE_EVENTS = Object.freeze([
  "refreshUI", "status", "latestVersion", "modelWarmupProgress",
  "siglip2DownloadProgress", "buffaloDownloadProgress", "monitorAdd", "monitorUpdate",
  "driveSyncProgress", "driveSyncComplete", "resyncStart", "resyncProgress", "resyncComplete",
  "faceIndexProgress", "faceIndexComplete", "globalFacesRebuildProgress", "globalFacesRebuildComplete",
  "driveFolderSyncProgress", "driveFolderSyncComplete", "folderDeleteProgress", "folderDeleteLocked",
  "albumScanStart", "albumScanProgress", "albumScanFound", "albumScanComplete", "albumScanCheckFailed",
  "albumImportReview", "albumImportExact", "moveProgress", "moveComplete",
]);

function subscribe() {
  onEvent("refreshUI", () => refreshMainUI(true));
  onEvent("status", () => refreshMainUI(false));
  onEvent("resyncStart", (p) => {
    applyLiveResync(p, true);
    refreshMainUI(false);
  });
  onEvent("resyncProgress", (p) => {
    const merged = Object.assign({}, statusCache.get(state.selected) || {}, {
      resyncRunning: true,
      resyncFolder: p.folder || "default",
      resyncDeviceId: p.deviceId || p.device || "",
      resyncPhase: p.phase || "thumbnails",
      resyncDone: Number(p.done) || 0,
      resyncTotal: Number(p.total) || 0,
    });
    applyLiveResync(p, true);
    renderTaskPanel(merged);
  });
  onEvent("resyncComplete", () => {
    applyLiveResync({}, false);
    refreshMainUI(false);
  });
  onEvent("faceIndexProgress", (p) => {
    const cached = statusCache.get(state.selected) || {};
    // A re-sync of the selected device running on the same folder owns this face phase.
    const owned = (p.deviceId || "") === state.selected && !!cached.resyncRunning && (cached.resyncDeviceId || "") === state.selected &&
      (cached.resyncFolder || "default") === (p.folder || "default");
    const resync = owned ? { resyncPhase: "face", resyncDone: Number(p.done) || 0, resyncTotal: Number(p.total) || 0 } : {};
    const merged = Object.assign({}, cached, resync, {
      faceIndexRunning: true,
      faceIndexFolder: p.folder || "default",
      faceIndexDeviceId: p.deviceId || "",
      faceIndexPhase: p.phase || "indexing",
      faceIndexDone: Number(p.done) || 0,
      faceIndexTotal: Number(p.total) || 0,
    });
    renderTaskPanel(merged);
  });
  onEvent("faceIndexComplete", () => refreshMainUI(false));
  onEvent("driveSyncComplete", () => refreshMainUI(false));
  onEvent("moveComplete", () => refreshMainUI(false));
  onEvent("albumScanComplete", () => refreshMainUI(false));
  onEvent("globalFacesRebuildComplete", () => refreshMainUI(false));
  onEvent("driveFolderSyncComplete", () => refreshMainUI(false));
  onEvent("folderDeleteProgress", (p) => {
    state.live.deletion = {
      running: !!p.deleteRunning,
      device: p.deleteDeviceId || "",
      folder: p.deleteFolder || "",
      done: Number(p.deleteDone) || 0,
      total: Number(p.deleteTotal) || 0,
    };
    // The event's values over the cached snapshot, whose own deletion keys would win.
    const d = state.live.deletion;
    renderTaskPanel(Object.assign({}, statusCache.get(state.selected) || {}, {
      deleteRunning: d.running,
      deleteDeviceId: d.device,
      deleteFolder: d.folder,
      deleteDone: d.done,
      deleteTotal: d.total,
    }));
  });
  onEvent("modelWarmupProgress", (p) => applyWarmup(p));
  for (const name of PAGE_EVENTS) {
    onEvent(name, (payload) => document.dispatchEvent(new CustomEvent("tolvo:event", { detail: { name, payload } })));
  }
}

function startFallbackPoll() {
  setInterval(() => {
    if (ORDINARY_TABS.includes(state.tab)) refreshMainUI(false);
  }, 5000);
}

// ---- start-up ----

// The loader's warm-up row, shown only while a warm-up runs and only when the program warms
// its models at start-up.
function applyWarmup(p) {
  if ($("loader-warming").hidden) return;
  $("loader-warmup").hidden = !(p.running === true || p.Running === true);
  const overall = warmupOverall(p);
  const pct = Math.max(0, Math.min(100, overall.pct));
  const bar = $("loader-warmup-bar");
  bar.style.width = pct + "%";
  bar.classList.toggle("full", pct >= 100);
  $("loader-warmup-label").textContent = overall.label;
}

async function loaderWarmup() {
  const warm = call("GetWarmModelsOnStartup");
  if (!warm) return;
  try {
    if (!(await warm)) return;
  } catch (e) {
    console.error("GetWarmModelsOnStartup:", e);
    return;
  }
  $("loader-warming").hidden = false;
  const status = call("GetModelWarmupStatus");
  if (status) {
    try {
      applyWarmup((await status) || {});
    } catch (e) {
      console.error("GetModelWarmupStatus:", e);
    }
  }
}

const realClock = { now: () => Date.now(), sleep: (ms) => new Promise((r) => setTimeout(r, ms)) };

async function start() {
  for (const b of document.querySelectorAll(".tab")) {
    b.addEventListener("click", () => {
      const tab = b.dataset.tab;
      setTab(tab);
      if (tab === "memories" && state.selected) readAlbums(false).then(readAndApplyStatus);
      else if (ORDINARY_TABS.includes(tab)) readAndApplyStatus();
      else developerViews.open(tab);
      document.dispatchEvent(new CustomEvent("tolvo:tabclick", { detail: tab }));
    });
  }
  $("update-note-dismiss").addEventListener("click", () => {
    updateNote.dismiss();
    $("update-note").hidden = true;
  });
  const notes = typeof config.releaseNotesURL === "string" ? config.releaseNotesURL : "";
  const link = $("update-note-link");
  link.hidden = notes === "";
  link.addEventListener("click", (ev) => {
    ev.preventDefault();
    if (notes) openExternal(notes);
  });

  if (hasRuntime()) subscribe();
  else startFallbackPoll();
  pollRelay();
  setInterval(pollRelay, 5000);
  setTab("main");
  loaderWarmup();

  const ready = await waitForServer((path) => request("GET", path), realClock);
  if (!ready) {
    $("loader-title").textContent = "Could not reach local server";
    const hint = $("loader-hint");
    hint.textContent = "Tolvo did not become ready in time. Restart Tolvo Desktop, or check that port 8765 is not used by another app.";
    hint.classList.add("amber");
    $("loader-spinner").hidden = true;
    return;
  }
  try {
    await readDevices();
    if (state.selected) {
      await readAlbums(false);
      await readAndApplyStatus();
    } else {
      updateUI(null);
    }
  } catch (e) {
    console.error("start-up:", e);
    return;
  }
  const loader = $("loader");
  loader.classList.add("gone");
  setTimeout(() => (loader.hidden = true), 400);
  document.dispatchEvent(new CustomEvent("tolvo:ready"));
}

window.__tolvoPage = {
  setTab,
  showToast,
  updateUI,
  refreshMainUI,
  selectDevice,
  runTour,
  startMemoriesTourFromButton,
  startMemoriesTourAfterOnboarding,
  scheduleDevicesTour,
  deviceModals,
  state,
};
start();
