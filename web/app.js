"use strict";
// The administrator's console: one page, all data from the JSON API of the same origin.

// Addresses of the maker's documentation and downloads page; a deployment sets its own.
const DOCS_BASE = "https://docs.corvane.invalid/";
const DOWNLOADS_URL = "https://downloads.corvane.invalid/";

const EVENT_PAGE_SIZE = 10;
const PXE_RECENT_LIMIT = 10;

// undefined: not loaded yet; null: the last GET failed.
const state = {
  ping: undefined, images: undefined, imagesErr: "", categories: undefined, storage: undefined,
  lineageKeep: undefined, backup: undefined, techs: undefined, drivers: undefined, profiles: undefined,
  events: undefined, machines: undefined, assignments: undefined, media: undefined, techPolicy: undefined,
  pxe: undefined, autoupdate: undefined, webhook: undefined, update: undefined, ops: undefined,
  pendingItems: [], servicingBlocked: "",
};

const imgFilter = { q: "", category: "" };
let eventPage = 0;
let editingImageId = "";
let editingCategoryName = "";
let servicingImageId = "";
let serverUpdateTouched = false;
let whTouched = false, auTouched = false, backupTouched = false, lineageKeepTouched = false, pxeTouched = false;
let fingerprintShown = false;
let currentView = "dashboard";
let gateState = "hidden";
const opRate = new Map();

// The 19 GETs after the ping, in their fixed order.
const REFRESH_ORDER = [
  ["images", "/images"], ["categories", "/categories"], ["storage", "/storage"],
  ["lineageKeep", "/lineage-config"], ["backup", "/backup/status"], ["techs", "/techs"],
  ["drivers", "/drivers"], ["profiles", "/profiles"], ["events", "/events"], ["machines", "/machines"],
  ["assignments", "/assignments"], ["media", "/media-status"], ["techPolicy", "/techs/policy"],
  ["pxe", "/pxe"], ["autoupdate", "/autoupdate"], ["webhook", "/webhook"], ["update", "/serverupdate"],
  ["ops", "/operations"],
];

const VIEWS = {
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
const NAV_VIEW = Object.fromEntries(Object.entries(VIEWS).map(([k, v]) => [k, v.nav]));
const NAV_KEYS = ["dashboard", "activity", "images", "updates", "profiles", "drivers", "netboot", "storage", "access"];

const COMMANDS = [
  { label: "Kelm overview", detail: "Monitor health and active operations", view: "dashboard", icon: ">" },
  { label: "Activity", detail: "Live work, machines, and audit history", view: "activity", icon: "~" },
  { label: "Image library", detail: "Browse captured and imported images", view: "images", icon: "#" },
  { label: "Import WIM", detail: "Add an existing Windows image", view: "upload", icon: "+" },
  { label: "Windows updates", detail: "Service an offline image", view: "updates", icon: "~" },
  { label: "App removal", detail: "Remove provisioned applications", view: "bloatware", icon: "-" },
  { label: "Deploy profiles", detail: "Configure first boot and identity", view: "profiles", icon: "◇" },
  { label: "Driver packs", detail: "Manage model-matched drivers", view: "drivers", icon: "#" },
  { label: "Network boot", detail: "PXE status and configuration", view: "netboot", icon: "~" },
  { label: "Storage & backups", detail: "Image store and protected backups", view: "storage", icon: "#" },
  { label: "Access & security", detail: "Technician codes and authentication", view: "access", icon: "@" },
];

const $ = (id) => document.getElementById(id);

// ---- formatting -------------------------------------------------------------------------------

function esc(s) {
  return String(s ?? "").replace(/[&<>"']/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" })[c]);
}

function fmtSize(n) {
  let v = Number(n) || 0;
  if (v === 0) return "0 B";
  const units = ["B", "KiB", "MiB", "GiB", "TiB"];
  let u = 0;
  while (Math.abs(v) >= 1024 && u < units.length - 1) {
    v /= 1024;
    u++;
  }
  return u === 0 ? `${Math.round(v)} B` : `${v.toFixed(1)} ${units[u]}`;
}

function fmtDur(sec) {
  const s = Math.floor(Number(sec) || 0);
  if (s <= 0) return "—";
  if (s < 60) return `${s}s`;
  const m = Math.floor(s / 60), r = s % 60;
  return r ? `${m}m ${r}s` : `${m}m`;
}

function archLabel(a) {
  return { amd64: "x64", arm64: "ARM64", x86: "32-bit x86", arm: "32-bit ARM" }[a] || "";
}

function plural(n, word) {
  return `${n} ${word}${n === 1 ? "" : "s"}`;
}

function sizeDelta(before, after) {
  if (before === after) return "same size";
  return (after < before ? "−" : "+") + fmtSize(Math.abs(after - before));
}

function versionOlder(a, b) {
  const re = /^v?(\d+)\.(\d+)\.(\d+)/;
  if (typeof a !== "string" || typeof b !== "string" || a.includes("-dev") || b.includes("-dev")) return false;
  const x = re.exec(a), y = re.exec(b);
  if (!x || !y) return false;
  for (let i = 1; i <= 3; i++) {
    const d = Number(x[i]) - Number(y[i]);
    if (d !== 0) return d < 0;
  }
  return false;
}

function parseTime(t) {
  if (!t) return null;
  const d = new Date(t);
  return isNaN(d.getTime()) || d.getUTCFullYear() <= 1 ? null : d;
}
function fmtDateTime(t) { const d = parseTime(t); return d ? d.toLocaleString() : ""; }
function fmtDate(t) { const d = parseTime(t); return d ? d.toLocaleDateString() : ""; }
function fmtTime(t) { const d = parseTime(t); return d ? d.toLocaleTimeString() : ""; }

const list = (v) => (Array.isArray(v) ? v : null);

// ---- requests ---------------------------------------------------------------------------------

async function api(path, opts = {}) {
  const r = await fetch("/api/v1" + path, opts);
  let body = {};
  try {
    body = await r.json();
  } catch {
    body = {};
  }
  if (r.status < 200 || r.status > 299) {
    const text = body && typeof body.error === "string" && body.error ? body.error : r.statusText || `HTTP ${r.status}`;
    const e = new Error(text);
    e.status = r.status;
    throw e;
  }
  return body ?? {};
}

function jsonBody(method, value) {
  return { method, headers: { "Content-Type": "application/json" }, body: JSON.stringify(value) };
}

// A DELETE read by hand: a refusal goes on the button, success refreshes.
async function apiDelete(path, button) {
  let r;
  try {
    r = await fetch("/api/v1" + path, { method: "DELETE" });
  } catch (e) {
    deleteFailed(button, { status: 0, error: e.message });
    return false;
  }
  if (r.status >= 200 && r.status <= 299) {
    refresh();
    return true;
  }
  let body = {};
  try { body = await r.json(); } catch { body = {}; }
  deleteFailed(button, { status: r.status, error: body && body.error });
  return false;
}

function setBusy(button, busy, text) {
  if (!button) return;
  if (button.dataset.label === undefined) button.dataset.label = button.textContent;
  if (busy) {
    button.disabled = true;
    button.dataset.busy = "1";
    button.setAttribute("aria-busy", "true");
    if (text) button.textContent = text;
  } else {
    button.disabled = false;
    delete button.dataset.busy;
    button.removeAttribute("aria-busy");
    button.textContent = button.dataset.label;
  }
}
const isBusy = (b) => !!(b && b.dataset.busy);

function msg(el, text, kind = "") {
  if (!el) return;
  el.textContent = text || "";
  el.className = "msg" + (kind ? " msg-" + kind : "");
}

function deleteFailed(button, reply) {
  if (!button) return;
  const label = button.dataset.label ?? button.textContent;
  const title = button.title;
  const text = "failed: " + (reply && reply.error ? reply.error : `HTTP ${reply ? reply.status : 0}`);
  button.disabled = false;
  delete button.dataset.busy;
  button.textContent = text;
  button.title = text;
  setTimeout(() => {
    if (!button.isConnected) return;
    button.textContent = label;
    button.title = title;
  }, 4000);
}

async function copyToClipboard(text, msgEl, success = "copied") {
  let ok = false;
  try {
    if (window.isSecureContext && navigator.clipboard && navigator.clipboard.writeText) {
      await navigator.clipboard.writeText(text);
      ok = true;
    }
  } catch {
    ok = false;
  }
  if (!ok) {
    const ta = document.createElement("textarea");
    ta.value = text;
    ta.setAttribute("readonly", "");
    ta.style.position = "fixed";
    ta.style.left = "-9999px";
    document.body.appendChild(ta);
    ta.select();
    try {
      ok = document.execCommand("copy");
    } catch {
      ok = false;
    }
    ta.remove();
  }
  msg(msgEl, ok ? success : "copy failed", ok ? "ok" : "err");
}

function progressUI(prefix) {
  return { row: $(prefix + "-progress"), bar: $(prefix + "-prog"), pct: $(prefix + "-pct") };
}

// Raw-body upload with progress; resolves {ok, status, body} once it has ended.
function uploadFile({ url, file, button, prefix, msgEl, busyText, startText, fallback }) {
  const ui = prefix ? progressUI(prefix) : null;
  if (ui) {
    ui.row.hidden = false;
    ui.bar.value = 0;
    ui.pct.textContent = "0%";
  }
  setBusy(button, true, busyText);
  msg(msgEl, startText);
  return new Promise((resolve) => {
    const xhr = new XMLHttpRequest();
    xhr.open("POST", url);
    if (ui) {
      xhr.upload.addEventListener("progress", (ev) => {
        if (!ev.lengthComputable || !ev.total) return;
        const p = Math.round((ev.loaded / ev.total) * 100);
        ui.bar.value = p;
        ui.pct.textContent = p + "%";
      });
    }
    const end = () => {
      if (ui) ui.row.hidden = true;
      setBusy(button, false);
    };
    xhr.addEventListener("load", () => {
      end();
      let body = null;
      try { body = JSON.parse(xhr.responseText); } catch { body = null; }
      if (xhr.status > 0 && xhr.status < 300) return resolve({ ok: true, status: xhr.status, body });
      msg(msgEl, body && typeof body.error === "string" && body.error ? body.error : fallback, "err");
      resolve({ ok: false, status: xhr.status, body });
    });
    const fail = () => {
      end();
      msg(msgEl, fallback, "err");
      resolve({ ok: false, status: 0, body: null });
    };
    xhr.addEventListener("error", fail);
    xhr.addEventListener("abort", fail);
    xhr.send(file);
  });
}

// ---- start, refresh, timers ---------------------------------------------------------------------

function setUnavailable() {
  $("server-line").textContent = "Kelm unavailable";
  setPill("bad", "kelm unavailable");
}

function setPill(level, text) {
  const p = $("status-pill");
  p.className = "pill pill-" + level;
  p.querySelector(".pill-text").textContent = text;
}

async function boot() {
  let st;
  try {
    st = await api("/auth");
  } catch {
    setUnavailable();
    return;
  }
  if (st.setup_required) return showGate("setup");
  if (!st.authenticated) return showGate("login");
  hideGate();
  refresh();
}

async function refreshOnce() {
  try {
    state.ping = await api("/ping");
  } catch {
    setUnavailable();
    return;
  }
  for (const [key, path] of REFRESH_ORDER) {
    try {
      state[key] = await api(path);
      if (key === "images") state.imagesErr = "";
    } catch (e) {
      state[key] = null;
      if (key === "images") state.imagesErr = e.message;
    }
  }
  render();
}

// One refresh at a time: with at most six connections to the server, refreshes that wait
// behind a long request must not pile up. A refresh asked for while one runs runs once after it.
let refreshing = null;
let refreshQueued = false;
function refresh() {
  if (refreshing) {
    refreshQueued = true;
    return refreshing;
  }
  refreshing = (async () => {
    try {
      do {
        refreshQueued = false;
        await refreshOnce();
      } while (refreshQueued);
    } finally {
      refreshing = null;
    }
  })();
  return refreshing;
}

function userIsActivelyEditing() {
  const a = document.activeElement;
  if (a && (a.tagName === "INPUT" || a.tagName === "TEXTAREA" || a.tagName === "SELECT" || a.isContentEditable)) {
    return true;
  }
  const sel = window.getSelection ? window.getSelection() : null;
  return !!(sel && !sel.isCollapsed && String(sel).length > 0);
}

let opsPolling = false;
function startTimers() {
  setInterval(() => {
    if (gateState !== "hidden" || userIsActivelyEditing() || refreshing) return;
    refresh();
  }, 15000);
  setInterval(async () => {
    if (gateState !== "hidden" || opsPolling) return;
    const busy = Array.isArray(state.ops) && state.ops.some((o) => !o.done);
    if (!busy && currentView !== "activity") return;
    opsPolling = true;
    try {
      state.ops = await api("/operations");
      renderOps();
    } catch {
      // the next poll tries again
    } finally {
      opsPolling = false;
    }
  }, 2500);
}

// ---- gate and dialogs ---------------------------------------------------------------------------

function pageParts() {
  return [$("top"), $("shell"), $("foot"), $("confirm"), $("machine")];
}

function showGate(mode) {
  gateState = mode;
  for (const el of pageParts()) el.inert = true;
  $("logout").hidden = true;
  closeCommandMenu();
  $("gate").hidden = false;
  $("gate-tag").textContent = mode === "setup" ? "FIRST RUN" : "LOCKED";
  $("gate-setup").hidden = mode !== "setup";
  $("gate-login").hidden = mode !== "login";
  const field = mode === "setup" ? $("setup-pw") : $("login-pw");
  setTimeout(() => field.focus(), 0);
}

function hideGate() {
  gateState = "hidden";
  $("gate").hidden = true;
  $("recovery").hidden = true;
  for (const el of pageParts()) el.inert = false;
  $("logout").hidden = false;
}

async function doSetup() {
  const pw = $("setup-pw").value, pw2 = $("setup-pw2").value, m = $("setup-msg"), b = $("setup-btn");
  if (Array.from(pw).length < 8) return msg(m, "at least 8 characters", "err");
  if (pw !== pw2) return msg(m, "passwords do not match", "err");
  setBusy(b, true, "creating…");
  msg(m, "");
  try {
    await api("/auth/setup", jsonBody("POST", { password: pw }));
    $("setup-pw").value = "";
    $("setup-pw2").value = "";
    setBusy(b, false);
    await boot();
  } catch (e) {
    setBusy(b, false);
    msg(m, e.message, "err");
  }
}

async function doLogin() {
  const f = $("login-pw"), m = $("login-msg"), b = $("login-btn");
  setBusy(b, true, "unlocking…");
  msg(m, "");
  try {
    await api("/auth/login", jsonBody("POST", { password: f.value }));
    f.value = "";
    setBusy(b, false);
    await boot();
  } catch (e) {
    setBusy(b, false);
    msg(m, e.message, "err");
  }
}

async function doLogout(ev) {
  ev.preventDefault();
  try {
    await fetch("/api/v1/auth/logout", { method: "POST" });
  } catch {
    // signed out locally either way
  }
  msg($("login-msg"), "");
  showGate("login");
}

function openRecovery() {
  $("recovery").hidden = false;
  $("recovery-close").focus();
}
function closeRecovery() {
  if ($("recovery").hidden) return;
  $("recovery").hidden = true;
  $("forgot").focus();
}

let confirmResolve = null;
function confirmAction(title, message, confirmLabel = "confirm", required = "") {
  if (confirmResolve) confirmResolve(false);
  const ok = $("confirm-ok"), req = $("confirm-req");
  $("confirm-title").textContent = title;
  $("confirm-message").textContent = message;
  ok.textContent = confirmLabel;
  $("confirm-req-row").hidden = !required;
  $("confirm-req-label").textContent = required ? `type ${required} to confirm` : "";
  req.value = "";
  $("confirm").dataset.required = required;
  ok.disabled = !!required;
  $("confirm").hidden = false;
  (required ? req : ok).focus();
  return new Promise((resolve) => {
    confirmResolve = resolve;
  });
}
function closeConfirm(answer) {
  if ($("confirm").hidden) return;
  $("confirm").hidden = true;
  const r = confirmResolve;
  confirmResolve = null;
  if (r) r(answer);
}

// ---- views, keyboard, command menu ----------------------------------------------------------------

function viewFromHash() {
  const h = location.hash || "";
  const name = h.startsWith("#/") ? h.slice(2) : "";
  return Object.prototype.hasOwnProperty.call(VIEWS, name) ? name : "dashboard";
}

function setView(name) {
  if (!Object.prototype.hasOwnProperty.call(VIEWS, name)) name = "dashboard";
  currentView = name;
  for (const s of document.querySelectorAll("section.view")) s.hidden = s.dataset.view !== name;
  for (const a of document.querySelectorAll(".nav-item")) {
    const on = a.dataset.nav === NAV_VIEW[name];
    a.classList.toggle("active", on);
    if (on) a.setAttribute("aria-current", "page");
    else a.removeAttribute("aria-current");
  }
  $("help-btn").href = DOCS_BASE + VIEWS[name].doc;
}

function go(view) {
  if (location.hash === "#/" + view) setView(view);
  else location.hash = "#/" + view;
}

function inTextField(el) {
  return !!el && (el.tagName === "INPUT" || el.tagName === "TEXTAREA" || el.isContentEditable);
}

function onKeyDown(ev) {
  if ((ev.ctrlKey || ev.metaKey) && !ev.altKey && (ev.key === "k" || ev.key === "K")) {
    if (gateState !== "hidden") return;
    ev.preventDefault();
    $("cmd").focus();
    openCommandMenu();
    return;
  }
  if (ev.key === "Escape") {
    if (!$("recovery").hidden) return closeRecovery();
    if (!$("confirm").hidden) return closeConfirm(false);
    if (!$("machine").hidden) return closeMachine();
    if (document.activeElement === $("cmd")) {
      closeCommandMenu();
      $("cmd").blur();
    }
    return;
  }
  if (ev.ctrlKey || ev.metaKey || ev.altKey || gateState !== "hidden") return;
  if (ev.key >= "1" && ev.key <= "9" && ev.key.length === 1 && !inTextField(document.activeElement)) {
    go(NAV_KEYS[Number(ev.key) - 1]);
  }
}

let cmdResults = [];
let cmdSel = 0;

function commandEntries() {
  const out = COMMANDS.map((c) => ({ kind: "view", icon: c.icon, label: c.label, detail: c.detail, view: c.view }));
  for (const img of list(state.images) || []) {
    const detail = [img.os_name, img.category].filter(Boolean).join(" · ") || "Image library";
    out.push({ kind: "image", icon: "▱", label: img.name, detail, view: "images", image: img });
  }
  for (const m of list(state.machines) || []) {
    const label = m.last_hostname || m.serial || m.mac;
    if (!label) continue;
    const detail = [m.model, m.serial].filter(Boolean).join(" · ") || "Fleet inventory";
    out.push({ kind: "machine", icon: "@", label, detail, view: "activity" });
  }
  return out;
}

