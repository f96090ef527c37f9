// The four device modals of the devices area and the storage block: the Camera Roll re-sync
// of a device row and of the storage block, the Drive disconnect and the device drop with its
// floating progress panel. The rows and the storage block open them through the returned
// functions. Program text (device names, ids) reaches the modals only through textContent.

import { call, request } from "../platform.js";
import { setupModal } from "../modal.js";
import { makeEventBlocks } from "../lib/sse.js";
import { deviceLabel } from "../lib/devices.js";
import { dropFailure } from "../lib/device_rows.js";

const $ = (id) => document.getElementById(id);

// frame: {state, nicknames(), selectDevice(id), readAndApplyStatus(), refreshDevices(),
// afterDrop()}: the page's state and the frame's readers.
export function installDeviceModals(frame) {
  const reportedOrId = (device) => (device && device.name) || ((device && device.id) || "").slice(0, 8);

  // The page-wide Escape handler takes them in this order.
  const drop = setupModal("modal-drop", (device) => runDrop(device));
  const disconnect = setupModal("modal-disconnect", (ctx) => runDisconnect(ctx.device, ctx.button));
  const storageResync = setupModal("modal-storage-resync", () => runStorageResync());
  const rowResync = setupModal("modal-row-resync", (device) => runRowResync(device));

  async function runRowResync(device) {
    try {
      const r = await request("POST", "/resync", { folder: "default", device: device.id });
      if (!r.ok) {
        console.error("re-sync: HTTP", r.status);
        return;
      }
      await frame.selectDevice(device.id);
    } catch (e) {
      console.error("re-sync:", e);
    }
  }

  async function runStorageResync() {
    try {
      const r = await request("POST", "/resync", { folder: "default", device: frame.state.selected });
      if (!r.ok) {
        console.error("re-sync: HTTP", r.status);
        return;
      }
      await frame.readAndApplyStatus();
    } catch (e) {
      console.error("re-sync:", e);
    }
  }

  async function runDisconnect(device, button) {
    const p = call("DisconnectGoogleDrive", device.id);
    if (!p) return;
    if (button) button.disabled = true;
    try {
      await p;
    } catch (e) {
      console.error("DisconnectGoogleDrive:", e);
    }
    if (button) button.disabled = false;
    await frame.refreshDevices();
  }

  // ---- dropping a device ----

  const panel = $("drop-panel");
  let panelTimers = [];
  const setDropProgress = (pct, label) => {
    const p = Math.max(0, Math.min(100, Number(pct) || 0));
    $("drop-bar-fill").style.width = p + "%";
    $("drop-pct").textContent = Math.round(p) + "%";
    if (typeof label === "string") $("drop-label").textContent = label;
  };
  const showPanel = () => {
    panelTimers.forEach(clearTimeout);
    panelTimers = [];
    panel.hidden = false;
    // Shown on the next frame so that the slide-in runs.
    requestAnimationFrame(() => panel.classList.add("shown"));
  };
  const hidePanel = () => {
    panelTimers.forEach(clearTimeout);
    panelTimers = [];
    panel.classList.remove("shown");
    panel.hidden = true;
  };

  async function runDrop(device) {
    setDropProgress(0, "Removing from registry…");
    showPanel();
    let r;
    try {
      r = await request("POST", "/devices/drop", { device: device.id });
    } catch (e) {
      hidePanel();
      window.alert("Failed to drop device: " + (e && e.message ? e.message : String(e)));
      return;
    }
    if (!r.ok || !r.body) {
      hidePanel();
      window.alert("Failed to drop device: " + r.status);
      return;
    }
    const blocks = makeEventBlocks();
    let lastLabel = "";
    const apply = (events) => {
      for (const ev of events) {
        if (!ev || typeof ev !== "object") continue;
        setDropProgress(ev.pct, ev.label);
        if (typeof ev.label === "string") lastLabel = ev.label;
      }
    };
    try {
      const reader = r.body.getReader();
      const decoder = new TextDecoder();
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        apply(blocks.feed(decoder.decode(value, { stream: true })));
      }
      apply(blocks.feed(decoder.decode()));
      apply(blocks.end());
    } catch (e) {
      hidePanel();
      window.alert("Failed to drop device: " + (e && e.message ? e.message : String(e)));
      return;
    }
    // A drop whose folder could not be removed ends with "Error: <cause>": the phone has left
    // the registry but its folder stays, which is no success.
    const cause = dropFailure(lastLabel);
    if (cause !== null) {
      hidePanel();
      window.alert("Failed to drop device: " + cause);
      await frame.afterDrop();
      return;
    }
    setDropProgress(100, "Done");
    panelTimers.push(
      setTimeout(() => {
        panel.classList.remove("shown");
        panelTimers.push(setTimeout(() => (panel.hidden = true), 920));
      }, 1400),
    );
    await frame.afterDrop();
  }

  return {
    openRowResync(device) {
      const id = (device && device.id) || "";
      const named = (device && device.name) || (frame.nicknames()[id] || "").trim() || id;
      $("modal-row-resync-device").textContent = named ? deviceLabel(device, frame.nicknames()) : "this device";
      rowResync.open(device);
    },
    openStorageResync() {
      storageResync.open();
    },
    // button: the row's Disconnect button, disabled while the call runs.
    openDisconnect(device, button) {
      $("modal-disconnect-name").textContent = reportedOrId(device);
      disconnect.open({ device, button: button || null });
    },
    openDrop(device) {
      $("modal-drop-name").textContent = reportedOrId(device);
      drop.open(device);
    },
  };
}
