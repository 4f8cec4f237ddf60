// Network boot: status, recent requests, settings and the one action button.
import { api, jsonBody } from "./api.js";
import { list, refresh, state, vars } from "./state.js";
import { $, esc, fmtTime, isBusy, kvRows, msg, plural, setBusy, tableState } from "./widgets.js";

export const PXE_RECENT_LIMIT = 10;

// ---- network boot ---------------------------------------------------------------------------------------

export const NB_BAD_STAGE = ["failed", "timeout", "rejected", "unsupported", "busy", "unparsed", "media-unavailable"];
export const nbCodes = (names) => names.map((n) => `<code>${esc(n)}</code>`).join(", ");
export const nbPill = (level, text) => `<span class="pill pill-${level}">${esc(text)}</span>`;

// The modes this build serves, as the server says; a server that does not say offers both.
const NB_MODE_LABEL = { secure: "secure — works with Secure Boot turned on", direct: "compatibility — PCs must have Secure Boot turned off" };
export function nbModes(p) {
  const given = list(p && p.boot_modes);
  if (given && given.length) return given;
  return [{ mode: "secure", available: true, recommended: true, why: "" }, { mode: "direct", available: true, recommended: false, why: "" }];
}
const nbOffer = (p, mode) => nbModes(p).find((o) => o.mode === mode);
// The mode the settings show: the saved one while this build serves it, else the recommended one.
export function nbShownMode(p) {
  const saved = p.boot_mode === "direct" ? "direct" : "secure";
  const o = nbOffer(p, saved);
  if (o && o.available) return saved;
  const rec = nbModes(p).find((m) => m.available && m.recommended) || nbModes(p).find((m) => m.available);
  return rec ? rec.mode : saved;
}

export function nbModeText(p) {
  const eff = p.effective_boot_mode;
  let t = eff === "mixed" ? "mixed — see each architecture below"
    : eff === "direct" ? "compatibility — Secure Boot must be off" : "secure — works with Secure Boot on";
  const saved = nbOffer(p, p.boot_mode || "secure");
  if (saved && !saved.available) t += " — the only mode this build serves";
  else if (eff !== (p.boot_mode || "secure")) t += " — forced by the flat x64 media set";
  return t;
}

export function nbModeOptions(p) {
  return nbModes(p).map((o) => {
    const label = NB_MODE_LABEL[o.mode] || o.mode;
    if (!o.available) return `<option value="${esc(o.mode)}" disabled>${esc(o.mode)} — not available in this build</option>`;
    return `<option value="${esc(o.mode)}">${esc(label + (o.recommended ? " (recommended)" : ""))}</option>`;
  }).join("");
}

// Why each mode is or is not offered, for the line under the choice.
export function nbModeWhy(p) {
  return nbModes(p).filter((o) => o.why).map((o) => `${o.mode}: ${o.why}`).join(". ");
}

// What this build pins: "all", "partial", "none", or "unknown" from a server that does not say.
export function nbPins(p) {
  if (!Array.isArray(p.pinned_files)) return "unknown";
  if (p.pins_complete) return "all";
  return p.pinned_files.length ? "partial" : "none";
}
const unpinned = (p) => ["none", "partial"].includes(nbPins(p));

// The legacy flat set's files, as the server lists them.
export const NB_FLAT_FILES = ["undionly.kpxe", "ipxe.efi", "wimboot", "bootmgfw.efi", "boot.sdi", "BCD", "boot.wim"];
export function nbFlatLine(p) {
  const files = list(p.flat_set_files) || NB_FLAT_FILES;
  return `put the flat x64 set directly into ${esc(p.media_dir || "the media directory")}: ${nbCodes(files)} ` +
    "(iPXE's loaders, wimboot, and the boot files of a WinPE image)";
}

export function nbPinsText(p) {
  const n = (list(p.pinned_files) || []).length;
  switch (nbPins(p)) {
    case "all": return `reviewed iPXE v2.0.0 and wimboot v2.9.0 loaders (${plural(n, "file")}): amd64/ and arm64/ sets are checked against them`;
    case "none": return "none — this build pins no boot loaders, so an amd64/ or arm64/ set can never be verified: " +
      "PCs boot only from the flat x64 set (BIOS PCs, and UEFI PCs with Secure Boot off)";
    case "partial": return `incomplete — ${n} of the loaders pinned, so an amd64/ or arm64/ set can never be verified: ` +
      "PCs boot only from the flat x64 set (BIOS PCs, and UEFI PCs with Secure Boot off)";
    default: return "";
  }
}

