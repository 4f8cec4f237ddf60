// Access & security: fingerprint, technician codes, their policy and the admin password.
import { api, jsonBody } from "./api.js";
import { list, refresh, state, vars } from "./state.js";
import { $, apiDelete, clip, confirmAction, copyToClipboard, esc, fmtDate, fmtDateTime, msg, parseTime, setBusy } from "./widgets.js";

// ---- access and security ----------------------------------------------------------------------------------

export let fingerprint = "";
export function renderFingerprint() {
  if (state.ping && state.ping.fingerprint) fingerprint = state.ping.fingerprint;
  const box = $("fp-box");
  if (vars.fingerprintShown && fingerprint) box.textContent = fingerprint;
  else box.textContent = fingerprint ? "••:••:••:••  (hidden)" : "••:••:••:••";
  $("fp-show").textContent = vars.fingerprintShown ? "hide" : "show";
}

export function renderTechs() {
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
    return `<tr data-id="${esc(t.id)}"><td>${clip(t.name)}</td><td class="nowrap"><span class="dim">${esc(t.prefix)}-•••••</span></td>` +
      `<td>${esc(fmtDate(t.created_at))}</td><td>${expires}</td>` +
      `<td>${t.profile_secrets ? "allowed" : '<span class="dim">blocked</span>'}</td>` +
      `<td>${t.last_used ? esc(fmtDateTime(t.last_used)) : "never"}</td>` +
      '<td class="acts"><button class="btn btn-sm btn-danger" type="button" data-revoke="1">revoke</button></td></tr>';
  }).join("");
}

export async function onTechClick(ev) {
  const b = ev.target.closest("[data-revoke]");
  if (!b) return;
  const row = b.closest("tr[data-id]");
  const t = (list(state.techs) || []).find((x) => x.id === row.dataset.id);
  if (!t) return;
  if (!(await confirmAction("revoke access code", `Revoke ${t.name}'s access code? Their boot USB stops working immediately.`, "revoke"))) return;
  setBusy(b, true, "…");
  await apiDelete(`/techs/${encodeURIComponent(t.id)}`, b);
}

export async function issueCode() {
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

export let policySaving = false;
export function renderPolicy() {
  const box = $("tech-policy");
  if (policySaving) return;
  if (!state.techPolicy) {
    box.disabled = true;
    return;
  }
  box.disabled = false;
  if (document.activeElement !== box) box.checked = !!state.techPolicy.save_code_on_media;
}

export async function changePolicy() {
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

export async function changePassword() {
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


export function wireAccess() {
  $("fp-show").addEventListener("click", () => {
    vars.fingerprintShown = !vars.fingerprintShown;
    renderFingerprint();
  });
  $("fp-copy").addEventListener("click", () => copyToClipboard(fingerprint, $("fp-msg"), "fingerprint copied"));
  $("tech-rows").addEventListener("click", onTechClick);
  $("tech-issue").addEventListener("click", issueCode);
  $("tech-reveal-copy").addEventListener("click", () =>
    copyToClipboard($("tech-reveal-code").textContent, $("tech-msg"), "code copied"));
  $("tech-policy").addEventListener("change", changePolicy);
  $("pw-change").addEventListener("click", changePassword);
}
