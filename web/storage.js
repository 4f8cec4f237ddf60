// Storage & backups: the image store, rollback retention, backups and restore.
import { api, jsonBody } from "./api.js";
import { list, refresh, state, vars } from "./state.js";
import { $, confirmAction, esc, fmtDateTime, fmtSize, isBusy, kvRows, msg, plural, setBusy, uploadFile } from "./widgets.js";

// ---- storage and backups ------------------------------------------------------------------------------

export const STORE_SOURCE = { flag: "-store startup flag", config: "saved setting", default: "default" };



export function renderStorage() {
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
  if (st && state.lineageKeep && !vars.lineageKeepTouched) sel.value = String(Number(state.lineageKeep.keep) || 0);
}

export async function changeStore() {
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

// "Alpha (v2, v1), Beta (v1)", the first few images only.
export function prunedText(rows) {
  const shown = rows.slice(0, 5).map((p) => `${p.name || p.id} (${(list(p.versions) || []).map((v) => "v" + v).join(", ")})`);
  if (rows.length > 5) shown.push(`and ${plural(rows.length - 5, "more image")}`);
  return shown.join(", ");
}
const versionCount = (rows) => rows.reduce((n, p) => n + (list(p.versions) || []).length, 0);

// A lower keep deletes retained versions at once: the server says which first, the
// administrator agrees, and the message after says what went. The save names
// what was shown, so nothing else goes: when the list has changed meanwhile the
// server refuses and nothing is deleted.
export async function applyLineageKeep() {
  const b = $("lk-apply"), m = $("lk-msg");
  const keep = Number($("lk-select").value);
  setBusy(b, true, "checking...");
  msg(m, "checking what this change removes…");
  try {
    const plan = await api("/lineage-config?dry_run=1", jsonBody("POST", { keep }));
    const doomed = (list(plan.would_remove) || []).filter((p) => (list(p.versions) || []).length);
    if (doomed.length) {
      const n = versionCount(doomed);
      const ok = await confirmAction("delete retained versions",
        `This deletes ${plural(n, "retained version")} of ${plural(doomed.length, "image")} now: ${prunedText(doomed)}. ` +
        "Deleted versions cannot be rolled back to.", `delete ${plural(n, "version")}`);
      if (!ok) {
        msg(m, "not applied — nothing was deleted");
        setBusy(b, false);
        return;
      }
    }
    setBusy(b, true, "applying...");
    msg(m, "applying…");
    const r = await api("/lineage-config", jsonBody("POST", { keep, remove: doomed.map((p) => ({ id: p.id, versions: p.versions })) }));
    vars.lineageKeepTouched = false;
    const rows = list(r.removed) || [];
    const gone = rows.filter((p) => (list(p.versions) || []).length);
    const stuck = rows.filter((p) => (list(p.failed) || []).length).map((p) => ({ ...p, versions: p.failed }));
    let text = gone.length
      ? `saved ✔ — removed ${plural(versionCount(gone), "retained version")} of ${plural(gone.length, "image")}: ${prunedText(gone)}`
      : "saved ✔ — no retained versions removed";
    if (stuck.length) text += `; could not delete ${prunedText(stuck)} (in use?) — they stay until the next change or servicing run`;
    msg(m, text, stuck.length ? "warn" : "ok");
    refresh();
  } catch (e) {
    msg(m, e.message, "err");
  }
  setBusy(b, false);
}

export function renderBackup() {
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
  if (!vars.backupTouched) {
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

export async function saveBackupSchedule() {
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
    vars.backupTouched = false;
    msg(m, enabled ? "automatic backups enabled ✔" : "backup schedule saved (disabled)", "ok");
  } catch (e) {
    msg(m, e.message, "err");
  }
  setBusy(b, false);
  renderBackup();
}

export async function runBackupNow() {
  const b = $("bk-run"), m = $("bk-msg");
  setBusy(b, true, "backing up...");
  msg(m, "building, checksumming, and verifying backup…");
  try {
    state.backup = await api("/backup/run", { method: "POST" });
    const saved = "backup verified ✔ — " + (state.backup.last_path || "saved");
    if (state.backup.last_warning) msg(m, `${saved} — ${state.backup.last_warning}`, "warn");
    else msg(m, saved, "ok");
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

// The archive is checked by the server first (it validates it as a restore would and changes
// nothing); only a file that can restore is offered for the typed confirmation.
export async function restoreBackup() {
  const f = $("rs-file"), b = $("rs-btn"), m = $("rs-msg");
  const file = f.files[0];
  if (!file) return msg(m, "choose a backup .zip", "err");
  const checked = await uploadFile({
    url: "/api/v1/restore?validate=1", file, button: b, msgEl: m, busyText: "checking...", startText: "checking the backup…",
    fallback: "the backup could not be checked",
  });
  if (!checked.ok) return;
  const c = checked.body || {};
  const from = [c.server_version ? `from Corvane ${c.server_version}` : "", fmtDateTime(c.created_at) ? `made ${fmtDateTime(c.created_at)}` : ""]
    .filter(Boolean).join(", ");
  const found = `The backup is valid: ${plural(Number(c.files) || 0, "metadata file")}${from ? " " + from : ""}.`;
  const warnings = (list(c.warnings) || []).map((w) => ` Note: ${w}.`).join("");
  msg(m, found + " Nothing was changed yet.", "ok");
  const ok = await confirmAction("restore backup",
    found + warnings + " Restore this Kelm's settings, access, history and security identity from it? A recovery copy of the current setup is created first. Images, drivers and rollback versions are not restored. Corvane must be restarted immediately afterward.",
    "restore", "RESTORE");
  if (!ok) {
    msg(m, "not restored — nothing was changed");
    return;
  }
  const res = await uploadFile({
    url: "/api/v1/restore", file, button: b, msgEl: m, busyText: "restoring...", startText: "restoring…", fallback: "restore failed",
  });
  if (res.ok) {
    msg(m, (res.body && res.body.message) || "restored", "ok");
    f.value = "";
    refresh();
  }
}


export function wireStorage() {
  $("st-apply").addEventListener("click", changeStore);
  $("lk-select").addEventListener("change", () => { vars.lineageKeepTouched = true; });
  $("lk-apply").addEventListener("click", applyLineageKeep);
  for (const id of ["bk-enabled", "bk-dir", "bk-time", "bk-ret"]) {
    $(id).addEventListener("input", () => { vars.backupTouched = true; });
    $(id).addEventListener("change", () => { vars.backupTouched = true; });
  }
  $("bk-save").addEventListener("click", saveBackupSchedule);
  $("bk-run").addEventListener("click", runBackupNow);
  $("rs-btn").addEventListener("click", restoreBackup);
}
