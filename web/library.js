// The image library: search, chips, rows, inline edit, delete and categories.
import { api, jsonBody } from "./api.js";
import { serviceImage } from "./servicing.js";
import { imageById, imgFilter, list, refresh, state, vars } from "./state.js";
import { $, apiDelete, archLabel, clip, confirmAction, esc, fmtDate, fmtDateTime, fmtSize, isBusy, msg, onEnter, parseTime, pendingUsesSentence, plural, setBusy } from "./widgets.js";

// ---- image library ------------------------------------------------------------------------------------

export function categoryList() {
  const cats = list(state.categories);
  if (cats) return cats.map(String);
  const set = new Set();
  for (const i of list(state.images) || []) if (i.category) set.add(i.category);
  return [...set].sort();
}

// Counted again only when the event list is another one.
let usageOf = { events: undefined, use: null };
export function imageUsage() {
  if (usageOf.events === state.events && usageOf.use) return usageOf.use;
  usageOf = { events: state.events, use: countUsage() };
  return usageOf.use;
}

function countUsage() {
  const use = new Map();
  for (const e of list(state.events) || []) {
    if (e.type !== "deploy" || !e.image_id) continue;
    let u = use.get(e.image_id);
    if (!u) use.set(e.image_id, (u = { ok: 0, failed: 0, last: "" }));
    if (e.result === "success") {
      u.ok++;
      if (!u.last || (parseTime(e.time) || 0) > (parseTime(u.last) || 0)) u.last = e.time;
    } else {
      u.failed++;
    }
  }
  return use;
}

// The searched fields of each image, lowered once: a keystroke then costs one substring test
// per image. Keyed by the record, so a refresh (new records) prepares them again. The fields are
// joined by a line break, which a search text (one line) never holds.
const searchText = new WeakMap();
function searchTextOf(img) {
  let t = searchText.get(img);
  if (t === undefined) {
    t = [img.name, img.description, img.os_name, img.category, img.created_by, img.capture_intent,
      img.architecture, archLabel(img.architecture)].filter((h) => h).map((h) => String(h).toLowerCase()).join("\n");
    searchText.set(img, t);
  }
  return t;
}

export function imageMatches(img, q, cat) {
  if (cat && String(img.category || "").toLowerCase() !== cat.toLowerCase()) return false;
  if (!q) return true;
  return searchTextOf(img).includes(q);
}

export function purposeTag(intent) {
  if (intent === "clone") return '<span class="tag" title="replacement clone">clone</span>';
  if (intent === "deployment") return '<span class="tag" title="deployment image">deployment</span>';
  return '<span class="tag tag-dim" title="unknown">unknown</span>';
}

export function imageRow(img, usage) {
  const ver = Number(img.version) > 1
    ? ` <span class="tag tag-acc" title="serviced ${esc(fmtDateTime(img.serviced_at))}">v${esc(img.version)}</span>` : "";
  const arch = archLabel(img.architecture);
  let deployed = '<span class="dim">never</span>';
  const u = usage.get(img.id);
  if (u) {
    deployed = String(u.ok) + (u.last ? `<div class="sub">last ${esc(fmtDate(u.last))}</div>` : "") +
      (u.failed ? `<div class="sub bad">${u.failed} failed</div>` : "");
  }
  const id = esc(img.id);
  // A narrow table shows the purpose beside the name and the creator under the date.
  return `<tr data-id="${id}"><td><div class="nm-line">${clip(img.name, "nm")}${ver}</div><div class="narrow-only">${purposeTag(img.capture_intent)}</div>` +
    (img.description ? `<div class="sub">${clip(img.description)}</div>` : "") + "</td>" +
    `<td>${purposeTag(img.capture_intent)}</td>` +
    `<td>${img.os_name ? clip(img.os_name) : "—"}${arch ? `<div class="sub" title="processor architecture">${esc(arch)}</div>` : ""}</td>` +
    `<td>${img.category ? clip(img.category, "tag") : '<span class="dim">—</span>'}</td>` +
    `<td class="num">${esc(fmtSize(img.size_bytes))}</td><td class="nowrap">${esc(fmtDate(img.created_at))}` +
    (img.created_by ? `<div class="sub narrow-only">${clip("by " + img.created_by)}</div>` : "") + "</td>" +
    `<td>${img.created_by ? clip(img.created_by) : "—"}</td><td>${deployed}</td>` +
    `<td class="acts"><div class="acts-grid"><button class="btn btn-sm btn-sec" type="button" data-act="service" title="Windows updates and app removal for this image">service</button>` +
    `<a class="btn btn-sm btn-sec" href="/api/v1/images/${encodeURIComponent(img.id)}/file" title="download the .wim">get</a>` +
    `<button class="btn btn-sm btn-sec" type="button" data-act="edit">edit</button>` +
    `<button class="btn btn-sm btn-danger" type="button" data-act="del">del</button></div></td></tr>`;
}