function renderCommandMenu() {
  const q = $("cmd").value.trim().toLowerCase();
  if (!q) {
    cmdResults = commandEntries().slice(0, 8);
  } else {
    cmdResults = commandEntries()
      .filter((e) => `${e.label} ${e.detail}`.toLowerCase().includes(q))
      .slice(0, 10);
  }
  if (cmdSel >= cmdResults.length) cmdSel = Math.max(0, cmdResults.length - 1);
  const menu = $("cmd-menu");
  if (!cmdResults.length) {
    menu.innerHTML = '<div class="cmd-none">No matching view, image, or machine.</div>';
    return;
  }
  menu.innerHTML = cmdResults
    .map((e, i) =>
      `<div class="cmd-item${i === cmdSel ? " sel" : ""}" role="option" data-i="${i}" aria-selected="${i === cmdSel}">` +
      `<span class="cmd-ico">${esc(e.icon)}</span><span class="cmd-text"><b>${esc(e.label)}</b>` +
      `<small>${esc(e.detail)}</small></span><span class="cmd-kind">${esc(e.kind)}</span></div>`)
    .join("");
}

function openCommandMenu() {
  $("cmd-menu").hidden = false;
  renderCommandMenu();
}
function closeCommandMenu() {
  $("cmd-menu").hidden = true;
}

function runCommand(e) {
  if (!e) return;
  $("cmd").value = "";
  closeCommandMenu();
  $("cmd").blur();
  if (e.kind === "image") {
    imgFilter.q = e.image.name.trim();
    $("img-search").value = e.image.name;
    renderLibrary();
  }
  go(e.view);
}

function setupCommandMenu() {
  const cmd = $("cmd"), menu = $("cmd-menu");
  cmd.addEventListener("focus", openCommandMenu);
  cmd.addEventListener("input", () => {
    cmdSel = 0;
    openCommandMenu();
  });
  cmd.addEventListener("keydown", (ev) => {
    if (ev.key === "ArrowDown") {
      ev.preventDefault();
      if (cmdSel < cmdResults.length - 1) cmdSel++;
      renderCommandMenu();
    } else if (ev.key === "ArrowUp") {
      ev.preventDefault();
      if (cmdSel > 0) cmdSel--;
      renderCommandMenu();
    } else if (ev.key === "Enter") {
      ev.preventDefault();
      runCommand(cmdResults[cmdSel]);
    }
  });
  menu.addEventListener("mousemove", (ev) => {
    const item = ev.target.closest(".cmd-item");
    if (!item) return;
    const i = Number(item.dataset.i);
    if (i !== cmdSel) {
      cmdSel = i;
      renderCommandMenu();
    }
  });
  menu.addEventListener("mousedown", (ev) => ev.preventDefault());
  menu.addEventListener("click", (ev) => {
    const item = ev.target.closest(".cmd-item");
    if (item) runCommand(cmdResults[Number(item.dataset.i)]);
  });
  document.addEventListener("pointerdown", (ev) => {
    if (!$("cmdbar").contains(ev.target)) closeCommandMenu();
  });
}

// ---- rendering ------------------------------------------------------------------------------------

function render() {
  const p = state.ping;
  if (p) {
    $("server-line").textContent = `${p.name} · v${p.version}`;
    setPill("ok", "kelm online");
  }
  renderFooter();
  renderStats();
  renderFingerprint();
  renderHealth();
  renderRecent();
  renderNotice();
  renderServerSoftware();
  renderLibrary();
  renderCategories();
  renderServicing();
  renderStorage();
  renderBackup();
  renderUpdateSource();
  renderNetboot();
  renderTechs();
  renderPolicy();
  renderDrivers();
  renderProfiles();
  renderOps();
  renderFleet();
  renderAssignments();
  renderEvents();
  renderWebhook();
  renderUpdatesInflight();
}

function renderFooter() {
  const p = state.ping;
  if (p) $("foot-left").textContent = `kelm@${p.name} v${p.version}`;
  const imgs = list(state.images) || [];
  const total = imgs.reduce((s, i) => s + (Number(i.size_bytes) || 0), 0);
  const parts = [`${imgs.length} images`, fmtSize(total)];
  if (state.storage && Number(state.storage.free_bytes)) parts.push(`${fmtSize(state.storage.free_bytes)} free`);
  $("foot-right").textContent = parts.join(" │ ");
}

const unfinished = (ops) => (Array.isArray(ops) ? ops.filter((o) => !o.done).length : 0);

function renderStats() {
  const imgs = list(state.images);
  $("stat-images").textContent = imgs ? String(imgs.length) : "—";
  const st = state.storage;
  const total = (imgs || []).reduce((s, i) => s + (Number(i.size_bytes) || 0), 0);
  if (st && Number(st.free_bytes)) {
    $("stat-storage").textContent = fmtSize(st.free_bytes);
    $("stat-storage-sub").textContent = `${fmtSize(total)} used by images`;
  } else {
    $("stat-storage").textContent = imgs ? fmtSize(total) : "—";
    $("stat-storage-sub").textContent = st ? "free space unavailable" : "used by images";
  }
}

function renderOpsCard() {
  const ops = list(state.ops);
  const v = $("stat-ops"), sub = $("stat-ops-sub");
  const badge = $("nav-badge");
  if (state.ops === undefined) {
    v.textContent = "—";
    sub.textContent = "loading";
  } else if (!ops) {
    v.textContent = "—";
    sub.textContent = "operation status unavailable";
  } else {
    const n = unfinished(ops);
    v.textContent = String(n);
    sub.textContent = n === 0 ? "no work in progress" : `${n} transfer${n === 1 ? "" : "s"} in progress`;
  }
  const n = unfinished(ops);
  badge.textContent = String(n);
  badge.hidden = n === 0;
}

function healthRow(level, label, html) {
  return `<div class="h-row"><span class="h-lvl lvl-${level}">${level.toUpperCase()}</span><b class="h-lbl">${esc(label)}</b><span class="h-text">${html}</span></div>`;
}

function renderHealth() {
  const rows = [];
  const imgs = list(state.images);
  const st = state.storage;
  if (state.imagesErr) {
    rows.push(["bad", "library", `Image library unavailable: ${esc(state.imagesErr)}.`]);
  } else if (imgs && imgs.length === 0) {
    rows.push(["warn", "library", "No images are stored yet. Capture from the boot USB or import a WIM from Image Library."]);
  }
  if (st && st.source === "fallback") {
    rows.push(["bad", "storage", `Configured image store <b>${esc(st.fell_from)}</b> was unavailable at startup, so the Kelm is using a temporary local store — your image library is not loaded. Reconnect the drive/share and set the location again in storage below.`]);
  }
  if (st && Number(st.total_bytes)) {
    const free = Number(st.free_bytes) || 0, total = Number(st.total_bytes);
    const ratio = free / total, pct = Math.round(ratio * 100);
    if (ratio < 0.1) rows.push(["bad", "storage", `${esc(fmtSize(free))} free (${pct}%). Move the store or free space before large captures.`]);
    else if (ratio < 0.2) rows.push(["warn", "storage", `${esc(fmtSize(free))} free (${pct}%). Watch this before the next capture wave.`]);
    else rows.push(["ok", "storage", `${esc(fmtSize(free))} free of ${esc(fmtSize(total))}.`]);
  } else if (st) {
    rows.push(["warn", "storage", "Free space could not be read for the current image store."]);
  }
  const running = unfinished(state.ops);
  if (running > 0) {
    rows.push(["ok", "active", `${running} transfer${running === 1 ? "" : "s"} running — follow live progress in the activity view.`]);
  }
  const up = state.update;
  if (up && up.available) {
    rows.push(["warn", "update", `Corvane <b>${esc(up.latest)}</b> is available (this Kelm runs ${esc(up.current)}). <a href="${esc(releaseUrl(up))}" target="_blank" rel="noopener">Get it from the downloads page</a> and run the installer on this machine; settings and images survive upgrades.`]);
  } else if (up && up.latest) {
    rows.push(["ok", "update", `Up to date (latest published release: ${esc(up.latest)}).`]);
  }
  const media = state.media;
  const sightings = media && Array.isArray(media.machines) ? media.machines : [];
  if (sightings.length) {
    const old = sightings.filter((m) => m.outdated);
    if (old.length) {
      const names = old.slice(0, 3).map((m) => `${esc(m.model || m.serial || "a PC")} (${esc(m.client_version)})`).join(", ");
      rows.push(["warn", "boot media", `${old.length} machine${old.length === 1 ? "" : "s"} booted media older than this Kelm (${esc(media.kelm_version)}) in the last 30 days: ${names}${old.length > 3 ? ", …" : ""}. Fixes since then are not on those USB sticks - <a href="${esc(DOWNLOADS_URL)}" target="_blank" rel="noopener">download current boot media</a> and rewrite them.`]);
    } else {
      rows.push(["ok", "boot media", "Every machine in the last 30 days booted media matching this Kelm."]);
    }
  }
  const events = list(state.events);
  if (events && events.length) {
    const last = events.slice(0, 10);
    const failed = last.filter((e) => e.result !== "success");
    if (failed.length) {
      const f = failed[0];
      rows.push(["bad", "activity", `${failed.length} of the last ${last.length} audited operation${last.length === 1 ? "" : "s"} failed. Latest: ${esc(f.type)} ${esc(f.image_name)}.`]);
    } else {
      rows.push(["ok", "activity", `Last ${last.length} audited operation${last.length === 1 ? "" : "s"} completed successfully.`]);
    }
  } else if (events) {
    rows.push(["warn", "activity", "No audited capture or deploy operations yet."]);
  }
  if (rows.every((r) => r[0] === "ok")) rows.unshift(["ok", "kelm", "All monitored checks are clear."]);
  $("health").innerHTML = rows.map((r) => healthRow(...r)).join("");
}

function renderRecent() {
  const el = $("recent");
  const events = list(state.events), imgs = list(state.images);
  if (events && events.length) {
    el.innerHTML = events.slice(0, 6).map((e) => {
      const ok = e.result === "success";
      const where = e.hostname || e.serial || e.mac || "unknown machine";
      return `<div class="r-row"><span class="${ok ? "ok" : "bad"}">${ok ? "ok" : "fail"}</span> <span>${esc(e.type)}</span>` +
        (e.image_name ? ` <b>${esc(e.image_name)}</b>` : "") + ` <span class="dim">on ${esc(where)}</span>` +
        `<span class="r-when">${esc(fmtDateTime(e.time))}</span></div>`;
    }).join("");
  } else if (imgs && imgs.length === 0) {
    el.innerHTML = '<div class="dim">no activity yet. Capture or deploy from the boot USB to populate this feed.</div>';
  } else if (imgs && imgs.length) {
    el.innerHTML = imgs.slice(0, 5).map((i) =>
      `<div class="r-row"><span>capture <b>${esc(i.name)}</b></span><span class="r-when">${esc(fmtSize(i.size_bytes))} / ${esc(fmtDate(i.created_at))}</span></div>`).join("");
  } else {
    el.innerHTML = '<div class="dim">activity cannot be shown: neither the audit log nor the image library answered.</div>';
  }
}

function releaseUrl(up) {
  return up && typeof up.url === "string" && /^https:\/\//i.test(up.url) ? up.url : DOWNLOADS_URL;
}

function renderNotice() {
  const bar = $("notice"), text = $("notice-text"), link = $("notice-link");
  const st = state.storage, up = state.update;
  if (st && st.source === "fallback") {
    bar.className = "notice notice-bad";
    text.innerHTML = "<b>The configured image store is unavailable.</b> Corvane is using a temporary local store and your normal library is not loaded.";
    link.textContent = "review storage →";
    link.href = "#/storage";
    link.removeAttribute("target");
    link.removeAttribute("rel");
    bar.hidden = false;
  } else if (up && up.available) {
    bar.className = "notice notice-warn";
    text.innerHTML = `<b>Corvane ${esc(up.latest)} is available.</b> This Kelm is healthy and can update during your next maintenance window.`;
    link.textContent = "review release →";
    link.href = releaseUrl(up);
    link.target = "_blank";
    link.rel = "noopener";
    bar.hidden = false;
  } else {
    bar.hidden = true;
  }
}

let suChecking = false, suSaving = false;
function renderServerSoftware() {
  const up = state.update;
  const mode = $("su-mode"), save = $("su-save"), check = $("su-check"), dl = $("su-downloads");
  const detail = $("su-detail");
  if (!up) {
    detail.textContent = "update status unavailable";
    mode.disabled = true;
    if (!isBusy(save)) save.disabled = true;
    if (!isBusy(check)) check.disabled = true;
    dl.hidden = true;
    return;
  }
  mode.disabled = !!up.operator_disabled || suSaving;
  if (!isBusy(save)) save.disabled = !!up.operator_disabled || suSaving;
  if (!isBusy(check)) check.disabled = !!up.operator_disabled || !!up.checking || suChecking;
  if (!serverUpdateTouched) mode.value = up.mode === "manual" ? "manual" : "daily";
  const latest = up.latest ? `<b>${esc(up.latest)}</b>` : "not known yet";
  let result;
  if (up.operator_disabled) result = '<span class="bad">disabled by installation policy</span> (<code>CORVANE_UPDATE_URL=off</code>)';
  else if (up.checking) result = "checking the release service now...";
  else if (up.last_error) result = `<span class="bad">last check failed:</span> ${esc(up.last_error)}`;
  else if (up.available) result = `<span class="bad">${latest} is available.</span> Download and run the signed installer on this Kelm.`;
  else if (up.latest) result = `up to date (latest published release: ${latest}).`;
  else result = "No release check has completed yet.";
  detail.innerHTML =
    `<div>running ${up.current ? `<b>${esc(up.current)}</b>` : "unknown"} · ${result}</div>` +
    `<div>last checked: ${esc(fmtDateTime(up.last_checked) || "never")} · last successful check: ${esc(fmtDateTime(up.last_success) || "never")}</div>` +
    "<div class=\"dim\">Update checks only notify you. You choose when to download and install a new version.</div>";
  dl.hidden = !up.available;
  dl.href = releaseUrl(up);
}

async function saveServerUpdate() {
  const b = $("su-save"), m = $("su-msg");
  setBusy(b, true, "saving...");
  suSaving = true;
  msg(m, "saving update-check option...");
  try {
    const mode = $("su-mode").value;
    state.update = await api("/serverupdate", jsonBody("POST", { mode }));
    serverUpdateTouched = false;
    msg(m, state.update.operator_disabled ? "update checking is disabled by installation policy"
      : mode === "daily" ? "daily checks enabled" : "automatic checks disabled; Check now remains available", "ok");
  } catch (e) {
    msg(m, e.message, "err");
  }
  suSaving = false;
  setBusy(b, false);
  renderServerSoftware();
}

async function checkServerUpdate() {
  const b = $("su-check"), m = $("su-msg");
  setBusy(b, true, "checking...");
  suChecking = true;
  msg(m, "contacting the Corvane release service...");
  try {
    state.update = await api("/serverupdate/check", { method: "POST" });
    if (state.update.available) msg(m, `Corvane ${state.update.latest} is available`, "warn");
    else msg(m, `up to date - latest published release is ${state.update.latest}`, "ok");
  } catch (e) {
    try {
      state.update = await api("/serverupdate");
    } catch {
      // keep what was shown
    }
    msg(m, e.message, "err");
  }
  suChecking = false;
  setBusy(b, false);
  renderServerSoftware();
}

// ---- live operations ----------------------------------------------------------------------------------

const PCT_KINDS = new Set(["update-check", "update-apply", "bloatware-scan", "bloatware-remove", "image-service", "deploy-apply"]);

function opKindLabel(op) {
  const name = `<b>${esc(op.image_name)}</b>`;
  const detail = op.detail ? " — " + esc(op.detail) : "";
  switch (op.kind) {
    case "deploy-download": return `sending ${name}${op.client ? " → " + esc(op.client) : ""}`;
    case "deploy-apply": return `deploying ${name}${op.client ? " on " + esc(op.client) : ""}${detail}`;
    case "capture-upload": return `receiving capture ${name}${op.client ? " from " + esc(op.client) : ""}`;
    case "update-check": return `checking ${name} for updates${detail}`;
    case "update-download": return `downloading <b>${esc(op.detail || op.image_name)}</b>`;
    case "update-apply": return `applying updates to ${name}${detail}`;
    case "bloatware-scan": return `scanning ${name} for removable apps${detail}`;
    case "bloatware-remove": return `removing apps from ${name}${detail}`;
    case "image-service": return `servicing ${name}${detail}`;
    default: return `saving direct capture ${name} to the Kelm`;
  }
}

function updateRates(ops) {
  const now = performance.now();
  const seen = new Set();
  for (const op of ops) {
    seen.add(op.id);
    const bytes = Number(op.bytes) || 0;
    const prev = opRate.get(op.id);
    if (!prev) {
      opRate.set(op.id, { t: now, bytes, rate: 0 });
      continue;
    }
    if (now > prev.t && bytes >= prev.bytes) {
      const inst = ((bytes - prev.bytes) * 1000) / (now - prev.t);
      const rate = prev.rate === 0 ? inst : 0.6 * prev.rate + 0.4 * inst;
      opRate.set(op.id, { t: now, bytes, rate });
    }
  }
  for (const id of [...opRate.keys()]) if (!seen.has(id)) opRate.delete(id);
}

function opRow(op) {
  const started = parseTime(op.started_at);
  const elapsed = started ? Math.max(0, Math.floor((Date.now() - started.getTime()) / 1000)) : 0;
  const right = [op.technician ? "tech " + esc(op.technician) : "", esc(fmtDur(elapsed))].filter(Boolean).join(" · ");
  const cancel = op.cancellable && !op.done ? ` <button class="btn btn-sm btn-danger" type="button" data-cancel-op="${esc(op.id)}">cancel</button>` : "";
  const bytes = Number(op.bytes) || 0, total = Number(op.total_bytes) || 0;
  const rate = (opRate.get(op.id) || {}).rate || 0;
  let bar, detail;
  if (op.done) {
    bar = '<div class="bar"><div class="bar-fill done" style="width:100%"></div></div>';
    detail = PCT_KINDS.has(op.kind) ? "finished" : `${fmtSize(bytes)} transferred · finished`;
  } else if (PCT_KINDS.has(op.kind)) {
    const p = Math.max(0, Math.min(100, bytes));
    bar = `<div class="bar"><div class="bar-fill" style="width:${p}%"></div></div>`;
    detail = `${bytes}%` + (op.detail ? " · " + op.detail : "");
  } else if (total > 0) {
    const p = Math.min(100, (bytes / total) * 100);
    bar = `<div class="bar"><div class="bar-fill" style="width:${p.toFixed(1)}%"></div></div>`;
    detail = `${fmtSize(bytes)} of ${fmtSize(total)} · ${Math.round(p)}%`;
    if (rate > 1) detail += ` · ${fmtSize(rate)}/s · ~${fmtDur(Math.round(Math.max(0, total - bytes) / rate))} left`;
  } else {
    bar = '<div class="bar indeterminate"><div class="bar-sweep"></div></div>';
    detail = `${fmtSize(bytes)} written so far` + (rate > 1 ? ` · ${fmtSize(rate)}/s` : "") + " · final size shown when capture completes";
  }
  return `<div class="op" data-op="${esc(op.id)}"><div class="op-head"><span class="op-label">${opKindLabel(op)}</span>` +
    `<span class="op-right dim">${right}${cancel}</span></div>${bar}<div class="op-detail">${esc(detail)}</div></div>`;
}

