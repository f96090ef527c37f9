// The two guided tours: their steps, the tour library's options, and when a tour starts.
// Pure: the caller hands in the element lookup, the store, the library and the toast.
//
// The targets are found by these selectors; the views that own them carry them:
//   #album-hierarchy-card, #album-add-button (Memories tab), the Main tab button,
//   #devices-table, and in its first body row .status-dot and .open-folder, #main-storage-gauge.

import { KEYS } from "./storage.js";

// The options both tours use. The overlay colour carries its own transparency, so the
// library's overlay opacity is left at full.
export const TOUR_OPTIONS = Object.freeze({
  animate: true,
  smoothScroll: true,
  allowClose: true,
  stagePadding: 10,
  stageRadius: 10,
  overlayColor: "rgba(17,24,39,0.62)",
  overlayOpacity: 1,
  popoverClass: "tolvo-tour-popover",
  showProgress: true,
  nextBtnText: "Next",
  prevBtnText: "Back",
  doneBtnText: "Done",
});

export const TOURS = Object.freeze({
  memories: {
    key: KEYS.memoriesTour,
    none: "no visible tour targets",
    steps: [
      {
        target: "#album-hierarchy-card",
        title: "Memory Album Hierarchy",
        text: "This is your indexed library. You can see all your PC folders organized here.",
        side: "top",
        align: "start",
      },
      {
        target: '.tab[data-tab="main"]',
        title: "Connected Devices",
        text: "Manage your phones and tablets here to see which devices are currently linked to your cloud.",
        side: "bottom",
        align: "center",
      },
      {
        target: "#album-add-button",
        title: "Add More Memories",
        text: "Want to add more memories? Just click here to index a new folder from your PC.",
        side: "left",
        align: "center",
      },
    ],
  },
  devices: {
    key: KEYS.devicesTour,
    none: "connect a device first",
    steps: [
      {
        target: "#devices-table",
        visible: true,
        title: "Connected devices",
        text: "Each row is a phone or tablet registered with this Tolvo desktop. Pick a row to work with that device’s backups and folders.",
        side: "bottom",
        align: "center",
      },
      {
        target: "#devices-table tbody tr:first-child .status-dot",
        title: "Online status",
        text: "Green means the app on your phone is connected to this PC right now. Amber or orange usually means relay or P2P. Red or pulsing means offline or still connecting.",
        side: "right",
        align: "center",
      },
      {
        target: "#devices-table tbody tr:first-child .open-folder",
        title: "Backup folder",
        text: "Open this to see where photos and videos from that device are saved on this computer—all backed-up media for the device lands under its Tolvo folder.",
        side: "bottom",
        align: "start",
      },
      {
        target: "#main-storage-gauge",
        visible: true,
        title: "Storage on this PC",
        text: "This bar summarizes free disk space and roughly how many more photos or video hours still fit in your Tolvo library on this machine.",
        side: "bottom",
        align: "center",
      },
    ],
  },
});

// The library's steps for the targets that are present (and visible where the step asks).
// find(selector) gives the element or null; visible(element) whether it is shown.
export function tourSteps(tour, find, visible) {
  const out = [];
  for (const s of tour.steps) {
    const el = find(s.target);
    if (!el || (s.visible && !visible(el))) continue;
    out.push({ element: el, popover: { title: s.title, description: s.text, side: s.side, align: s.align } });
  }
  return out;
}

// Starts a tour; true when it started. env: {store, find, visible, library (the tour
// library's driver function, or null), toast}. Unless forced, a tour already completed does
// not start. Once started, its key is set when the tour closes for any reason.
export function startTour(name, forced, env) {
  const tour = TOURS[name];
  if (!tour) return false;
  if (!forced && env.store.getFlag(tour.key)) return false;
  if (typeof env.library !== "function") {
    env.toast("Tour could not start: tour library not loaded");
    return false;
  }
  const steps = tourSteps(tour, env.find, env.visible);
  if (steps.length === 0) {
    env.toast("Tour could not start: " + tour.none);
    return false;
  }
  const tourDriver = env.library({
    ...TOUR_OPTIONS,
    steps,
    onDestroyed: () => env.store.setFlag(tour.key, true),
  });
  tourDriver.drive();
  return true;
}