export function editRow(img) {
  const cats = categoryList();
  const own = String(img.category || "").toLowerCase();
  let matched = false;
  const opts = cats.map((c) => {
    const sel = !matched && c.toLowerCase() === own && own !== "";
    if (sel) matched = true;
    return `<option value="${esc(c)}"${sel ? " selected" : ""}>${esc(c)}</option>`;
  }).join("");
  return `<tr data-id="${esc(img.id)}" class="editing"><td colspan="9"><div class="edit-row">` +
    `<label class="field"><span>image name</span><input data-edit="name" type="text" placeholder="name"></label>` +
    `<label class="field"><span>description</span><input data-edit="description" type="text" placeholder="description"></label>` +
    `<label class="field"><span>category</span><select data-edit="category"><option value="">uncategorized</option>${opts}</select></label>` +
    `<button class="btn btn-sm" type="button" data-act="save">save</button>` +
    `<button class="btn btn-sm btn-sec" type="button" data-act="cancel">cancel</button></div></td></tr>`;
}

// `search`: only the search text changed, so the chips and the deployment counts stay.
export function renderLibrary(search = false) {
  const tbody = $("img-rows"), count = $("img-count");
  const imgs = list(state.images);
  if (!search) renderChips();
  // A re-render keeps what has been typed into an open edit row.
  let kept = null;
  const open = tbody.querySelector("tr.editing");
  if (open && open.dataset.id === vars.editingImageId) {
    kept = {};
    for (const f of open.querySelectorAll("[data-edit]")) kept[f.dataset.edit] = f.value;
    const a = document.activeElement;
    if (a && open.contains(a) && a.dataset.edit) kept.focus = a.dataset.edit;
  }
  if (state.images === undefined) {
    tbody.innerHTML = '<tr><td colspan="9" class="empty">loading…</td></tr>';
    count.textContent = "";
    return;
  }
  if (!imgs) {
    tbody.innerHTML = `<tr><td colspan="9" class="empty bad">${esc(state.imagesErr || "unavailable")}</td></tr>`;
    count.textContent = "";
    return;
  }
  if (vars.editingImageId && !imgs.some((i) => i.id === vars.editingImageId)) vars.editingImageId = "";
  const q = imgFilter.q.toLowerCase(), cat = imgFilter.category;
  const shown = imgs.filter((i) => imageMatches(i, q, cat));
  if (imgs.length === 0) {
    tbody.innerHTML = '<tr><td colspan="9" class="empty">library is empty — capture from the boot USB or import a WIM from Image Library</td></tr>';
  } else if (shown.length === 0) {
    tbody.innerHTML = '<tr><td colspan="9" class="empty">no images match — clear the search or category filter</td></tr>';
  } else {
    // Rows go in by pages as the list scrolls into view: a table of ten thousand rows takes
    // seconds to lay out, a page of them a few milliseconds. A keystroke in the search lays
    // out a screenful more than it shows; the rest follows as the list scrolls.
    const upto = Math.min(shown.length, Math.max(search ? LIBRARY_SEARCH_PAGE : LIBRARY_PAGE, libraryLoaded,
      vars.editingImageId ? shown.findIndex((i) => i.id === vars.editingImageId) + 1 : 0));
    libraryRows = shown;
    if (!search || !libraryUsage) libraryUsage = imageUsage();
    const rows = libraryRowElements(0, upto);
    const now = [...tbody.children];
    if (now.length && now[now.length - 1].classList.contains("more")) now.pop();
    // The same rows in the same order (a refresh that changed nothing, a search letter that
    // keeps the first rows): the table is left alone and needs no new layout.
    const prefix = now.length <= rows.length && now.every((r, i) => r === rows[i]);
    if (!prefix) {
      tbody.textContent = "";
      tbody.append(...rows);
    } else if (now.length < rows.length) {
      const more = tbody.querySelector("tr.more");
      if (more) more.remove();
      tbody.append(...rows.slice(now.length));
    }
    libraryLoaded = upto;
    placeLibrarySentinel();
    const row = vars.editingImageId ? tbody.querySelector("tr.editing") : null;
    if (row) {
      const img = shown.find((i) => i.id === vars.editingImageId);
      const name = row.querySelector('[data-edit="name"]'), desc = row.querySelector('[data-edit="description"]');
      const sel = row.querySelector('[data-edit="category"]');
      name.value = kept ? kept.name : img.name;
      desc.value = kept ? kept.description : img.description || "";
      if (kept) sel.value = kept.category;
      if (kept && kept.focus) row.querySelector(`[data-edit="${kept.focus}"]`).focus();
    }
  }
  let line = `${shown.length} of ${imgs.length} image${imgs.length === 1 ? "" : "s"}`;
  if (cat) line += ` in "${cat}"`;
  if (imgFilter.q) line += ` matching "${imgFilter.q}"`;
  count.textContent = line;
}

