// Which view shows: the table of views, the address that names one and the way to another.
import { vars } from "./state.js";
import { $ } from "./widgets.js";

// Addresses of the maker's documentation and downloads page; a deployment sets its own.
export const DOCS_BASE = "https://docs.corvane.invalid/";

export const VIEWS = {
  dashboard: { doc: "index.html", nav: "dashboard" },
  activity: { doc: "troubleshooting.html", nav: "activity" },
  images: { doc: "capture.html", nav: "images" },
  upload: { doc: "capture.html#import", nav: "images" },
  updates: { doc: "storage.html", nav: "updates" },
  bloatware: { doc: "storage.html", nav: "updates" },
  profiles: { doc: "profiles.html", nav: "profiles" },
  drivers: { doc: "drivers.html", nav: "drivers" },
  netboot: { doc: "network-boot.html", nav: "netboot" },
  storage: { doc: "storage.html", nav: "storage" },
  access: { doc: "setup.html", nav: "access" },
};
export const NAV_VIEW = Object.fromEntries(Object.entries(VIEWS).map(([k, v]) => [k, v.nav]));

export function viewFromHash() {
  const h = location.hash || "";
  const name = h.startsWith("#/") ? h.slice(2) : "";
  return Object.prototype.hasOwnProperty.call(VIEWS, name) ? name : "dashboard";
}

export function setView(name) {
  if (!Object.prototype.hasOwnProperty.call(VIEWS, name)) name = "dashboard";
  vars.currentView = name;
  for (const s of document.querySelectorAll("section.view")) s.hidden = s.dataset.view !== name;
  for (const a of document.querySelectorAll(".nav-item")) {
    const on = a.dataset.nav === NAV_VIEW[name];
    a.classList.toggle("active", on);
    if (on) a.setAttribute("aria-current", "page");
    else a.removeAttribute("aria-current");
  }
  $("help-btn").href = DOCS_BASE + VIEWS[name].doc;
}

export function go(view) {
  if (location.hash === "#/" + view) setView(view);
  else location.hash = "#/" + view;
}
