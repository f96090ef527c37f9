// The title bar's relay indicator, from one reading of the relay registration status.
// Pure: the caller hands in the outcome of the bound call.

// outcome: {missing: true} (no binding), {error} (the call failed) or {answer} (its result).
// Gives {shown, full, tooltip}: full orange bars when the desktop is listed on the relay and
// its signaling socket is connected, else struck-through bars.
export function relayIndicator(outcome) {
  if (!outcome || outcome.missing) return { shown: false, full: false, tooltip: "" };
  if ("error" in outcome) return { shown: true, full: false, tooltip: "Could not read relay status" };
  const a = outcome.answer && typeof outcome.answer === "object" ? outcome.answer : {};
  if (a.registered === true && a.wsConnected === true) {
    return { shown: true, full: true, tooltip: "Relay: PC listed on /status and signaling WebSocket connected" };
  }
  if (a.registered !== true) return { shown: true, full: false, tooltip: "PC not listed on relay /status" };
  return { shown: true, full: false, tooltip: "Signaling WebSocket disconnected" };
}
