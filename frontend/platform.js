// The page's one adapter to the program: bound methods looked up in window.go.main.App at
// each call (never cached, so a page opened outside the window shell, or an operation not
// registered, takes the caller's missing-binding path), the local server at its fixed
// address, and the window shell's events.

export const BASE = "http://localhost:8765";

// The bound method, or null when it is not there.
export function binding(name) {
  const app = window.go && window.go.main && window.go.main.App;
  const fn = app && app[name];
  return typeof fn === "function" ? fn : null;
}

// Calls a bound method; a promise of its result, or null when it is missing.
export function call(name, ...args) {
  const fn = binding(name);
  return fn ? fn(...args) : null;
}

export const hasRuntime = () => !!(window.runtime && typeof window.runtime.EventsOn === "function");

export function onEvent(name, handler) {
  if (hasRuntime()) window.runtime.EventsOn(name, (payload) => handler(payload || {}));
}

function url(path, query) {
  const q = query ? Object.entries(query).filter(([, v]) => v !== undefined && v !== null && v !== "") : [];
  return BASE + path + (q.length ? "?" + q.map(([k, v]) => k + "=" + encodeURIComponent(v)).join("&") : "");
}

// Plain requests to the local server, without credentials, bypassing the cache; headers
// optional.
export function request(method, path, query, headers) {
  const options = { method, credentials: "omit", cache: "no-store" };
  if (headers) options.headers = headers;
  return fetch(url(path, query), options);
}

// A JSON answer, or null for a failed request, a non-2xx answer or an unreadable body.
export async function getJSON(path, query, headers) {
  try {
    const r = await request("GET", path, query, headers);
    if (!r.ok) return null;
    return JSON.parse(await r.text());
  } catch {
    return null;
  }
}

export function openExternal(href) {
  window.open(href, "_blank", "noopener");
}
