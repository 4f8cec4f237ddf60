// Deploy profiles: the list, the form and its suggestion fields.
import { api, jsonBody } from "./api.js";
import { go } from "./nav.js";
import { list, refresh, state } from "./state.js";
import { $, apiDelete, clip, confirmAction, esc, msg, parseTime, pendingUsesSentence, setBusy, tableState } from "./widgets.js";

// ---- deploy profiles and driver packs ------------------------------------------------------------------

export const LOCALES = ["en-US", "en-GB", "en-CA", "en-AU", "es-ES", "es-MX", "fr-FR", "fr-CA", "de-DE", "it-IT", "nl-NL", "pt-BR",
  "pt-PT", "pl-PL", "sv-SE", "da-DK", "nb-NO", "fi-FI", "cs-CZ", "tr-TR", "ru-RU", "uk-UA", "ar-SA", "he-IL", "hi-IN", "ja-JP",
  "ko-KR", "zh-CN", "zh-TW"];
export const TIME_ZONES = ["Eastern Standard Time", "Central Standard Time", "Mountain Standard Time", "Pacific Standard Time",
  "Alaskan Standard Time", "Hawaiian Standard Time", "US Mountain Standard Time", "Atlantic Standard Time", "UTC",
  "GMT Standard Time", "W. Europe Standard Time", "Central Europe Standard Time", "Romance Standard Time",
  "Central European Standard Time", "E. Europe Standard Time", "FLE Standard Time", "Russian Standard Time",
  "Arabian Standard Time", "India Standard Time", "China Standard Time", "Tokyo Standard Time", "Korea Standard Time",
  "AUS Eastern Standard Time", "New Zealand Standard Time", "E. Australia Standard Time", "SA Pacific Standard Time",
  "Argentina Standard Time", "E. South America Standard Time"];

// A text field with a list of suggestions under it; free text stays allowed.
export function setupCombo(field, toggle, box, listEl, options) {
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

export function profileSensitive(p) {
  return !!(p.admin_password || p.domain_join_password || p.first_boot_cmd || p.windows_product_key);
}

export function secretCodes() {
  const now = Date.now();
  return (list(state.techs) || []).filter((t) => {
    if (!t.profile_secrets) return false;
    if (!t.expires_at) return true;
    const d = parseTime(t.expires_at);
    return !d || d.getTime() > now;
  }).length;
}

export const AFTER_DEPLOY = { "": "restart", restart: "restart", shutdown: "shut down", wait: "stay in Corvane" };

export function renderProfiles() {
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
    return `<tr data-id="${esc(p.id)}"><td>${clip(p.name)}</td><td class="dim">${clip(p.name_template || "—")}</td>` +
      `<td class="dim">${clip(joins.join(", ") || "—")}</td><td class="dim">${clip(after)}</td><td>${access}</td>` +
      `<td class="num">${esc(Number(p.next_seq) || 1)}</td>` +
      '<td class="acts"><button class="btn btn-sm btn-sec" type="button" data-pf="edit">edit</button>' +
      '<button class="btn btn-sm btn-danger" type="button" data-pf="del">del</button></td></tr>';
  }).join("");
}

export const PF_FIELDS = [
  ["pf-name", "name", true], ["pf-template", "name_template", true], ["pf-org", "organization", true],
  ["pf-locale", "locale", true], ["pf-tz", "time_zone", true], ["pf-admin", "admin_user", true],
  ["pf-admin-pw", "admin_password", false], ["pf-domain", "domain_join_domain", true], ["pf-ou", "domain_join_ou", true],
  ["pf-djuser", "domain_join_user", true], ["pf-djpw", "domain_join_password", false],
];

