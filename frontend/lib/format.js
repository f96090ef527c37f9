// Display rules shared by every view: sizes, times, durations, counts and the capacity
// estimate. Pure functions; the locale is passed in so that the page and Node agree.

const KIB = 1024;
const MIB = 1024 * KIB;
const GIB = 1024 * MIB;
const TIB = 1024 * GIB;

// The locale the page formats with: the browser's language, unless it is unusable or the
// POSIX variant (under LANG=C the engine reports "en-US-u-va-posix", which sorts capitals
// first and groups no digits).
export function pageLocale(language) {
  if (typeof language !== "string" || language === "" || /posix/i.test(language) || language === "C") return "en-US";
  try {
    const resolved = new Intl.NumberFormat(language).resolvedOptions().locale;
    if (/posix/i.test(resolved)) return "en-US";
    return language;
  } catch {
    return "en-US";
  }
}

const oneDecimal = (n) => (Math.round(n * 10) / 10).toFixed(1);

export function formatDiskSize(bytes) {
  const b = Number(bytes) || 0;
  if (b >= TIB) return oneDecimal(b / TIB) + " TB";
  if (b >= GIB) return oneDecimal(b / GIB) + " GB";
  if (b >= MIB) return oneDecimal(b / MIB) + " MB";
  return oneDecimal(b / KIB) + " KB";
}

export function formatBytes(bytes) {
  const b = Number(bytes) || 0;
  if (b < KIB) return b + " B";
  if (b < MIB) return oneDecimal(b / KIB) + " KB";
  return oneDecimal(b / MIB) + " MB";
}

export function formatStorageCardSize(bytes) {
  const b = Number(bytes) || 0;
  if (b >= GIB) return oneDecimal(b / GIB) + " GB";
  return oneDecimal(b / MIB) + " MB";
}

// unixSeconds relative to nowSeconds; older than a week: the local date.
export function formatRelativeTime(unixSeconds, nowSeconds, locale) {
  const diff = nowSeconds - unixSeconds;
  if (diff < 60) return "just now";
  if (diff < 3600) return Math.floor(diff / 60) + " min ago";
  if (diff < 86400) return Math.floor(diff / 3600) + " h ago";
  if (diff < 2 * 86400) return "yesterday";
  if (diff < 7 * 86400) return Math.floor(diff / 86400) + " days ago";
  return new Date(unixSeconds * 1000).toLocaleDateString(locale);
}

export function formatUptime(hours) {
  const h = Number(hours) || 0;
  if (h < 1) return Math.round(h * 60).toFixed(0) + "m";
  if (h < 24) return h.toFixed(1) + "h";
  const days = Math.floor(h / 24);
  const rest = h - days * 24;
  if (rest < 1) return days + "d";
  return days + "d " + rest.toFixed(1) + "h";
}

export function formatShortDuration(seconds) {
  const s = Math.floor(Number(seconds) || 0);
  if (s < 60) return s + "s";
  if (s < 3600) return Math.floor(s / 60) + "m " + (s % 60) + "s";
  return Math.floor(s / 3600) + "h " + Math.floor((s % 3600) / 60) + "m";
}

// One formatter per locale: a tree of thousands of albums formats several counts per row,
// and making a formatter costs far more than using one.
const countFormats = new Map();
export function formatCount(n, locale) {
  const key = locale === undefined ? "" : String(locale);
  let f = countFormats.get(key);
  if (!f) {
    f = new Intl.NumberFormat(locale, { maximumFractionDigits: 0 });
    countFormats.set(key, f);
  }
  return f.format(Math.trunc(Number(n) || 0));
}

export function capacityText(freeBytes, locale) {
  const free = Math.max(0, Number(freeBytes) || 0);
  const photos = Math.floor(free / (3 * MIB));
  const minutes = Math.floor(free / (60 * MIB));
  const video =
    minutes >= 60 ? formatCount(Math.floor(minutes / 60), locale) + " hours of HD video" : formatCount(minutes, locale) + " min of HD video";
  return "You have enough space for approximately " + formatCount(photos, locale) + " more photos or " + video + ".";
}

// A percentage as the page shows it: done / total x 100, rounded; 0 without a total.
export function percent(done, total) {
  return total > 0 ? Math.round((done / total) * 100) : 0;
}

// The About build line from the snapshot's toolchain text: a leading lower-case toolchain
// name gets a capital first letter and a blank after it ("go1.22.1" reads "Go 1.22.1").
export function buildLine(toolchain) {
  const m = /^([a-z][a-z+]*)\s*([\s\S]*)$/.exec(toolchain);
  const text = m ? m[1][0].toUpperCase() + m[1].slice(1) + " " + m[2] : toolchain;
  return "Built with " + text;
}
