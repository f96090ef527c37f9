// The status cache: the last "/status" answer of each device, merged key by key with each
// new answer, so a key that a later answer leaves out keeps its last value.

export function makeStatusCache() {
  const byDevice = new Map();
  return {
    merge(deviceId, snapshot) {
      if (!snapshot || typeof snapshot !== "object") return byDevice.get(deviceId) || null;
      const merged = Object.assign({}, byDevice.get(deviceId) || {}, snapshot);
      byDevice.set(deviceId, merged);
      return merged;
    },
    get(deviceId) {
      return byDevice.get(deviceId) || null;
    },
  };
}

// Whether a snapshot asks for the fast status poll.
export function anyJobRunning(s) {
  return !!(s && (s.faceIndexRunning || s.resyncRunning || s.albumScanRunning || s.deleteRunning));
}