// The shortest computer name a template gives, reckoned as the server does when it saves
// the profile: {SEQ} as 1, {SEQ:03} as 001, {SERIAL}, {ASSET} and {MODEL} as nothing; then
// upper case, blanks and "_" as "-", anything but A-Z, 0-9 and "-" dropped, "-" trimmed.
export function shortestTemplateName(t) {
  const expanded = String(t).replace(/\{(SEQ|SEQ:(\d{1,2})|SERIAL|ASSET|MODEL)\}/g, (_, tok, w) =>
    tok === "SEQ" ? "1" : w !== undefined ? "1".padStart(Math.max(Number(w), 1), "0") : "");
  let out = "";
  for (const ch of expanded.trim().toUpperCase()) {
    if (ch === " " || ch === "_") out += "-";
    else if (/^[A-Z0-9-]$/.test(ch)) out += ch;
  }
  return out.replace(/^-+|-+$/g, "");
}

export const COMPUTER_NAME_MAX = 15;
const TOKEN_WORDS = { SERIAL: "the serial number", ASSET: "the asset tag", MODEL: "the model" };

// What the template gives against the 15 characters of a Windows computer name.
export function syncTemplateHint() {
  const t = $("pf-template").value.trim(), el = $("pf-template-len");
  const name = shortestTemplateName(t), n = name.length;
  const vary = [...new Set([...t.matchAll(/\{(SERIAL|ASSET|MODEL)\}/g)].map((m) => TOKEN_WORDS[m[1]]))];
  el.classList.toggle("bad", n > COMPUTER_NAME_MAX);
  if (!t) el.textContent = "";
  else if (n > COMPUTER_NAME_MAX) el.textContent = `gives names of ${n} characters or more, such as ${name}: a Windows computer name takes at most ${COMPUTER_NAME_MAX}`;
  else if (vary.length) el.textContent = `${n} character${n === 1 ? "" : "s"} plus ${vary.join(" and ")}: a Windows computer name takes at most ${COMPUTER_NAME_MAX}, so a long value makes a name that is too long`;
  else el.textContent = `e.g. ${name || "—"}: ${n} of the ${COMPUTER_NAME_MAX} characters a Windows computer name takes`;
}

export function syncProductKeyRow() {
  $("pf-key-row").hidden = $("pf-activation").value !== "key";
}

export function clearProfileForm() {
  $("pf-id").value = "";
  for (const [id] of PF_FIELDS) $(id).value = "";
  $("pf-key").value = "";
  $("pf-script").value = "";
  $("pf-activation").value = "";
  $("pf-after").value = "";
  syncProductKeyRow();
  syncTemplateHint();
  $("pf-tag").textContent = "new profile";
  $("pf-cancel").hidden = true;
  msg($("pf-msg"), "");
}

export function editProfile(p) {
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
  syncTemplateHint();
  $("pf-tag").textContent = "edit profile";
  $("pf-cancel").hidden = false;
  go("profiles");
  window.scrollTo({ top: document.body.scrollHeight });
}

export async function saveProfile() {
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

export async function onProfileClick(ev) {
  const b = ev.target.closest("[data-pf]");
  if (!b) return;
  const id = b.closest("tr[data-id]").dataset.id;
  const p = (list(state.profiles) || []).find((x) => x.id === id);
  if (!p) return;
  if (b.dataset.pf === "edit") return editProfile(p);
  const uses = await pendingUsesSentence("profile_id=" + encodeURIComponent(id), "profile");
  if (!(await confirmAction("delete profile", `Delete profile "${p.name}"? Technicians will no longer be able to select it during deploy.${uses}`, "delete"))) return;
  setBusy(b, true, "…");
  await apiDelete(`/profiles/${encodeURIComponent(id)}`, b);
}


export function setupProfileCombos() {
  setupCombo($("pf-locale"), $("pf-locale-toggle"), $("pf-locale-combo"), $("pf-locale-list"), LOCALES);
  setupCombo($("pf-tz"), $("pf-tz-toggle"), $("pf-tz-combo"), $("pf-tz-list"), TIME_ZONES);
}

export function wireProfiles() {
  $("pf-rows").addEventListener("click", onProfileClick);
  $("pf-save").addEventListener("click", saveProfile);
  $("pf-clear").addEventListener("click", clearProfileForm);
  $("pf-cancel").addEventListener("click", () => {
    clearProfileForm();
    window.scrollTo({ top: 0 });
  });
  $("pf-activation").addEventListener("change", syncProductKeyRow);
  $("pf-template").addEventListener("input", syncTemplateHint);
}
