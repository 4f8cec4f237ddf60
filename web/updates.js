// The Windows-updates tab: pending updates, the version history, checks, package uploads and the update source.
import { api, jsonBody } from "./api.js";
import { renderServicePlan, setOfferedUpdates, startOpsWatch, svcImage } from "./plan.js";
import { list, refresh, state, vars } from "./state.js";
import { $, confirmAction, emptyRow, esc, fmtDateTime, fmtSize, kvRows, msg, plural, setBusy, sizeDelta, uploadFile } from "./widgets.js";

export let pendingSeq = 0, historySeq = 0;

// ---- the pending list

export async function renderPendingUpdates() {
  const box = $("upd-list"), id = vars.servicingImageId, seq = ++pendingSeq;
  const clear = () => {
    state.pendingItems = [];
    state.servicingBlocked = "";
    setOfferedUpdates([]);
  };
  if (!id) {
    box.innerHTML = '<div class="dim">select an image above</div>';
    clear();
    renderServicePlan();
    return;
  }
  box.innerHTML = '<div class="dim">checking…</div>';
  setOfferedUpdates([]);
  renderServicePlan();
  let r;
  try {
    r = await api(`/images/${encodeURIComponent(id)}/updates`);
  } catch (e) {
    if (seq !== pendingSeq || id !== vars.servicingImageId) return;
    box.innerHTML = `<div class="dim">${esc(e.message)}</div>`;
    clear();
    renderServicePlan();
    return;
  }
  if (seq !== pendingSeq || id !== vars.servicingImageId) return;
  const items = list(r.updates) || [];
  state.pendingItems = items;
  state.servicingBlocked = typeof r.servicing_blocked === "string" ? r.servicing_blocked : "";
  const offered = items.filter((u) => u.status === "available");
  const rest = items.filter((u) => u.status !== "available");
  setOfferedUpdates(offered);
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


// ---- service records and the version history

export function describeServiceRecord(rec) {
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
export function versionedHistory(hist) {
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

export function shortPackageName(p) {
  const s = String(p ?? "");
  return s.slice(s.lastIndexOf("/") + 1).replace(/_[0-9a-f]{40}(\.(?:msu|cab))$/i, "$1");
}

export function describeChange(rec) {
  if (Number(rec.rolled_back_to) > 0) return `rolled back to v${rec.rolled_back_to}`;
  const parts = [];
  const pk = list(rec.packages) || [], ra = list(rec.removed_apps) || [];
  if (pk.length) parts.push(pk.map(shortPackageName).join(", "));
  if (ra.length) parts.push("removed " + ra.join(", "));
  if (!parts.length) parts.push(rec.description || (rec.result === "success" ? "update applied" : "update attempt"));
  return parts.join(" · ");
}

export function historyRow({ rec, produced }, current, retained) {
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

export async function renderHistory() {
  const set = (html) => {
    $("hist-upd").innerHTML = html;
    $("hist-bl").innerHTML = html;
  };
  const img = svcImage(), id = vars.servicingImageId, seq = ++historySeq;
  if (!img) return set(emptyRow(4, "select an image above"));
  const hist = list(img.service_history) || [];
  if (!hist.length) return set(emptyRow(4, "no servicing history yet"));
  let retained = [];
  try {
    retained = (list((await api(`/images/${encodeURIComponent(id)}/lineage`)).retained_versions) || []).map(Number);
  } catch {
    retained = [];
  }
  if (seq !== historySeq || id !== vars.servicingImageId) return;
  const current = Number(img.version) || 1;
  set(versionedHistory(hist).reverse().map((h) => historyRow(h, current, retained)).join(""));
}

export async function onHistoryClick(ev) {
  const b = ev.target.closest("[data-rollback]");
  if (!b) return;
  const v = Number(b.dataset.rollback), id = vars.servicingImageId;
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

export async function checkForUpdates() {
  const b = $("chk-btn"), m = $("chk-msg"), id = vars.servicingImageId;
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
    const kind = r.fetch_failed ? (r.fetched ? "warn" : "err") : r.servicing_blocked ? "warn" : r.fetched ? "ok" : "";
    msg(m, parts.join(" — "), kind);
  } catch (e) {
    msg(m, e.message, "err");
  }
  stop();
  setBusy(b, false);
  await refresh();
  renderPendingUpdates();
}

export async function uploadPackages() {
  const f = $("pkg-file"), m = $("pkg-msg"), id = vars.servicingImageId, img = svcImage();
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

export function renderUpdateSource() {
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
    // The server always says; a state without the key (an older server) shows no row.
    ...("catalog_set_up" in au ? [["Microsoft Update Catalog", au.catalog_set_up ? `${pill("ok", "set up")} ${esc(au.catalog_url || "")}` : `${pill("dim", "not set up")} in this build`]] : []),
  ]);
  const runs = (list(au.recent) || []).slice().reverse();
  recent.innerHTML = runs.length ? runs.map((r) => {
    const fr = list(r.feed_results) || [];
    const feed = fr.length ? fr.map((x) => {
      const line = esc(`${x.filename || x.url}: ${x.result}`);
      return x.result === "failure" ? `<span class="msg-err">${line}${x.message ? " — " + esc(x.message) : ""}</span>` : line;
    }).join(", ") : "—";
    const pool = r.packages_error ? `<div class="msg-err">${esc(r.packages_error)}</div>` : "";
    return `<tr><td class="nowrap">${esc(fmtDateTime(r.time))}</td><td class="num">${(list(r.packages_found) || []).length}</td><td>${feed}${pool}</td></tr>`;
  }).join("") : emptyRow(3, "no syncs yet");
  if (!vars.auTouched) {
    $("au-dir").value = au.source_dir || "";
    $("au-wsus").value = au.wsus_server_url || "";
    $("au-wo").value = au.wsus_offline_path || "";
    $("au-time").value = au.time_of_day || "02:00";
    $("au-feed").checked = !!au.feed_enabled;
    $("au-feeds").value = feeds.map((f) => (f.filename ? `${f.url} ${f.filename}` : f.url)).join("\n");
  }
}

export function parseFeedLines(text) {
  return text.split(/\r\n|\r|\n/).map((l) => l.trim()).filter(Boolean).map((l) => {
    const i = l.indexOf(" ");
    return i < 0 ? { url: l } : { url: l.slice(0, i), filename: l.slice(i + 1).trim() };
  });
}

export async function applyUpdateSource() {
  const b = $("au-apply"), m = $("au-msg");
  setBusy(b, true, "applying...");
  msg(m, "applying…");
  try {
    await api("/autoupdate", jsonBody("POST", {
      source_dir: $("au-dir").value.trim(), wsus_server_url: $("au-wsus").value.trim(), wsus_offline_path: $("au-wo").value.trim(),
      time_of_day: $("au-time").value || "02:00", feed_enabled: $("au-feed").checked, feed_urls: parseFeedLines($("au-feeds").value),
    }));
    vars.auTouched = false;
    msg(m, "saved ✔", "ok");
    refresh();
  } catch (e) {
    msg(m, e.message, "err");
  }
  setBusy(b, false);
}

export async function syncUpdateSource() {
  const b = $("au-run"), m = $("au-msg");
  setBusy(b, true, "syncing...");
  msg(m, "syncing — this can take a while if a feed URL is a large download…");
  try {
    const run = await api("/autoupdate/run", { method: "POST" });
    const feeds = list(run && run.feed_results) || [];
    const failed = feeds.filter((f) => f.result === "failure");
    const problems = failed.map((f) => `${f.filename || f.url}: ${f.message || "failed"}`);
    if (run && run.packages_error) problems.push(run.packages_error);
    if (problems.length) {
      const what = failed.length ? `${failed.length} of ${plural(feeds.length, "feed")} failed` : "the pool was not fully listed";
      msg(m, `sync finished with failures — ${what}: ${problems.join("; ")}`, "err");
    } else {
      msg(m, "sync complete ✔", "ok");
    }
  } catch (e) {
    msg(m, e.message, "err");
  }
  setBusy(b, false);
  await refresh();
  renderPendingUpdates();
}