function renderOps() {
  renderOpsCard();
  const ops = list(state.ops);
  const over = $("ops-overview"), act = $("ops-activity"), actPanel = $("ops-activity-panel");
  if (!ops || ops.length === 0) {
    actPanel.hidden = true;
    act.innerHTML = "";
    if (state.ops === undefined) over.textContent = "loading…";
    else over.textContent = ops ? "No active operations. The Kelm is ready for work." : "Operation status is unavailable.";
    opRate.clear();
    return;
  }
  updateRates(ops);
  const html = ops.map(opRow).join("");
  over.innerHTML = html;
  act.innerHTML = html;
  actPanel.hidden = false;
}

async function cancelOperation(button) {
  button.disabled = true;
  try {
    await fetch(`/api/v1/operations/${encodeURIComponent(button.dataset.cancelOp)}/cancel`, { method: "POST" });
  } catch {
    // the row changes at a later poll
  }
}

// ---- image library ------------------------------------------------------------------------------------

function categoryList() {
  const cats = list(state.categories);
  if (cats) return cats.map(String);
  const set = new Set();
  for (const i of list(state.images) || []) if (i.category) set.add(i.category);
  return [...set].sort();
}

function imageUsage() {
  const use = new Map();
  for (const e of list(state.events) || []) {
    if (e.type !== "deploy" || !e.image_id) continue;
    let u = use.get(e.image_id);
    if (!u) use.set(e.image_id, (u = { ok: 0, failed: 0, last: "" }));
    if (e.result === "success") {
      u.ok++;
      if (!u.last || (parseTime(e.time) || 0) > (parseTime(u.last) || 0)) u.last = e.time;
    } else {
      u.failed++;
    }
  }
  return use;
}

function imageMatches(img, q, cat) {
  if (cat && String(img.category || "").toLowerCase() !== cat.toLowerCase()) return false;
  if (!q) return true;
  const hay = [img.name, img.description, img.os_name, img.category, img.created_by, img.capture_intent,
    img.architecture, archLabel(img.architecture)];
  for (const h of hay) if (h && String(h).toLowerCase().includes(q)) return true;
  return false;
}

function purposeTag(intent) {
  if (intent === "clone") return '<span class="tag" title="replacement clone">clone</span>';
  if (intent === "deployment") return '<span class="tag" title="deployment image">deployment</span>';
  return '<span class="tag tag-dim" title="unknown">unknown</span>';
}

function imageRow(img, usage) {
  const ver = Number(img.version) > 1
    ? ` <span class="tag tag-acc" title="serviced ${esc(fmtDateTime(img.serviced_at))}">v${esc(img.version)}</span>` : "";
  const arch = archLabel(img.architecture);
  let deployed = '<span class="dim">never</span>';
  const u = usage.get(img.id);
  if (u) {
    deployed = String(u.ok) + (u.last ? `<div class="sub">last ${esc(fmtDate(u.last))}</div>` : "") +
      (u.failed ? `<div class="sub bad">${u.failed} failed</div>` : "");
  }
  const id = esc(img.id);
  return `<tr data-id="${id}"><td><div class="nm">${esc(img.name)}${ver}</div>` +
    (img.description ? `<div class="sub">${esc(img.description)}</div>` : "") + "</td>" +
    `<td>${purposeTag(img.capture_intent)}</td>` +
    `<td>${img.os_name ? esc(img.os_name) : "—"}${arch ? `<div class="sub" title="processor architecture">${esc(arch)}</div>` : ""}</td>` +
    `<td>${img.category ? `<span class="tag">${esc(img.category)}</span>` : '<span class="dim">—</span>'}</td>` +
    `<td class="num">${esc(fmtSize(img.size_bytes))}</td><td class="nowrap">${esc(fmtDate(img.created_at))}</td>` +
    `<td class="nowrap">${img.created_by ? esc(img.created_by) : "—"}</td><td>${deployed}</td>` +
    `<td class="acts"><div class="acts-grid"><button class="btn btn-sm btn-sec" type="button" data-act="service" title="Windows updates and app removal for this image">service</button>` +
    `<a class="btn btn-sm btn-sec" href="/api/v1/images/${encodeURIComponent(img.id)}/file" title="download the .wim">get</a>` +
    `<button class="btn btn-sm btn-sec" type="button" data-act="edit">edit</button>` +
    `<button class="btn btn-sm btn-danger" type="button" data-act="del">del</button></div></td></tr>`;
}

function editRow(img) {
  const cats = categoryList();
  const own = String(img.category || "").toLowerCase();
  let matched = false;
  const opts = cats.map((c) => {
    const sel = !matched && c.toLowerCase() === own && own !== "";
    if (sel) matched = true;
    return `<option value="${esc(c)}"${sel ? " selected" : ""}>${esc(c)}</option>`;
  }).join("");
  return `<tr data-id="${esc(img.id)}" class="editing"><td colspan="9"><div class="edit-row">` +
    `<label class="field"><span>image name</span><input data-edit="name" type="text" placeholder="name"></label>` +
    `<label class="field"><span>description</span><input data-edit="description" type="text" placeholder="description"></label>` +
    `<label class="field"><span>category</span><select data-edit="category"><option value="">uncategorized</option>${opts}</select></label>` +
    `<button class="btn btn-sm" type="button" data-act="save">save</button>` +
    `<button class="btn btn-sm btn-sec" type="button" data-act="cancel">cancel</button></div></td></tr>`;
}

function renderLibrary() {
  const tbody = $("img-rows"), count = $("img-count");
  const imgs = list(state.images);
  renderChips();
  // A re-render keeps what has been typed into an open edit row.
  let kept = null;
  const open = tbody.querySelector("tr.editing");
  if (open && open.dataset.id === editingImageId) {
    kept = {};
    for (const f of open.querySelectorAll("[data-edit]")) kept[f.dataset.edit] = f.value;
    const a = document.activeElement;
    if (a && open.contains(a) && a.dataset.edit) kept.focus = a.dataset.edit;
  }
  if (state.images === undefined) {
    tbody.innerHTML = '<tr><td colspan="9" class="empty">loading…</td></tr>';
    count.textContent = "";
    return;
  }
  if (!imgs) {
    tbody.innerHTML = `<tr><td colspan="9" class="empty bad">${esc(state.imagesErr || "unavailable")}</td></tr>`;
    count.textContent = "";
    return;
  }
  if (editingImageId && !imgs.some((i) => i.id === editingImageId)) editingImageId = "";
  const q = imgFilter.q.toLowerCase(), cat = imgFilter.category;
  const shown = imgs.filter((i) => imageMatches(i, q, cat));
  if (imgs.length === 0) {
    tbody.innerHTML = '<tr><td colspan="9" class="empty">library is empty — capture from the boot USB or import a WIM from Image Library</td></tr>';
  } else if (shown.length === 0) {
    tbody.innerHTML = '<tr><td colspan="9" class="empty">no images match — clear the search or category filter</td></tr>';
  } else {
    // Rows go in by pages as the list scrolls into view: a table of ten thousand rows takes
    // seconds to lay out, a page of them a few milliseconds.
    const upto = Math.min(shown.length, Math.max(LIBRARY_PAGE, libraryLoaded,
      editingImageId ? shown.findIndex((i) => i.id === editingImageId) + 1 : 0));
    libraryRows = shown;
    libraryUsage = imageUsage();
    libraryLoaded = 0;
    tbody.innerHTML = "";
    appendLibraryRows(upto);
    const row = editingImageId ? tbody.querySelector("tr.editing") : null;
    if (row) {
      const img = shown.find((i) => i.id === editingImageId);
      const name = row.querySelector('[data-edit="name"]'), desc = row.querySelector('[data-edit="description"]');
      const sel = row.querySelector('[data-edit="category"]');
      name.value = kept ? kept.name : img.name;
      desc.value = kept ? kept.description : img.description || "";
      if (kept) sel.value = kept.category;
      if (kept && kept.focus) row.querySelector(`[data-edit="${kept.focus}"]`).focus();
    }
  }
  let line = `${shown.length} of ${imgs.length} image${imgs.length === 1 ? "" : "s"}`;
  if (cat) line += ` in "${cat}"`;
  if (imgFilter.q) line += ` matching "${imgFilter.q}"`;
  count.textContent = line;
}

const LIBRARY_PAGE = 200;
let libraryRows = [];
let libraryUsage = new Map();
let libraryLoaded = 0;
let libraryObserver = null;

function appendLibraryRows(upto) {
  const tbody = $("img-rows");
  const more = tbody.querySelector("tr.more");
  if (more) more.remove();
  const end = Math.min(libraryRows.length, upto);
  const parts = [];
  for (let i = libraryLoaded; i < end; i++) {
    const img = libraryRows[i];
    parts.push(img.id === editingImageId ? editRow(img) : imageRow(img, libraryUsage));
  }
  libraryLoaded = end;
  if (end < libraryRows.length) parts.push('<tr class="more" aria-hidden="true"><td colspan="9">…</td></tr>');
  tbody.insertAdjacentHTML("beforeend", parts.join(""));
  const sentinel = tbody.querySelector("tr.more");
  if (!sentinel) return;
  if (!libraryObserver) {
    libraryObserver = new IntersectionObserver((entries) => {
      for (const e of entries) {
        if (e.isIntersecting && e.target.isConnected) appendLibraryRows(libraryLoaded + LIBRARY_PAGE);
      }
    }, { rootMargin: "800px 0px" });
  }
  libraryObserver.disconnect();
  libraryObserver.observe(sentinel);
}

function renderChips() {
  const cats = categoryList();
  const cur = imgFilter.category.toLowerCase();
  const chip = (value, label, on) => `<button class="chip${on ? " on" : ""}" type="button" data-chip="${esc(value)}">${esc(label)}</button>`;
  $("img-chips").innerHTML = chip("", "all", !cur) + cats.map((c) => chip(c, c, c.toLowerCase() === cur)).join("");
  $("up-cat-list").innerHTML = cats.map((c) => `<option value="${esc(c)}"></option>`).join("");
}

function imageById(id) {
  return (list(state.images) || []).find((i) => i.id === id);
}

async function onLibraryClick(ev) {
  const chip = ev.target.closest("[data-chip]");
  if (chip) {
    imgFilter.category = chip.dataset.chip;
    libraryLoaded = 0;
    renderLibrary();
    return;
  }
  const b = ev.target.closest("[data-act]");
  if (!b) return;
  const row = b.closest("tr[data-id]");
  const id = row ? row.dataset.id : "";
  const img = imageById(id);
  switch (b.dataset.act) {
    case "service":
      serviceImage(id);
      break;
    case "edit":
      editingImageId = id;
      renderLibrary();
      {
        const f = $("img-rows").querySelector('tr.editing [data-edit="name"]');
        if (f) f.focus();
      }
      break;
    case "cancel":
      editingImageId = "";
      renderLibrary();
      break;
    case "save":
      await saveImageEdit(row, b, id);
      break;
    case "del":
      if (!img) return;
      if (await confirmAction("delete image", `Delete image "${img.name}" permanently? Its image file and library record will both be removed.`, "delete image", "DELETE")) {
        setBusy(b, true, "…");
        await apiDelete(`/images/${encodeURIComponent(id)}`, b);
      }
      break;
  }
}

async function saveImageEdit(row, button, id) {
  const nameF = row.querySelector('[data-edit="name"]');
  const name = nameF.value.trim();
  if (!name) {
    nameF.focus();
    return;
  }
  const body = {
    name,
    description: row.querySelector('[data-edit="description"]').value,
    category: row.querySelector('[data-edit="category"]').value,
  };
  setBusy(button, true, "saving…");
  try {
    await api(`/images/${encodeURIComponent(id)}/rename`, jsonBody("POST", body));
    if (editingImageId === id) editingImageId = "";
    if (document.activeElement && row.contains(document.activeElement)) document.activeElement.blur();
    refresh();
  } catch (e) {
    setBusy(button, false);
    const label = button.textContent;
    button.textContent = "failed: " + e.message;
    setTimeout(() => {
      if (button.isConnected && !isBusy(button)) button.textContent = label;
    }, 2500);
  }
}

function renderCategories() {
  const el = $("cat-list");
  const cats = list(state.categories);
  if (state.categories === undefined) {
    el.textContent = "loading…";
    return;
  }
  if (!cats) {
    el.innerHTML = '<div class="dim">category management is unavailable</div>';
    return;
  }
  if (!cats.length) {
    el.innerHTML = '<div class="dim">no categories yet — create one above or assign one while importing an image</div>';
    return;
  }
  let kept = null;
  const open = el.querySelector(".cat-row.editing");
  if (open && open.dataset.name === editingCategoryName) {
    const f = open.querySelector("input");
    kept = { value: f.value, focus: document.activeElement === f };
  }
  if (editingCategoryName && !cats.includes(editingCategoryName)) editingCategoryName = "";
  const imgs = list(state.images) || [];
  el.innerHTML = cats.map((c) => {
    const lc = String(c).toLowerCase();
    const n = imgs.filter((i) => String(i.category || "").toLowerCase() === lc).length;
    if (c === editingCategoryName) {
      return `<div class="cat-row editing" data-name="${esc(c)}"><input type="text" maxlength="80" aria-label="new name for ${esc(c)}">` +
        '<button class="btn btn-sm" type="button" data-cat-act="save">save</button>' +
        '<button class="btn btn-sm btn-sec" type="button" data-cat-act="cancel">cancel</button></div>';
    }
    return `<div class="cat-row" data-name="${esc(c)}"><span class="tag">${esc(c)}</span><span class="dim">${esc(plural(n, "image"))}</span>` +
      '<button class="btn btn-sm btn-sec" type="button" data-cat-act="rename">rename</button></div>';
  }).join("");
  const row = editingCategoryName ? el.querySelector(".cat-row.editing") : null;
  if (row) {
    const f = row.querySelector("input");
    f.value = kept ? kept.value : editingCategoryName;
    if (!kept || kept.focus) f.focus();
  }
}

async function onCategoryClick(ev) {
  const b = ev.target.closest("[data-cat-act]");
  if (!b) return;
  const row = b.closest(".cat-row");
  const name = row.dataset.name;
  if (b.dataset.catAct === "rename") {
    editingCategoryName = name;
    renderCategories();
  } else if (b.dataset.catAct === "cancel") {
    editingCategoryName = "";
    renderCategories();
  } else if (b.dataset.catAct === "save") {
    await saveCategoryRename(row, b, name);
  }
}

async function saveCategoryRename(row, button, old) {
  const f = row.querySelector("input");
  const next = f.value.trim();
  const m = $("cat-msg");
  if (!next) {
    f.focus();
    return;
  }
  setBusy(button, true, "saving…");
  try {
    await api("/categories/rename", jsonBody("POST", { name: old, new_name: next }));
    if (imgFilter.category.toLowerCase() === old.toLowerCase()) imgFilter.category = next;
    editingCategoryName = "";
    msg(m, `renamed “${old}” to “${next}”`, "ok");
    f.blur();
    refresh();
  } catch (e) {
    setBusy(button, false);
    msg(m, e.message, "err");
  }
}

async function createCategory() {
  const f = $("cat-new"), b = $("cat-create"), m = $("cat-msg");
  const name = f.value.trim();
  if (!name) {
    f.focus();
    return;
  }
  setBusy(b, true, "creating…");
  try {
    const cats = await api("/categories", jsonBody("POST", { name }));
    if (Array.isArray(cats)) state.categories = cats;
    f.value = "";
    msg(m, `category “${name}” created`, "ok");
    renderLibrary();
    renderCategories();
  } catch (e) {
    msg(m, e.message, "err");
  }
  setBusy(b, false);
}

// ---- WIM import -----------------------------------------------------------------------------------------

const NOT_WIM = "this file is not a Windows image. Choose a .wim or .esd - for Windows installation media, that is sources\\install.wim inside the ISO.";
const WIM_ARCH = { 0: "x86", 5: "ARM", 9: "x64", 12: "ARM64" };

// Reads the WIM header and XML metadata (never the body). When it cannot tell, it answers ok:
// the server checks the file again on arrival.
async function inspectWimFile(file) {
  try {
    const head = new Uint8Array(await file.slice(0, 208).arrayBuffer());
    const magic = [0x4d, 0x53, 0x57, 0x49, 0x4d, 0, 0, 0];
    if (head.length < 208 || magic.some((b, i) => head[i] !== b)) return { ok: false, reason: NOT_WIM };
    const dv = new DataView(head.buffer, head.byteOffset, head.byteLength);
    const stored = Number(dv.getBigUint64(0x48, true) & 0x00ffffffffffffffn);
    const offset = Number(dv.getBigUint64(0x50, true));
    const original = Number(dv.getBigUint64(0x58, true));
    if (!stored || !offset || stored !== original || stored > 8 * 1024 * 1024) return { ok: true, images: null };
    const buf = await file.slice(offset, offset + stored).arrayBuffer();
    let text = new TextDecoder("utf-16le").decode(buf);
    if (text.charCodeAt(0) === 0xfeff) text = text.slice(1);
    const doc = new DOMParser().parseFromString(text, "application/xml");
    if (doc.getElementsByTagName("parsererror").length) return { ok: true, images: null };
    const images = [];
    for (const el of doc.getElementsByTagName("IMAGE")) {
      const first = (tag) => {
        const e = el.getElementsByTagName(tag)[0];
        return e ? e.textContent : "";
      };
      const archText = first("ARCH").trim();
      images.push({
        index: el.getAttribute("INDEX") || "",
        name: first("NAME") || first("EDITIONID"),
        arch: archText !== "" && Object.prototype.hasOwnProperty.call(WIM_ARCH, archText) ? WIM_ARCH[archText] : "",
      });
    }
    if (images.length > 1) {
      const names = images.map((i) => `${i.index} ${i.name || "unnamed"}`).join(", ");
      return {
        ok: false,
        reason: `this WIM holds ${images.length} images (${names}). Corvane deploys one image per library entry, so it would silently deploy "${images[0].name}". ` +
          "Export the edition you want first: dism /Export-Image /SourceImageFile:install.wim /SourceIndex:<n> /DestinationImageFile:edition.wim /Compress:max /CheckIntegrity",
      };
    }
    return { ok: true, images };
  } catch {
    return { ok: true, images: null };
  }
}

