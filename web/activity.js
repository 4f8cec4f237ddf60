// Activity: fleet, machine dialog, assignments, audit log and webhook.
import { api, jsonBody, unauthorized } from "./api.js";
import { list, refresh, state, vars } from "./state.js";
import { $, apiDelete, archLabel, clip, confirmAction, copyToClipboard, esc, fillSelect, fmtDateTime, fmtDur, fmtSize, isBusy, msg, setBusy, tableState, versionOlder } from "./widgets.js";

export const EVENT_PAGE_SIZE = 10;

// ---- activity: fleet, machine dialog, assignments, audit log, webhook --------------------------------

export const normMac = (m) => String(m || "").replace(/[^0-9a-fA-F]/g, "").toUpperCase();

export function fmtMac(m) {
  const n = normMac(m);
  return n.length === 12 ? n.match(/../g).join("-") : String(m || "");
}

export function pendingAssignment(machine) {
  const asg = list(state.assignments) || [];
  const serial = String(machine.serial || "").toLowerCase();
  const mac = normMac(machine.mac);
  return asg.find((a) => !a.completed_at &&
    ((serial && a.serial && String(a.serial).toLowerCase() === serial) ||
     (mac && a.mac && normMac(a.mac) === mac))) || null;
}


export function renderFleet() {
  const tbody = $("fleet-rows");
  const ms = state.machines;
  if (tableState(tbody, ms, 8, "no machines seen yet — deploy or capture to populate the inventory")) return;
  tbody.innerHTML = ms.map((m, i) => {
    const p = pendingAssignment(m);
    const acts = [];
    if (m.serial) acts.push('<button class="btn btn-sm btn-sec" type="button" data-m-act="details" title="history, logs and boot reports for this PC">details</button>');
    acts.push('<button class="btn btn-sm btn-sec" type="button" data-m-act="assign" title="choose what this PC receives the next time it boots the Corvane USB">assign</button>');
    if (m.mac) acts.push(`<button class="btn btn-sm btn-sec" type="button" data-m-act="wake" title="${esc("sends a Wake-on-LAN packet to " + m.mac + " - only wakes a machine that is asleep/off with WoL enabled in firmware; no delivery confirmation is possible")}">wake</button>`);
    return `<tr data-i="${i}"><td>${clip(m.serial || "—", "clip-1")}</td><td class="dim">${clip(m.model || "—")}</td>` +
      `<td>${clip(m.last_hostname || "—", "clip-1")}</td><td>${clip(m.last_activity || "—")}` +
      (p ? `<div class="sub assigned">${clip("assigned: " + (p.image_name || "an image"))}</div>` : "") + "</td>" +
      `<td class="dim">${esc(fmtDateTime(m.last_seen))}</td><td class="num">${esc(m.deploys ?? 0)}</td>` +
      `<td class="num">${esc(m.captures ?? 0)}</td><td class="acts">${acts.join("")}</td></tr>`;
  }).join("");
}

export async function onFleetClick(ev) {
  const b = ev.target.closest("[data-m-act]");
  if (!b) return;
  const m = (list(state.machines) || [])[Number(b.closest("tr").dataset.i)];
  if (!m) return;
  if (b.dataset.mAct === "details") openMachine(m.serial, "");
  else if (b.dataset.mAct === "assign") assignFromFleet(m);
  else if (b.dataset.mAct === "wake") wake(b, m.mac);
}