export const LIBRARY_PAGE = 200;
export const LIBRARY_SEARCH_PAGE = 40;
export let libraryRows = [];
export let libraryUsage = null;
// Rows already built, by image record, for the deployment counts they were built with: a
// search that shows them again moves them back instead of building them anew.
const builtRows = new WeakMap();
export let libraryLoaded = 0;
export let libraryObserver = null;

// The row elements of libraryRows[from, to): built ones again, the others made in one parse.
function libraryRowElements(from, to) {
  const rows = [], missing = [];
  for (let i = from; i < to; i++) {
    const img = libraryRows[i];
    const built = img.id === vars.editingImageId ? null : builtRows.get(img);
    if (built && built.usage === libraryUsage) {
      rows.push(built.tr);
    } else {
      rows.push(null);
      missing.push(i);
    }
  }
  if (missing.length) {
    const t = document.createElement("tbody");
    t.innerHTML = missing.map((i) => {
      const img = libraryRows[i];
      return img.id === vars.editingImageId ? editRow(img) : imageRow(img, libraryUsage);
    }).join("");
    const made = [...t.children];
    missing.forEach((i, j) => {
      const img = libraryRows[i];
      rows[i - from] = made[j];
      if (img.id !== vars.editingImageId) builtRows.set(img, { usage: libraryUsage, tr: made[j] });
    });
  }
  return rows;
}

export function appendLibraryRows(upto) {
  const tbody = $("img-rows");
  const more = tbody.querySelector("tr.more");
  if (more) more.remove();
  const end = Math.min(libraryRows.length, upto);
  tbody.append(...libraryRowElements(libraryLoaded, end));
  libraryLoaded = end;
  placeLibrarySentinel();
}

// A last row stands for the rows not shown yet; coming near the screen it brings the next page.
function placeLibrarySentinel() {
  const tbody = $("img-rows");
  let sentinel = tbody.querySelector("tr.more");
  if (libraryLoaded >= libraryRows.length) {
    if (sentinel) sentinel.remove();
    return;
  }
  if (!sentinel) {
    tbody.insertAdjacentHTML("beforeend", '<tr class="more" aria-hidden="true"><td colspan="9">…</td></tr>');
    sentinel = tbody.lastElementChild;
  }
  if (!libraryObserver) {
    libraryObserver = new IntersectionObserver((entries) => {
      for (const e of entries) {
        if (e.isIntersecting && e.target.isConnected) appendLibraryRows(libraryLoaded + LIBRARY_PAGE);
      }
    }, { rootMargin: "800px 0px" });
  }
  libraryObserver.disconnect();
  libraryObserver.observe(sentinel);
}