async function onWimChosen() {
  const file = $("up-file").files[0], m = $("up-msg");
  if (!file) return msg(m, "");
  const r = await inspectWimFile(file);
  if ($("up-file").files[0] !== file) return;
  if (!r.ok) return msg(m, r.reason, "err");
  if (!r.images || !r.images.length) return msg(m, "");
  const first = r.images[0];
  if (!$("up-os").value && first.name) $("up-os").value = first.name;
  if (!$("up-name").value) $("up-name").value = file.name.replace(/\.(wim|esd)$/i, "");
  msg(m, `${first.name || "Windows image"}${first.arch ? " · " + first.arch : ""} · ${fmtSize(file.size)} - ready to upload`, "ok");
}

async function uploadImage() {
  const file = $("up-file").files[0], m = $("up-msg"), b = $("up-btn");
  const name = $("up-name").value.trim();
  if (!file || !name) return msg(m, "choose a .wim file and give it a name", "err");
  const r = await inspectWimFile(file);
  if (!r.ok) return msg(m, r.reason, "err");
  const q = new URLSearchParams({
    name,
    description: $("up-desc").value.trim(),
    category: $("up-cat").value.trim(),
    os_name: $("up-os").value.trim(),
    capture_intent: $("up-intent").value,
    created_by: "web console",
  });
  const res = await uploadFile({
    url: "/api/v1/images?" + q.toString(), file, button: b, prefix: "up", msgEl: m,
    busyText: "uploading...", startText: "uploading…", fallback: "upload failed",
  });
  if (res.ok) {
    msg(m, "uploaded ✔", "ok");
    refresh();
  }
}

// ---- image servicing: Windows updates and app removal ----------------------------------------------------
// The two tabs share one image selection (`servicingImageId`) and one servicing run.

let lastServiceImageId = null; // the image whose pending list was built last
let lastBloatImageId = null; // the image whose app list was built or reset last
const opsWatchers = new Map(); // bar prefix -> { stop }
let offeredUpdates = []; // the pending items behind the update checkboxes, by row
let pendingSeq = 0, historySeq = 0;

const svcImage = () => imageById(servicingImageId);
const emptyRow = (cols, text) => `<tr><td colspan="${cols}" class="empty">${esc(text)}</td></tr>`;

function imageOptionLabel(img) {
  return img.name + (Number(img.version) > 1 ? ` (v${img.version})` : "");
}

function fillImageSelect(sel, html, imgs) {
  if (selectHTML.get(sel) !== html) {
    sel.innerHTML = html;
    selectHTML.set(sel, html);
  }
  if (imgs.some((i) => i.id === servicingImageId)) sel.value = servicingImageId;
}

function targetHTML(img) {
  if (!img) return "Select <b>service</b> on an image row, or choose an image below.";
  const v = Number(img.version) > 1 ? ` v${img.version}` : "";
  const dim = `${fmtSize(img.size_bytes)} / ${img.os_name || "OS unknown"} / ${img.category || "uncategorized"}`;
  return `<b>${esc(img.name)}</b>${esc(v)} <span class="dim">${esc(dim)}</span>`;
}

function renderServicing() {
  const imgs = list(state.images);
  if (imgs) {
    const html = imgs.map((i) => `<option value="${esc(i.id)}">${esc(imageOptionLabel(i))}</option>`).join("");
    fillImageSelect($("svc-image"), html, imgs);
    fillImageSelect($("bl-image"), html, imgs);
    // A selection that no longer exists falls to the image the browser shows first.
    servicingImageId = imgs.length ? $("svc-image").value : "";
    $("bl-image").value = servicingImageId;
  }
  servicingSelectionChanged();
  renderHistory();
  renderServicePlan();
}

// Rebuilds what belongs to the selected image, but only when the selection really changed,
// so that a refresh keeps the administrator's ticks.
function servicingSelectionChanged() {
  const html = targetHTML(svcImage());
  $("svc-target").innerHTML = html;
  $("bl-target").innerHTML = html;
  if (servicingImageId !== lastServiceImageId) {
    lastServiceImageId = servicingImageId;
    renderPendingUpdates();
  }
  if (servicingImageId !== lastBloatImageId) {
    lastBloatImageId = servicingImageId;
    resetAppList(servicingImageId ? "scan for removable apps above" : "scan an image above");
  }
}

function onServicingSelect(ev) {
  servicingImageId = ev.target.value;
  $("svc-image").value = servicingImageId;
  $("bl-image").value = servicingImageId;
  msg(ev.target.id === "svc-image" ? $("pkg-msg") : $("bl-scan-msg"), "");
  servicingSelectionChanged();
  renderHistory();
  renderServicePlan();
}

// The library's "service" button.
function serviceImage(id) {
  servicingImageId = id;
  $("svc-image").value = id;
  $("bl-image").value = id;
  go("updates");
  setView("updates");
  servicingSelectionChanged();
  renderHistory();
  renderServicePlan();
  $("svc-apply-panel").scrollIntoView({ block: "start" });
}

// ---- the pending list

async function renderPendingUpdates() {
  const box = $("upd-list"), id = servicingImageId, seq = ++pendingSeq;
  const clear = () => {
    state.pendingItems = [];
    state.servicingBlocked = "";
    offeredUpdates = [];
  };
  if (!id) {
    box.innerHTML = '<div class="dim">select an image above</div>';
    clear();
    renderServicePlan();
    return;
  }
  box.innerHTML = '<div class="dim">checking…</div>';
  offeredUpdates = [];
  renderServicePlan();
  let r;
  try {
    r = await api(`/images/${encodeURIComponent(id)}/updates`);
  } catch (e) {
    if (seq !== pendingSeq || id !== servicingImageId) return;
    box.innerHTML = `<div class="dim">${esc(e.message)}</div>`;
    clear();
    renderServicePlan();
    return;
  }
  if (seq !== pendingSeq || id !== servicingImageId) return;
  const items = list(r.updates) || [];
  state.pendingItems = items;
  state.servicingBlocked = typeof r.servicing_blocked === "string" ? r.servicing_blocked : "";
  const offered = items.filter((u) => u.status === "available");
  const rest = items.filter((u) => u.status !== "available");
  offeredUpdates = offered;
  let html = r.image_build ? `<div class="dim">image build ${esc(r.image_build)}</div>` : "";
  if (!offered.length) {
    const au = state.autoupdate;
    const text = !au || !Number(au.package_count)
      ? "the update source has no packages yet — check for updates, or add packages to the source folder"
      : "nothing new for this image in the update source";
    html += `<div class="dim">${text}</div>`;
  } else {
    html += offered.map((u, i) => {
      const n = (list(u.files) || []).length;
      return `<label class="check svc-row"><input type="checkbox" data-upd="${i}"${u.recommended ? " checked" : ""}>` +
        `<span>${esc(u.title)}${n > 1 ? ` <span class="dim">(${n} files)</span>` : ""}</span></label>`;
    }).join("");
  }
  if (rest.length) {
    const count = (st) => rest.filter((u) => u.status === st).length;
    const parts = [];
    if (count("installed")) parts.push(`${count("installed")} already in this image`);
    if (count("superseded")) parts.push(`${count("superseded")} replaced by newer updates`);
    if (count("other")) parts.push(`${count("other")} for other Windows versions`);
    html += `<details class="svc-rest"><summary>not offered: ${esc(parts.join(" · "))}</summary>` +
      rest.map((u) => `<div>${esc(u.title)}<span class="dim"> — ${esc(u.note || u.status)}</span></div>`).join("") + "</details>";
  }
  box.innerHTML = html;
  renderServicePlan();
}

// ---- the app list

function resetAppList(text) {
  $("bl-list").innerHTML = `<div class="dim">${esc(text)}</div>`;
  renderServicePlan();
}

function buildAppList(apps) {
  const box = $("bl-list");
  if (!apps.length) {
    box.innerHTML = '<div class="dim">no provisioned apps found on this image</div>';
    return;
  }
  box.innerHTML = apps.map((a) => {
    const prot = !!a.protected;
    let badge = "";
    if (prot) badge = '<span class="pill pill-bad" title="part of Windows - never removable here">protected</span>';
    else if (a.caution) badge = `<span class="pill pill-warn" title="usually kept">${esc(a.caution)}</span>`;
    else if (a.recommended) badge = '<span class="pill pill-ok">recommended</span>';
    return `<label class="check svc-row"><input type="checkbox" data-app value="${esc(a.package_name)}"` +
      `${a.recommended && !prot ? " checked" : ""}${prot ? " disabled" : ""}>` +
      `<span>${esc(a.display_name || a.family_name)} ${badge}</span></label>`;
  }).join("");
}

async function scanApps() {
  const b = $("bloat-scan-btn"), m = $("bl-scan-msg"), id = servicingImageId;
  if (!id) return msg(m, "no image selected", "err");
  setBusy(b, true, "scanning...");
  msg(m, "");
  const run = $("bloat-remove-btn");
  if (!isBusy(run)) run.disabled = true;
  const stop = startOpsWatch("bloat-scan", ["bloatware-scan"]);
  try {
    const r = await api(`/images/${encodeURIComponent(id)}/bloatware/scan`, { method: "POST" });
    const apps = list(r.packages) || [];
    // The list belongs to the image it was scanned from.
    if (id === servicingImageId) buildAppList(apps);
    msg(m, `found ${plural(apps.length, "provisioned app")}`, "ok");
  } catch (e) {
    msg(m, e.message, "err");
  }
  stop();
  setBusy(b, false);
  renderServicePlan();
}

// ---- the plan and the run

function tickedUpdates() {
  return [...$("upd-list").querySelectorAll("input[data-upd]:checked")].map((c) => offeredUpdates[Number(c.dataset.upd)]).filter(Boolean);
}
function tickedApps() {
  return [...$("bl-list").querySelectorAll("input[data-app]:checked")].map((c) => c.value);
}

function renderServicePlan() {
  const U = tickedUpdates().length, A = tickedApps().length;
  const blocked = state.servicingBlocked;
  const up = $("upd-plan"), bp = $("bl-plan");
  if (blocked) {
    up.textContent = blocked;
    bp.textContent = blocked;
  } else if (!U && !A) {
    up.textContent = "select updates here, and apps on App removal, to service this image in one run";
    bp.textContent = "select apps here, and updates on Windows updates, to service this image in one run";
  } else {
    const add = `add ${plural(U, "update")}`, remove = `remove ${plural(A, "app")}`;
    const onUpd = [], onBl = [];
    if (U) {
      onUpd.push(add);
      onBl.push(add + " (chosen on Windows updates)");
    }
    if (A) {
      onUpd.push(remove + " (chosen on App removal)");
      onBl.push(remove);
    }
    const cleanup = U > 0 && $("upd-cleanup").checked ? ", remove the components the updates replace" : "";
    up.textContent = "this run will " + onUpd.join(" and ") + cleanup + ", then compact the image";
    bp.textContent = "this run will " + onBl.join(" and ") + cleanup + ", then compact the image";
  }
  up.className = bp.className = "plan" + (blocked ? " msg-warn" : "");
  for (const b of [$("apply-btn"), $("bloat-remove-btn")]) {
    if (!isBusy(b)) b.disabled = !!blocked || U + A === 0;
  }
}

async function runServicing(tab) {
  const mine = tab === "upd" ? $("apply-msg") : $("bl-msg");
  const id = servicingImageId, img = svcImage();
  if (!id || !img) return msg(mine, "no image selected", "err");
  const rows = tickedUpdates(), apps = tickedApps();
  if (!rows.length && !apps.length) return msg(mine, "select updates or apps first", "err");
  // An update whose files another ticked update also names sends them once.
  const packages = [];
  for (const u of rows) for (const f of list(u.files) || []) if (!packages.includes(f)) packages.push(f);
  const parts = [];
  if (rows.length) parts.push(`add ${plural(rows.length, "update")}`);
  if (apps.length) parts.push(`remove ${plural(apps.length, "app")}`);
  const what = parts.join(" and ");
  const ok = await confirmAction("service image",
    `${what[0].toUpperCase()}${what.slice(1)} on "${img.name}"? This makes a new version of the stored image; the current one is kept for rollback.`, "run");
  if (!ok) return;
  const own = tab === "upd" ? $("upd-desc") : $("bl-desc"), other = tab === "upd" ? $("bl-desc") : $("upd-desc");
  const description = own.value.trim() || other.value.trim();
  const buttons = [$("apply-btn"), $("bloat-remove-btn")];
  for (const b of buttons) setBusy(b, true, "running...");
  msg($("apply-msg"), "");
  msg($("bl-msg"), "");
  const stops = [startOpsWatch("apply", ["image-service"]), startOpsWatch("bloat-remove", ["image-service"])];
  try {
    const res = await api(`/images/${encodeURIComponent(id)}/service-run`,
      jsonBody("POST", { packages, remove_apps: apps, cleanup: $("upd-cleanup").checked, description }));
    const hist = list(res.image && res.image.service_history) || [];
    const d = describeServiceRecord(hist[hist.length - 1]);
    msg($("apply-msg"), d.text, d.kind);
    msg($("bl-msg"), d.text, d.kind);
    $("upd-desc").value = "";
    $("bl-desc").value = "";
    if (apps.length) resetAppList("scan again to see the current state");
  } catch (e) {
    msg(mine, e.message, "err");
  }
  for (const s of stops) s();
  for (const b of buttons) setBusy(b, false);
  renderServicePlan();
  // A failed run is recorded in the history as well.
  await refresh();
  renderPendingUpdates();
}

// ---- service records and the version history

function describeServiceRecord(rec) {
  if (!rec) return { text: "servicing finished — see version history", kind: "warn" };
  if (rec.result === "failure") return { text: rec.message || "servicing failed", kind: "err" };
  if (rec.result === "no-change") return { text: rec.message || "nothing was changed", kind: "warn" };
  const parts = [];
  const pk = (list(rec.packages) || []).length, ra = (list(rec.removed_apps) || []).length, sk = (list(rec.skipped) || []).length;
  if (pk) parts.push(`added ${plural(pk, "update")}`);
  if (ra) parts.push(`removed ${plural(ra, "app")}`);
  if (sk) parts.push(`${sk} skipped (already in the image, or doesn't apply)`);
  if (rec.size_before && rec.size_after) parts.push(`image ${sizeDelta(rec.size_before, rec.size_after)}`);
  const text = `v${rec.version || "?"} ✔ — ${parts.join(", ") || "done"}` + (rec.message ? ` — ${rec.message}` : "");
  return { text, kind: rec.message ? "warn" : "ok" };
}

// The version each record produced: successes count up, everything else produced nothing.
function versionedHistory(hist) {
  let v = 1;
  return hist.map((rec) => {
    let produced = 0;
    if (rec.result === "success") {
      produced = Number(rec.version) > 0 ? Number(rec.version) : v + 1;
      v = produced;
    }
    return { rec, produced };
  });
}

function shortPackageName(p) {
  const s = String(p ?? "");
  return s.slice(s.lastIndexOf("/") + 1).replace(/_[0-9a-f]{40}(\.(?:msu|cab))$/i, "$1");
}

function describeChange(rec) {
  if (Number(rec.rolled_back_to) > 0) return `rolled back to v${rec.rolled_back_to}`;
  const parts = [];
  const pk = list(rec.packages) || [], ra = list(rec.removed_apps) || [];
  if (pk.length) parts.push(pk.map(shortPackageName).join(", "));
  if (ra.length) parts.push("removed " + ra.join(", "));
  if (!parts.length) parts.push(rec.description || (rec.result === "success" ? "update applied" : "update attempt"));
  return parts.join(" · ");
}

function historyRow({ rec, produced }, current, retained) {
  let badge;
  if (rec.result === "success") badge = `<span class="pill pill-ok">v${produced}</span>`;
  else if (rec.result === "no-change") badge = '<span class="pill pill-dim">no change</span>';
  else badge = '<span class="pill pill-bad">failed</span>';
  const sub = [];
  const skipped = list(rec.skipped) || [];
  if (skipped.length) sub.push("skipped (already in the image, or doesn't apply): " + skipped.map(shortPackageName).join(", "));
  if (rec.size_before && rec.size_after) {
    sub.push(`image ${fmtSize(rec.size_before)} → ${fmtSize(rec.size_after)} (${sizeDelta(rec.size_before, rec.size_after)})`);
  }
  if (rec.message) sub.push(rec.message);
  const back = produced - 1;
  const btn = rec.result === "success" && back >= 1 && back !== current && retained.includes(back)
    ? `<button class="btn btn-sec btn-sm" type="button" data-rollback="${back}">restore v${back} ❯</button>` : "";
  return `<tr><td class="nowrap">${esc(fmtDateTime(rec.time))}</td>` +
    `<td>${badge} ${esc(describeChange(rec))}${sub.map((s) => `<div class="sub">${esc(s)}</div>`).join("")}</td>` +
    `<td>${esc(rec.by || "—")}</td><td class="acts">${btn}</td></tr>`;
}

async function renderHistory() {
  const set = (html) => {
    $("hist-upd").innerHTML = html;
    $("hist-bl").innerHTML = html;
  };
  const img = svcImage(), id = servicingImageId, seq = ++historySeq;
  if (!img) return set(emptyRow(4, "select an image above"));
  const hist = list(img.service_history) || [];
  if (!hist.length) return set(emptyRow(4, "no servicing history yet"));
  let retained = [];
  try {
    retained = (list((await api(`/images/${encodeURIComponent(id)}/lineage`)).retained_versions) || []).map(Number);
  } catch {
    retained = [];
  }
  if (seq !== historySeq || id !== servicingImageId) return;
  const current = Number(img.version) || 1;
  set(versionedHistory(hist).reverse().map((h) => historyRow(h, current, retained)).join(""));
}

async function onHistoryClick(ev) {
  const b = ev.target.closest("[data-rollback]");
  if (!b) return;
  const v = Number(b.dataset.rollback), id = servicingImageId;
  const m = ev.currentTarget.id === "hist-upd" ? $("hist-upd-msg") : $("hist-bl-msg");
  const ok = await confirmAction("rollback image",
    `Restore this image to version ${v}? Its current content is itself retained afterward, so this can be undone the same way.`, "rollback");
  if (!ok) return;
  msg(m, "rolling back…");
  setBusy(b, true);
  try {
    await api(`/images/${encodeURIComponent(id)}/rollback`, jsonBody("POST", { version: v }));
    msg(m, "rolled back ✔", "ok");
    refresh();
  } catch (e) {
    setBusy(b, false);
    msg(m, e.message, "err");
  }
}

