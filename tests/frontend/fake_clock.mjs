// A virtual clock for the page's timers: sleep(ms) waits for advance to pass that time.
export function fakeClock(start = 0) {
  let now = start;
  let timers = [];
  const flush = () => new Promise((r) => setImmediate(r));
  return {
    now: () => now,
    sleep(ms) {
      return new Promise((resolve) => timers.push({ at: now + ms, resolve }));
    },
    // Moves time to the next timer (or by `step` when none) until `promise` settles or
    // `limitMs` of virtual time has passed; gives the promise's value.
    async runUntil(promise, limitMs = 600000) {
      let settled = false;
      let value;
      promise.then((v) => {
        settled = true;
        value = v;
      });
      const end = now + limitMs;
      await flush();
      while (!settled && now < end) {
        timers.sort((a, b) => a.at - b.at);
        const next = timers.length ? Math.min(timers[0].at, end) : end;
        now = Math.max(now, next);
        const due = timers.filter((t) => t.at <= now);
        timers = timers.filter((t) => t.at > now);
        due.forEach((t) => t.resolve());
        for (let i = 0; i < 5; i++) await flush();
      }
      if (!settled) throw new Error("still pending at " + now);
      return value;
    },
  };
}