export function nbStatusRows(p) {
  const pill = p.listening ? nbPill("ok", "listening") : p.enabled ? nbPill("bad", "not listening") : nbPill("dim", "disabled");
  const rows = [
    ["state", pill],
    ["interface", esc(p.interface || "—")],
    ["UEFI boot mode", esc(nbModeText(p))],
    ["media directory", esc(p.media_dir)],
  ];
  if (nbPins(p) !== "unknown") rows.push(["reviewed pins", esc(nbPinsText(p))]);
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

// A step is done, to do, or not possible with this build ("na").
export function nbStep(done, label, lines) {
  const pill = done === "na" ? nbPill("dim", "not possible") : nbPill(done ? "ok" : "bad", done ? "done" : "to do");
  return `<tr><td>${pill}</td>` +
    `<td><div class="nm">${esc(label)}</div>${lines.map((l) => `<div class="sub">${l}</div>`).join("")}</td></tr>`;
}

function nbSetLines(s) {
  const lines = [esc(s.directory)];
  const missing = list(s.missing_files) || [], invalid = list(s.invalid_files) || [];
  if (missing.length) lines.push("missing: " + nbCodes(missing));
  if (invalid.length) lines.push("failed validation: " + nbCodes(invalid));
  for (const e of list(s.validation_errors) || []) lines.push(esc(e));
  return lines;
}

export function nbSteps(p) {
  const sets = list(p.media_sets) || [];
  const noPins = unpinned(p);
  const out = sets.map((s, i) => {
    const n = `${i + 1} — `;
    if (s.legacy_layout) {
      const lines = nbSetLines(s);
      lines.push(noPins ? "the set this build boots: BIOS PCs, and UEFI PCs with Secure Boot turned off"
        : "flat layout: x64 only, and UEFI PCs need Secure Boot turned off; an amd64/ folder with the reviewed loaders and both manifests boots them with Secure Boot on");
      return nbStep(!!s.ready, n + "x64 flat media set", lines);
    }
    if (noPins && s.architecture === "arm64") {
      return nbStep("na", n + "arm64 media set",
        ["ARM64 PCs cannot boot from this build: they need a verified arm64/ set, and this build has no reviewed pins to verify it"]);
    }
    if (noPins) {
      return nbStep(false, n + "x64 media set", [nbFlatLine(p),
        `this build cannot verify an amd64/ folder: if ${esc(s.directory)} exists (even empty), the flat files are not used — remove it`]);
    }
    return nbStep(!!s.ready, n + `${s.architecture} media set`, nbSetLines(s));
  });
  if (!sets.length) out.push(nbStep(false, "1 — architecture media", [nbFlatLine(p)]));
  const last = p.media_ready && !p.listening ? ["media is ready — use the button below; interface and path are automatic"] : [];
  // Numbered after the steps shown: without a set the architecture step stands in as step 1.
  out.push(nbStep(!!p.listening, `${Math.max(sets.length, 1) + 1} — enable network boot`, last));
  return out.join("");
}

export function renderNetbootStatus() {
  const p = state.pxe, t = $("nb-status");
  $("nb-check").hidden = !p;
  if (p === undefined) t.innerHTML = '<tr><td class="empty">loading…</td></tr>';
  else if (!p) t.innerHTML = '<tr><td class="empty">unavailable</td></tr>';
  else {
    t.innerHTML = nbStatusRows(p);
    $("nb-steps").innerHTML = nbSteps(p);
  }
}

export function renderNetbootRecent() {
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
export function fillNetbootSettings() {
  const p = state.pxe;
  if (!p || vars.pxeTouched) return;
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
  $("nb-mode").innerHTML = nbModeOptions(p);
  $("nb-mode").value = nbShownMode(p);
}

export function nbChosenOption() {
  const sel = $("nb-iface");
  return sel.selectedIndex >= 0 ? sel.options[sel.selectedIndex] : null;
}

export function renderNetbootHelp() {
  const p = state.pxe || {};
  const mode = $("nb-mode").value || nbShownMode(p);
  const opt = nbChosenOption();
  const addr = (opt && opt.value) || p.interface || "KELM-IP";
  const sets = list(p.media_sets) || [];
  const ready = (arch) => sets.find((s) => s.ready && s.architecture === arch);
  const amd = ready("amd64"), arm = ready("arm64");
  const legacy = !!(amd && amd.legacy_layout);
  const help = legacy
    ? "The flat x64 set serves plain iPXE: UEFI PCs need Secure Boot turned off." +
      (unpinned(p) ? "" : " A verified amd64/ set boots them with Secure Boot on.")
    : mode === "direct" ? "PCs must have Secure Boot turned off in their firmware." : "";
  $("nb-help").textContent = help;
  $("nb-mode-why").textContent = nbModeWhy(state.pxe);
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
export function netbootAction() {
  const p = state.pxe;
  if (!p) return { label: "network boot unavailable", on: false, disabled: true };
  let a;
  if (vars.pxeTouched && p.listening) a = { label: "apply changes ❯", on: true };
  else if (p.listening) a = { label: "disable network boot", on: false };
  else if (p.enabled) a = { label: vars.pxeTouched ? "retry with changes ❯" : "retry network boot ❯", on: true };
  else a = { label: "enable network boot ❯", on: true };
  const opt = nbChosenOption();
  if (a.on && (!opt || opt.dataset.unavailable)) return { label: "select an available interface", on: true, disabled: true };
  return { ...a, disabled: false };
}

export function renderNetbootButton() {
  const b = $("nb-action");
  if (isBusy(b)) return;
  const a = netbootAction();
  b.textContent = a.label;
  b.dataset.label = a.label;
  b.disabled = a.disabled;
}

export function renderNetboot() {
  renderNetbootStatus();
  renderNetbootRecent();
  fillNetbootSettings();
  renderNetbootHelp();
  renderNetbootButton();
}

export function touchNetboot() {
  vars.pxeTouched = true;
  renderNetbootHelp();
  renderNetbootButton();
}

export async function applyNetboot() {
  const b = $("nb-action"), m = $("nb-msg");
  const a = netbootAction();
  if (a.disabled || isBusy(b)) return;
  const body = { enabled: a.on };
  if (vars.pxeTouched) {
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
    vars.pxeTouched = false;
    renderNetboot();
    msg(m, state.pxe.listening ? "network boot is ready ✔" : "network boot disabled ✔", "ok");
    refresh();
  } catch (e) {
    msg(m, e.message, "err");
  }
  setBusy(b, false);
  renderNetbootButton();
}

export function wireNetboot() {
  for (const id of ["nb-mode", "nb-iface", "nb-media"]) {
    $(id).addEventListener("input", touchNetboot);
    $(id).addEventListener("change", touchNetboot);
  }
  $("nb-action").addEventListener("click", applyNetboot);
}