// ---- check for updates and the manual package upload

async function checkForUpdates() {
  const b = $("chk-btn"), m = $("chk-msg"), id = servicingImageId;
  if (!id) return msg(m, "no image selected", "err");
  setBusy(b, true, "checking...");
  msg(m, "");
  const stop = startOpsWatch("chk", ["update-check", "update-download"]);
  try {
    const r = await api(`/images/${encodeURIComponent(id)}/updates/check`, { method: "POST" });
    const parts = [];
    if (r.detected_os) parts.push(`detected: ${r.detected_os}` + (r.image_build ? ` (build ${r.image_build})` : ""));
    const have = list(r.already_installed) || [];
    if (have.length) parts.push("already in the image: " + have.map((t) => (/KB\d+/.exec(String(t)) || [t])[0]).join(", "));
    parts.push(r.fetch_message || (r.fetched ? "fetched new packages" : "nothing fetched"));
    if (r.servicing_blocked) parts.push("can't apply these yet: " + r.servicing_blocked);
    msg(m, parts.join(" — "), r.servicing_blocked ? "warn" : r.fetched ? "ok" : "");
  } catch (e) {
    msg(m, e.message, "err");
  }
  stop();
  setBusy(b, false);
  await refresh();
  renderPendingUpdates();
}

async function uploadPackages() {
  const f = $("pkg-file"), m = $("pkg-msg"), id = servicingImageId, img = svcImage();
  if (!id) return msg(m, "no image selected", "err");
  const file = f.files[0];
  if (!file) return msg(m, "choose a .zip of .msu/.cab packages", "err");
  const ok = await confirmAction("update image", `Apply these update packages to "${img ? img.name : id}"? This changes the stored image.`, "apply updates");
  if (!ok) return;
  const res = await uploadFile({
    url: `/api/v1/images/${encodeURIComponent(id)}/service?description=${encodeURIComponent($("pkg-desc").value.trim())}`,
    file, button: $("pkg-btn"), prefix: "pkg", msgEl: m, busyText: "servicing...",
    startText: "uploading and applying updates — this can take several minutes…", fallback: "servicing failed",
  });
  if (res.ok) {
    msg(m, `serviced ✔ — now v${res.body && res.body.version}`, "ok");
    f.value = "";
    $("pkg-desc").value = "";
  }
  await refresh();
  renderPendingUpdates();
}

// ---- the update source

function renderUpdateSource() {
  const au = state.autoupdate, t = $("au-status"), recent = $("au-recent");
  if (!au) {
    const text = au === undefined ? "loading…" : "unavailable";
    t.innerHTML = emptyRow(1, text);
    recent.innerHTML = emptyRow(3, text);
    return;
  }
  const feeds = list(au.feed_urls) || [];
  const pill = (kind, text) => `<span class="pill pill-${kind}">${esc(text)}</span>`;
  t.innerHTML = kvRows([
    ["source folder", esc(au.source_dir)],
    ["fetch daily at", esc(au.time_of_day)],
    ["packages", au.source_ready ? esc(plural(Number(au.package_count) || 0, "package") + " found") : '<span class="msg-err">folder not readable</span>'],
    ["feed", au.feed_enabled ? `${pill("ok", "enabled")} ${esc(plural(feeds.length, "URL"))}` : pill("dim", "disabled")],
    ["WSUS server", au.wsus_server_url ? `${pill("ok", "configured")} ${esc(au.wsus_server_url)}` : pill("dim", "not configured")],
    ["WSUS Offline Update", au.wsus_offline_path ? `${pill("ok", "configured")} ${esc(au.wsus_offline_path)}` : pill("dim", "not configured")],
  ]);
  const runs = (list(au.recent) || []).slice().reverse();
  recent.innerHTML = runs.length ? runs.map((r) => {
    const fr = list(r.feed_results) || [];
    const feed = fr.length ? fr.map((x) => `${x.filename || x.url}: ${x.result}`).join(", ") : "—";
    return `<tr><td class="nowrap">${esc(fmtDateTime(r.time))}</td><td class="num">${(list(r.packages_found) || []).length}</td><td>${esc(feed)}</td></tr>`;
  }).join("") : emptyRow(3, "no syncs yet");
  if (!auTouched) {
    $("au-dir").value = au.source_dir || "";
    $("au-wsus").value = au.wsus_server_url || "";
    $("au-wo").value = au.wsus_offline_path || "";
    $("au-time").value = au.time_of_day || "02:00";
    $("au-feed").checked = !!au.feed_enabled;
    $("au-feeds").value = feeds.map((f) => (f.filename ? `${f.url} ${f.filename}` : f.url)).join("\n");
  }
}

function parseFeedLines(text) {
  return text.split(/\r\n|\r|\n/).map((l) => l.trim()).filter(Boolean).map((l) => {
    const i = l.indexOf(" ");
    return i < 0 ? { url: l } : { url: l.slice(0, i), filename: l.slice(i + 1).trim() };
  });
}

async function applyUpdateSource() {
  const b = $("au-apply"), m = $("au-msg");
  setBusy(b, true, "applying...");
  msg(m, "applying…");
  try {
    await api("/autoupdate", jsonBody("POST", {
      source_dir: $("au-dir").value.trim(), wsus_server_url: $("au-wsus").value.trim(), wsus_offline_path: $("au-wo").value.trim(),
      time_of_day: $("au-time").value || "02:00", feed_enabled: $("au-feed").checked, feed_urls: parseFeedLines($("au-feeds").value),
    }));
    auTouched = false;
    msg(m, "saved ✔", "ok");
    refresh();
  } catch (e) {
    msg(m, e.message, "err");
  }
  setBusy(b, false);
}

async function syncUpdateSource() {
  const b = $("au-run"), m = $("au-msg");
  setBusy(b, true, "syncing...");
  msg(m, "syncing — this can take a while if a feed URL is a large download…");
  try {
    await api("/autoupdate/run", { method: "POST" });
    msg(m, "sync complete ✔", "ok");
  } catch (e) {
    msg(m, e.message, "err");
  }
  setBusy(b, false);
  await refresh();
  renderPendingUpdates();
}

// ---- progress watchers

// Follows the live operations of some kinds on one bar until the work it saw has ended.
function startOpsWatch(prefix, kinds, button = null, onDone = null) {
  const running = opsWatchers.get(prefix);
  if (running) return running.stop;
  const ui = progressUI(prefix), cancel = $(prefix + "-cancel"), stage = $(prefix + "-stage");
  ui.row.hidden = false;
  ui.bar.value = 0;
  ui.pct.textContent = "0%";
  stage.textContent = "starting…";
  cancel.disabled = false;
  const ofKinds = (ops) => ops.filter((o) => kinds.includes(o.kind));
  const seen = new Set();
  let sawWork = false, cancelId = "", timer = null, stopped = false;
  for (const o of ofKinds(list(state.ops) || [])) {
    if (o.done) continue;
    seen.add(o.id);
    sawWork = true;
  }
  const stop = () => {
    if (stopped) return;
    stopped = true;
    if (opsWatchers.get(prefix) === watcher) opsWatchers.delete(prefix);
    clearTimeout(timer);
    ui.row.hidden = true;
    stage.textContent = "";
    if (button) {
      setBusy(button, false);
      renderServicePlan();
    }
  };
  const watcher = { stop };
  cancel.onclick = async () => {
    if (stopped || !cancelId) return;
    cancel.disabled = true;
    try {
      await api(`/operations/${encodeURIComponent(cancelId)}/cancel`, { method: "POST" });
    } catch {
      // the bar shows what happens next
    }
  };
  const poll = async () => {
    if (stopped) return;
    let ops = null;
    try {
      ops = list(await api("/operations"));
    } catch {
      ops = null;
    }
    if (stopped) return;
    if (ops) {
      const live = ofKinds(ops).filter((o) => !o.done);
      if (live.length) {
        sawWork = true;
        for (const o of live) seen.add(o.id);
        const c = live.find((o) => o.cancellable);
        if (c) cancelId = c.id;
        const shown = live.find((o) => o.kind === "update-download") || live[live.length - 1];
        const bytes = Number(shown.bytes) || 0, total = Number(shown.total_bytes) || 0;
        if (total > 0) {
          const p = Math.min(100, Math.floor((bytes * 100) / total));
          ui.bar.value = p;
          ui.pct.textContent = p + "%";
        }
        stage.textContent = shown.kind === "update-download"
          ? `downloading ${shown.detail || ""}` + (total > 0 ? ` — ${fmtSize(bytes)} of ${fmtSize(total)}` : ` — ${fmtSize(bytes)}`)
          : shown.detail || "working…";
      } else if (sawWork) {
        const started = (o) => (parseTime(o.started_at) || new Date(0)).getTime();
        const ended = ops.filter((o) => o.done && seen.has(o.id)).sort((a, b) => started(a) - started(b)).pop() || null;
        stop();
        await refresh();
        if (onDone) onDone(ended);
        return;
      }
    }
    timer = setTimeout(poll, 1500);
  };
  opsWatchers.set(prefix, watcher);
  poll();
  return stop;
}

// Reports the record the finished operation left in its image's history. Image names may
// repeat: of the images with the operation's name, the selected one is asked first.
function reportServicingDone(op, el) {
  if (!op) {
    msg(el, "operation finished — refreshed servicing history", "warn");
    return null;
  }
  const named = (list(state.images) || []).filter((i) => i.name === op.image_name);
  named.sort((a, b) => (b.id === servicingImageId) - (a.id === servicingImageId));
  const start = parseTime(op.started_at);
  const from = start ? start.getTime() - 2000 : -Infinity;
  for (const img of named) {
    let best = null, bestAt = Infinity;
    for (const rec of list(img.service_history) || []) {
      const t = parseTime(rec.time);
      if (t && t.getTime() >= from && t.getTime() < bestAt) {
        best = rec;
        bestAt = t.getTime();
      }
    }
    if (best) {
      const d = describeServiceRecord(best);
      msg(el, `${op.image_name}: ${d.text}`, d.kind);
      return best;
    }
  }
  msg(el, `${op.image_name}: operation finished — see servicing history for details`, "warn");
  return null;
}

const INFLIGHT_BARS = [
  { bar: "chk", kinds: ["update-check", "update-download"], button: "chk-btn", label: "checking..." },
  { bar: "apply", kinds: ["image-service", "update-apply"], button: "apply-btn", label: "running...", tab: "upd" },
  { bar: "bloat-scan", kinds: ["bloatware-scan"], button: "bloat-scan-btn", label: "scanning..." },
  { bar: "bloat-remove", kinds: ["image-service", "bloatware-remove"], button: "bloat-remove-btn", label: "running...", tab: "bl" },
];

function finishReattachedRun(op, tab) {
  const rec = reportServicingDone(op, $(tab === "upd" ? "apply-msg" : "bl-msg"));
  if (rec && rec.result === "success") {
    if (tab === "upd") {
      $("upd-desc").value = "";
    } else {
      $("bl-desc").value = "";
      resetAppList("scan again to see the current state");
      $("bloat-remove-btn").disabled = true;
    }
  }
  if (tab === "upd") renderPendingUpdates();
}

// Work started before a reload, or in another browser, gets its bar and busy button back.
function renderUpdatesInflight() {
  const ops = list(state.ops) || [];
  for (const r of INFLIGHT_BARS) {
    const b = $(r.button);
    if (opsWatchers.has(r.bar) || isBusy(b) || !ops.some((o) => !o.done && r.kinds.includes(o.kind))) continue;
    setBusy(b, true, r.label);
    startOpsWatch(r.bar, r.kinds, b, r.tab ? (op) => finishReattachedRun(op, r.tab) : null);
  }
}

function wireServicing() {
  for (const id of ["svc-image", "bl-image"]) $(id).addEventListener("change", onServicingSelect);
  $("upd-list").addEventListener("change", renderServicePlan);
  $("bl-list").addEventListener("change", renderServicePlan);
  $("upd-cleanup").addEventListener("change", renderServicePlan);
  $("apply-btn").addEventListener("click", () => runServicing("upd"));
  $("bloat-remove-btn").addEventListener("click", () => runServicing("bl"));
  $("chk-btn").addEventListener("click", checkForUpdates);
  $("bloat-scan-btn").addEventListener("click", scanApps);
  $("hist-upd").addEventListener("click", onHistoryClick);
  $("hist-bl").addEventListener("click", onHistoryClick);
  $("pkg-btn").addEventListener("click", uploadPackages);
  for (const id of ["au-dir", "au-wsus", "au-wo", "au-time", "au-feed", "au-feeds"]) {
    $(id).addEventListener("input", () => { auTouched = true; });
    $(id).addEventListener("change", () => { auTouched = true; });
  }
  $("au-apply").addEventListener("click", applyUpdateSource);
  $("au-run").addEventListener("click", syncUpdateSource);
}

// ---- activity: fleet, machine dialog, assignments, audit log, webhook --------------------------------

const normMac = (m) => String(m || "").replace(/[^0-9a-fA-F]/g, "").toUpperCase();

function fmtMac(m) {
  const n = normMac(m);
  return n.length === 12 ? n.match(/../g).join("-") : String(m || "");
}

function pendingAssignment(machine) {
  const asg = list(state.assignments) || [];
  const serial = String(machine.serial || "").toLowerCase();
  const mac = normMac(machine.mac);
  return asg.find((a) => !a.completed_at &&
    ((serial && a.serial && String(a.serial).toLowerCase() === serial) ||
     (mac && a.mac && normMac(a.mac) === mac))) || null;
}

function tableState(tbody, value, cols, empty) {
  if (value === undefined) tbody.innerHTML = `<tr><td colspan="${cols}" class="empty">loading…</td></tr>`;
  else if (!Array.isArray(value)) tbody.innerHTML = `<tr><td colspan="${cols}" class="empty">unavailable</td></tr>`;
  else if (!value.length) tbody.innerHTML = `<tr><td colspan="${cols}" class="empty">${esc(empty)}</td></tr>`;
  else return false;
  return true;
}

function renderFleet() {
  const tbody = $("fleet-rows");
  const ms = state.machines;
  if (tableState(tbody, ms, 8, "no machines seen yet — deploy or capture to populate the inventory")) return;
  tbody.innerHTML = ms.map((m, i) => {
    const p = pendingAssignment(m);
    const acts = [];
    if (m.serial) acts.push('<button class="btn btn-sm btn-sec" type="button" data-m-act="details" title="history, logs and boot reports for this PC">details</button>');
    acts.push('<button class="btn btn-sm btn-sec" type="button" data-m-act="assign" title="choose what this PC receives the next time it boots the Corvane USB">assign</button>');
    if (m.mac) acts.push(`<button class="btn btn-sm btn-sec" type="button" data-m-act="wake" title="${esc("sends a Wake-on-LAN packet to " + m.mac + " - only wakes a machine that is asleep/off with WoL enabled in firmware; no delivery confirmation is possible")}">wake</button>`);
    return `<tr data-i="${i}"><td>${esc(m.serial || "—")}</td><td class="dim">${esc(m.model || "—")}</td>` +
      `<td>${esc(m.last_hostname || "—")}</td><td>${esc(m.last_activity || "—")}` +
      (p ? `<div class="sub assigned">assigned: ${esc(p.image_name || "an image")}</div>` : "") + "</td>" +
      `<td class="dim nowrap">${esc(fmtDateTime(m.last_seen))}</td><td class="num">${esc(m.deploys ?? 0)}</td>` +
      `<td class="num">${esc(m.captures ?? 0)}</td><td class="acts">${acts.join("")}</td></tr>`;
  }).join("");
}

async function onFleetClick(ev) {
  const b = ev.target.closest("[data-m-act]");
  if (!b) return;
  const m = (list(state.machines) || [])[Number(b.closest("tr").dataset.i)];
  if (!m) return;
  if (b.dataset.mAct === "details") openMachine(m.serial, "");
  else if (b.dataset.mAct === "assign") assignFromFleet(m);
  else if (b.dataset.mAct === "wake") wake(b, m.mac);
}

async function wake(button, mac) {
  setBusy(button, true, "sending…");
  let text;
  try {
    await api("/wake", jsonBody("POST", { mac }));
    text = "sent";
  } catch {
    text = "failed";
  }
  setBusy(button, false);
  const label = button.textContent;
  button.textContent = text;
  setTimeout(() => {
    if (button.isConnected && !isBusy(button)) button.textContent = label;
  }, 2500);
}

function assignFromFleet(m) {
  $("asg-serial").value = m.serial || "";
  $("asg-mac").value = m.mac ? fmtMac(m.mac) : "";
  const p = pendingAssignment(m);
  if (p) msg($("asg-msg"), `this PC already has an assignment (${p.image_name || "an image"}); assigning again replaces it`, "warn");
  else msg($("asg-msg"), "");
  $("asg-panel").scrollIntoView({ behavior: "smooth", block: "start" });
  $("asg-image").focus({ preventScroll: true });
}

// ---- machine dialog

let machineSeq = 0;

function openMachine(serial, focusSession) {
  const seq = ++machineSeq;
  const m = (list(state.machines) || []).find((x) => x.serial === serial) || { serial };
  $("machine-title").textContent = m.model ? `${m.model} - ${serial}` : serial;
  $("machine-body").textContent = "loading…";
  $("machine").hidden = false;
  $("machine-close").focus();
  loadMachine(seq, m, focusSession);
}

function closeMachine() {
  if ($("machine").hidden) return;
  machineSeq++;
  $("machine").hidden = true;
}

function miniTable(cols, rows) {
  return `<div class="table-wrap"><table class="tbl tbl-mini"><thead><tr>${cols.map((c) => `<th>${esc(c)}</th>`).join("")}</tr></thead>` +
    `<tbody>${rows.join("")}</tbody></table></div>`;
}

function historySection(serial, focus) {
  const evs = (list(state.events) || []).filter((e) => e.serial === serial);
  if (!evs.length) return '<div class="dim">no audited operations for this PC</div>';
  return miniTable(["when", "op", "result", "image", "detail"], evs.map((e) => {
    const ok = e.result === "success";
    const detail = e.message || (e.hostname ? "named " + e.hostname : "");
    return `<tr${focus && e.session === focus ? ' class="hl"' : ""}><td class="nowrap">${esc(fmtDateTime(e.time))}</td><td>${esc(e.type)}</td>` +
      `<td class="${ok ? "ok" : "bad"}">${ok ? "ok" : "fail"}</td><td>${esc(e.image_name || "—")}</td><td>${esc(detail)}</td></tr>`;
  }));
}

function logKind(k) {
  if (k === "session") return "session log";
  if (typeof k === "string" && k.startsWith("dism-")) return "DISM log - " + k.slice(5);
  return String(k || "");
}

