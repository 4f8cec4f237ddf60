// Driver packs: the list and the upload.
import { list, refresh, state } from "./state.js";
import { $, apiDelete, clip, confirmAction, esc, fmtDate, fmtSize, msg, plural, setBusy, tableState, uploadFile } from "./widgets.js";

export function renderDrivers() {
  const tbody = $("dr-rows");
  const ds = state.drivers;
  if (tableState(tbody, ds, 6, "no driver packs yet — upload one below to auto-inject drivers by hardware model on deploy")) return;
  tbody.innerHTML = ds.map((d) => {
    const n = Number(d.inf_count) || 0;
    const models = Array.isArray(d.models) ? d.models : [];
    const every = models.some((p) => String(p).trim() === "*") ? '<div class="sub">every PC</div>' : "";
    return `<tr data-id="${esc(d.id)}"><td>${clip(d.name)}</td><td class="dim">${clip(models.join(", "))}${every}</td>` +
      `<td>${n > 0 ? esc(plural(n, "driver")) : '<span class="dim">not recorded</span>'}</td><td class="num">${esc(fmtSize(d.size_bytes))}</td>` +
      `<td class="nowrap">${esc(fmtDate(d.created_at))}</td>` +
      '<td class="acts"><button class="btn btn-sm btn-danger" type="button" data-dr="del">del</button></td></tr>';
  }).join("");
}

export async function onDriverClick(ev) {
  const b = ev.target.closest("[data-dr]");
  if (!b) return;
  const id = b.closest("tr[data-id]").dataset.id;
  const d = (list(state.drivers) || []).find((x) => x.id === id);
  if (!d) return;
  if (!(await confirmAction("delete driver pack", `Delete driver pack "${d.name}"? Future deploys will skip these drivers.`, "delete"))) return;
  setBusy(b, true, "…");
  await apiDelete(`/drivers/${encodeURIComponent(id)}`, b);
}

export async function uploadDriver() {
  const file = $("dr-file").files[0], m = $("dr-msg"), b = $("dr-upload");
  const name = $("dr-name").value.trim();
  if (!file || !name) return msg(m, "choose a .zip and give the pack a name", "err");
  const models = $("dr-models").value.trim();
  const q = new URLSearchParams({ name, models });
  const res = await uploadFile({
    url: "/api/v1/drivers?" + q.toString(), file, button: b, prefix: "dr", msgEl: m,
    busyText: "uploading...", startText: "uploading…", fallback: "upload failed",
  });
  if (res.ok) {
    // The server takes no models as * : say so, since the pack now goes to every PC.
    msg(m, models ? "uploaded ✔" : "uploaded ✔ — no models given, so it installs on every PC (*)", "ok");
    $("dr-name").value = "";
    $("dr-models").value = "";
    $("dr-file").value = "";
    refresh();
  }
}


export function wireDrivers() {
  $("dr-rows").addEventListener("click", onDriverClick);
  $("dr-upload").addEventListener("click", uploadDriver);
}
