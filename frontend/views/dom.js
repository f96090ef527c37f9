// The few DOM helpers every view builds its elements with. Program text only ever reaches
// the page through textContent and attributes.

export const $ = (id) => document.getElementById(id);

// el("button", {class, text, title, onclick, ...attributes}, ...children)
export function el(tag, props, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(props || {})) {
    if (k === "class") e.className = v;
    else if (k === "text") e.textContent = v;
    else if (k === "title") e.title = v;
    else if (k.startsWith("on")) e.addEventListener(k.slice(2), v);
    else e.setAttribute(k, v);
  }
  for (const c of children) if (c !== null && c !== undefined) e.append(c);
  return e;
}

// One of the embedded lucide icons, drawn through a CSS mask.
export const icon = (name, cls) =>
  el("span", { class: cls ? "icon " + cls : "icon", style: "--icon: url(assets/vendor/lucide/" + name + ".svg)", "aria-hidden": "true" });

export const errText = (e) => (e && e.message ? e.message : String(e));
