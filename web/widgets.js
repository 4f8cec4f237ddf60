// Shared pieces of every view: formatting, message lines, busy buttons, uploads, the confirmation dialog.
import { api, unauthorized } from "./api.js";
import { refresh } from "./state.js";

export const $ = (id) => document.getElementById(id);

// ---- formatting -------------------------------------------------------------------------------

export function esc(s) {
  return String(s ?? "").replace(/[&<>"']/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" })[c]);
}

export function fmtSize(n) {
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

export function fmtDur(sec) {
  const s = Math.floor(Number(sec) || 0);
  if (s <= 0) return "—";
  if (s < 60) return `${s}s`;
  const m = Math.floor(s / 60), r = s % 60;
  return r ? `${m}m ${r}s` : `${m}m`;
}

export function archLabel(a) {
  return { amd64: "x64", arm64: "ARM64", x86: "32-bit x86", arm: "32-bit ARM" }[a] || "";
}

export function plural(n, word) {
  return `${n} ${word}${n === 1 ? "" : "s"}`;
}

// What a delete takes from PCs still waiting for it, as the server counts it at this
// moment: a sentence for the confirmation, empty when no pending assignment uses it.
export async function pendingUsesSentence(query, what) {
  let n;
  try {
    n = (await api("/assignments/using?" + query)).pending || 0;
  } catch (e) {
    return ` Whether pending assignments use this ${what} could not be checked: ${e.message}.`;
  }
  if (!n) return "";
  return ` ${plural(n, "pending assignment")} ${n === 1 ? "uses" : "use"} it: ${n === 1 ? "its PC" : "their PCs"} will not get that deployment at the next boot.`;
}

export function sizeDelta(before, after) {
  if (before === after) return "same size";
  return (after < before ? "−" : "+") + fmtSize(Math.abs(after - before));
}

export function versionOlder(a, b) {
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

export function parseTime(t) {
  if (!t) return null;
  const d = new Date(t);
  return isNaN(d.getTime()) || d.getUTCFullYear() <= 1 ? null : d;
}
export function fmtDateTime(t) { const d = parseTime(t); return d ? d.toLocaleString() : ""; }
export function fmtDate(t) { const d = parseTime(t); return d ? d.toLocaleDateString() : ""; }
export function fmtTime(t) { const d = parseTime(t); return d ? d.toLocaleTimeString() : ""; }

export function setBusy(button, busy, text) {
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
export const isBusy = (b) => !!(b && b.dataset.busy);

export function msg(el, text, kind = "") {
  if (!el) return;
  el.textContent = text || "";
  el.className = "msg" + (kind ? " msg-" + kind : "");
}

export function deleteFailed(button, reply) {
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

// A DELETE read by hand: a refusal goes on the button, success refreshes.
export async function apiDelete(path, button) {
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
  await unauthorized(path, r.status);
  let body = {};
  try { body = await r.json(); } catch { body = {}; }
  deleteFailed(button, { status: r.status, error: body && body.error });
  return false;
}

export async function copyToClipboard(text, msgEl, success = "copied") {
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

export function progressUI(prefix) {
  return { row: $(prefix + "-progress"), bar: $(prefix + "-prog"), pct: $(prefix + "-pct") };
}

// Raw-body upload with progress; resolves {ok, status, body} once it has ended.
export function uploadFile({ url, file, button, prefix, msgEl, busyText, startText, fallback }) {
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
    xhr.addEventListener("load", async () => {
      end();
      await unauthorized(new URL(url, location.href).pathname.replace(/^\/api\/v1/, ""), xhr.status);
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

export let confirmResolve = null;
export function confirmAction(title, message, confirmLabel = "confirm", required = "") {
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
export function closeConfirm(answer) {
  if ($("confirm").hidden) return;
  $("confirm").hidden = true;
  const r = confirmResolve;
  confirmResolve = null;
  if (r) r(answer);
}

export function onEnter(id, fn) {
  $(id).addEventListener("keydown", (ev) => {
    if (ev.key === "Enter") {
      ev.preventDefault();
      fn();
    }
  });
}

export function tableState(tbody, value, cols, empty) {
  if (value === undefined) tbody.innerHTML = `<tr><td colspan="${cols}" class="empty">loading…</td></tr>`;
  else if (!Array.isArray(value)) tbody.innerHTML = `<tr><td colspan="${cols}" class="empty">unavailable</td></tr>`;
  else if (!value.length) tbody.innerHTML = `<tr><td colspan="${cols}" class="empty">${esc(empty)}</td></tr>`;
  else return false;
  return true;
}

export const emptyRow = (cols, text) => `<tr><td colspan="${cols}" class="empty">${esc(text)}</td></tr>`;

export function kvRows(pairs) {
  return pairs.map(([k, v]) => `<tr><th>${esc(k)}</th><td>${v}</td></tr>`).join("");
}

// With thousands of images, parsing the options is most of a render: an unchanged list stays.
export const selectHTML = new WeakMap();
export function fillSelect(sel, first, options) {
  const html = `<option value="">${esc(first)}</option>` +
    options.map(([v, l]) => `<option value="${esc(v)}">${esc(l)}</option>`).join("");
  if (selectHTML.get(sel) === html) return;
  const keep = sel.value;
  sel.innerHTML = html;
  selectHTML.set(sel, html);
  sel.value = options.some(([v]) => v === keep) ? keep : "";
}

export function wireWidgets() {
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
}

// Text of any length and source for a table or a line: what passes two lines (one with
// "clip-1") is cut with an ellipsis, and the tooltip holds all of it. Lines break between
// words; a text with a word too long for a narrow column may break anywhere.
export function clip(text, cls = "") {
  const t = String(text ?? "");
  const any = /\S{17}/.test(t) ? " clip-any" : "";
  return `<span class="clip${any}${cls ? " " + cls : ""}" title="${esc(t)}">${esc(t)}</span>`;
}
