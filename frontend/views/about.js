// The About tab's own parts around the frame's version and build lines and the devices view's
// install button: the icon, the description and the card of the maker's links. The link
// targets and their texts come from the page's configuration; the window shell opens only web
// addresses, so the contact entry leads to the web site's contact page.

import { openExternal } from "../platform.js";
import { el } from "./dom.js";

const text = (v) => (typeof v === "string" ? v : "");

// about: the configuration's "about" object.
export function installAboutView(about) {
  const a = about && typeof about === "object" ? about : {};
  const panel = document.getElementById("panel-about");
  panel.prepend(el("div", { class: "app-icon about-icon", "aria-hidden": "true" }));
  const link = (id, label, href, sub) => {
    const target = text(href);
    const anchor = el("a", { id, href: "#", text: label });
    anchor.addEventListener("click", (ev) => {
      ev.preventDefault();
      if (target) openExternal(target);
    });
    return el("div", { class: "about-link" }, anchor, sub ? el("span", { class: "small", text: " " + sub }) : null);
  };
  const card = el("div", { class: "card about-card", id: "about-links" },
    link("about-developer", text(a.developerText), a.developerURL),
    link("about-website", text(a.websiteText), a.websiteURL),
    link("about-contact", text(a.contactAddress), a.contactURL),
    link("about-privacy", "Privacy policy", a.privacyURL, "How we handle your data"));
  for (const line of Array.isArray(a.addressLines) ? a.addressLines.slice(0, 2) : []) {
    card.append(el("div", { class: "small about-address", text: text(line) }));
  }
  panel.append(el("p", { class: "about-text", text: "Back up photos and videos from your phone to this PC—on Wi‑Fi or remotely." }), card);
}