async function logsSection(serial, focus) {
  let logs;
  try {
    logs = await api("/logs?serial=" + encodeURIComponent(serial));
  } catch (e) {
    // The route is missing on servers without client-log storage.
    if (e.status === 404) return '<div class="dim">unavailable</div>';
    return `<div class="bad">could not list logs: ${esc(e.message)}</div>`;
  }
  if (!Array.isArray(logs) || !logs.length) return '<div class="dim">no logs uploaded</div>';
  return miniTable(["uploaded", "log", "boot session", "size", ""], logs.map((l) =>
    `<tr${focus && l.session === focus ? ' class="hl"' : ""}><td class="nowrap">${esc(fmtDateTime(l.modified_at))}</td>` +
    `<td>${esc(logKind(l.kind))}</td><td class="dim">${esc(l.session)}</td><td class="num">${esc(fmtSize(l.size_bytes))}</td>` +
    `<td><a href="/api/v1/logs/${encodeURIComponent(l.name)}" target="_blank" rel="noopener">open</a></td></tr>`));
}

function bootReportRow(r) {
  const booted = fmtDateTime(r.received_at || r.captured_at);
  const ver = r.client && r.client.version ? r.client.version : "";
  const kelm = state.media && state.media.kelm_version;
  const older = ver && kelm && versionOlder(ver, kelm) ? '<div class="sub bad">older than this Kelm</div>' : "";
  const env = r.environment || {};
  let fw = "—";
  if (env.firmware) {
    fw = String(env.firmware).toUpperCase();
    if (typeof env.secure_boot === "boolean") fw += env.secure_boot ? ", Secure Boot on" : ", Secure Boot off";
  }
  const net = r.network || {};
  const netText = net.useful_ipv4 ? esc(net.useful_ipv4)
    : net.adapter_present ? '<span class="bad">adapter, no address</span>' : '<span class="bad">no working network adapter</span>';
  const probs = Array.isArray(r.problem_devices) ? r.problem_devices : [];
  const devs = probs.length ? probs.map((d) => {
    const hw = Array.isArray(d.hardware_ids) && d.hardware_ids.length ? ` <code>${esc(d.hardware_ids[0])}</code>` : "";
    return `<div>${esc(d.description || d.instance_id)}${hw}</div>`;
  }).join("") : '<span class="dim">none</span>';
  return `<tr><td class="nowrap">${esc(booted)}</td><td>${esc(ver || "?")}${older}</td><td>${esc(fw)}</td><td>${netText}</td><td>${devs}</td></tr>`;
}

async function bootReportsSection(serial) {
  let reports;
  try {
    reports = await api("/boot-reports?limit=500");
  } catch (e) {
    if (e.status === 404) return '<div class="dim">unavailable</div>';
    return `<div class="bad">could not load boot reports: ${esc(e.message)}</div>`;
  }
  const mine = (Array.isArray(reports) ? reports : []).filter((r) => r && r.machine && r.machine.serial === serial).slice(0, 10);
  if (!mine.length) return '<div class="dim">no boot reports</div>';
  return miniTable(["booted", "boot media", "firmware", "network", "devices without a driver"], mine.map(bootReportRow));
}

async function loadMachine(seq, m, focus) {
  const pairs = [["serial", m.serial], ["model", m.model], ["mac", m.mac], ["last name", m.last_hostname], ["last seen", fmtDateTime(m.last_seen)]]
    .filter(([, v]) => v).map(([k, v]) => `<span class="dim">${esc(k)}</span> ${esc(v)}`).join(" · ");
  const history = historySection(m.serial, focus);
  const [logs, reports] = await Promise.all([logsSection(m.serial, focus), bootReportsSection(m.serial)]);
  if (seq !== machineSeq || $("machine").hidden) return;
  const body = $("machine-body");
  body.innerHTML = `<div class="m-summary">${pairs}</div>` +
    `<h3 class="sub-head">history</h3>${history}<h3 class="sub-head">logs from this PC</h3>${logs}` +
    `<h3 class="sub-head">boot reports</h3>${reports}`;
  const hl = body.querySelector("tr.hl");
  if (hl) hl.scrollIntoView({ block: "center" });
}

// ---- assignments

function renderAssignments() {
  const tbody = $("asg-rows");
  const asg = state.assignments;
  renderAssignmentChoices();
  if (tableState(tbody, asg, 6, "no assignments - use assign on a fleet row, or fill in the form below")) return;
  const imgs = list(state.images), profs = list(state.profiles);
  tbody.innerHTML = asg.map((a) => {
    const open = !a.completed_at;
    const macLine = a.mac ? `<div class="sub">${esc(fmtMac(a.mac))}</div>` : "";
    let image = esc(a.image_name || a.image_id);
    if (open && imgs && !imgs.some((i) => i.id === a.image_id)) image += '<div class="sub bad">no longer in the library</div>';
    if (a.note) image += `<div class="sub">${esc(a.note)}</div>`;
    let profile = '<span class="dim">none</span>';
    if (a.profile_id) {
      profile = esc(a.profile_name || a.profile_id);
      if (open && profs && !profs.some((p) => p.id === a.profile_id)) profile += '<div class="sub bad">profile deleted</div>';
    }
    const name = a.computer_name ? esc(a.computer_name) : `<span class="dim">${a.profile_id ? "from the profile" : "unchanged"}</span>`;
    let status;
    if (!open) {
      const parts = [fmtDateTime(a.completed_at)];
      if (a.completed_by) parts.push("by " + a.completed_by);
      if (a.hostname) parts.push("as " + a.hostname);
      status = `<span class="ok">deployed</span><div class="sub">${esc(parts.join(" "))}</div>`;
    } else {
      status = '<span class="pill pill-warn">waiting for the PC</span>';
      if (a.last_result === "failure") {
        const when = a.last_attempt_at ? fmtDateTime(a.last_attempt_at) + " " : "";
        status += `<div class="sub bad">${esc("last try " + when + "failed" + (a.last_message ? ": " + a.last_message : ""))}</div>`;
      }
    }
    const btn = open
      ? '<button class="btn btn-sm btn-danger" type="button" data-asg-del="1" title="the PC will no longer be offered this deployment">cancel</button>'
      : '<button class="btn btn-sm btn-danger" type="button" data-asg-del="1" title="remove this completed assignment from the list">clear</button>';
    return `<tr data-id="${esc(a.id)}"><td>${esc(a.serial || "—")}${macLine}</td><td>${image}</td><td>${profile}</td>` +
      `<td>${name}</td><td>${status}</td><td class="acts">${btn}</td></tr>`;
  }).join("");
}

// With thousands of images, parsing the options is most of a render: an unchanged list stays.
const selectHTML = new WeakMap();
function fillSelect(sel, first, options) {
  const html = `<option value="">${esc(first)}</option>` +
    options.map(([v, l]) => `<option value="${esc(v)}">${esc(l)}</option>`).join("");
  if (selectHTML.get(sel) === html) return;
  const keep = sel.value;
  sel.innerHTML = html;
  selectHTML.set(sel, html);
  sel.value = options.some(([v]) => v === keep) ? keep : "";
}

function renderAssignmentChoices() {
  fillSelect($("asg-image"), "choose an image", (list(state.images) || []).map((i) => {
    const arch = archLabel(i.architecture);
    return [i.id, arch ? `${i.name} - ${arch}` : i.name];
  }));
  fillSelect($("asg-profile"), "none - deploy the image unchanged", (list(state.profiles) || []).map((p) => [p.id, p.name]));
}

async function onAssignmentClick(ev) {
  const b = ev.target.closest("[data-asg-del]");
  if (!b) return;
  const id = b.closest("tr[data-id]").dataset.id;
  setBusy(b, true, "…");
  await apiDelete(`/assignments/${encodeURIComponent(id)}`, b);
}

function clearAssignmentForm() {
  for (const id of ["asg-serial", "asg-mac", "asg-name", "asg-note"]) $(id).value = "";
  $("asg-image").selectedIndex = 0;
  $("asg-profile").selectedIndex = 0;
  msg($("asg-msg"), "");
}

async function submitAssignment() {
  const m = $("asg-msg"), b = $("asg-submit");
  const body = {
    serial: $("asg-serial").value.trim(),
    mac: $("asg-mac").value.trim(),
    image_id: $("asg-image").value,
    profile_id: $("asg-profile").value,
    computer_name: $("asg-name").value.trim(),
    note: $("asg-note").value.trim(),
  };
  const refuse = (text, field) => {
    msg(m, text, "err");
    $(field).focus();
  };
  if (!body.serial && !body.mac) return refuse("enter the PC's serial number or MAC address", "asg-serial");
  if (!body.image_id) return refuse("choose an image", "asg-image");
  if (body.computer_name && !body.profile_id) return refuse("a computer name is applied by a deployment profile - choose one as well", "asg-profile");
  setBusy(b, true, "assigning…");
  msg(m, "");
  try {
    const r = await fetch("/api/v1/assignments", jsonBody("POST", body));
    let reply = {};
    try { reply = await r.json(); } catch { reply = {}; }
    if (r.status < 200 || r.status > 299) {
      msg(m, reply && reply.error ? reply.error : `HTTP ${r.status}`, "err");
    } else {
      const a = (reply && reply.assignment) || {};
      const who = a.serial || fmtMac(a.mac);
      let text = `assigned ${a.image_name || "the image"} to ${who}`;
      if (a.computer_name) text += ` as ${a.computer_name}`;
      if (reply.replaced) text += " - its previous assignment was replaced";
      clearAssignmentForm();
      msg(m, text, "ok");
      refresh();
    }
  } catch (e) {
    msg(m, e.message, "err");
  }
  setBusy(b, false);
}

// ---- audit log

function renderEvents() {
  const tbody = $("ev-rows"), count = $("ev-count"), pager = $("ev-pager");
  const evs = state.events;
  if (!Array.isArray(evs)) {
    count.textContent = "";
    pager.hidden = true;
  }
  if (tableState(tbody, evs, 9, "no audited operations yet")) {
    if (Array.isArray(evs)) {
      count.textContent = "0 audit events";
      pager.hidden = true;
    }
    return;
  }
  const n = evs.length;
  count.textContent = `${n} audit event${n === 1 ? "" : "s"}`;
  const pages = Math.ceil(n / EVENT_PAGE_SIZE);
  if (eventPage > pages - 1) eventPage = pages - 1;
  if (eventPage < 0) eventPage = 0;
  const first = eventPage * EVENT_PAGE_SIZE;
  const shown = evs.slice(first, first + EVENT_PAGE_SIZE);
  tbody.innerHTML = shown.map((e, k) => {
    const ok = e.result === "success";
    const result = ok ? '<span class="ok">ok</span>'
      : '<span class="bad">fail</span>' + (e.message ? `<div class="sub bad">${esc(e.message)}</div>` : "");
    const logs = e.serial ? `<button class="btn btn-sm btn-sec" type="button" data-ev="${first + k}" title="this PC's history, logs and boot reports">logs</button>` : "";
    return `<tr><td class="dim nowrap">${esc(fmtDateTime(e.time))}</td><td>${esc(e.type)}</td><td>${result}</td>` +
      `<td>${esc(e.technician || "—")}</td><td>${esc(e.hostname || e.serial || e.mac || "—")}</td><td>${esc(e.image_name || "—")}</td>` +
      `<td class="dim">${esc(e.profile || "—")}</td><td class="dim nowrap">${esc(fmtDur(e.duration_s))}</td><td class="acts">${logs}</td></tr>`;
  }).join("");
  pager.hidden = n <= EVENT_PAGE_SIZE;
  $("ev-range").textContent = `showing ${first + 1}-${first + shown.length} of ${n}`;
  $("ev-newer").disabled = eventPage === 0;
  $("ev-older").disabled = eventPage >= pages - 1;
}

function onEventClick(ev) {
  const b = ev.target.closest("[data-ev]");
  if (!b) return;
  const e = (list(state.events) || [])[Number(b.dataset.ev)];
  if (e && e.serial) openMachine(e.serial, e.session || "");
}

// ---- webhook

function renderWebhook() {
  const wh = state.webhook;
  const st = $("wh-status"), rows = $("wh-rows");
  if (wh === undefined) {
    st.innerHTML = '<tr><td class="empty">loading…</td></tr>';
    rows.innerHTML = '<tr><td colspan="3" class="empty">loading…</td></tr>';
    return;
  }
  if (!wh) {
    st.innerHTML = '<tr><td class="empty">unavailable</td></tr>';
    rows.innerHTML = '<tr><td colspan="3" class="empty">unavailable</td></tr>';
    return;
  }
  st.innerHTML = `<tr><th>state</th><td>${wh.enabled ? '<span class="pill pill-ok">enabled</span>' : '<span class="pill pill-dim">disabled</span>'}</td></tr>` +
    `<tr><th>signing secret</th><td>${wh.secret_set ? '<span class="pill pill-ok">set</span>' : '<span class="bad">not set — deliveries go out unsigned</span>'}</td></tr>`;
  if (!whTouched) {
    $("wh-enabled").checked = !!wh.enabled;
    $("wh-url").value = wh.url || "";
    $("wh-format").value = wh.format || "raw";
  }
  const recent = Array.isArray(wh.recent) ? wh.recent.slice().reverse() : [];
  rows.innerHTML = recent.length ? recent.map((d) =>
    `<tr><td class="dim nowrap">${esc(fmtDateTime(d.time))}</td><td>${esc(d.event_type)}</td>` +
    `<td>${d.error ? `<span class="bad">${esc(d.error)}</span>` : `<span class="ok">${esc(d.status_code)}</span>`}</td></tr>`).join("")
    : '<tr><td colspan="3" class="empty">no deliveries yet</td></tr>';
}

function webhookForm() {
  return { enabled: $("wh-enabled").checked, url: $("wh-url").value.trim(), format: $("wh-format").value };
}

async function applyWebhook() {
  const b = $("wh-apply"), m = $("wh-msg");
  const f = webhookForm();
  if (f.enabled && !f.url) return msg(m, "enter a URL", "err");
  setBusy(b, true, "applying...");
  msg(m, "applying…");
  try {
    await api("/webhook", jsonBody("POST", f));
    whTouched = false;
    msg(m, "saved ✔", "ok");
    refresh();
  } catch (e) {
    msg(m, e.message, "err");
  }
  setBusy(b, false);
}

async function testWebhook() {
  const b = $("wh-test"), m = $("wh-msg");
  const f = webhookForm();
  setBusy(b, true, "sending...");
  msg(m, "sending test event…");
  try {
    const r = await api("/webhook/test", jsonBody("POST", { url: f.url, format: f.format }));
    if (r.delivered) {
      const saved = state.webhook || {};
      const differs = !saved.enabled || saved.url !== f.url || (saved.format || "raw") !== f.format;
      msg(m, `test event delivered ✔ (HTTP ${r.status_code}) — ` +
        (differs ? "now click apply to save, or real events will not be sent" : "check the receiving system"), "ok");
    } else {
      msg(m, (r.error || "delivery failed") + (r.response_body ? " — receiver said: " + r.response_body : ""), "err");
    }
  } catch (e) {
    msg(m, e.message, "err");
  }
  setBusy(b, false);
}

async function regenerateWebhookSecret() {
  const b = $("wh-regen"), m = $("wh-msg");
  if (!(await confirmAction("regenerate webhook secret",
    "Any receiver already verifying signatures with the old secret will start rejecting deliveries until you update it there too.", "regenerate"))) return;
  setBusy(b, true, "regenerating...");
  try {
    const r = await api("/webhook", jsonBody("POST", { ...webhookForm(), regenerate_secret: true }));
    $("wh-secret-code").textContent = r.secret || "";
    $("wh-secret").hidden = false;
    whTouched = false;
    msg(m, "new secret generated — copy it now, it won't be shown again", "ok");
    refresh();
  } catch (e) {
    msg(m, e.message, "err");
  }
  setBusy(b, false);
}

// ---- storage and backups ------------------------------------------------------------------------------

const STORE_SOURCE = { flag: "-store startup flag", config: "saved setting", default: "default" };

function kvRows(pairs) {
  return pairs.map(([k, v]) => `<tr><th>${esc(k)}</th><td>${v}</td></tr>`).join("");
}

function renderStorage() {
  const st = state.storage, t = $("st-table");
  if (st === undefined) t.innerHTML = '<tr><td class="empty">loading…</td></tr>';
  else if (!st) t.innerHTML = '<tr><td class="empty">unavailable</td></tr>';
  else {
    const src = Object.prototype.hasOwnProperty.call(STORE_SOURCE, st.source) ? STORE_SOURCE[st.source] : String(st.source ?? "");
    t.innerHTML = kvRows([
      ["location", esc(st.path)],
      ["set by", esc(src)],
      ["images", esc(`${st.image_count ?? 0} (${fmtSize(st.images_bytes)})`)],
      ["disk", esc(Number(st.total_bytes) ? `${fmtSize(st.free_bytes)} free of ${fmtSize(st.total_bytes)}` : "unknown")],
    ]);
  }
  const sel = $("lk-select");
  if (st && state.lineageKeep && !lineageKeepTouched) sel.value = String(Number(state.lineageKeep.keep) || 0);
}

async function changeStore() {
  const f = $("st-path"), b = $("st-apply"), m = $("st-msg");
  const path = f.value.trim();
  if (!path) return msg(m, "enter a path", "err");
  const migrate = $("st-migrate").checked;
  if (migrate) {
    setBusy(b, true, "migrating...");
    msg(m, "applying — migration can take a while for large libraries…");
  } else {
    setBusy(b, true, "applying...");
    msg(m, "applying…");
  }
  try {
    await api("/storage", jsonBody("POST", { path, migrate }));
    f.value = "";
    msg(m, "image store moved ✔", "ok");
    refresh();
  } catch (e) {
    msg(m, e.message, "err");
  }
  setBusy(b, false);
}

async function applyLineageKeep() {
  const b = $("lk-apply"), m = $("lk-msg");
  setBusy(b, true, "applying...");
  msg(m, "applying…");
  try {
    await api("/lineage-config", jsonBody("POST", { keep: Number($("lk-select").value) }));
    lineageKeepTouched = false;
    msg(m, "saved ✔ — applies to the next servicing run on each image", "ok");
    refresh();
  } catch (e) {
    msg(m, e.message, "err");
  }
  setBusy(b, false);
}

