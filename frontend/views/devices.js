// The Main tab's devices area (the devices table, the waiting card, the first-connect welcome,
// inline rename, the avatar picker, the receive monitor and the Main storage gauge), the
// storage block of the Settings tab, the activity bar with the CPU capture, and the About
// panel's install button. The frame hands in its state and readers; every redraw comes from a
// status application ("tolvo:status") or a device action here. Program text reaches the DOM
// only through textContent and attributes.

import { call, request, BASE, openExternal } from "../platform.js";
import { formatRelativeTime, capacityText } from "../lib/format.js";
import { KEYS, makeStore } from "../lib/storage.js";
import { deviceLabel, objectFrom } from "../lib/devices.js";
import {
  isOnline, statusDot, sizeCell, safeCell, driveState, driveSync, diskGauge, storageLegend,
  renamedNickname, welcomeNickname, newlyOnline, makeMonitor, folderOf, safeDriveLink, withTimeout,
} from "../lib/device_rows.js";
import { setupModal } from "../modal.js";
import { $, el, icon, errText } from "./dom.js";
import { keepUnchanged, patchChildren, setText } from "../lib/dom_patch.js";

export const AVATARS = ["cat", "dog", "rabbit", "bear", "fox", "owl", "penguin", "frog", "duck", "bee"];
export const avatarSrc = (i) => "assets/avatars/animal-" + String(i + 1).padStart(2, "0") + "-" + AVATARS[i] + ".svg";
const CONNECT_LIMIT_MS = 120000;