export function renderChips() {
  const cats = categoryList();
  const cur = imgFilter.category.toLowerCase();
  const chip = (value, label, on) => `<button class="chip${on ? " on" : ""}" type="button" data-chip="${esc(value)}" title="${esc(label)}">${esc(label)}</button>`;
  $("img-chips").innerHTML = chip("", "all", !cur) + cats.map((c) => chip(c, c, c.toLowerCase() === cur)).join("");
  $("up-cat-list").innerHTML = cats.map((c) => `<option value="${esc(c)}"></option>`).join("");
}

export async function onLibraryClick(ev) {
  const chip = ev.target.closest("[data-chip]");
  if (chip) {
    imgFilter.category = chip.dataset.chip;
    libraryLoaded = 0;
    renderLibrary();
    return;
  }
  const b = ev.target.closest("[data-act]");
  if (!b) return;
  const row = b.closest("tr[data-id]");
  const id = row ? row.dataset.id : "";
  const img = imageById(id);
  // A row an action touched (a busy or failed button) is built afresh when shown again.
  if (img) builtRows.delete(img);
  switch (b.dataset.act) {
    case "service":
      serviceImage(id);
      break;
    case "edit":
      vars.editingImageId = id;
      renderLibrary();
      {
        const f = $("img-rows").querySelector('tr.editing [data-edit="name"]');
        if (f) f.focus();
      }
      break;
    case "cancel":
      vars.editingImageId = "";
      renderLibrary();
      break;
    case "save":
      await saveImageEdit(row, b, id);
      break;
    case "del":
      if (!img) return;
      const uses = await pendingUsesSentence("image_id=" + encodeURIComponent(id), "image");
      if (await confirmAction("delete image", `Delete image "${img.name}" permanently? Its image file and library record will both be removed.${uses}`, "delete image", "DELETE")) {
        setBusy(b, true, "…");
        await apiDelete(`/images/${encodeURIComponent(id)}`, b);
      }
      break;
  }
}

export async function saveImageEdit(row, button, id) {
  const nameF = row.querySelector('[data-edit="name"]');
  const name = nameF.value.trim();
  if (!name) {
    nameF.focus();
    return;
  }
  const body = {
    name,
    description: row.querySelector('[data-edit="description"]').value,
    category: row.querySelector('[data-edit="category"]').value,
  };
  setBusy(button, true, "saving…");
  try {
    await api(`/images/${encodeURIComponent(id)}/rename`, jsonBody("POST", body));
    if (vars.editingImageId === id) vars.editingImageId = "";
    if (document.activeElement && row.contains(document.activeElement)) document.activeElement.blur();
    refresh();
  } catch (e) {
    setBusy(button, false);
    const label = button.textContent;
    button.textContent = "failed: " + e.message;
    setTimeout(() => {
      if (button.isConnected && !isBusy(button)) button.textContent = label;
    }, 2500);
  }
}