function renderBackup() {
  const bk = state.backup, t = $("bk-status"), notes = $("bk-notes");
  const save = $("bk-save"), run = $("bk-run"), rs = $("rs-btn");
  if (!bk) {
    t.innerHTML = `<tr><td class="empty">${bk === undefined ? "loading…" : "backup status unavailable"}</td></tr>`;
    notes.innerHTML = "";
    for (const x of [save, run, rs]) if (!isBusy(x)) x.disabled = true;
    return;
  }
  const rows = [
    ["schedule", esc(bk.enabled ? "daily at " + bk.time_of_day : "disabled")],
    ["destination", esc(bk.directory || "not configured")],
    ["retention", esc(`${bk.retention} verified archives`)],
    ["last attempt", esc(fmtDateTime(bk.last_attempt) || "never")],
    ["last success", esc(bk.last_success ? `${fmtDateTime(bk.last_success)} · ${fmtSize(bk.last_size)}` : "never")],
  ];
  if (bk.last_path) rows.push(["last file", esc(bk.last_path)]);
  if (bk.next_run) rows.push(["next run", esc(fmtDateTime(bk.next_run) || bk.next_run)]);
  if (bk.recovery_note) rows.push(["restore safety copies", esc(bk.recovery_note)]);
  t.innerHTML = kvRows(rows);
  const lines = [];
  if (bk.running) lines.push(["warn", "backup is running…"]);
  if (bk.last_error) lines.push(["err", "last attempt failed: " + bk.last_error]);
  if (bk.last_warning) lines.push(["warn", bk.last_warning]);
  if (bk.destination_warning) lines.push(["warn", bk.destination_warning]);
  if (bk.restore_restart_required) lines.push(["err", "Restore is committed. Restart Corvane now; all further changes are blocked."]);
  notes.innerHTML = lines.map(([k, text]) => `<div class="msg msg-${k}">${esc(text)}</div>`).join("");
  if (!backupTouched) {
    $("bk-enabled").checked = !!bk.enabled;
    $("bk-dir").value = bk.directory || "";
    $("bk-time").value = bk.time_of_day || "02:00";
    $("bk-ret").value = String(Number(bk.retention) || 7);
  }
  const locked = !!bk.restore_restart_required;
  if (!isBusy(save)) save.disabled = locked;
  if (!isBusy(rs)) rs.disabled = locked;
  if (!isBusy(run)) run.disabled = locked || !!bk.running || !bk.directory;
}

async function saveBackupSchedule() {
  const b = $("bk-save"), m = $("bk-msg");
  const enabled = $("bk-enabled").checked;
  const directory = $("bk-dir").value.trim();
  if (enabled && !directory) return msg(m, "choose an absolute protected destination", "err");
  setBusy(b, true, "saving...");
  msg(m, enabled ? "testing destination and saving…" : "disabling schedule and saving…");
  try {
    state.backup = await api("/backup/config", jsonBody("POST", {
      enabled, directory, time_of_day: $("bk-time").value || "02:00", retention: Number($("bk-ret").value),
    }));
    backupTouched = false;
    msg(m, enabled ? "automatic backups enabled ✔" : "backup schedule saved (disabled)", "ok");
  } catch (e) {
    msg(m, e.message, "err");
  }
  setBusy(b, false);
  renderBackup();
}

async function runBackupNow() {
  const b = $("bk-run"), m = $("bk-msg");
  setBusy(b, true, "backing up...");
  msg(m, "building, checksumming, and verifying backup…");
  try {
    state.backup = await api("/backup/run", { method: "POST" });
    msg(m, "backup verified ✔ — " + (state.backup.last_path || "saved"), "ok");
  } catch (e) {
    try {
      state.backup = await api("/backup/status");
    } catch {
      // keep what was shown
    }
    msg(m, e.message, "err");
  }
  setBusy(b, false);
  renderBackup();
}

async function restoreBackup() {
  const f = $("rs-file"), b = $("rs-btn"), m = $("rs-msg");
  const file = f.files[0];
  if (!file) return msg(m, "choose a backup .zip", "err");
  const ok = await confirmAction("restore backup",
    "Restore this Kelm's settings, access, history and security identity from the selected backup? A recovery copy of the current setup is created first. Images, drivers and rollback versions are not restored. Corvane must be restarted immediately afterward.",
    "restore", "RESTORE");
  if (!ok) return;
  const res = await uploadFile({
    url: "/api/v1/restore", file, button: b, msgEl: m, busyText: "restoring...", startText: "restoring…", fallback: "restore failed",
  });
  if (res.ok) {
    msg(m, (res.body && res.body.message) || "restored", "ok");
    f.value = "";
    refresh();
  }
}

// ---- network boot ---------------------------------------------------------------------------------------

const NB_BAD_STAGE = ["failed", "timeout", "rejected", "unsupported", "busy", "unparsed", "media-unavailable"];
const nbCodes = (names) => names.map((n) => `<code>${esc(n)}</code>`).join(", ");
const nbPill = (level, text) => `<span class="pill pill-${level}">${esc(text)}</span>`;

function nbModeText(p) {
  const eff = p.effective_boot_mode;
  let t = eff === "mixed" ? "mixed — see each architecture below"
    : eff === "direct" ? "compatibility — Secure Boot must be off" : "secure — works with Secure Boot on";
  if (eff !== (p.boot_mode || "secure")) t += " — forced by older media";
  return t;
}

function nbStatusRows(p) {
  const pill = p.listening ? nbPill("ok", "listening") : p.enabled ? nbPill("bad", "not listening") : nbPill("dim", "disabled");
  const rows = [
    ["state", pill],
    ["interface", esc(p.interface || "—")],
    ["UEFI boot mode", esc(nbModeText(p))],
    ["media directory", esc(p.media_dir)],
  ];
  if (p.health_url) {
    rows.push(["connection test", `<a href="${esc(p.health_url)}" target="_blank" rel="noopener">${esc(p.health_url)}</a>`]);
  }
  if (p.error) rows.push(["note", `<span class="bad">${esc(p.error)}</span>`]);
  const d = p.diagnosis;
  if (d) {
    const level = d.state === "failed" ? "bad" : d.state === "complete" ? "ok" : "warn";
    let html = `${nbPill(level, d.state)} ${esc(d.summary)}`;
    if (d.next_step) html += `<div class="dim"><b>next:</b> ${esc(d.next_step)}</div>`;
    rows.push(["latest diagnosis", html]);
  }
  return kvRows(rows);
}

function nbStep(done, label, lines) {
  return `<tr><td>${nbPill(done ? "ok" : "bad", done ? "done" : "to do")}</td>` +
    `<td><div class="nm">${esc(label)}</div>${lines.map((l) => `<div class="sub">${l}</div>`).join("")}</td></tr>`;
}

function nbSteps(p) {
  const sets = list(p.media_sets) || [];
  const out = sets.map((s, i) => {
    const lines = [esc(s.directory)];
    const missing = list(s.missing_files) || [], invalid = list(s.invalid_files) || [];
    if (missing.length > 2) {
      lines.push("network boot media is not installed here yet — download the network boot bundle and extract it into this folder");
    } else if (missing.length) {
      lines.push("missing: " + nbCodes(missing));
    }
    if (invalid.length) lines.push("failed validation: " + nbCodes(invalid));
    for (const e of list(s.validation_errors) || []) lines.push(esc(e));
    if (s.legacy_layout) lines.push("older media layout: x64 only, and PCs need Secure Boot turned off. Rebuild to fix.");
    return nbStep(!!s.ready, `${i + 1} — ${s.architecture} media set`, lines);
  });
  if (!sets.length) {
    out.push(nbStep(false, "1 — architecture media",
      ["Download the network boot bundle from the Corvane downloads page and extract it into the media directory above."]));
  }
  const last = p.media_ready && !p.listening ? ["media is ready — use the button below; interface and path are automatic"] : [];
  // Numbered after the steps shown: without a set the architecture step stands in as step 1.
  out.push(nbStep(!!p.listening, `${Math.max(sets.length, 1) + 1} — enable network boot`, last));
  return out.join("");
}

function renderNetbootStatus() {
  const p = state.pxe, t = $("nb-status");
  $("nb-check").hidden = !p;
  if (p === undefined) t.innerHTML = '<tr><td class="empty">loading…</td></tr>';
  else if (!p) t.innerHTML = '<tr><td class="empty">unavailable</td></tr>';
  else {
    t.innerHTML = nbStatusRows(p);
    $("nb-steps").innerHTML = nbSteps(p);
  }
}

function renderNetbootRecent() {
  const p = state.pxe, tbody = $("nb-recent"), note = $("nb-recent-note");
  const all = p ? list(p.recent) || [] : p;
  note.textContent = "";
  if (tableState(tbody, all, 5, "none yet")) return;
  tbody.innerHTML = all.slice(-PXE_RECENT_LIMIT).reverse().map((r) => {
    const stage = String(r.stage ?? "");
    const bad = NB_BAD_STAGE.some((w) => stage.includes(w));
    return `<tr><td class="nowrap">${esc(fmtTime(r.time))}</td><td class="num">${esc(r.mac || "—")}</td>` +
      `<td>${esc(r.arch || "—")}</td><td class="nowrap${bad ? " bad" : ""}">${esc(stage)}</td><td class="num">${esc(r.file || "—")}</td></tr>`;
  }).join("");
  note.textContent = all.length > PXE_RECENT_LIMIT
    ? `showing latest ${PXE_RECENT_LIMIT} of ${all.length} boot requests` : plural(all.length, "boot request");
}

// The three settings follow the server until the administrator touches one of them.
function fillNetbootSettings() {
  const p = state.pxe;
  if (!p || pxeTouched) return;
  const saved = String(p.interface ?? "");
  const ifaces = list(p.interfaces) || [];
  const opts = [];
  if (saved && !ifaces.some((i) => i.ip === saved)) {
    opts.push(`<option value="${esc(saved)}" data-unavailable="1" selected>unavailable saved interface — ${esc(saved)}</option>`);
  }
  for (const i of ifaces) {
    opts.push(`<option value="${esc(i.ip)}"${i.ip === saved ? " selected" : ""}>${esc(`${i.name} — ${i.ip}`)}</option>`);
  }
  if (!opts.length) opts.push('<option value="" data-unavailable="1">no interfaces found</option>');
  $("nb-iface").innerHTML = opts.join("");
  $("nb-media").value = p.media_dir || "";
  $("nb-mode").value = p.boot_mode === "direct" ? "direct" : "secure";
}

function nbChosenOption() {
  const sel = $("nb-iface");
  return sel.selectedIndex >= 0 ? sel.options[sel.selectedIndex] : null;
}

function renderNetbootHelp() {
  const p = state.pxe || {};
  const mode = $("nb-mode").value || p.boot_mode || "secure";
  const opt = nbChosenOption();
  const addr = (opt && opt.value) || p.interface || "KELM-IP";
  const sets = list(p.media_sets) || [];
  const ready = (arch) => sets.find((s) => s.ready && s.architecture === arch);
  const amd = ready("amd64"), arm = ready("arm64");
  const legacy = !!(amd && amd.legacy_layout);
  $("nb-help").textContent = legacy
    ? "This x64 media is an older layout: PCs will need Secure Boot turned off. Rebuild the boot media to use secure mode."
    : mode === "direct" ? "PCs must have Secure Boot turned off in their firmware." : "";
  const loader = mode === "direct" ? "ipxe.efi" : "ipxe-shim.efi";
  const file = (name) => `<code>${esc(name)}</code>`;
  const na = '<span class="dim">not available</span>';
  $("nb-dhcp").innerHTML =
    "<div><b>Only if you configure your own DHCP server</b> to point at Corvane:</div>" +
    `<table class="tbl kv"><tbody>${kvRows([
      ["next-server", file(addr)],
      ["boot file, x64 PCs", !amd ? na : file(legacy ? "ipxe.efi" : "amd64/" + loader)],
      ["boot file, ARM64 PCs", !arm ? na : file("arm64/" + loader)],
      ["boot file, older BIOS PCs", !amd ? na : file(legacy ? "undionly.kpxe" : "amd64/undionly.kpxe")],
    ])}</tbody></table>` +
    '<p class="note">Each PC type needs its own boot file; a single one for the whole fleet will not work.</p>' +
    '<p class="note">Otherwise leave DHCP alone - Corvane answers alongside it.</p>';
}

// What the one button does now: its label, whether it switches on, and whether it can be pressed.
function netbootAction() {
  const p = state.pxe;
  if (!p) return { label: "network boot unavailable", on: false, disabled: true };
  let a;
  if (pxeTouched && p.listening) a = { label: "apply changes ❯", on: true };
  else if (p.listening) a = { label: "disable network boot", on: false };
  else if (p.enabled) a = { label: pxeTouched ? "retry with changes ❯" : "retry network boot ❯", on: true };
  else a = { label: "enable network boot ❯", on: true };
  const opt = nbChosenOption();
  if (a.on && (!opt || opt.dataset.unavailable)) return { label: "select an available interface", on: true, disabled: true };
  return { ...a, disabled: false };
}

function renderNetbootButton() {
  const b = $("nb-action");
  if (isBusy(b)) return;
  const a = netbootAction();
  b.textContent = a.label;
  b.dataset.label = a.label;
  b.disabled = a.disabled;
}

function renderNetboot() {
  renderNetbootStatus();
  renderNetbootRecent();
  fillNetbootSettings();
  renderNetbootHelp();
  renderNetbootButton();
}

function touchNetboot() {
  pxeTouched = true;
  renderNetbootHelp();
  renderNetbootButton();
}

async function applyNetboot() {
  const b = $("nb-action"), m = $("nb-msg");
  const a = netbootAction();
  if (a.disabled || isBusy(b)) return;
  const body = { enabled: a.on };
  if (pxeTouched) {
    body.interface = $("nb-iface").value;
    body.media_dir = $("nb-media").value.trim();
    body.boot_mode = $("nb-mode").value;
  }
  const verb = !a.on ? "disabling" : state.pxe.listening ? "applying" : "enabling";
  delete b.dataset.label;
  setBusy(b, true, verb + "...");
  msg(m, verb + "…");
  try {
    state.pxe = await api("/pxe", jsonBody("POST", body));
    pxeTouched = false;
    renderNetboot();
    msg(m, state.pxe.listening ? "network boot is ready ✔" : "network boot disabled ✔", "ok");
    refresh();
  } catch (e) {
    msg(m, e.message, "err");
  }
  setBusy(b, false);
  renderNetbootButton();
}

function wireNetboot() {
  for (const id of ["nb-mode", "nb-iface", "nb-media"]) {
    $(id).addEventListener("input", touchNetboot);
    $(id).addEventListener("change", touchNetboot);
  }
  $("nb-action").addEventListener("click", applyNetboot);
}

// ---- deploy profiles and driver packs ------------------------------------------------------------------

const LOCALES = ["en-US", "en-GB", "en-CA", "en-AU", "es-ES", "es-MX", "fr-FR", "fr-CA", "de-DE", "it-IT", "nl-NL", "pt-BR",
  "pt-PT", "pl-PL", "sv-SE", "da-DK", "nb-NO", "fi-FI", "cs-CZ", "tr-TR", "ru-RU", "uk-UA", "ar-SA", "he-IL", "hi-IN", "ja-JP",
  "ko-KR", "zh-CN", "zh-TW"];
const TIME_ZONES = ["Eastern Standard Time", "Central Standard Time", "Mountain Standard Time", "Pacific Standard Time",
  "Alaskan Standard Time", "Hawaiian Standard Time", "US Mountain Standard Time", "Atlantic Standard Time", "UTC",
  "GMT Standard Time", "W. Europe Standard Time", "Central Europe Standard Time", "Romance Standard Time",
  "Central European Standard Time", "E. Europe Standard Time", "FLE Standard Time", "Russian Standard Time",
  "Arabian Standard Time", "India Standard Time", "China Standard Time", "Tokyo Standard Time", "Korea Standard Time",
  "AUS Eastern Standard Time", "New Zealand Standard Time", "E. Australia Standard Time", "SA Pacific Standard Time",
  "Argentina Standard Time", "E. South America Standard Time"];

// A text field with a list of suggestions under it; free text stays allowed.
function setupCombo(field, toggle, box, listEl, options) {
  const visible = () => [...listEl.querySelectorAll(".combo-opt")];
  // Focus given back to the field by the list itself leaves the list closed.
  let quiet = false;
  const refocus = () => {
    quiet = true;
    field.focus({ preventScroll: true });
    quiet = false;
  };
  const close = () => {
    listEl.hidden = true;
    field.setAttribute("aria-expanded", "false");
  };
  const open = () => {
    const q = field.value.trim().toLowerCase();
    const shown = options.filter((o) => !q || o.toLowerCase().includes(q));
    listEl.innerHTML = shown.map((o) =>
      `<div class="combo-opt${o === field.value ? " on" : ""}" role="option" tabindex="-1" data-v="${esc(o)}"${o === field.value ? ' aria-selected="true"' : ""}>${esc(o)}</div>`).join("");
    listEl.hidden = shown.length === 0;
    field.setAttribute("aria-expanded", String(!listEl.hidden));
  };
  const choose = (opt) => {
    field.value = opt.dataset.v;
    quiet = true;
    field.dispatchEvent(new Event("input", { bubbles: true }));
    quiet = false;
    close();
    refocus();
  };
  field.addEventListener("focus", () => {
    if (!quiet) open();
  });
  field.addEventListener("input", () => {
    if (!quiet) open();
  });
  field.addEventListener("keydown", (ev) => {
    if (ev.key === "ArrowDown") {
      ev.preventDefault();
      open();
      const first = visible()[0];
      if (first) first.focus();
    } else if (ev.key === "Escape" && !listEl.hidden) {
      ev.stopPropagation();
      close();
    }
  });
  listEl.addEventListener("keydown", (ev) => {
    const opts = visible();
    const i = opts.indexOf(document.activeElement);
    if (ev.key === "ArrowDown") {
      ev.preventDefault();
      if (i >= 0 && i < opts.length - 1) opts[i + 1].focus();
    } else if (ev.key === "ArrowUp") {
      ev.preventDefault();
      if (i > 0) opts[i - 1].focus();
      else refocus();
    } else if (ev.key === "Enter") {
      ev.preventDefault();
      if (i >= 0) choose(opts[i]);
    } else if (ev.key === "Escape") {
      ev.preventDefault();
      ev.stopPropagation();
      close();
      refocus();
    }
  });
  listEl.addEventListener("mousedown", (ev) => ev.preventDefault());
  listEl.addEventListener("click", (ev) => {
    const opt = ev.target.closest(".combo-opt");
    if (opt) choose(opt);
  });
  toggle.addEventListener("mousedown", (ev) => ev.preventDefault());
  toggle.addEventListener("click", () => {
    if (listEl.hidden) {
      if (document.activeElement === field) open();
      else field.focus();
    } else {
      close();
    }
  });
  document.addEventListener("pointerdown", (ev) => {
    if (!box.contains(ev.target)) close();
  });
}

function profileSensitive(p) {
  return !!(p.admin_password || p.domain_join_password || p.first_boot_cmd || p.windows_product_key);
}

function secretCodes() {
  const now = Date.now();
  return (list(state.techs) || []).filter((t) => {
    if (!t.profile_secrets) return false;
    if (!t.expires_at) return true;
    const d = parseTime(t.expires_at);
    return !d || d.getTime() > now;
  }).length;
}

