// The page's local-storage keys and safe access to them: a storage that throws on read
// gives the default, one that throws on write simply does not keep the value.

export const KEYS = Object.freeze({
  nicknames: "tolvo-device-nicknames",
  avatars: "tolvo-device-avatars",
  updateDismissed: "tolvo-desktop-update-dismissed",
  firstScan: "tolvo_first_scan_complete_v1",
  treeSortMode: "tolvo_memories_tree_sort_mode_v1",
  treeSortDir: "tolvo_memories_tree_sort_dir_v1",
  memoriesTour: "hasCompletedTour_v2",
  devicesTour: "hasCompletedDevicesMainTour_v1",
});

// storage: a Storage-like object, or a function giving one (reading window.localStorage
// may itself throw).
export function makeStore(storage) {
  const area = () => (typeof storage === "function" ? storage() : storage);
  return {
    get(key, fallback = null) {
      try {
        const v = area().getItem(key);
        return v === null || v === undefined ? fallback : String(v);
      } catch {
        return fallback;
      }
    },
    set(key, value) {
      try {
        area().setItem(key, String(value));
        return true;
      } catch {
        return false;
      }
    },
    getFlag(key) {
      return this.get(key, "false") === "true";
    },
    setFlag(key, on) {
      return this.set(key, on ? "true" : "false");
    },
  };
}

// The update note's dismissal: the stored version, or the one dismissed in this page's life
// when storage would not keep it.
export function makeUpdateNote(store) {
  let dismissedInMemory = null;
  let lastSeen = "";
  let dismissed = false;
  return {
    // Applied on every snapshot with a version; true when the note is to be shown.
    apply(version) {
      if (!version) return null;
      if (version !== lastSeen) {
        lastSeen = version;
        dismissed = store.get(KEYS.updateDismissed) === version || dismissedInMemory === version;
      }
      return !dismissed;
    },
    heading() {
      return "New in Tolvo " + lastSeen;
    },
    dismiss() {
      dismissed = true;
      dismissedInMemory = lastSeen;
      store.set(KEYS.updateDismissed, lastSeen);
    },
  };
}