// frame: {state, store, statusCache, fetchStatus(id), locale, selectDevice(id),
// readAndApplyStatus(), refreshDevices(), renderTitle(), scheduleDevicesTour(ms),
// runTour(name, forced), showToast(text), deviceModals}.
export function installDevicesView(frame) {
  const { state, statusCache } = frame;
  const store = frame.store || makeStore(() => window.localStorage);
  const nicknames = () => objectFrom(store.get(KEYS.nicknames, "{}"));
  const avatars = () => objectFrom(store.get(KEYS.avatars, "{}"));
  const avatarOf = (id) => {
    const v = avatars()[id];
    return Number.isInteger(v) && v >= 0 && v < AVATARS.length ? v : 0;
  };
  const setNickname = (id, nick) => {
    const all = nicknames();
    if (nick === null) delete all[id];
    else all[id] = nick;
    store.set(KEYS.nicknames, JSON.stringify(all));
  };
  const setAvatar = (id, i) => {
    const all = avatars();
    all[id] = i;
    store.set(KEYS.avatars, JSON.stringify(all));
  };
  const nowSeconds = () => Math.floor(Date.now() / 1000);

  // ---- markup ----

  const area = $("devices-area");
  area.replaceChildren(
    el("div", { id: "waiting-card", class: "waiting-card", hidden: "" },
      el("h2", { text: "Waiting for your phone" }),
      el("p", {}, "Open the ", el("b", { text: "Tolvo" }), " app on your mobile device and start backing up your photos."),
      el("p", {}, "This PC is in ", el("span", { class: "highlight", text: "discovery mode" }),
        el("span", { class: "highlight", text: " — when your phone finds this computer, it will appear in the list below." })),
      el("p", { class: "small", text: "Tip: Keep Tolvo running on this PC while you connect from your phone." })),
    el("div", { id: "main-storage-gauge", class: "main-gauge", hidden: "" },
      el("div", { class: "main-gauge-head" }, el("span", { text: "Storage (Tolvo Folder)" }), el("span", { id: "main-gauge-pct" })),
      el("div", { class: "gauge-track" }, el("div", { id: "main-gauge-fill", class: "gauge-fill" })),
      el("div", { class: "small" }, el("span", { id: "main-gauge-photos" }), " ", el("span", { id: "main-gauge-video" }))),
    el("table", { id: "devices-table", class: "devices-table" },
      el("colgroup", {}, ...["28%", "4%", "14%", "18%", "12%", "18%", "6%"].map((w) => el("col", { style: "width:" + w }))),
      el("thead", {}, el("tr", {},
        el("th", { text: "Name" }),
        el("th", { title: "Status" }, el("span", { class: "status-head" })),
        el("th", { text: "Size", title: "Tolvo size / total size" }),
        el("th", { text: "Safe on PC" }),
        el("th", { text: "Sync", title: "Last time a file uploaded to tolvo pc" }),
        el("th", {}, icon("cloud"), " Drive"),
        el("th", {}))),
      el("tbody", { id: "devices-body" })),
    el("section", { id: "recent-activity", class: "recent-activity" },
      el("h3", { text: "Recent activity" }),
      el("table", { id: "monitor-table", class: "monitor-table" },
        el("thead", { id: "monitor-head" }, el("tr", {}, ...["Thumbnail", "Device", "File", "Time", "Drive"].map((t) => el("th", { text: t })))),
        el("tbody", { id: "monitor-body" }))),
  );

  // The avatar picker and the first-connect welcome.
  const picker = el("div", { id: "modal-avatar", class: "modal", role: "dialog", "aria-modal": "true", hidden: "" },
    el("div", { class: "modal-backdrop" }),
    el("div", { class: "modal-box" },
      el("h3", { text: "Device icon" }),
      el("p", { text: "Pick an avatar for this device. Stored on this PC only." }),
      el("div", { id: "avatar-grid", class: "avatar-grid" }),
      el("div", { class: "modal-buttons" }, el("button", { "data-cancel": "", text: "Close" }))));
  const welcome = el("div", { id: "welcome", class: "welcome", hidden: "" }, el("div", { id: "welcome-box", class: "welcome-box" }));
  document.body.append(picker, welcome);
  const pickerModal = setupModal("modal-avatar");
  let pickerDevice = "";
  for (let i = 0; i < AVATARS.length; i++) {
    $("avatar-grid").append(el("button", {
      class: "avatar-choice", "aria-label": "Animal " + (i + 1), "data-index": String(i),
      onclick: () => {
        setAvatar(pickerDevice, i);
        pickerModal.close();
        redraw(lastGiven, true);
      },
    }, el("img", { src: avatarSrc(i), alt: "" })));
  }

  // ---- the devices table ----

  const online = new Map();
  let firstRedrawDone = false;
  let renameOpen = false;
  let pointerInside = false;
  let deferred = false;
  let lastGiven = null;
  let forceNext = false;
  let generation = 0;
  const body = $("devices-body");
  body.addEventListener("mouseenter", () => (pointerInside = true));
  body.addEventListener("mouseleave", () => {
    pointerInside = false;
    if (deferred) {
      deferred = false;
      redraw(lastGiven, true);
    }
  });

  const shimmer = (row) => {
    if (!row) return;
    row.classList.remove("shimmer");
    void row.offsetWidth;
    row.classList.add("shimmer");
    setTimeout(() => row.classList.remove("shimmer"), 800);
  };
  const rowOf = (id) => [...body.rows].find((r) => r.dataset.device === id) || null;

  // The row calls in flight (Connect, Re-sync drive now, Disconnect), by button class and
  // device: the table is redrawn on every status application, and a redraw while one runs
  // draws its button disabled again.
  const inFlight = new Set();
  const flightKey = (cls, id) => cls + "\n" + id;
  function rowButton(cls, id) {
    return {
      get disabled() {
        return inFlight.has(flightKey(cls, id));
      },
      set disabled(on) {
        if (on) inFlight.add(flightKey(cls, id));
        else inFlight.delete(flightKey(cls, id));
        const b = rowOf(id) && rowOf(id).querySelector("." + cls);
        if (b) b.disabled = on;
      },
    };
  }
  const held = (button, cls, id) => {
    button.disabled = inFlight.has(flightKey(cls, id));
    return button;
  };

  async function select(id, row) {
    shimmer(row || rowOf(id));
    forceNext = true;
    await frame.selectDevice(id);
  }

  async function redraw(given, forced) {
    if (renameOpen) return;
    lastGiven = given || null;
    const gen = ++generation;
    const devices = state.devices.filter((d) => d && d.id);
    if (devices.length === 0) {
      body.replaceChildren();
      online.clear();
      waitingRules();
      return;
    }
    const snaps = new Map();
    await Promise.all(devices.map(async (d) => {
      if (d.id === state.selected && given) {
        snaps.set(d.id, given);
        return;
      }
      const fresh = await frame.fetchStatus(d.id);
      snaps.set(d.id, fresh ? statusCache.merge(d.id, fresh) : statusCache.get(d.id));
    }));
    if (gen !== generation || renameOpen) return;
    const now = new Map(devices.map((d) => [d.id, isOnline(snaps.get(d.id))]));
    const comeOnline = state.tab === "main" ? newlyOnline(devices, now, online, !firstRedrawDone) : "";
    online.clear();
    for (const [k, v] of now) online.set(k, v);
    if (comeOnline && comeOnline !== state.selected) {
      firstRedrawDone = true;
      select(comeOnline);
      return;
    }
    if (pointerInside && !forced) {
      deferred = true;
      return;
    }
    deferred = false;
    patchChildren(body, keepUnchanged([...body.rows], devices.map((d) => renderRow(d, snaps.get(d.id) || null))));
    waitingRules();
    firstRedrawDone = true;
  }

  function renderRow(device, s) {
    const id = device.id;
    const row = el("tr", { "data-device": id, class: id === state.selected ? "selected" : "" });
    // What the row's handlers read besides its markup: a row on screen is kept only when these
    // are the same too.
    row.tolvoExtra = JSON.stringify(device) + "\n" + (s && typeof s.driveFolderLink === "string" ? s.driveFolderLink : "");
    row.addEventListener("click", (ev) => {
      if (ev.target.closest("button, input, a")) return;
      select(id, row);
    });
    const label = deviceLabel(device, nicknames());
    const labelEl = el("span", { class: "device-label", text: label });
    if (label !== (device.name || "") && device.name) labelEl.title = device.name;
    const nameArea = el("span", { class: "name-area" },
      el("button", { class: "avatar-button", title: "Choose device icon", onclick: () => {
        pickerDevice = id;
        for (const b of $("avatar-grid").children) b.classList.toggle("marked", Number(b.dataset.index) === avatarOf(id));
        pickerModal.open();
      } }, el("img", { src: avatarSrc(avatarOf(id)), alt: "" })),
      labelEl,
      el("button", { class: "icon-btn rename", title: "Rename device", "aria-label": "Rename device", onclick: () => openRename(device, nameArea) }, icon("pencil")),
      el("button", { class: "icon-btn copy-id", title: "Device ID (tap to copy): " + id, onclick: () => copyId(id) }, icon("copy")));
    const sync = driveSync(s && s.driveSyncDone, s && s.driveSyncTotal);
    const nameCell = el("td", { class: "name-cell" },
      el("div", { class: "row-actions" },
        el("button", { class: "small-btn resync", text: "Re-sync", onclick: () => frame.deviceModals.openRowResync(device) }),
        el("button", { class: "small-btn face-index", text: "Face index", onclick: async (ev) => {
          // The Memories view's face-index menu, for this device's camera roll.
          const rect = ev.currentTarget.getBoundingClientRect();
          await select(id, row);
          document.dispatchEvent(new CustomEvent("tolvo:face-index-menu", { detail: { rect, device: id } }));
        } }),
        el("button", { class: "small-btn open-folder", text: "Open folder", onclick: () => openFolder(id) })),
      nameArea,
      el("span", { class: "drive-sync-slot" }, sync ? driveGauge(sync) : null));

    const dot = statusDot(s);
    const dotCell = el("td", {}, el("span", { class: "status-dot " + dot.colour + (dot.flicker ? " flicker" : "") }));

    const size = sizeCell(s);
    const sizeCellEl = el("td", { class: "size-cell", text: size.text, title: size.tooltip });

    const safe = safeCell(s);
    const safeTd = el("td", { class: "safe-cell", title: safe.tooltip });
    if (safe.pct === null) safeTd.textContent = "—";
    else {
      const off = !isOnline(s);
      const full = safe.pct >= 100;
      const battery = el("span", { class: "battery" + (off ? " off" : full ? " full" : "") },
        el("span", { class: "battery-fill", style: "width:" + Math.max(0, Math.min(100, safe.pct)) + "%" }));
      const text = el("span", { class: "safe-text" + (off ? " off" : full ? " full" : " part") });
      text.textContent = full ? "Safe on PC" : safe.pct + "% Safe";
      if (!off) text.prepend(el("span", { class: "safe-mark", text: full ? "✓ " : "⚡ " }));
      safeTd.append(battery, text);
    }

    const syncTd = el("td", { class: "sync-cell", text: s && Number(s.lastSyncAt) > 0 ? formatRelativeTime(s.lastSyncAt, nowSeconds(), frame.locale) : "—" });

    const drive = driveState(s);
    const driveTd = el("td", { class: "drive-cell" });
    if (!drive.connected) {
      driveTd.append(held(el("button", { class: "drive-connect", title: "Connect to Drive", "aria-label": "Connect to Drive", onclick: () => connectDrive(id) }, icon("cloud-off")), "drive-connect", id));
    } else {
      driveTd.append(icon("cloud", "green"));
      if (drive.account) driveTd.append(el("span", { class: "drive-account", text: drive.account }));
      driveTd.append(
        held(el("button", { class: "small-btn drive-resync", text: "Re-sync drive now", onclick: () => resyncDrive(id) }), "drive-resync", id),
        held(el("button", { class: "small-btn drive-disconnect", text: "Disconnect", onclick: () => frame.deviceModals.openDisconnect(device, rowButton("drive-disconnect", id)) }), "drive-disconnect", id));
      if (s && typeof s.driveFolderLink === "string" && s.driveFolderLink) {
        driveTd.append(el("button", { class: "small-btn drive-open", text: "Open in Drive", onclick: () => {
          if (safeDriveLink(s.driveFolderLink)) openExternal(s.driveFolderLink);
          else console.error("Open in Drive: not an https address");
        } }));
      }
    }
    const dropTd = el("td", {}, el("button", { class: "icon-btn drop", title: "Drop device", "aria-label": "Drop device", onclick: () => frame.deviceModals.openDrop(device) }, icon("trash-2")));
    row.append(nameCell, dotCell, sizeCellEl, safeTd, syncTd, driveTd, dropTd);
    return row;
  }

  function driveGauge(sync) {
    const deg = Math.round((sync.pct / 100) * 360);
    return el("span", { class: "drive-sync", title: "Syncing to Drive" },
      el("span", { class: "ring", style: "background: conic-gradient(var(--green) " + deg + "deg, #4b5058 0)" }),
      el("span", { class: "small", text: sync.done + "/" + sync.total + " (" + sync.pct + "%)" }));
  }

  // ---- waiting rules and the first-connect welcome ----

  let lastCount = null;
  let tourPlanned = false;
  function waitingRules() {
    const n = state.devices.length;
    if (n === 0) {
      store.setFlag(KEYS.devicesTour, false);
      closeWelcome();
    }
    const waiting = state.tab === "main" && n === 0;
    $("tabbar").hidden = waiting;
    $("recent-activity").hidden = waiting;
    if (waiting) $("main-storage-gauge").hidden = true;
    else applyMainGauge(lastGauge);
    $("waiting-card").hidden = n > 0;
    $("devices-table").hidden = n === 0;
    if (state.tab === "main" && lastCount === 0 && n >= 1) runWelcome();
    else if (!tourPlanned && state.tab === "main" && n >= 1) {
      tourPlanned = true;
      frame.scheduleDevicesTour(750);
    }
    // The tour waits for the first redraw only.
    tourPlanned = true;
    lastCount = n;
  }

  let welcomeStep = "idle";
  let welcomeTimer = null;
  function closeWelcome() {
    clearTimeout(welcomeTimer);
    welcomeStep = "idle";
    welcome.hidden = true;
    $("welcome-box").replaceChildren();
  }
  function runWelcome() {
    if (welcomeStep !== "idle") return;
    welcomeStep = "spinner";
    welcome.hidden = false;
    $("welcome-box").replaceChildren(el("div", { class: "spinner" }), el("h2", { text: "Found your phone — connecting…" }), el("p", { class: "small", text: "Almost there" }));
    welcomeTimer = setTimeout(party, 900);
  }
  function party() {
    welcomeStep = "party";
    const box = $("welcome-box");
    box.replaceChildren(
      el("div", { class: "party", text: "🎉" }),
      el("h2", { text: "You're connected!" }),
      el("p", { text: "Your device is registered. You can start backing up photos from your phone to this PC." }),
      el("div", { class: "modal-buttons" }, el("button", { id: "welcome-continue", class: "primary", text: "Continue", onclick: naming })));
    const colours = ["#22c55e", "#4f8cff", "#f59e0b", "#ef4444", "#8b5cf6"];
    for (let i = 0; i < 48; i++) {
      const piece = el("i", { class: "confetti" });
      piece.style.left = Math.random() * 100 + "%";
      piece.style.background = colours[i % colours.length];
      piece.style.animationDelay = (Math.random() * 0.45).toFixed(2) + "s";
      piece.style.animationDuration = (1.8 + Math.random() * 1.8).toFixed(2) + "s";
      welcome.append(piece);
      setTimeout(() => piece.remove(), 4500);
    }
  }
  function naming() {
    welcomeStep = "naming";
    const device = state.devices[0] || { id: "" };
    const reported = device.name || "";
    let chosen = avatarOf(device.id);
    const field = el("input", { id: "welcome-name", type: "text", maxlength: "64", "aria-label": "Display name" });
    field.value = reported || "My phone";
    const grid = el("div", { class: "avatar-grid" });
    for (let i = 0; i < AVATARS.length; i++) {
      const b = el("button", { class: "avatar-choice" + (i === chosen ? " marked" : ""), "aria-label": "Animal " + (i + 1), "data-index": String(i),
        onclick: () => {
          chosen = i;
          for (const c of grid.children) c.classList.toggle("marked", Number(c.dataset.index) === i);
        } }, el("img", { src: avatarSrc(i), alt: "" }));
      grid.append(b);
    }
    const finish = (save) => {
      if (save) setNickname(device.id, welcomeNickname(field.value, reported));
      setAvatar(device.id, chosen);
      frame.renderTitle();
      closeWelcome();
      redraw(lastGiven, true);
      $("recent-activity").scrollIntoView({ behavior: "smooth" });
      setTimeout(() => {
        if (state.tab === "main" && !store.getFlag(KEYS.devicesTour)) frame.runTour("devices", true);
      }, 400);
    };
    field.addEventListener("keydown", (ev) => {
      if (ev.key === "Enter") finish(true);
    });
    $("welcome-box").replaceChildren(
      el("h2", { text: "Name your device" }),
      el("label", { class: "small", for: "welcome-name", text: "Display name" }), field,
      el("div", { class: "small", text: "Icon" }), grid,
      el("div", { class: "modal-buttons" },
        el("button", { id: "welcome-skip", text: "Skip", onclick: () => finish(false) }),
        el("button", { id: "welcome-save", class: "primary", text: "Save & open backups", onclick: () => finish(true) })));
    field.focus();
    field.select();
  }

  // ---- row actions ----

  function openRename(device, nameArea) {
    renameOpen = true;
    const field = el("input", { class: "rename-field", type: "text", placeholder: device.name || "" });
    const nick = nicknames()[device.id];
    field.value = typeof nick === "string" ? nick : "";
    let done = false;
    const close = (save) => {
      if (done) return;
      done = true;
      if (save) setNickname(device.id, renamedNickname(field.value, device.name));
      renameOpen = false;
      frame.renderTitle();
      redraw(lastGiven, true);
    };
    field.addEventListener("keydown", (ev) => {
      if (ev.key === "Enter") close(true);
      else if (ev.key === "Escape") {
        ev.stopPropagation();
        close(false);
      }
    });
    field.addEventListener("blur", () => close(true));
    nameArea.replaceChildren(field);
    field.focus();
  }

  async function copyId(id) {
    try {
      if (window.runtime && typeof window.runtime.ClipboardSetText === "function") await window.runtime.ClipboardSetText(id);
      else await navigator.clipboard.writeText(id);
      frame.showToast("Copied: " + id);
    } catch {
      // Silent, as a failed copy changes nothing.
    }
  }

  function openFolder(id) {
    const p = call("OpenFolder", id);
    if (!p) console.error("OpenFolder: not available");
    else p.catch((e) => console.error("OpenFolder:", e));
  }

  async function connectDrive(id) {
    const button = rowButton("drive-connect", id);
    if (button.disabled) return;
    button.disabled = true;
    const p = call("ConnectGoogleDrive", id);
    try {
      if (!p) throw new Error("ConnectGoogleDrive is not available");
      await withTimeout(p, CONNECT_LIMIT_MS, "Connection timed out. You can try again.", setTimeout);
      await frame.refreshDevices();
    } catch (e) {
      window.alert("Failed to connect: " + errText(e));
    }
    button.disabled = false;
    await frame.refreshDevices();
  }

  async function resyncDrive(id) {
    const button = rowButton("drive-resync", id);
    if (button.disabled) return;
    const p = call("ResyncDriveThumbnails", id);
    button.disabled = true;
    try {
      if (p) await p;
      else console.error("ResyncDriveThumbnails: not available");
    } catch (e) {
      console.error("ResyncDriveThumbnails:", e);
    }
    button.disabled = false;
    await frame.refreshDevices();
  }

  // ---- the receive monitor ----

  const monitor = makeMonitor(nowSeconds);
  function renderMonitor() {
    const mbody = $("monitor-body");
    $("monitor-head").hidden = monitor.entries.length === 0;
    if (monitor.entries.length === 0) {
      mbody.replaceChildren(el("tr", {}, el("td", { colspan: "5", class: "small", text: "No recent activity" })));
      return;
    }
    patchChildren(mbody, keepUnchanged([...mbody.rows], monitor.entries.map(monitorRow)));
  }
  function monitorRow(e) {
    const src = e.thumb || BASE + "/thumbnail/" + encodeURIComponent(e.deviceId) + "/" + encodeURIComponent(e.filename);
    const thumb = el("img", { class: "monitor-thumb", src, alt: "" });
    thumb.addEventListener("error", () => (thumb.hidden = true));
    return el("tr", {},
      el("td", {}, thumb),
      el("td", { text: e.deviceName || e.deviceId || "—" }),
      el("td", { class: "monitor-file", text: e.filename, title: e.filename }),
      el("td", { text: e.when > 0 ? formatRelativeTime(e.when, nowSeconds(), frame.locale) : "—" }),
      el("td", { class: "monitor-drive" }, driveMark(e.onDrive)));
  }
  const driveMark = (on) => on ? el("span", { title: "Uploaded to Drive" }, icon("cloud-check", "green")) : el("span", { title: "Not on Drive" }, icon("cloud", "grey"));
  renderMonitor();

  // ---- storage gauges and the storage block ----

  let lastGauge = null;
  function applyMainGauge(g) {
    const box = $("main-storage-gauge");
    box.hidden = !g || (state.tab === "main" && state.devices.length === 0);
    if (!g) return;
    setText($("main-gauge-pct"), g.pct + "% used");
    $("main-gauge-fill").style.width = Math.max(0, Math.min(100, g.pct)) + "%";
    setText($("main-gauge-photos"), g.photosText);
    setText($("main-gauge-video"), g.videoText);
  }

  const block = $("storage-block");
  block.replaceChildren(
    el("h3", { text: "Camera Roll" }),
    el("div", { class: "storage-path-line" }, el("span", { class: "small", text: "Folder: " }), el("span", { id: "storage-path", text: "—" })),
    el("div", { class: "storage-buttons" },
      el("button", { id: "storage-open", class: "small-btn", text: "Open folder", onclick: storageOpen }),
      el("button", { id: "storage-resync", class: "small-btn", text: "Re-sync", onclick: () => frame.deviceModals.openStorageResync() }),
      el("button", { id: "storage-stop", class: "small-btn danger", text: "Stop", hidden: "", onclick: storageStop }),
      el("button", { id: "storage-move", class: "small-btn", text: "Move folder", onclick: () => moveModal.open() })),
    el("div", { id: "move-progress", class: "move-progress", hidden: "" },
      el("span", { id: "move-text", class: "small" }),
      el("div", { class: "gauge-track" }, el("div", { id: "move-fill", class: "gauge-fill" }))),
    el("div", { id: "storage-gauge", class: "storage-gauge", hidden: "" },
      el("div", { class: "storage-gauge-head" }, el("span", { id: "storage-free" }), el("span", { id: "storage-pct" })),
      el("div", { class: "gauge-track" }, el("div", { id: "storage-other", class: "gauge-part" }), el("div", { id: "storage-tolvo", class: "gauge-part cyan" })),
      el("div", { id: "storage-legend", class: "small" })),
    el("p", { id: "storage-capacity", class: "small", text: "—" }));

  function applyStorageBlock(s) {
    const g = diskGauge(s, frame.locale);
    $("storage-gauge").hidden = !g;
    setText($("storage-capacity"), g ? capacityText(g.free, frame.locale) : "—");
    if (g) {
      setText($("storage-free"), g.freeLine);
      setText($("storage-pct"), g.pct + "% used");
      const other = $("storage-other");
      other.hidden = g.other === 0;
      other.style.width = g.otherWidth + "%";
      other.className = "gauge-part " + g.otherColour;
      $("storage-tolvo").style.width = g.tolvoWidth + "%";
      const legend = storageLegend(g.tolvo, s);
      $("storage-legend").hidden = legend === "";
      setText($("storage-legend"), legend);
    }
    const album = state.albums.find((a) => a && a.name === "default");
    const path = album && typeof album.path === "string" && album.path ? album.path : "";
    setText($("storage-path"), path || "—");
    $("storage-path").title = path;
    const running = !!(s && s.resyncRunning);
    $("storage-resync").disabled = running;
    $("storage-stop").hidden = !(running && (s.resyncFolder || "default") === "default" && s.resyncDeviceId === state.selected);
    if (s && s.moveRunning && Number(s.moveTotal) > 0) showMove(Number(s.moveDone) || 0, Number(s.moveTotal));
    else if (!moveCalling) hideMove();
  }

  function storageOpen() {
    const album = state.albums.find((a) => a && a.name === "default");
    const path = album && typeof album.path === "string" ? album.path : "";
    const p = path ? call("OpenFolderPath", path) : call("OpenFolder", state.selected);
    if (!p) console.error("open folder: not available");
    else p.catch((e) => console.error("open folder:", e));
  }

  async function storageStop() {
    try {
      const r = await request("POST", "/resync/stop");
      if (r.ok) await frame.readAndApplyStatus();
    } catch (e) {
      console.error("resync stop:", e);
    }
  }

  // ---- moving the library ----

  document.body.append(
    el("div", { id: "modal-move", class: "modal", role: "dialog", "aria-modal": "true", hidden: "" },
      el("div", { class: "modal-backdrop" }),
      el("div", { class: "modal-box" },
        el("h3", { text: "Move folder" }),
        el("p", { text: "Moving Tolvo folder to different location. Tolvo can start fresh or you can choose copying all data to new location." }),
        el("p", { text: "You can always copy files manually later to new location." }),
        el("label", {}, el("input", { id: "move-copy", type: "checkbox" }), " Copy all data to new location"),
        el("div", { class: "modal-buttons" }, el("button", { "data-cancel": "", text: "Cancel" }), el("button", { "data-confirm": "", class: "primary", text: "Choose location" })))),
    el("div", { id: "modal-move-confirm", class: "modal", role: "dialog", "aria-modal": "true", hidden: "" },
      el("div", { class: "modal-backdrop" }),
      el("div", { class: "modal-box" },
        el("h3", { text: "Are you sure?" }),
        el("p", { text: "You're about to move all Tolvo main folder from the source directory to the new directory." }),
        el("p", {}, "From: ", el("span", { id: "move-from" })),
        el("p", {}, "To: ", el("span", { id: "move-to" })),
        el("div", { class: "modal-buttons" }, el("button", { "data-cancel": "", text: "Cancel" }), el("button", { "data-confirm": "", class: "danger", text: "Move" })))));
  const moveModal = setupModal("modal-move", chooseLocation);
  const moveConfirm = setupModal("modal-move-confirm", (ctx) => runMove(ctx));
  const moveOpen = moveModal.open;
  moveModal.open = (c) => {
    $("move-copy").checked = false;
    moveOpen(c);
  };
  let moveCalling = false;

  async function chooseLocation() {
    const copy = $("move-copy").checked;
    let chosen;
    try {
      const p = call("OpenFolderPickerForMove");
      if (!p) throw new Error("OpenFolderPickerForMove is not available");
      chosen = await p;
    } catch (e) {
      window.alert("Failed to open folder picker: " + errText(e));
      return;
    }
    if (!chosen) return;
    let from = "—";
    const base = call("GetBasePath");
    if (base) {
      try {
        from = (await base) || "—";
      } catch (e) {
        console.error("GetBasePath:", e);
      }
    }
    $("move-from").textContent = from;
    $("move-to").textContent = chosen;
    moveConfirm.open({ to: chosen, copy });
  }

  async function runMove(ctx) {
    const button = $("storage-move");
    button.disabled = true;
    moveCalling = true;
    try {
      const p = call("MoveDefaultFolderTo", ctx.to, ctx.copy);
      if (!p) throw new Error("MoveDefaultFolderTo is not available");
      const text = await p;
      if (typeof text === "string" && text !== "") throw new Error(text);
    } catch (e) {
      window.alert("Move failed: " + errText(e));
    }
    moveCalling = false;
    button.disabled = false;
    await frame.readAndApplyStatus();
  }

  function showMove(done, total) {
    $("move-progress").hidden = false;
    const pct = total > 0 ? Math.round((done / total) * 100) : 0;
    $("move-text").textContent = "Moving folder... " + done + " / " + total + " (" + pct + "%)";
    $("move-fill").style.width = Math.min(100, pct) + "%";
    $("storage-move").disabled = true;
  }
  function hideMove() {
    $("move-progress").hidden = true;
    $("storage-move").disabled = false;
  }

  // ---- the activity bar ----

  const bar = $("activity-bar");
  const text = $("activity-text");
  text.textContent = "Checking background activity...";
  const capture = el("button", { id: "capture-cpu", class: "small-btn", text: "Capture CPU (15s)", title: "Record 15 seconds of CPU activity to a diagnostic file", onclick: runCapture });
  const openProfile = el("button", { id: "open-profile", class: "small-btn", text: "Open folder", title: "Open the folder containing the saved CPU profile", hidden: "", onclick: openProfileFolder });
  bar.append(capture, openProfile);
  let activityPending = false;
  let capturing = false;
  let savedProfile = "";
  const setActivity = (t) => {
    text.textContent = t;
    text.title = t;
  };
  async function pollActivity() {
    if (activityPending || document.hidden) return;
    const p = call("GetActivityStatus");
    if (!p) {
      setActivity("Background activity unavailable");
      capture.disabled = true;
      return;
    }
    if (!capturing) capture.disabled = false;
    activityPending = true;
    try {
      const t = await p;
      if (!capturing) setActivity(typeof t === "string" ? t : String(t));
    } catch {
      setActivity("Background activity unavailable");
    }
    activityPending = false;
  }
  async function runCapture() {
    const p = call("CaptureCPUProfile");
    if (!p) return;
    capturing = true;
    capture.disabled = true;
    capture.textContent = "Capturing CPU...";
    try {
      const path = await p;
      savedProfile = String(path);
      frame.showToast("CPU profile saved: " + savedProfile);
      setActivity("CPU profile saved: " + savedProfile);
      openProfile.hidden = false;
      openProfile.title = "Open folder containing " + savedProfile;
    } catch (e) {
      frame.showToast("CPU capture failed: " + errText(e));
    }
    capturing = false;
    capture.disabled = false;
    capture.textContent = "Capture CPU (15s)";
  }
  async function openProfileFolder() {
    try {
      const p = call("OpenFolderPath", folderOf(savedProfile));
      if (!p) throw new Error("OpenFolderPath is not available");
      await p;
    } catch (e) {
      frame.showToast("Could not open profile folder: " + errText(e));
    }
  }
  pollActivity();
  setInterval(pollActivity, 2000);

  // ---- the install button ----

  const install = el("button", { id: "install-update", class: "install-button blue", title: "Install update", text: "…" });
  $("panel-about").append(install);
  let installing = false;
  let versionSeen = false;
  let colour = "blue";
  install.addEventListener("click", async () => {
    if (installing) return;
    installing = true;
    install.className = "install-button grey";
    install.disabled = true;
    try {
      const p = call("SelfUpdate");
      if (!p) throw new Error("SelfUpdate is not available");
      await p;
    } catch (e) {
      console.error("SelfUpdate:", e);
      installing = false;
      install.className = "install-button " + colour;
      install.disabled = false;
    }
  });

  // ---- status and events ----

  document.addEventListener("tolvo:status", (ev) => {
    const s = ev.detail || null;
    if (!versionSeen && s) {
      versionSeen = true;
      install.textContent = (typeof s.desktopVersion === "string" && s.desktopVersion) || "1.0.0";
    }
    lastGauge = diskGauge(s, frame.locale);
    if (!(state.tab === "main" && state.devices.length === 0)) applyMainGauge(lastGauge);
    applyStorageBlock(s);
    const forced = forceNext;
    forceNext = false;
    redraw(s && state.selected ? s : null, forced);
  });
  document.addEventListener("tolvo:tabclick", (ev) => {
    if (ev.detail !== "main") closeWelcome();
    else waitingRules();
  });
  document.addEventListener("tolvo:event", (ev) => {
    const { name, payload } = ev.detail;
    if (name === "monitorAdd") {
      if (monitor.add(payload)) renderMonitor();
    } else if (name === "monitorUpdate") {
      const i = monitor.update(payload);
      if (i >= 0) {
        const cell = $("monitor-body").rows[i] && $("monitor-body").rows[i].querySelector(".monitor-drive");
        if (cell) cell.replaceChildren(driveMark(true));
      }
    } else if (name === "driveSyncProgress") {
      const row = rowOf(payload.deviceId || "");
      const slot = row && row.querySelector(".drive-sync-slot");
      if (slot) {
        const sync = driveSync(payload.done, payload.total);
        slot.replaceChildren(...(sync ? [driveGauge(sync)] : []));
      }
    } else if (name === "moveProgress") {
      showMove(Number(payload.done) || 0, Number(payload.total) || 0);
    } else if (name === "latestVersion") {
      if (typeof payload.version === "string") install.textContent = payload.version;
      colour = payload.isNewer ? "green" : "blue";
      if (!installing) install.className = "install-button " + colour;
    }
  });

  return { redraw, monitor };
}