const AFTER_DEPLOY = { "": "restart", restart: "restart", shutdown: "shut down", wait: "stay in Corvane" };

function renderProfiles() {
  const tbody = $("pf-rows");
  const ps = state.profiles;
  if (tableState(tbody, ps, 7, "no profiles yet — create one below so deployed machines come out named and joined")) return;
  const n = secretCodes();
  tbody.innerHTML = ps.map((p) => {
    const joins = [];
    if (p.domain_join_domain) joins.push("domain:" + p.domain_join_domain);
    if (p.first_boot_cmd) joins.push("first-boot");
    if (p.admin_user) joins.push("admin:" + p.admin_user);
    if (p.windows_activation === "firmware") joins.push("activates with own license");
    if (p.windows_activation === "key") joins.push("activates with product key");
    const after = Object.prototype.hasOwnProperty.call(AFTER_DEPLOY, p.after_deploy || "") ? AFTER_DEPLOY[p.after_deploy || ""] : String(p.after_deploy);
    let access = '<span class="dim">any code</span>';
    if (profileSensitive(p)) {
      access = '<span class="tag tag-acc" title="needs a code with stored-credential access">sensitive codes only</span>' +
        (n ? `<div class="sub">${n} active code${n === 1 ? "" : "s"} can use it</div>` : '<div class="sub bad">no current code can use it</div>');
    }
    return `<tr data-id="${esc(p.id)}"><td>${esc(p.name)}</td><td class="dim">${esc(p.name_template || "—")}</td>` +
      `<td class="dim">${esc(joins.join(", ") || "—")}</td><td class="dim">${esc(after)}</td><td>${access}</td>` +
      `<td class="num">${esc(Number(p.next_seq) || 1)}</td>` +
      '<td class="acts"><button class="btn btn-sm btn-sec" type="button" data-pf="edit">edit</button>' +
      '<button class="btn btn-sm btn-danger" type="button" data-pf="del">del</button></td></tr>';
  }).join("");
}

const PF_FIELDS = [
  ["pf-name", "name", true], ["pf-template", "name_template", true], ["pf-org", "organization", true],
  ["pf-locale", "locale", true], ["pf-tz", "time_zone", true], ["pf-admin", "admin_user", true],
  ["pf-admin-pw", "admin_password", false], ["pf-domain", "domain_join_domain", true], ["pf-ou", "domain_join_ou", true],
  ["pf-djuser", "domain_join_user", true], ["pf-djpw", "domain_join_password", false],
];

function syncProductKeyRow() {
  $("pf-key-row").hidden = $("pf-activation").value !== "key";
}

function clearProfileForm() {
  $("pf-id").value = "";
  for (const [id] of PF_FIELDS) $(id).value = "";
  $("pf-key").value = "";
  $("pf-script").value = "";
  $("pf-activation").value = "";
  $("pf-after").value = "";
  syncProductKeyRow();
  $("pf-tag").textContent = "new profile";
  $("pf-cancel").hidden = true;
  msg($("pf-msg"), "");
}

function editProfile(p) {
  clearProfileForm();
  $("pf-id").value = p.id;
  // Secret values go into the fields as properties only; they never enter markup or the log.
  for (const [id, key] of PF_FIELDS) $(id).value = p[key] || "";
  $("pf-key").value = p.windows_product_key || "";
  $("pf-script").value = p.first_boot_cmd || "";
  const act = p.windows_activation === "firmware" || p.windows_activation === "key" ? p.windows_activation : "";
  $("pf-activation").value = act;
  $("pf-after").value = ["shutdown", "wait"].includes(p.after_deploy) ? p.after_deploy : "";
  syncProductKeyRow();
  $("pf-tag").textContent = "edit profile";
  $("pf-cancel").hidden = false;
  go("profiles");
  window.scrollTo({ top: document.body.scrollHeight });
}

async function saveProfile() {
  const b = $("pf-save"), m = $("pf-msg");
  const body = { id: $("pf-id").value };
  for (const [id, key, trim] of PF_FIELDS) body[key] = trim ? $(id).value.trim() : $(id).value;
  if (!body.name) return msg(m, "give the profile a name", "err");
  const act = $("pf-activation").value;
  const ordered = {
    id: body.id, name: body.name, name_template: body.name_template, organization: body.organization, locale: body.locale,
    time_zone: body.time_zone, admin_user: body.admin_user, admin_password: body.admin_password,
    domain_join_domain: body.domain_join_domain, domain_join_ou: body.domain_join_ou, domain_join_user: body.domain_join_user,
    domain_join_password: body.domain_join_password, windows_activation: act,
    windows_product_key: act === "key" ? $("pf-key").value.trim() : "",
    first_boot_cmd: $("pf-script").value, after_deploy: $("pf-after").value,
  };
  setBusy(b, true, "saving...");
  try {
    await api("/profiles", jsonBody("POST", ordered));
    clearProfileForm();
    msg(m, "saved ✔", "ok");
    refresh();
  } catch (e) {
    msg(m, e.message, "err");
  }
  setBusy(b, false);
}

async function onProfileClick(ev) {
  const b = ev.target.closest("[data-pf]");
  if (!b) return;
  const id = b.closest("tr[data-id]").dataset.id;
  const p = (list(state.profiles) || []).find((x) => x.id === id);
  if (!p) return;
  if (b.dataset.pf === "edit") return editProfile(p);
  if (!(await confirmAction("delete profile", `Delete profile "${p.name}"? Technicians will no longer be able to select it during deploy.`, "delete"))) return;
  setBusy(b, true, "…");
  await apiDelete(`/profiles/${encodeURIComponent(id)}`, b);
}

function renderDrivers() {
  const tbody = $("dr-rows");
  const ds = state.drivers;
  if (tableState(tbody, ds, 6, "no driver packs yet — upload one below to auto-inject drivers by hardware model on deploy")) return;
  tbody.innerHTML = ds.map((d) => {
    const n = Number(d.inf_count) || 0;
    return `<tr data-id="${esc(d.id)}"><td>${esc(d.name)}</td><td class="dim">${esc((Array.isArray(d.models) ? d.models : []).join(", "))}</td>` +
      `<td>${n > 0 ? esc(plural(n, "driver")) : '<span class="dim">not recorded</span>'}</td><td class="num">${esc(fmtSize(d.size_bytes))}</td>` +
      `<td class="nowrap">${esc(fmtDate(d.created_at))}</td>` +
      '<td class="acts"><button class="btn btn-sm btn-danger" type="button" data-dr="del">del</button></td></tr>';
  }).join("");
}

async function onDriverClick(ev) {
  const b = ev.target.closest("[data-dr]");
  if (!b) return;
  const id = b.closest("tr[data-id]").dataset.id;
  const d = (list(state.drivers) || []).find((x) => x.id === id);
  if (!d) return;
  if (!(await confirmAction("delete driver pack", `Delete driver pack "${d.name}"? Future deploys will skip these drivers.`, "delete"))) return;
  setBusy(b, true, "…");
  await apiDelete(`/drivers/${encodeURIComponent(id)}`, b);
}

async function uploadDriver() {
  const file = $("dr-file").files[0], m = $("dr-msg"), b = $("dr-upload");
  const name = $("dr-name").value.trim();
  if (!file || !name) return msg(m, "choose a .zip and give the pack a name", "err");
  const q = new URLSearchParams({ name, models: $("dr-models").value.trim() });
  const res = await uploadFile({
    url: "/api/v1/drivers?" + q.toString(), file, button: b, prefix: "dr", msgEl: m,
    busyText: "uploading...", startText: "uploading…", fallback: "upload failed",
  });
  if (res.ok) {
    msg(m, "uploaded ✔", "ok");
    $("dr-name").value = "";
    $("dr-models").value = "";
    $("dr-file").value = "";
    refresh();
  }
}

// ---- access and security ----------------------------------------------------------------------------------

let fingerprint = "";
function renderFingerprint() {
  if (state.ping && state.ping.fingerprint) fingerprint = state.ping.fingerprint;
  const box = $("fp-box");
  if (fingerprintShown && fingerprint) box.textContent = fingerprint;
  else box.textContent = fingerprint ? "••:••:••:••  (hidden)" : "••:••:••:••";
  $("fp-show").textContent = fingerprintShown ? "hide" : "show";
}

function renderTechs() {
  const tbody = $("tech-rows");
  const techs = list(state.techs);
  if (state.techs === undefined) {
    tbody.innerHTML = '<tr><td colspan="7" class="empty">loading…</td></tr>';
    return;
  }
  if (!techs) {
    tbody.innerHTML = '<tr><td colspan="7" class="empty">unavailable</td></tr>';
    return;
  }
  if (!techs.length) {
    tbody.innerHTML = '<tr><td colspan="7" class="empty">no access codes yet — issue one below so technicians can use the boot USB</td></tr>';
    return;
  }
  const now = Date.now();
  tbody.innerHTML = techs.map((t) => {
    let expires = "no expiration — revoke manually";
    const exp = parseTime(t.expires_at);
    if (t.expires_at) {
      expires = exp && exp.getTime() > now ? esc(fmtDateTime(t.expires_at)) : `<span class="bad">expired ${esc(fmtDateTime(t.expires_at))}</span>`;
    }
    return `<tr data-id="${esc(t.id)}"><td>${esc(t.name)}</td><td><span class="dim">${esc(t.prefix)}-•••••</span></td>` +
      `<td>${esc(fmtDate(t.created_at))}</td><td>${expires}</td>` +
      `<td>${t.profile_secrets ? "allowed" : '<span class="dim">blocked</span>'}</td>` +
      `<td>${t.last_used ? esc(fmtDateTime(t.last_used)) : "never"}</td>` +
      '<td class="acts"><button class="btn btn-sm btn-danger" type="button" data-revoke="1">revoke</button></td></tr>';
  }).join("");
}

async function onTechClick(ev) {
  const b = ev.target.closest("[data-revoke]");
  if (!b) return;
  const row = b.closest("tr[data-id]");
  const t = (list(state.techs) || []).find((x) => x.id === row.dataset.id);
  if (!t) return;
  if (!(await confirmAction("revoke access code", `Revoke ${t.name}'s access code? Their boot USB stops working immediately.`, "revoke"))) return;
  setBusy(b, true, "…");
  await apiDelete(`/techs/${encodeURIComponent(t.id)}`, b);
}

async function issueCode() {
  const nameF = $("tech-name"), b = $("tech-issue"), m = $("tech-msg");
  const name = nameF.value.trim();
  if (!name) return msg(m, "enter the technician's name", "err");
  const hours = Number($("tech-life").value);
  setBusy(b, true, "issuing...");
  try {
    const reply = await api("/techs", jsonBody("POST", {
      name, valid_hours: hours, no_expiration: hours === 0, profile_secrets: $("tech-secrets").checked,
    }));
    nameF.value = "";
    $("tech-secrets").checked = false;
    msg(m, "");
    $("tech-reveal-name").textContent = reply.name || name;
    $("tech-reveal-code").textContent = reply.code || "";
    $("tech-reveal").hidden = false;
    refresh();
  } catch (e) {
    msg(m, e.message, "err");
  }
  setBusy(b, false);
}

let policySaving = false;
function renderPolicy() {
  const box = $("tech-policy");
  if (policySaving) return;
  if (!state.techPolicy) {
    box.disabled = true;
    return;
  }
  box.disabled = false;
  if (document.activeElement !== box) box.checked = !!state.techPolicy.save_code_on_media;
}

async function changePolicy() {
  const box = $("tech-policy"), m = $("policy-msg");
  const want = box.checked;
  policySaving = true;
  box.disabled = true;
  try {
    state.techPolicy = await api("/techs/policy", jsonBody("POST", { save_code_on_media: want }));
    msg(m, want ? "technicians may save their code on their boot stick ✔"
      : "saving codes is off ✔ - boot sticks delete a saved code the next time they connect", "ok");
  } catch (e) {
    box.checked = !want;
    msg(m, "could not save the policy: " + e.message, "err");
  }
  policySaving = false;
  box.disabled = false;
  renderPolicy();
}

async function changePassword() {
  const cur = $("pw-current"), next = $("pw-new"), b = $("pw-change"), m = $("pw-msg");
  setBusy(b, true, "changing...");
  try {
    await api("/auth/password", jsonBody("POST", { current: cur.value, new: next.value }));
    cur.value = "";
    next.value = "";
    msg(m, "password changed ✔", "ok");
  } catch (e) {
    msg(m, e.message, "err");
  }
  setBusy(b, false);
}

// ---- wiring ---------------------------------------------------------------------------------------------------

function onEnter(id, fn) {
  $(id).addEventListener("keydown", (ev) => {
    if (ev.key === "Enter") {
      ev.preventDefault();
      fn();
    }
  });
}

function setupProfileCombos() {
  setupCombo($("pf-locale"), $("pf-locale-toggle"), $("pf-locale-combo"), $("pf-locale-list"), LOCALES);
  setupCombo($("pf-tz"), $("pf-tz-toggle"), $("pf-tz-combo"), $("pf-tz-list"), TIME_ZONES);
}

function wire() {
  document.addEventListener("keydown", onKeyDown);
  window.addEventListener("hashchange", () => setView(viewFromHash()));
  setupCommandMenu();
  wireServicing();

  $("setup-btn").addEventListener("click", doSetup);
  onEnter("setup-pw2", doSetup);
  $("login-btn").addEventListener("click", doLogin);
  onEnter("login-pw", doLogin);
  $("logout").addEventListener("click", doLogout);
  $("forgot").addEventListener("click", openRecovery);
  $("recovery-close").addEventListener("click", closeRecovery);
  $("recovery").addEventListener("click", (ev) => {
    if (ev.target === $("recovery")) closeRecovery();
  });

  $("confirm-cancel").addEventListener("click", () => closeConfirm(false));
  $("confirm-ok").addEventListener("click", () => closeConfirm(true));
  $("confirm-req").addEventListener("input", () => {
    $("confirm-ok").disabled = $("confirm-req").value !== $("confirm").dataset.required;
  });
  $("confirm").addEventListener("keydown", (ev) => {
    if (ev.key === "Enter" && !$("confirm-ok").disabled && ev.target !== $("confirm-cancel")) {
      ev.preventDefault();
      closeConfirm(true);
    }
  });

  $("su-mode").addEventListener("change", () => {
    serverUpdateTouched = true;
  });
  $("su-save").addEventListener("click", saveServerUpdate);
  $("su-check").addEventListener("click", checkServerUpdate);
  for (const id of ["ops-overview", "ops-activity"]) {
    $(id).addEventListener("click", (ev) => {
      const b = ev.target.closest("[data-cancel-op]");
      if (b) cancelOperation(b);
    });
  }

  $("img-search").addEventListener("input", () => {
    imgFilter.q = $("img-search").value.trim();
    libraryLoaded = 0;
    renderLibrary();
  });
  $("img-chips").addEventListener("click", onLibraryClick);
  $("img-rows").addEventListener("click", onLibraryClick);
  $("cat-create").addEventListener("click", createCategory);
  onEnter("cat-new", createCategory);
  $("cat-list").addEventListener("click", onCategoryClick);
  $("cat-list").addEventListener("keydown", (ev) => {
    const row = ev.target.closest(".cat-row.editing");
    if (!row || ev.target.tagName !== "INPUT") return;
    if (ev.key === "Enter") {
      ev.preventDefault();
      saveCategoryRename(row, row.querySelector('[data-cat-act="save"]'), row.dataset.name);
    } else if (ev.key === "Escape") {
      ev.stopPropagation();
      editingCategoryName = "";
      renderCategories();
    }
  });
  $("up-file").addEventListener("change", onWimChosen);
  $("up-btn").addEventListener("click", uploadImage);

  $("fp-show").addEventListener("click", () => {
    fingerprintShown = !fingerprintShown;
    renderFingerprint();
  });
  $("fp-copy").addEventListener("click", () => copyToClipboard(fingerprint, $("fp-msg"), "fingerprint copied"));
  $("tech-rows").addEventListener("click", onTechClick);
  $("tech-issue").addEventListener("click", issueCode);
  $("tech-reveal-copy").addEventListener("click", () =>
    copyToClipboard($("tech-reveal-code").textContent, $("tech-msg"), "code copied"));
  $("tech-policy").addEventListener("change", changePolicy);
  $("pw-change").addEventListener("click", changePassword);

  $("fleet-rows").addEventListener("click", onFleetClick);
  $("machine-close").addEventListener("click", closeMachine);
  $("machine").addEventListener("click", (ev) => {
    if (ev.target === $("machine")) closeMachine();
  });
  $("asg-rows").addEventListener("click", onAssignmentClick);
  $("asg-submit").addEventListener("click", submitAssignment);
  $("asg-clear").addEventListener("click", clearAssignmentForm);
  $("ev-rows").addEventListener("click", onEventClick);
  $("ev-newer").addEventListener("click", () => {
    eventPage--;
    renderEvents();
  });
  $("ev-older").addEventListener("click", () => {
    eventPage++;
    renderEvents();
  });
  for (const id of ["wh-enabled", "wh-url", "wh-format"]) {
    $(id).addEventListener("input", () => { whTouched = true; });
    $(id).addEventListener("change", () => { whTouched = true; });
  }
  $("wh-apply").addEventListener("click", applyWebhook);
  $("wh-test").addEventListener("click", testWebhook);
  $("wh-regen").addEventListener("click", regenerateWebhookSecret);
  $("wh-secret-copy").addEventListener("click", () =>
    copyToClipboard($("wh-secret-code").textContent, $("wh-msg"), "secret copied"));

  $("pf-rows").addEventListener("click", onProfileClick);
  $("pf-save").addEventListener("click", saveProfile);
  $("pf-clear").addEventListener("click", clearProfileForm);
  $("pf-cancel").addEventListener("click", () => {
    clearProfileForm();
    window.scrollTo({ top: 0 });
  });
  $("pf-activation").addEventListener("change", syncProductKeyRow);
  $("dr-rows").addEventListener("click", onDriverClick);
  $("dr-upload").addEventListener("click", uploadDriver);

  $("st-apply").addEventListener("click", changeStore);
  $("lk-select").addEventListener("change", () => { lineageKeepTouched = true; });
  $("lk-apply").addEventListener("click", applyLineageKeep);
  for (const id of ["bk-enabled", "bk-dir", "bk-time", "bk-ret"]) {
    $(id).addEventListener("input", () => { backupTouched = true; });
    $(id).addEventListener("change", () => { backupTouched = true; });
  }
  $("bk-save").addEventListener("click", saveBackupSchedule);
  $("bk-run").addEventListener("click", runBackupNow);
  $("rs-btn").addEventListener("click", restoreBackup);
  wireNetboot();
}

wire();
setupProfileCombos();
setView(viewFromHash());
boot();
startTimers();
