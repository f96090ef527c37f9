// Coalescing of the page's reads.

// A full refresh: one running and at most one queued. A request while one runs joins the
// queued one (fresh when any of its requests was fresh); every caller's promise settles when
// the run that covers it has ended.
export function makeRefreshQueue(run) {
  let running = null;
  let queued = null; // {fresh, promise}
  const start = (fresh) => {
    running = Promise.resolve()
      .then(() => run(fresh))
      .catch(() => {})
      .finally(() => {
        running = null;
        if (queued) {
          const next = queued;
          queued = null;
          start(next.fresh).then(next.resolve);
        }
      });
    return running;
  };
  return function request(fresh = false) {
    if (!running) return start(!!fresh);
    if (!queued) {
      let resolve;
      const promise = new Promise((r) => (resolve = r));
      queued = { fresh: !!fresh, promise, resolve };
    } else {
      queued.fresh = queued.fresh || !!fresh;
    }
    return queued.promise;
  };
}

// The album reader: at most one read per device in flight; ordinary requests share it, fresh
// requests made while it runs are merged into one follow-up fresh read that starts when it
// ends. The result is dropped (null) when the device is no longer the selected one.
// load(deviceId, fresh) gives a promise of the albums; selected() the selected device id.
export function makeFolderReader(load, selected) {
  const inflight = new Map(); // deviceId -> {promise, followUp}
  const read = (deviceId, fresh) => {
    const entry = { followUp: null };
    entry.promise = Promise.resolve()
      .then(() => load(deviceId, fresh))
      .catch(() => null)
      .finally(() => {
        if (inflight.get(deviceId) === entry) inflight.delete(deviceId);
      });
    inflight.set(deviceId, entry);
    return entry;
  };
  const keep = (deviceId, p) => p.then((albums) => (selected() === deviceId ? albums : null));
  return function fetchFolders(deviceId, fresh = false) {
    const current = inflight.get(deviceId);
    if (!current) return keep(deviceId, read(deviceId, fresh).promise);
    if (!fresh) return keep(deviceId, current.promise);
    if (!current.followUp) {
      current.followUp = current.promise.then(() => read(deviceId, true).promise);
    }
    return keep(deviceId, current.followUp);
  };
}
