import test from "node:test";
import assert from "node:assert/strict";
import { startTour, tourSteps, TOURS, TOUR_OPTIONS } from "../../frontend/lib/tours.js";
import { makeStore } from "../../frontend/lib/storage.js";

function memoryStorage() {
  const m = new Map();
  return { getItem: (k) => (m.has(k) ? m.get(k) : null), setItem: (k, v) => m.set(k, String(v)) };
}

// A page of the given targets; each is {visible} and found by its selector.
function env(targets, extra = {}) {
  const toasts = [];
  const runs = [];
  const store = makeStore(memoryStorage());
  return {
    toasts,
    runs,
    store,
    find: (sel) => (sel in targets ? { sel, ...targets[sel] } : null),
    visible: (el) => el.visible !== false,
    toast: (t) => toasts.push(t),
    library: (config) => {
      const run = { config, driven: false };
      runs.push(run);
      return { drive: () => (run.driven = true) };
    },
    ...extra,
  };
}

test("only present targets become steps, and hidden ones where the step asks", () => {
  const e = env({
    "#devices-table": { visible: false },
    "#devices-table tbody tr:first-child .status-dot": { visible: false },
    "#main-storage-gauge": {},
  });
  const steps = tourSteps(TOURS.devices, e.find, e.visible);
  assert.deepEqual(steps.map((s) => s.popover.title), ["Online status", "Storage on this PC"]);
  assert.deepEqual(steps[0].popover, {
    title: "Online status",
    description: "Green means the app on your phone is connected to this PC right now. Amber or orange usually means relay or P2P. Red or pulsing means offline or still connecting.",
    side: "right",
    align: "center",
  });
});

test("a tour runs with its options and marks itself done when it closes", () => {
  const e = env({ '.tab[data-tab="main"]': {} });
  assert.equal(startTour("memories", false, e), true);
  const run = e.runs[0];
  assert.equal(run.driven, true);
  for (const [k, v] of Object.entries(TOUR_OPTIONS)) assert.equal(run.config[k], v, k);
  assert.deepEqual(run.config.steps.map((s) => [s.popover.title, s.popover.side, s.popover.align]), [["Connected Devices", "bottom", "center"]]);
  assert.equal(e.store.get("hasCompletedTour_v2"), null);
  run.config.onDestroyed();
  assert.equal(e.store.get("hasCompletedTour_v2"), "true");
  // Completed: only a forced start runs it again.
  assert.equal(startTour("memories", false, e), false);
  assert.equal(startTour("memories", true, e), true);
  assert.equal(e.runs.length, 2);
});

test("tours that cannot start say why", () => {
  const cases = [
    ["memories", {}, null, "Tour could not start: no visible tour targets"],
    ["devices", { "#devices-table": { visible: false } }, null, "Tour could not start: connect a device first"],
    ["devices", { "#devices-table": {} }, "missing", "Tour could not start: tour library not loaded"],
  ];
  for (const [name, targets, lib, toast] of cases) {
    const e = env(targets, lib === "missing" ? { library: undefined } : {});
    assert.equal(startTour(name, true, e), false, toast);
    assert.deepEqual(e.toasts, [toast]);
    assert.equal(e.store.get(TOURS[name].key), null, "a tour that did not start is not marked");
  }
});
