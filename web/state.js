// The client state, the refresh sequence and the page timers.
import { api } from "./api.js";

// undefined: not loaded yet; null: the last GET failed.
export const state = {
  ping: undefined, images: undefined, imagesErr: "", categories: undefined, storage: undefined,
  lineageKeep: undefined, backup: undefined, techs: undefined, drivers: undefined, profiles: undefined,
  events: undefined, machines: undefined, assignments: undefined, media: undefined, techPolicy: undefined,
  pxe: undefined, autoupdate: undefined, webhook: undefined, update: undefined, tools: undefined, ops: undefined,
  pendingItems: [], servicingBlocked: "", restartRequired: false,
};

// Page-wide variables that more than one view reads and sets.
export const vars = {
  eventPage: 0, editingImageId: "", editingCategoryName: "", servicingImageId: "",
  serverUpdateTouched: false, whTouched: false, auTouched: false, backupTouched: false,
  lineageKeepTouched: false, pxeTouched: false, fingerprintShown: false,
  currentView: "dashboard", gateState: "hidden",
  // one refresh at a time, one operation poll at a time
  refreshing: null, refreshQueued: false, opsPolling: false,
};
export const imgFilter = { q: "", category: "" };

// The 20 GETs after the ping, in their fixed order.
export const REFRESH_ORDER = [
  ["images", "/images"], ["categories", "/categories"], ["storage", "/storage"],
  ["lineageKeep", "/lineage-config"], ["backup", "/backup/status"], ["techs", "/techs"],
  ["drivers", "/drivers"], ["profiles", "/profiles"], ["events", "/events"], ["machines", "/machines"],
  ["assignments", "/assignments"], ["media", "/media-status"], ["techPolicy", "/techs/policy"],
  ["pxe", "/pxe"], ["autoupdate", "/autoupdate"], ["webhook", "/webhook"], ["update", "/serverupdate"],
  ["tools", "/system-tools"], ["ops", "/operations"],
];

export const list = (v) => (Array.isArray(v) ? v : null);

export function imageById(id) {
  return (list(state.images) || []).find((i) => i.id === id);
}

// What a refresh paints: the shell registers the renders of the views, so that the state
// imports none of them. `render` paints every view, `unavailable` the lost server, `ops`
// the live-operation rows after a poll of them.
const painters = { render: () => {}, unavailable: () => {}, ops: () => {} };
export function setRenderHandlers(handlers) {
  Object.assign(painters, handlers);
}

// The last reply of each key as text: a reply that says the same keeps the records already
// in `state`, so that what is built from them (library rows, search text) is not built again.
const lastReply = new Map();
function keep(key, value) {
  const text = JSON.stringify(value);
  const last = lastReply.get(key);
  if (last && last.text === text && state[key] === last.value) return;
  state[key] = value;
  lastReply.set(key, { text, value });
}

export async function refreshOnce() {
  try {
    state.ping = await api("/ping");
  } catch {
    painters.unavailable();
    return;
  }
  let restart = false;
  for (const [key, path] of REFRESH_ORDER) {
    try {
      keep(key, await api(path));
      if (key === "images") state.imagesErr = "";
    } catch (e) {
      // A lost session shows the gate; the page keeps what it showed under it.
      if (vars.gateState !== "hidden") return;
      state[key] = null;
      if (key === "images") state.imagesErr = e.message;
      restart = restart || (e.status === 503 && e.message.startsWith("restore completed; restart"));
    }
  }
  state.restartRequired = restart || !!(state.backup && state.backup.restore_restart_required);
  painters.render();
}

// One refresh at a time: with at most six connections to the server, refreshes that wait
// behind a long request must not pile up. A refresh asked for while one runs runs once after it.
export function refresh() {
  if (vars.refreshing) {
    vars.refreshQueued = true;
    return vars.refreshing;
  }
  vars.refreshing = (async () => {
    try {
      do {
        vars.refreshQueued = false;
        await refreshOnce();
      } while (vars.refreshQueued);
    } finally {
      vars.refreshing = null;
    }
  })();
  return vars.refreshing;
}

export function userIsActivelyEditing() {
  const a = document.activeElement;
  if (a && (a.tagName === "INPUT" || a.tagName === "TEXTAREA" || a.tagName === "SELECT" || a.isContentEditable)) {
    return true;
  }
  const sel = window.getSelection ? window.getSelection() : null;
  return !!(sel && !sel.isCollapsed && String(sel).length > 0);
}

export function startTimers() {
  setInterval(() => {
    if (vars.gateState !== "hidden" || userIsActivelyEditing() || vars.refreshing) return;
    refresh();
  }, 15000);
  setInterval(async () => {
    if (vars.gateState !== "hidden" || vars.opsPolling) return;
    const busy = Array.isArray(state.ops) && state.ops.some((o) => !o.done);
    if (!busy && vars.currentView !== "activity") return;
    vars.opsPolling = true;
    try {
      state.ops = await api("/operations");
      painters.ops();
    } catch {
      // the next poll tries again
    } finally {
      vars.opsPolling = false;
    }
  }, 2500);
}