export function renderCategories() {
  const el = $("cat-list");
  const cats = list(state.categories);
  if (state.categories === undefined) {
    el.textContent = "loading…";
    return;
  }
  if (!cats) {
    el.innerHTML = '<div class="dim">category management is unavailable</div>';
    return;
  }
  if (!cats.length) {
    el.innerHTML = '<div class="dim">no categories yet — create one above or assign one while importing an image</div>';
    return;
  }
  let kept = null;
  const open = el.querySelector(".cat-row.editing");
  if (open && open.dataset.name === vars.editingCategoryName) {
    const f = open.querySelector("input");
    kept = { value: f.value, focus: document.activeElement === f };
  }
  if (vars.editingCategoryName && !cats.includes(vars.editingCategoryName)) vars.editingCategoryName = "";
  const imgs = list(state.images) || [];
  el.innerHTML = cats.map((c) => {
    const lc = String(c).toLowerCase();
    const n = imgs.filter((i) => String(i.category || "").toLowerCase() === lc).length;
    if (c === vars.editingCategoryName) {
      return `<div class="cat-row editing" data-name="${esc(c)}"><input type="text" maxlength="80" aria-label="new name for ${esc(c)}">` +
        '<button class="btn btn-sm" type="button" data-cat-act="save">save</button>' +
        '<button class="btn btn-sm btn-sec" type="button" data-cat-act="cancel">cancel</button></div>';
    }
    return `<div class="cat-row" data-name="${esc(c)}">${clip(c, "tag clip-1")}<span class="dim">${esc(plural(n, "image"))}</span>` +
      '<button class="btn btn-sm btn-sec" type="button" data-cat-act="rename">rename</button></div>';
  }).join("");
  const row = vars.editingCategoryName ? el.querySelector(".cat-row.editing") : null;
  if (row) {
    const f = row.querySelector("input");
    f.value = kept ? kept.value : vars.editingCategoryName;
    if (!kept || kept.focus) f.focus();
  }
}

export async function onCategoryClick(ev) {
  const b = ev.target.closest("[data-cat-act]");
  if (!b) return;
  const row = b.closest(".cat-row");
  const name = row.dataset.name;
  if (b.dataset.catAct === "rename") {
    vars.editingCategoryName = name;
    renderCategories();
  } else if (b.dataset.catAct === "cancel") {
    vars.editingCategoryName = "";
    renderCategories();
  } else if (b.dataset.catAct === "save") {
    await saveCategoryRename(row, b, name);
  }
}

export async function saveCategoryRename(row, button, old) {
  const f = row.querySelector("input");
  const next = f.value.trim();
  const m = $("cat-msg");
  if (!next) {
    f.focus();
    return;
  }
  setBusy(button, true, "saving…");
  try {
    await api("/categories/rename", jsonBody("POST", { name: old, new_name: next }));
    if (imgFilter.category.toLowerCase() === old.toLowerCase()) imgFilter.category = next;
    vars.editingCategoryName = "";
    msg(m, `renamed “${old}” to “${next}”`, "ok");
    f.blur();
    refresh();
  } catch (e) {
    setBusy(button, false);
    msg(m, e.message, "err");
  }
}

export async function createCategory() {
  const f = $("cat-new"), b = $("cat-create"), m = $("cat-msg");
  const name = f.value.trim();
  if (!name) {
    f.focus();
    return;
  }
  setBusy(b, true, "creating…");
  try {
    const cats = await api("/categories", jsonBody("POST", { name }));
    if (Array.isArray(cats)) state.categories = cats;
    f.value = "";
    msg(m, `category “${name}” created`, "ok");
    renderLibrary();
    renderCategories();
  } catch (e) {
    msg(m, e.message, "err");
  }
  setBusy(b, false);
}


export function wireLibrary() {
  $("img-search").addEventListener("input", () => {
    imgFilter.q = $("img-search").value.trim();
    libraryLoaded = 0;
    renderLibrary(true);
  });
  $("img-chips").addEventListener("click", onLibraryClick);
  $("img-rows").addEventListener("click", onLibraryClick);
  $("cat-create").addEventListener("click", createCategory);
  onEnter("cat-new", createCategory);
  $("cat-list").addEventListener("click", onCategoryClick);
  $("cat-list").addEventListener("keydown", (ev) => {
    const row = ev.target.closest(".cat-row.editing");
    if (!row || ev.target.tagName !== "INPUT") return;
    if (ev.key === "Enter") {
      ev.preventDefault();
      saveCategoryRename(row, row.querySelector('[data-cat-act="save"]'), row.dataset.name);
    } else if (ev.key === "Escape") {
      ev.stopPropagation();
      vars.editingCategoryName = "";
      renderCategories();
    }
  });
}
