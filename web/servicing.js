// Image servicing: the image selection both tabs share, the run, and the bars of work started elsewhere.
import { api, jsonBody } from "./api.js";
import { resetAppList, scanApps } from "./bloatware.js";
import { go, setView } from "./nav.js";
import { opsWatchers, renderServicePlan, startOpsWatch, svcImage, tickedApps, tickedUpdates } from "./plan.js";
import { list, refresh, state, vars } from "./state.js";
import { applyUpdateSource, checkForUpdates, describeServiceRecord, onHistoryClick, renderHistory, renderPendingUpdates, syncUpdateSource, uploadPackages } from "./updates.js";
import { $, confirmAction, esc, fmtSize, isBusy, msg, parseTime, plural, selectHTML, setBusy } from "./widgets.js";

// ---- image servicing: Windows updates and app removal ----------------------------------------------------
// The two tabs share one image selection (`vars.servicingImageId`) and one servicing run.

export let lastServiceImageId = null; // the image whose pending list was built last
export let lastBloatImageId = null; // the image whose app list was built or reset last

export function imageOptionLabel(img) {
  return img.name + (Number(img.version) > 1 ? ` (v${img.version})` : "");
}

export function fillImageSelect(sel, html, imgs) {
  if (selectHTML.get(sel) !== html) {
    sel.innerHTML = html;
    selectHTML.set(sel, html);
  }
  if (imgs.some((i) => i.id === vars.servicingImageId)) sel.value = vars.servicingImageId;
}

export function targetHTML(img) {
  if (!img) return "Select <b>service</b> on an image row, or choose an image below.";
  const v = Number(img.version) > 1 ? ` v${img.version}` : "";
  const dim = `${fmtSize(img.size_bytes)} / ${img.os_name || "OS unknown"} / ${img.category || "uncategorized"}`;
  return `<b>${esc(img.name)}</b>${esc(v)} <span class="dim">${esc(dim)}</span>`;
}

export function renderServicing() {
  const imgs = list(state.images);
  if (imgs) {
    const html = imgs.map((i) => `<option value="${esc(i.id)}">${esc(imageOptionLabel(i))}</option>`).join("");
    fillImageSelect($("svc-image"), html, imgs);
    fillImageSelect($("bl-image"), html, imgs);
    // A selection that no longer exists falls to the image the browser shows first.
    vars.servicingImageId = imgs.length ? $("svc-image").value : "";
    $("bl-image").value = vars.servicingImageId;
  }
  servicingSelectionChanged();
  renderHistory();
  renderServicePlan();
}

// Rebuilds what belongs to the selected image, but only when the selection really changed,
// so that a refresh keeps the administrator's ticks.
export function servicingSelectionChanged() {
  const html = targetHTML(svcImage());
  $("svc-target").innerHTML = html;
  $("bl-target").innerHTML = html;
  if (vars.servicingImageId !== lastServiceImageId) {
    lastServiceImageId = vars.servicingImageId;
    renderPendingUpdates();
  }
  if (vars.servicingImageId !== lastBloatImageId) {
    lastBloatImageId = vars.servicingImageId;
    resetAppList(vars.servicingImageId ? "scan for removable apps above" : "scan an image above");
  }
}

export function onServicingSelect(ev) {
  vars.servicingImageId = ev.target.value;
  $("svc-image").value = vars.servicingImageId;
  $("bl-image").value = vars.servicingImageId;
  msg(ev.target.id === "svc-image" ? $("pkg-msg") : $("bl-scan-msg"), "");
  servicingSelectionChanged();
  renderHistory();
  renderServicePlan();
}

// The library's "service" button.
export function serviceImage(id) {
  vars.servicingImageId = id;
  $("svc-image").value = id;
  $("bl-image").value = id;
  go("updates");
  setView("updates");
  servicingSelectionChanged();
  renderHistory();
  renderServicePlan();
  $("svc-apply-panel").scrollIntoView({ block: "start" });
}

// ---- the run

export async function runServicing(tab) {
  const mine = tab === "upd" ? $("apply-msg") : $("bl-msg");
  const id = vars.servicingImageId, img = svcImage();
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


// Reports the record the finished operation left in its image's history. Image names may
// repeat: of the images with the operation's name, the selected one is asked first.
export function reportServicingDone(op, el) {
  if (!op) {
    msg(el, "operation finished — refreshed servicing history", "warn");
    return null;
  }
  const named = (list(state.images) || []).filter((i) => i.name === op.image_name);
  named.sort((a, b) => (b.id === vars.servicingImageId) - (a.id === vars.servicingImageId));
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

export const INFLIGHT_BARS = [
  { bar: "chk", kinds: ["update-check", "update-download"], button: "chk-btn", label: "checking..." },
  { bar: "apply", kinds: ["image-service", "update-apply"], button: "apply-btn", label: "running...", tab: "upd" },
  { bar: "bloat-scan", kinds: ["bloatware-scan"], button: "bloat-scan-btn", label: "scanning..." },
  { bar: "bloat-remove", kinds: ["image-service", "bloatware-remove"], button: "bloat-remove-btn", label: "running...", tab: "bl" },
];

export function finishReattachedRun(op, tab) {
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
export function renderUpdatesInflight() {
  const ops = list(state.ops) || [];
  for (const r of INFLIGHT_BARS) {
    const b = $(r.button);
    if (opsWatchers.has(r.bar) || isBusy(b) || !ops.some((o) => !o.done && r.kinds.includes(o.kind))) continue;
    setBusy(b, true, r.label);
    startOpsWatch(r.bar, r.kinds, b, r.tab ? (op) => finishReattachedRun(op, r.tab) : null);
  }
}

export function wireServicing() {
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
    $(id).addEventListener("input", () => { vars.auTouched = true; });
    $(id).addEventListener("change", () => { vars.auTouched = true; });
  }
  $("au-apply").addEventListener("click", applyUpdateSource);
  $("au-run").addEventListener("click", syncUpdateSource);
}
