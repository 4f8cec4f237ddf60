// What both servicing tabs share: the selected image, the plan of one run from the ticked
// updates and apps, and the progress bars that follow live operations.
import { api } from "./api.js";
import { imageById, list, refresh, state, vars } from "./state.js";
import { $, fmtSize, isBusy, parseTime, plural, progressUI, setBusy } from "./widgets.js";

export const opsWatchers = new Map(); // bar prefix -> { stop }

// The pending items behind the update checkboxes, by row; the Windows-updates tab sets them.
export let offeredUpdates = [];
export function setOfferedUpdates(items) {
  offeredUpdates = items;
}

export const svcImage = () => imageById(vars.servicingImageId);

// ---- the plan

export function tickedUpdates() {
  return [...$("upd-list").querySelectorAll("input[data-upd]:checked")].map((c) => offeredUpdates[Number(c.dataset.upd)]).filter(Boolean);
}
export function tickedApps() {
  return [...$("bl-list").querySelectorAll("input[data-app]:checked")].map((c) => c.value);
}

export function renderServicePlan() {
  const U = tickedUpdates().length, A = tickedApps().length;
  const blocked = state.servicingBlocked;
  const up = $("upd-plan"), bp = $("bl-plan");
  if (blocked) {
    up.textContent = blocked;
    bp.textContent = blocked;
  } else if (!U && !A) {
    up.textContent = "select updates here, and apps on App removal, to service this image in one run";
    bp.textContent = "select apps here, and updates on Windows updates, to service this image in one run";
  } else {
    const add = `add ${plural(U, "update")}`, remove = `remove ${plural(A, "app")}`;
    const onUpd = [], onBl = [];
    if (U) {
      onUpd.push(add);
      onBl.push(add + " (chosen on Windows updates)");
    }
    if (A) {
      onUpd.push(remove + " (chosen on App removal)");
      onBl.push(remove);
    }
    const cleanup = U > 0 && $("upd-cleanup").checked ? ", remove the components the updates replace" : "";
    up.textContent = "this run will " + onUpd.join(" and ") + cleanup + ", then compact the image";
    bp.textContent = "this run will " + onBl.join(" and ") + cleanup + ", then compact the image";
  }
  up.className = bp.className = "plan" + (blocked ? " msg-warn" : "");
  for (const b of [$("apply-btn"), $("bloat-remove-btn")]) {
    if (!isBusy(b)) b.disabled = !!blocked || U + A === 0;
  }
}


// ---- progress watchers

// Follows the live operations of some kinds on one bar until the work it saw has ended.
export function startOpsWatch(prefix, kinds, button = null, onDone = null) {
  const running = opsWatchers.get(prefix);
  if (running) return running.stop;
  const ui = progressUI(prefix), cancel = $(prefix + "-cancel"), stage = $(prefix + "-stage");
  ui.row.hidden = false;
  ui.bar.value = 0;
  ui.pct.textContent = "0%";
  stage.textContent = "starting…";
  cancel.disabled = false;
  const ofKinds = (ops) => ops.filter((o) => kinds.includes(o.kind));
  const seen = new Set();
  let sawWork = false, cancelId = "", timer = null, stopped = false;
  for (const o of ofKinds(list(state.ops) || [])) {
    if (o.done) continue;
    seen.add(o.id);
    sawWork = true;
  }
  const stop = () => {
    if (stopped) return;
    stopped = true;
    if (opsWatchers.get(prefix) === watcher) opsWatchers.delete(prefix);
    clearTimeout(timer);
    ui.row.hidden = true;
    stage.textContent = "";
    if (button) {
      setBusy(button, false);
      renderServicePlan();
    }
  };
  const watcher = { stop };
  cancel.onclick = async () => {
    if (stopped || !cancelId) return;
    cancel.disabled = true;
    try {
      await api(`/operations/${encodeURIComponent(cancelId)}/cancel`, { method: "POST" });
    } catch {
      // the bar shows what happens next
    }
  };
  const poll = async () => {
    if (stopped) return;
    let ops = null;
    try {
      ops = list(await api("/operations"));
    } catch {
      ops = null;
    }
    if (stopped) return;
    if (ops) {
      const live = ofKinds(ops).filter((o) => !o.done);
      if (live.length) {
        sawWork = true;
        for (const o of live) seen.add(o.id);
        const c = live.find((o) => o.cancellable);
        if (c) cancelId = c.id;
        const shown = live.find((o) => o.kind === "update-download") || live[live.length - 1];
        const bytes = Number(shown.bytes) || 0, total = Number(shown.total_bytes) || 0;
        if (total > 0) {
          const p = Math.min(100, Math.floor((bytes * 100) / total));
          ui.bar.value = p;
          ui.pct.textContent = p + "%";
        }
        stage.textContent = shown.kind === "update-download"
          ? `downloading ${shown.detail || ""}` + (total > 0 ? ` — ${fmtSize(bytes)} of ${fmtSize(total)}` : ` — ${fmtSize(bytes)}`)
          : shown.detail || "working…";
      } else if (sawWork) {
        const started = (o) => (parseTime(o.started_at) || new Date(0)).getTime();
        const ended = ops.filter((o) => o.done && seen.has(o.id)).sort((a, b) => started(a) - started(b)).pop() || null;
        stop();
        await refresh();
        if (onDone) onDone(ended);
        return;
      }
    }
    timer = setTimeout(poll, 1500);
  };
  opsWatchers.set(prefix, watcher);
  poll();
  return stop;
}
