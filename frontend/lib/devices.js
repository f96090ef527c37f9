// How the page names a device.

// The nickname when it is set and differs from the reported name, else the reported name,
// else the first 12 characters of the id, else "Device".
export function deviceLabel(device, nicknames) {
  const id = (device && device.id) || "";
  const name = (device && typeof device.name === "string" && device.name) || "";
  const nick = nicknames && typeof nicknames[id] === "string" ? nicknames[id].trim() : "";
  if (nick && nick !== name) return nick;
  if (name) return name;
  if (id) return id.slice(0, 12);
  return "Device";
}

// A JSON object read from storage text; {} for anything else.
export function objectFrom(text) {
  try {
    const v = JSON.parse(text);
    return v && typeof v === "object" && !Array.isArray(v) ? v : {};
  } catch {
    return {};
  }
}
