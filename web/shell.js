// The frame of the page: start, sign-in gate, navigation, keys, command menu and the render of every view.
import { renderFingerprint, renderPolicy, renderTechs } from "./access.js";
import { closeMachine, renderAssignments, renderEvents, renderFleet, renderWebhook } from "./activity.js";
import { api, jsonBody, setUnauthorizedHandler } from "./api.js";
import { renderDrivers } from "./drivers.js";
import { renderCategories, renderLibrary } from "./library.js";
import { go, setView, viewFromHash } from "./nav.js";
import { renderNetboot } from "./netboot.js";
import { renderHealth, renderNotice, renderOps, renderRecent, renderServerSoftware, renderStats } from "./overview.js";
import { renderProfiles } from "./profiles.js";
import { renderServicing, renderUpdatesInflight } from "./servicing.js";
import { imgFilter, list, refresh, setRenderHandlers, state, vars } from "./state.js";
import { renderBackup, renderStorage } from "./storage.js";
import { renderUpdateSource } from "./updates.js";
import { $, closeConfirm, esc, fmtSize, msg, onEnter, plural, setBusy } from "./widgets.js";

export const NAV_KEYS = ["dashboard", "activity", "images", "updates", "profiles", "drivers", "netboot", "storage", "access"];

export const COMMANDS = [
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

export function setUnavailable() {
  $("server-line").textContent = "Kelm unavailable";
  setPill("bad", "kelm unavailable");
}

export function setPill(level, text) {
  const p = $("status-pill");
  p.className = "pill pill-" + level;
  p.querySelector(".pill-text").textContent = text;
}

export async function boot() {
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

// Several requests may be refused at once: they share one question to the server.
let sessionCheck = null;
export function checkSession() {
  if (vars.gateState !== "hidden") return Promise.resolve();
  if (!sessionCheck) {
    sessionCheck = (async () => {
      try {
        const st = await api("/auth");
        // The view's address stays as it is, so signing in returns to it.
        if (st.setup_required) showGate("setup");
        else if (!st.authenticated) showGate("login");
      } finally {
        sessionCheck = null;
      }
    })();
  }
  return sessionCheck;
}

// ---- gate and dialogs ---------------------------------------------------------------------------

export function pageParts() {
  return [$("top"), $("shell"), $("foot"), $("confirm"), $("machine")];
}

export function showGate(mode) {
  vars.gateState = mode;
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

export function hideGate() {
  vars.gateState = "hidden";
  $("gate").hidden = true;
  $("recovery").hidden = true;
  for (const el of pageParts()) el.inert = false;
  $("logout").hidden = false;
}

export async function doSetup() {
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

export async function doLogin() {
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

export async function doLogout(ev) {
  ev.preventDefault();
  try {
    await fetch("/api/v1/auth/logout", { method: "POST" });
  } catch {
    // signed out locally either way
  }
  msg($("login-msg"), "");
  showGate("login");
}

export function openRecovery() {
  $("recovery").hidden = false;
  $("recovery-close").focus();
}
export function closeRecovery() {
  if ($("recovery").hidden) return;
  $("recovery").hidden = true;
  $("forgot").focus();
}

// ---- keyboard, command menu -----------------------------------------------------------------------

export function inTextField(el) {
  return !!el && (el.tagName === "INPUT" || el.tagName === "TEXTAREA" || el.isContentEditable);
}

export function onKeyDown(ev) {
  if ((ev.ctrlKey || ev.metaKey) && !ev.altKey && (ev.key === "k" || ev.key === "K")) {
    if (vars.gateState !== "hidden") return;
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
  if (ev.ctrlKey || ev.metaKey || ev.altKey || vars.gateState !== "hidden") return;
  if (ev.key >= "1" && ev.key <= "9" && ev.key.length === 1 && !inTextField(document.activeElement)) {
    go(NAV_KEYS[Number(ev.key) - 1]);
  }
}

export let cmdResults = [];
export let cmdSel = 0;

export function commandEntries() {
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

export function renderCommandMenu() {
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

export function openCommandMenu() {
  $("cmd-menu").hidden = false;
  renderCommandMenu();
}
export function closeCommandMenu() {
  $("cmd-menu").hidden = true;
}

export function runCommand(e) {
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

export function setupCommandMenu() {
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

export function render() {
  const p = state.ping;
  if (p) {
    $("server-line").textContent = `${p.name} · v${p.version}`;
    if (state.restartRequired) setPill("bad", "restart required");
    else setPill("ok", "kelm online");
  }
  renderServerPort();
  renderRestart();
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

// The port this page came in on: the server's real one, whatever it was started with.
export function renderServerPort() {
  $("server-port").textContent = `HTTPS API · port ${location.port || "443"}`;
}

// After a committed restore the server answers every view with 503 until it restarts: each
// view says so, and how to restart, instead of showing an empty Kelm.
export function renderRestart() {
  const on = !!state.restartRequired;
  $("restart-banner").hidden = !on;
  if (!on) return;
  const how = (state.backup && state.backup.restart_how) || "restart Corvane on the Kelm computer";
  $("restart-text").innerHTML = "<b>A restore was committed: restart Corvane now.</b> Until it restarts, the views show " +
    `nothing of this Kelm and every change is refused. How: ${esc(how.charAt(0).toUpperCase() + how.slice(1))}.`;
}

export function renderFooter() {
  const p = state.ping;
  if (p) $("foot-left").textContent = `kelm@${p.name} v${p.version}`;
  if (state.restartRequired) {
    $("foot-right").textContent = "restart required — nothing is shown until Corvane restarts";
    return;
  }
  const imgs = list(state.images) || [];
  const total = imgs.reduce((s, i) => s + (Number(i.size_bytes) || 0), 0);
  const parts = [plural(imgs.length, "image"), fmtSize(total)];
  if (state.storage && Number(state.storage.free_bytes)) parts.push(`${fmtSize(state.storage.free_bytes)} free`);
  $("foot-right").textContent = parts.join(" │ ");
}


export function wireShell() {
  setUnauthorizedHandler(checkSession);
  setRenderHandlers({ render, unavailable: setUnavailable, ops: renderOps });
  document.addEventListener("keydown", onKeyDown);
  window.addEventListener("hashchange", () => setView(viewFromHash()));
  setupCommandMenu();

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
}
