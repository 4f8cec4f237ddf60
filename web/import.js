// Import WIM: the check of a chosen file in the browser and its upload.
import { refresh } from "./state.js";
import { $, fmtSize, msg, uploadFile } from "./widgets.js";

// ---- WIM import -----------------------------------------------------------------------------------------

export const NOT_WIM = "this file is not a Windows image. Choose a .wim or .esd - for Windows installation media, that is sources\\install.wim inside the ISO.";
export const WIM_ARCH = { 0: "x86", 5: "ARM", 9: "x64", 12: "ARM64" };

// Reads the WIM header and XML metadata (never the body). When it cannot tell, it answers ok:
// the server checks the file again on arrival.
export async function inspectWimFile(file) {
  try {
    const head = new Uint8Array(await file.slice(0, 208).arrayBuffer());
    const magic = [0x4d, 0x53, 0x57, 0x49, 0x4d, 0, 0, 0];
    if (head.length < 208 || magic.some((b, i) => head[i] !== b)) return { ok: false, reason: NOT_WIM };
    const dv = new DataView(head.buffer, head.byteOffset, head.byteLength);
    const stored = Number(dv.getBigUint64(0x48, true) & 0x00ffffffffffffffn);
    const offset = Number(dv.getBigUint64(0x50, true));
    const original = Number(dv.getBigUint64(0x58, true));
    if (!stored || !offset || stored !== original || stored > 8 * 1024 * 1024) return { ok: true, images: null };
    const buf = await file.slice(offset, offset + stored).arrayBuffer();
    let text = new TextDecoder("utf-16le").decode(buf);
    if (text.charCodeAt(0) === 0xfeff) text = text.slice(1);
    const doc = new DOMParser().parseFromString(text, "application/xml");
    if (doc.getElementsByTagName("parsererror").length) return { ok: true, images: null };
    const images = [];
    for (const el of doc.getElementsByTagName("IMAGE")) {
      const first = (tag) => {
        const e = el.getElementsByTagName(tag)[0];
        return e ? e.textContent : "";
      };
      const archText = first("ARCH").trim();
      images.push({
        index: el.getAttribute("INDEX") || "",
        name: first("NAME") || first("EDITIONID"),
        arch: archText !== "" && Object.prototype.hasOwnProperty.call(WIM_ARCH, archText) ? WIM_ARCH[archText] : "",
      });
    }
    if (images.length > 1) {
      const names = images.map((i) => `${i.index} ${i.name || "unnamed"}`).join(", ");
      return {
        ok: false,
        reason: `this WIM holds ${images.length} images (${names}). Corvane deploys one image per library entry, so it would silently deploy "${images[0].name}". ` +
          "Export the edition you want first: dism /Export-Image /SourceImageFile:install.wim /SourceIndex:<n> /DestinationImageFile:edition.wim /Compress:max /CheckIntegrity",
      };
    }
    return { ok: true, images };
  } catch {
    return { ok: true, images: null };
  }
}

// Checks of a chosen file may end out of order (a big file's XML takes longer than a small
// file's header): only the latest check, of the file still chosen, may write the message.
let wimCheck = 0;
async function checkChosen(file) {
  const seq = ++wimCheck;
  const r = await inspectWimFile(file);
  return seq === wimCheck && $("up-file").files[0] === file ? r : null;
}

// The server's bounds for the texts of an upload (characters, not bytes), checked
// here too so that a refusal comes before the upload rather than after it.
const NAME_MAX = 128, DESCRIPTION_MAX = 4096;
// Returns the field at fault and what to say, or null.
export function uploadTextFault(name, description) {
  const chars = (t) => [...t].length;
  if (chars(name) > NAME_MAX) {
    return { field: "up-name", text: `the image name is ${chars(name)} characters long; the library takes at most ${NAME_MAX} - shorten it to upload` };
  }
  if (/\p{Cc}/u.test(name)) return { field: "up-name", text: "the image name cannot contain control characters" };
  if (chars(description) > DESCRIPTION_MAX) {
    return { field: "up-desc", text: `the description is ${chars(description)} characters long; the library takes at most ${DESCRIPTION_MAX} - shorten it to upload` };
  }
  return null;
}

export async function onWimChosen() {
  const file = $("up-file").files[0], m = $("up-msg");
  if (!file) {
    wimCheck++;
    return msg(m, "");
  }
  const r = await checkChosen(file);
  if (!r) return;
  if (!r.ok) return msg(m, r.reason, "err");
  if (!r.images || !r.images.length) return msg(m, "");
  const first = r.images[0];
  if (!$("up-os").value && first.name) $("up-os").value = first.name;
  if (!$("up-name").value) $("up-name").value = file.name.replace(/\.(wim|esd)$/i, "");
  const fault = uploadTextFault($("up-name").value.trim(), $("up-desc").value.trim());
  if (fault) return msg(m, fault.text, "err");
  msg(m, `${first.name || "Windows image"}${first.arch ? " · " + first.arch : ""} · ${fmtSize(file.size)} - ready to upload`, "ok");
}

export async function uploadImage() {
  const file = $("up-file").files[0], m = $("up-msg"), b = $("up-btn");
  const name = $("up-name").value.trim();
  if (!file || !name) return msg(m, "choose a .wim file and give it a name", "err");
  const fault = uploadTextFault(name, $("up-desc").value.trim());
  if (fault) {
    $(fault.field).focus();
    return msg(m, fault.text, "err");
  }
  const r = await checkChosen(file);
  if (!r) return;
  if (!r.ok) return msg(m, r.reason, "err");
  const q = new URLSearchParams({
    name,
    description: $("up-desc").value.trim(),
    category: $("up-cat").value.trim(),
    os_name: $("up-os").value.trim(),
    capture_intent: $("up-intent").value,
    created_by: "web console",
  });
  const res = await uploadFile({
    url: "/api/v1/images?" + q.toString(), file, button: b, prefix: "up", msgEl: m,
    busyText: "uploading...", startText: "uploading…", fallback: "upload failed",
  });
  if (res.ok) {
    msg(m, "uploaded ✔", "ok");
    refresh();
  }
}


export function wireImport() {
  $("up-file").addEventListener("change", onWimChosen);
  $("up-btn").addEventListener("click", uploadImage);
}
