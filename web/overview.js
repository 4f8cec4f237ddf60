// The overview: statistics, health, recent activity, server software and the live-operation rows.
import { api, jsonBody, unauthorized } from "./api.js";
import { list, state, vars } from "./state.js";
import { $, esc, fmtDate, fmtDateTime, fmtDur, fmtSize, isBusy, msg, parseTime, setBusy } from "./widgets.js";
import { clip } from "./widgets.js";

export const DOWNLOADS_URL = "https://downloads.corvane.invalid/";

export const opRate = new Map();
// When this page first saw each operation done: a finished row's elapsed time stops there.
export const opDoneAt = new Map();

export const unfinished = (ops) => (Array.isArray(ops) ? ops.filter((o) => !o.done).length : 0);

export function renderStats() {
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

export function renderOpsCard() {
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

export function healthRow(level, label, html) {
  return `<div class="h-row"><span class="h-lvl lvl-${level}">${level.toUpperCase()}</span><b class="h-lbl">${esc(label)}</b><span class="h-text">${html}</span></div>`;
}

export function renderHealth() {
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
  // Missing Windows programs, one row per thing they disable.
  const missing = new Map();
  for (const t of list(state.tools) || []) {
    if (!t.found) missing.set(t.needed_for, [...(missing.get(t.needed_for) || []), t]);
  }
  for (const [what, tools] of missing) {
    const names = tools.map((t) => `<b>${esc(t.name)}</b>`).join(" and ");
    const paths = tools.map((t) => `<code>${esc(t.path)}</code>`).join(", ");
    rows.push(["warn", "tools", `${names} ${tools.length === 1 ? "is" : "are"} not on this server (looked for ${paths}): ${esc(what)} cannot run here.`]);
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

export function renderRecent() {
  const el = $("recent");
  const events = list(state.events), imgs = list(state.images);
  if (events && events.length) {
    el.innerHTML = events.slice(0, 6).map((e) => {
      const ok = e.result === "success";
      const where = e.hostname || e.serial || e.mac || "unknown machine";
      return `<div class="r-row"><span class="${ok ? "ok" : "bad"}">${ok ? "ok" : "fail"}</span> ${clip(e.type, "clip-1")}` +
        (e.image_name ? ` <b>${clip(e.image_name, "clip-1")}</b>` : "") + ` <span class="dim">${clip("on " + where, "clip-1")}</span>` +
        `<span class="r-when">${esc(fmtDateTime(e.time))}</span></div>`;
    }).join("");
  } else if (imgs && imgs.length === 0) {
    el.innerHTML = '<div class="dim">no activity yet. Capture or deploy from the boot USB to populate this feed.</div>';
  } else if (imgs && imgs.length) {
    el.innerHTML = imgs.slice(0, 5).map((i) =>
      `<div class="r-row"><span>capture <b>${clip(i.name, "clip-1")}</b></span><span class="r-when">${esc(fmtSize(i.size_bytes))} / ${esc(fmtDate(i.created_at))}</span></div>`).join("");
  } else {
    el.innerHTML = '<div class="dim">activity cannot be shown: neither the audit log nor the image library answered.</div>';
  }
}

export function releaseUrl(up) {
  return up && typeof up.url === "string" && /^https:\/\//i.test(up.url) ? up.url : DOWNLOADS_URL;
}

export function renderNotice() {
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

export let suChecking = false, suSaving = false;
export function renderServerSoftware() {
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
  const off = !!up.operator_disabled || !!up.not_set_up;
  mode.disabled = off || suSaving;
  if (!isBusy(save)) save.disabled = off || suSaving;
  if (!isBusy(check)) check.disabled = off || !!up.checking || suChecking;
  if (!vars.serverUpdateTouched) mode.value = up.mode === "manual" ? "manual" : "daily";
  const latest = up.latest ? `<b>${esc(up.latest)}</b>` : "not known yet";
  let result;
  if (up.operator_disabled) result = '<span class="bad">disabled by installation policy</span> (<code>CORVANE_UPDATE_URL=off</code>)';
  else if (up.not_set_up) result = '<span class="dim">not set up in this build</span> (it names no update address, so it never checks)';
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

export async function saveServerUpdate() {
  const b = $("su-save"), m = $("su-msg");
  setBusy(b, true, "saving...");
  suSaving = true;
  msg(m, "saving update-check option...");
  try {
    const mode = $("su-mode").value;
    state.update = await api("/serverupdate", jsonBody("POST", { mode }));
    vars.serverUpdateTouched = false;
    msg(m, state.update.operator_disabled ? "update checking is disabled by installation policy"
      : mode === "daily" ? "daily checks enabled" : "automatic checks disabled; Check now remains available", "ok");
  } catch (e) {
    msg(m, e.message, "err");
  }
  suSaving = false;
  setBusy(b, false);
  renderServerSoftware();
}

export async function checkServerUpdate() {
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

export const PCT_KINDS = new Set(["update-check", "update-apply", "bloatware-scan", "bloatware-remove", "image-service", "deploy-apply"]);

export function opKindLabel(op) {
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

export function updateRates(ops) {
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
  const wall = Date.now();
  for (const op of ops) if (op.done && !opDoneAt.has(op.id)) opDoneAt.set(op.id, wall);
  for (const id of [...opDoneAt.keys()]) if (!seen.has(id)) opDoneAt.delete(id);
}

export function opRow(op) {
  const started = parseTime(op.started_at);
  const end = (op.done && opDoneAt.get(op.id)) || Date.now();
  const elapsed = started ? Math.max(0, Math.floor((end - started.getTime()) / 1000)) : 0;
  const right = [op.technician ? "tech " + esc(op.technician) : "", esc(fmtDur(elapsed))].filter(Boolean).join(" · ");
  const cancel = op.cancellable && !op.done ? ` <button class="btn btn-sm btn-danger" type="button" data-cancel-op="${esc(op.id)}">cancel</button>` : "";
  const bytes = Number(op.bytes) || 0, total = Number(op.total_bytes) || 0;
  const rate = (opRate.get(op.id) || {}).rate || 0;
  let bar, detail;
  if (op.done && op.failed) {
    // Not done: the bar stops where the work did, and the detail says what happened.
    const p = PCT_KINDS.has(op.kind) ? Math.max(0, Math.min(100, bytes)) : total > 0 ? Math.min(100, (bytes / total) * 100) : 100;
    bar = `<div class="bar"><div class="bar-fill failed" style="width:${p.toFixed(1)}%"></div></div>`;
    if (PCT_KINDS.has(op.kind)) detail = `failed at ${bytes}%`;
    else if (op.kind === "update-download") detail = `failed after ${fmtSize(bytes)}` + (total > 0 ? ` of ${fmtSize(total)}` : "");
    else detail = "failed — " + (op.detail || `${fmtSize(bytes)}` + (total > 0 ? ` of ${fmtSize(total)}` : "") + " transferred");
  } else if (op.done) {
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
  return `<div class="op${op.failed ? " op-failed" : ""}" data-op="${esc(op.id)}"><div class="op-head"><span class="op-label">${opKindLabel(op)}</span>` +
    `<span class="op-right dim">${right}${cancel}</span></div>${bar}<div class="op-detail">${esc(detail)}</div></div>`;
}

export function renderOps() {
  renderOpsCard();
  const ops = list(state.ops);
  const over = $("ops-overview"), act = $("ops-activity"), actPanel = $("ops-activity-panel");
  if (!ops || ops.length === 0) {
    actPanel.hidden = true;
    act.innerHTML = "";
    if (state.ops === undefined) over.textContent = "loading…";
    else over.textContent = ops ? "No active operations. The Kelm is ready for work." : "Operation status is unavailable.";
    opRate.clear();
    opDoneAt.clear();
    return;
  }
  updateRates(ops);
  const html = ops.map(opRow).join("");
  over.innerHTML = html;
  act.innerHTML = html;
  actPanel.hidden = false;
}

export async function cancelOperation(button) {
  button.disabled = true;
  try {
    const r = await fetch(`/api/v1/operations/${encodeURIComponent(button.dataset.cancelOp)}/cancel`, { method: "POST" });
    await unauthorized("/operations", r.status);
  } catch {
    // the row changes at a later poll
  }
}

export function wireOverview() {
  $("su-mode").addEventListener("change", () => {
    vars.serverUpdateTouched = true;
  });
  $("su-save").addEventListener("click", saveServerUpdate);
  $("su-check").addEventListener("click", checkServerUpdate);
  for (const id of ["ops-overview", "ops-activity"]) {
    $(id).addEventListener("click", (ev) => {
      const b = ev.target.closest("[data-cancel-op]");
      if (b) cancelOperation(b);
    });
  }
}
