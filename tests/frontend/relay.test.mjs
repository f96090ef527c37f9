import test from "node:test";
import assert from "node:assert/strict";
import { relayIndicator } from "../../frontend/lib/relay.js";

test("the title bar's relay indicator", () => {
  const cases = [
    [{ missing: true }, { shown: false, full: false, tooltip: "" }],
    [{ error: "relay: down" }, { shown: true, full: false, tooltip: "Could not read relay status" }],
    [{ answer: { registered: true, wsConnected: true } }, { shown: true, full: true, tooltip: "Relay: PC listed on /status and signaling WebSocket connected" }],
    [{ answer: { registered: true, wsConnected: false } }, { shown: true, full: false, tooltip: "Signaling WebSocket disconnected" }],
    [{ answer: { registered: false, wsConnected: true } }, { shown: true, full: false, tooltip: "PC not listed on relay /status" }],
    [{ answer: null }, { shown: true, full: false, tooltip: "PC not listed on relay /status" }],
  ];
  for (const [outcome, want] of cases) assert.deepEqual(relayIndicator(outcome), want, JSON.stringify(outcome));
});
