// The app-removal tab: the list of provisioned apps of the selected image.
import { api } from "./api.js";
import { renderServicePlan, startOpsWatch } from "./plan.js";
import { list, vars } from "./state.js";
import { $, esc, isBusy, msg, plural, setBusy } from "./widgets.js";

// ---- the app list

export function resetAppList(text) {
  $("bl-list").innerHTML = `<div class="dim">${esc(text)}</div>`;
  renderServicePlan();
}

export function buildAppList(apps) {
  const box = $("bl-list");
  if (!apps.length) {
    box.innerHTML = '<div class="dim">no provisioned apps found on this image</div>';
    return;
  }
  box.innerHTML = apps.map((a) => {
    const prot = !!a.protected;
    let badge = "";
    if (prot) badge = '<span class="pill pill-bad" title="part of Windows - never removable here">protected</span>';
    else if (a.caution) badge = `<span class="pill pill-warn" title="usually kept">${esc(a.caution)}</span>`;
    else if (a.recommended) badge = '<span class="pill pill-ok">recommended</span>';
    return `<label class="check svc-row"><input type="checkbox" data-app value="${esc(a.package_name)}"` +
      `${a.recommended && !prot ? " checked" : ""}${prot ? " disabled" : ""}>` +
      `<span>${esc(a.display_name || a.family_name)} ${badge}</span></label>`;
  }).join("");
}

export async function scanApps() {
  const b = $("bloat-scan-btn"), m = $("bl-scan-msg"), id = vars.servicingImageId;
  if (!id) return msg(m, "no image selected", "err");
  setBusy(b, true, "scanning...");
  msg(m, "");
  const run = $("bloat-remove-btn");
  if (!isBusy(run)) run.disabled = true;
  const stop = startOpsWatch("bloat-scan", ["bloatware-scan"]);
  try {
    const r = await api(`/images/${encodeURIComponent(id)}/bloatware/scan`, { method: "POST" });
    const apps = list(r.packages) || [];
    // The list belongs to the image it was scanned from.
    if (id === vars.servicingImageId) buildAppList(apps);
    msg(m, `found ${plural(apps.length, "provisioned app")}`, "ok");
  } catch (e) {
    msg(m, e.message, "err");
  }
  stop();
  setBusy(b, false);
  renderServicePlan();
}