export async function wake(button, mac) {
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

export function assignFromFleet(m) {
  $("asg-serial").value = m.serial || "";
  $("asg-mac").value = m.mac ? fmtMac(m.mac) : "";
  const p = pendingAssignment(m);
  if (p) msg($("asg-msg"), `this PC already has an assignment (${p.image_name || "an image"}); assigning again replaces it`, "warn");
  else msg($("asg-msg"), "");
  $("asg-panel").scrollIntoView({ behavior: "smooth", block: "start" });
  $("asg-image").focus({ preventScroll: true });
}

// ---- machine dialog

export let machineSeq = 0;

export function openMachine(serial, focusSession) {
  const seq = ++machineSeq;
  const m = (list(state.machines) || []).find((x) => x.serial === serial) || { serial };
  $("machine-title").textContent = m.model ? `${m.model} - ${serial}` : serial;
  $("machine-body").textContent = "loading…";
  $("machine").hidden = false;
  $("machine-close").focus();
  loadMachine(seq, m, focusSession);
}

export function closeMachine() {
  if ($("machine").hidden) return;
  machineSeq++;
  $("machine").hidden = true;
}

export function miniTable(cols, rows) {
  return `<div class="table-wrap"><table class="tbl tbl-mini"><thead><tr>${cols.map((c) => `<th>${esc(c)}</th>`).join("")}</tr></thead>` +
    `<tbody>${rows.join("")}</tbody></table></div>`;
}

export function historySection(serial, focus) {
  const evs = (list(state.events) || []).filter((e) => e.serial === serial);
  if (!evs.length) return '<div class="dim">no audited operations for this PC</div>';
  return miniTable(["when", "op", "result", "image", "detail"], evs.map((e) => {
    const ok = e.result === "success";
    const detail = e.message || (e.hostname ? "named " + e.hostname : "");
    return `<tr${focus && e.session === focus ? ' class="hl"' : ""}><td class="nowrap">${esc(fmtDateTime(e.time))}</td><td>${esc(e.type)}</td>` +
      `<td class="${ok ? "ok" : "bad"}">${ok ? "ok" : "fail"}</td><td>${esc(e.image_name || "—")}</td><td>${esc(detail)}</td></tr>`;
  }));
}

export function logKind(k) {
  if (k === "session") return "session log";
  if (typeof k === "string" && k.startsWith("dism-")) return "DISM log - " + k.slice(5);
  return String(k || "");
}

export async function logsSection(serial, focus) {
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

export function bootReportRow(r) {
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

export async function bootReportsSection(serial) {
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

export async function loadMachine(seq, m, focus) {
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

export function renderAssignments() {
  const tbody = $("asg-rows");
  const asg = state.assignments;
  renderAssignmentChoices();
  if (tableState(tbody, asg, 6, "no assignments - use assign on a fleet row, or fill in the form below")) return;
  const imgs = list(state.images), profs = list(state.profiles);
  tbody.innerHTML = asg.map((a) => {
    const open = !a.completed_at;
    const macLine = a.mac ? `<div class="sub">${esc(fmtMac(a.mac))}</div>` : "";
    // The server says what a pending assignment misses; the loaded lists cover an older reply.
    const imageGone = open && (a.image_missing || (imgs && !imgs.some((i) => i.id === a.image_id)));
    const profileGone = open && !!a.profile_id && (a.profile_missing || (profs && !profs.some((p) => p.id === a.profile_id)));
    let image = clip(a.image_name || a.image_id);
    if (imageGone) image += '<div class="sub bad">no longer in the library</div>';
    if (a.note) image += `<div class="sub">${clip(a.note)}</div>`;
    let profile = '<span class="dim">none</span>';
    if (a.profile_id) {
      profile = clip(a.profile_name || a.profile_id);
      if (profileGone) profile += '<div class="sub bad">profile deleted</div>';
    }
    const name = a.computer_name ? esc(a.computer_name) : `<span class="dim">${a.profile_id ? "from the profile" : "unchanged"}</span>`;
    let status;
    if (!open) {
      const parts = [fmtDateTime(a.completed_at)];
      if (a.completed_by) parts.push("by " + a.completed_by);
      if (a.hostname) parts.push("as " + a.hostname);
      status = `<span class="ok">deployed</span><div class="sub">${clip(parts.join(" "))}</div>`;
    } else if (imageGone || profileGone) {
      // Its PC would be turned away at the next boot: no use waiting for it.
      const what = imageGone && profileGone ? "image and profile" : imageGone ? "image" : "profile";
      status = `<span class="pill pill-bad">${what} deleted</span>` +
        '<div class="sub bad">the PC cannot get this deployment - cancel it and assign again</div>';
    } else {
      status = '<span class="pill pill-warn">waiting for the PC</span>';
      if (a.last_result === "failure") {
        const when = a.last_attempt_at ? fmtDateTime(a.last_attempt_at) + " " : "";
        status += `<div class="sub bad">${clip("last try " + when + "failed" + (a.last_message ? ": " + a.last_message : ""))}</div>`;
      }
    }
    const btn = open
      ? '<button class="btn btn-sm btn-danger" type="button" data-asg-del="1" title="the PC will no longer be offered this deployment">cancel</button>'
      : '<button class="btn btn-sm btn-danger" type="button" data-asg-del="1" title="remove this completed assignment from the list">clear</button>';
    return `<tr data-id="${esc(a.id)}"><td>${clip(a.serial || "—", "clip-1")}${macLine}</td><td>${image}</td><td>${profile}</td>` +
      `<td>${name}</td><td>${status}</td><td class="acts">${btn}</td></tr>`;
  }).join("");
}


export function renderAssignmentChoices() {
  fillSelect($("asg-image"), "choose an image", (list(state.images) || []).map((i) => {
    const arch = archLabel(i.architecture);
    return [i.id, arch ? `${i.name} - ${arch}` : i.name];
  }));
  fillSelect($("asg-profile"), "none - deploy the image unchanged", (list(state.profiles) || []).map((p) => [p.id, p.name]));
}

export async function onAssignmentClick(ev) {
  const b = ev.target.closest("[data-asg-del]");
  if (!b) return;
  const id = b.closest("tr[data-id]").dataset.id;
  setBusy(b, true, "…");
  await apiDelete(`/assignments/${encodeURIComponent(id)}`, b);
}

export function clearAssignmentForm() {
  for (const id of ["asg-serial", "asg-mac", "asg-name", "asg-note"]) $(id).value = "";
  $("asg-image").selectedIndex = 0;
  $("asg-profile").selectedIndex = 0;
  msg($("asg-msg"), "");
}

export async function submitAssignment() {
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
    await unauthorized("/assignments", r.status);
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

export function renderEvents() {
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
  if (vars.eventPage > pages - 1) vars.eventPage = pages - 1;
  if (vars.eventPage < 0) vars.eventPage = 0;
  const first = vars.eventPage * EVENT_PAGE_SIZE;
  const shown = evs.slice(first, first + EVENT_PAGE_SIZE);
  tbody.innerHTML = shown.map((e, k) => {
    const ok = e.result === "success";
    const result = ok ? '<span class="ok">ok</span>'
      : '<span class="bad">fail</span>' + (e.message ? `<div class="sub bad">${clip(e.message)}</div>` : "");
    const logs = e.serial ? `<button class="btn btn-sm btn-sec" type="button" data-ev="${first + k}" title="this PC's history, logs and boot reports">logs</button>` : "";
    return `<tr><td class="dim">${esc(fmtDateTime(e.time))}</td><td>${esc(e.type)}</td><td>${result}</td>` +
      `<td>${clip(e.technician || "—")}</td><td>${clip(e.hostname || e.serial || e.mac || "—", "clip-1")}</td><td>${clip(e.image_name || "—")}</td>` +
      `<td class="dim">${clip(e.profile || "—")}</td><td class="dim nowrap">${esc(fmtDur(e.duration_s))}</td><td class="acts">${logs}</td></tr>`;
  }).join("");
  pager.hidden = n <= EVENT_PAGE_SIZE;
  $("ev-range").textContent = `showing ${first + 1}-${first + shown.length} of ${n}`;
  $("ev-newer").disabled = vars.eventPage === 0;
  $("ev-older").disabled = vars.eventPage >= pages - 1;
}

export function onEventClick(ev) {
  const b = ev.target.closest("[data-ev]");
  if (!b) return;
  const e = (list(state.events) || [])[Number(b.dataset.ev)];
  if (e && e.serial) openMachine(e.serial, e.session || "");
}

// ---- webhook

export function renderWebhook() {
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
  if (!vars.whTouched) {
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

export function webhookForm() {
  return { enabled: $("wh-enabled").checked, url: $("wh-url").value.trim(), format: $("wh-format").value };
}

export async function applyWebhook() {
  const b = $("wh-apply"), m = $("wh-msg");
  const f = webhookForm();
  if (f.enabled && !f.url) return msg(m, "enter a URL", "err");
  setBusy(b, true, "applying...");
  msg(m, "applying…");
  try {
    await api("/webhook", jsonBody("POST", f));
    vars.whTouched = false;
    msg(m, "saved ✔", "ok");
    refresh();
  } catch (e) {
    msg(m, e.message, "err");
  }
  setBusy(b, false);
}

export async function testWebhook() {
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

export async function regenerateWebhookSecret() {
  const b = $("wh-regen"), m = $("wh-msg");
  if (!(await confirmAction("regenerate webhook secret",
    "Any receiver already verifying signatures with the old secret will start rejecting deliveries until you update it there too.", "regenerate"))) return;
  setBusy(b, true, "regenerating...");
  try {
    const r = await api("/webhook", jsonBody("POST", { ...webhookForm(), regenerate_secret: true }));
    $("wh-secret-code").textContent = r.secret || "";
    $("wh-secret").hidden = false;
    vars.whTouched = false;
    msg(m, "new secret generated — copy it now, it won't be shown again", "ok");
    refresh();
  } catch (e) {
    msg(m, e.message, "err");
  }
  setBusy(b, false);
}


export function wireActivity() {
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
    vars.eventPage--;
    renderEvents();
  });
  $("ev-older").addEventListener("click", () => {
    vars.eventPage++;
    renderEvents();
  });
  for (const id of ["wh-enabled", "wh-url", "wh-format"]) {
    $(id).addEventListener("input", () => { vars.whTouched = true; });
    $(id).addEventListener("change", () => { vars.whTouched = true; });
  }
  $("wh-apply").addEventListener("click", applyWebhook);
  $("wh-test").addEventListener("click", testWebhook);
  $("wh-regen").addEventListener("click", regenerateWebhookSecret);
  $("wh-secret-copy").addEventListener("click", () =>
    copyToClipboard($("wh-secret-code").textContent, $("wh-msg"), "secret copied"));
}
