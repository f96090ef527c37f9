// Start-up readiness: the local server counts as ready only when "/status" and "/devices"
// both answer 2xx, the status body is a JSON object and the devices body an object whose
// "devices" member is an array. An accepted connection alone is not enough: the window can
// load before the routes are installed.
//
// The first "/status" waits for the base folder's size measurement, which can outlast the
// time limit on a big library; when "/devices" has answered and a "/status" is still pending
// as the limit passes, the server is alive and that answer is waited for.

// Reads a response's body as JSON; null for a failed request, a non-2xx answer or a body
// that does not parse (a half-written one included).
export async function readJSON(responsePromise) {
  try {
    const r = await responsePromise;
    if (!r || !r.ok) return null;
    const text = await r.text();
    return JSON.parse(text);
  } catch {
    return null;
  }
}

export const isStatusBody = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
export const isDevicesBody = (v) => isStatusBody(v) && Array.isArray(v.devices);

// get(path) starts a request and gives a promise of its response; clock = {now(), sleep(ms)}.
// Resolves true when ready, false when the time limit passed without both answers.
export async function waitForServer(get, clock, { intervalMs = 250, timeoutMs = 120000 } = {}) {
  const deadline = clock.now() + timeoutMs;
  for (;;) {
    let statusDone = false;
    let devicesOK = false;
    const status = readJSON(get("/status")).then((v) => {
      statusDone = true;
      return v;
    });
    const devices = readJSON(get("/devices")).then((v) => {
      devicesOK = isDevicesBody(v);
      return v;
    });
    const remaining = Math.max(0, deadline - clock.now());
    const both = Promise.all([status, devices]).then(([s, d]) => isStatusBody(s) && isDevicesBody(d));
    const timedOut = clock.sleep(remaining).then(() => "timeout");
    const first = await Promise.race([both, timedOut]);
    if (first === true) return true;
    if (first === "timeout") {
      // The mend: the devices route answered and the status is still being measured.
      if (devicesOK && !statusDone) return isStatusBody(await status);
      return false;
    }
    if (clock.now() >= deadline) return false;
    await clock.sleep(Math.min(intervalMs, Math.max(0, deadline - clock.now())));
    if (clock.now() >= deadline) return false;
  }
}
