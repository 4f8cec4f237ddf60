// Network boot: the status, checklist, request table and settings from injected state, and the
// one button's requests answered by page.route; once against the real server's status.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { startServer, launchBrowser, openConsole, signIn, gotoConsole, holdTimers, BUILD_DIR } from "./lib.mjs";

const OUT = process.env.CORVANE_SCREENSHOT_DIR || path.join(BUILD_DIR, "screenshots");

let browser, server;
before(async () => {
  browser = await launchBrowser();
  server = await startServer();
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

async function netbootPage() {
  const { context, page, rec } = await openConsole(browser, server);
  await signIn(context);
  await gotoConsole(page, "#/netboot");
  await holdTimers(page);
  return { context, page, rec };
}

const BASE = {
  enabled: false, listening: false, interface: "10.0.0.5",
  interfaces: [{ name: "Ethernet", ip: "10.0.0.5" }, { name: "Lab <b>", ip: "192.168.7.2" }],
  boot_mode: "secure", effective_boot_mode: "secure", media_dir: "C:\\Corvane\\data\\pxeboot", media_ready: false, media_sets: [],
};
const show = (page, pxe, touched = false) => page.evaluate(([p, t]) => {
  state.pxe = p;
  vars.pxeTouched = t;
  render();
}, [pxe, touched]);
const rows = (page, sel) => page.evaluate((s) => [...document.querySelectorAll(s + " tr")].map((r) => [...r.cells].map((c) => c.textContent)), sel);
const kv = async (page) => Object.fromEntries((await rows(page, "#nb-status")).map(([k, v]) => [k, v]));
const button = (page) => page.evaluate(() => { const b = document.getElementById("nb-action"); return [b.textContent, b.disabled]; });

test("status rows and the setup checklist", async () => {
  const { context, page, rec } = await netbootPage();
  const sets = [
    { architecture: "amd64", directory: "D:\\pxe\\amd64", ready: false, missing_files: ["amd64/ipxe.efi", "amd64/wimboot"], invalid_files: ["amd64/undionly.kpxe"], validation_errors: ["manifest digest mismatch", "archive pin <unset>"] },
    { architecture: "arm64", directory: "D:\\pxe\\arm64", ready: false, missing_files: ["a", "b", "c"] },
    { architecture: "amd64", directory: "D:\\pxe", ready: true, legacy_layout: true },
  ];
  await show(page, { ...BASE, media_sets: sets, media_ready: true });
  const steps = await rows(page, "#nb-steps");
  assert.deepEqual(steps.map((r) => r[0]), ["to do", "to do", "done", "to do"]);
  const labels = await page.$$eval("#nb-steps .nm", (els) => els.map((e) => e.textContent));
  assert.deepEqual(labels, ["1 — amd64 media set", "2 — arm64 media set", "3 — x64 flat media set", "4 — enable network boot"]);
  const lines = await page.$$eval("#nb-steps tr", (trs) => trs.map((tr) => [...tr.querySelectorAll(".sub")].map((e) => e.textContent)));
  assert.deepEqual(lines[0], ["D:\\pxe\\amd64", "missing: amd64/ipxe.efi, amd64/wimboot", "failed validation: amd64/undionly.kpxe",
    "manifest digest mismatch", "archive pin <unset>"]);
  assert.equal(await page.locator("#nb-steps tr").first().locator("code").count(), 3, "file names in code type");
  // Nothing names a bundle or a download that no link offers: the files it needs, by name.
  assert.deepEqual(lines[1], ["D:\\pxe\\arm64", "missing: a, b, c"]);
  assert.deepEqual(lines[2], ["D:\\pxe", "flat layout: x64 only, and UEFI PCs need Secure Boot turned off; an amd64/ folder with the reviewed loaders and both manifests boots them with Secure Boot on"]);
  assert.deepEqual(lines[3], ["media is ready — use the button below; interface and path are automatic"]);

  // No media set at all: the single architecture step, then step 2 (not a second step 1).
  await show(page, BASE);
  assert.deepEqual(await page.$$eval("#nb-steps .nm", (els) => els.map((e) => e.textContent)), ["1 — architecture media", "2 — enable network boot"]);
  assert.equal((await rows(page, "#nb-steps"))[0][1], "1 — architecture mediaput the flat x64 set directly into C:\\Corvane\\data\\pxeboot: " +
    "undionly.kpxe, ipxe.efi, wimboot, bootmgfw.efi, boot.sdi, BCD, boot.wim (iPXE's loaders, wimboot, and the boot files of a WinPE image)");
  assert.deepEqual(await kv(page), { state: "disabled", interface: "10.0.0.5", "UEFI boot mode": "secure — works with Secure Boot on",
    "media directory": "C:\\Corvane\\data\\pxeboot" });

  // The state pill, the mode line and the optional rows.
  for (const [pxe, st, mode] of [
    [{ enabled: true, listening: true, effective_boot_mode: "mixed" }, "listening", "mixed — see each architecture below — forced by the flat x64 media set"],
    [{ enabled: true, effective_boot_mode: "direct", boot_mode: "direct" }, "not listening", "compatibility — Secure Boot must be off"],
    [{ effective_boot_mode: "direct" }, "disabled", "compatibility — Secure Boot must be off — forced by the flat x64 media set"],
  ]) {
    await show(page, { ...BASE, ...pxe });
    const got = await kv(page);
    assert.deepEqual([got.state, got["UEFI boot mode"]], [st, mode]);
  }
  assert.equal(await page.getAttribute("#nb-status .pill", "class"), "pill pill-dim");
  await show(page, { ...BASE, enabled: true, listening: true, interface: "", health_url: "http://10.0.0.5:8969/healthz",
    error: "tftp: bind <69> refused", diagnosis: { state: "failed", summary: "PC stopped after the loader", next_step: "check Secure Boot" } });
  const got = await kv(page);
  assert.equal(got.interface, "—");
  assert.equal(got["connection test"], "http://10.0.0.5:8969/healthz");
  const link = page.locator('#nb-status a[href="http://10.0.0.5:8969/healthz"]');
  assert.deepEqual([await link.getAttribute("target"), await link.getAttribute("rel")], ["_blank", "noopener"]);
  assert.equal(got.note, "tftp: bind <69> refused");
  assert.equal(await page.locator("#nb-status span.bad").count(), 1);
  assert.equal(got["latest diagnosis"], "failed PC stopped after the loadernext: check Secure Boot");
  for (const [s, cls] of [["failed", "pill-bad"], ["complete", "pill-ok"], ["waiting", "pill-warn"], ["active", "pill-warn"]]) {
    await show(page, { ...BASE, diagnosis: { state: s, summary: "x" } });
    const pills = await page.$$eval("#nb-status .pill", (els) => els.map((e) => e.className));
    assert.equal(pills[1], "pill " + cls);
    assert.equal((await kv(page))["latest diagnosis"], `${s} x`);
  }

  await show(page, null);
  assert.equal(await page.textContent("#nb-status"), "unavailable");
  assert.equal(await page.isVisible("#nb-check"), false);
  assert.equal(await page.textContent("#nb-recent"), "unavailable");
  assert.deepEqual(await button(page), ["network boot unavailable", true]);
  assert.deepEqual([rec.errors, rec.csp], [[], []]);
  await context.close();
});

// A minimal PE image for `machine`: what the media checks read of a loader.
function peStub(machine) {
  const b = Buffer.alloc(512);
  b.write("MZ", 0, "latin1");
  b.writeUInt32LE(64, 60);
  b.write("PE\0\0", 64, "latin1");
  b.writeUInt16LE(machine, 68);
  return b;
}

test("a build without pins: what it pins, what the folder must hold, and nothing to fetch", async () => {
  const { context, page } = await netbootPage();
  const noPins = { ...BASE, pinned_files: [], pins_complete: false,
    flat_set_files: ["undionly.kpxe", "ipxe.efi", "wimboot", "bootmgfw.efi", "boot.sdi", "BCD", "boot.wim"] };
  const structured = [
    { architecture: "amd64", directory: "C:\\Corvane\\data\\pxeboot\\amd64", ready: false, missing_files: ["undionly.kpxe"],
      invalid_files: ["ipxe.efi"], validation_errors: ["ipxe.efi: cannot be verified: this build has no reviewed pin for it"] },
    { architecture: "arm64", directory: "C:\\Corvane\\data\\pxeboot\\arm64", ready: false, missing_files: ["ipxe.efi", "wimboot", "BCD"] },
  ];
  await show(page, { ...noPins, media_sets: structured });
  assert.equal((await kv(page))["reviewed pins"], "none — this build pins no boot loaders, so an amd64/ or arm64/ set can never be verified: " +
    "PCs boot only from the flat x64 set (BIOS PCs, and UEFI PCs with Secure Boot off)");
  const steps = await rows(page, "#nb-steps");
  assert.deepEqual(steps.map((r) => r[0]), ["to do", "not possible", "to do"]);
  const lines = await page.$$eval("#nb-steps tr", (trs) => trs.map((tr) => [...tr.querySelectorAll(".sub")].map((e) => e.textContent)));
  assert.deepEqual(lines[0], [
    "put the flat x64 set directly into C:\\Corvane\\data\\pxeboot: undionly.kpxe, ipxe.efi, wimboot, bootmgfw.efi, boot.sdi, BCD, boot.wim " +
      "(iPXE's loaders, wimboot, and the boot files of a WinPE image)",
    "this build cannot verify an amd64/ folder: if C:\\Corvane\\data\\pxeboot\\amd64 exists (even empty), the flat files are not used — remove it"]);
  assert.deepEqual(lines[1], ["ARM64 PCs cannot boot from this build: they need a verified arm64/ set, and this build has no reviewed pins to verify it"]);
  const text = await page.textContent("#view-netboot");
  for (const word of [/download/i, /bundle/i, /rebuild/i, /older media/i, /does not match/i]) assert.doesNotMatch(text, word);

  // The flat set in place: the step that boots is done and says what it boots.
  await show(page, { ...noPins, media_ready: true, media_sets: [
    { architecture: "amd64", directory: "C:\\Corvane\\data\\pxeboot", ready: true, legacy_layout: true }, structured[1]] });
  assert.deepEqual((await rows(page, "#nb-steps")).map((r) => r[0]), ["done", "not possible", "to do"]);
  assert.deepEqual(await page.$$eval("#nb-steps tr:first-child .sub", (els) => els.map((e) => e.textContent)),
    ["C:\\Corvane\\data\\pxeboot", "the set this build boots: BIOS PCs, and UEFI PCs with Secure Boot turned off"]);
  // Some pins, not all: still no verified set.
  await show(page, { ...noPins, pinned_files: ["amd64/ipxe.efi"], media_sets: structured });
  assert.match((await kv(page))["reviewed pins"], /^incomplete — 1 of the loaders pinned, so an amd64\/ or arm64\/ set can never be verified/);
  await show(page, { ...noPins, pinned_files: Array(7).fill("x"), pins_complete: true, media_sets: structured,
    boot_modes: [{ mode: "secure", available: true, recommended: true, why: "the signed shim" },
      { mode: "direct", available: true, recommended: false, why: "plain iPXE" }] });
  assert.equal((await kv(page))["reviewed pins"], "reviewed iPXE v2.0.0 and wimboot v2.9.0 loaders (7 files): amd64/ and arm64/ sets are checked against them");
  assert.deepEqual(await page.$$eval("#nb-mode option", (os) => os.map((o) => [o.value, o.disabled, o.textContent])),
    [["secure", false, "secure — works with Secure Boot turned on (recommended)"], ["direct", false, "compatibility — PCs must have Secure Boot turned off"]]);
  assert.equal(await page.inputValue("#nb-mode"), "secure");
  assert.equal(await page.textContent("#nb-mode-why"), "secure: the signed shim. direct: plain iPXE");
  assert.deepEqual((await rows(page, "#nb-steps")).map((r) => r[0]), ["to do", "to do", "to do"]);
  await context.close();
});

test("the real server without pins: an empty media folder, then the flat set", async (t) => {
  const { context, page, rec } = await openConsole(browser, server);
  await signIn(context);
  await gotoConsole(page, "#/netboot");
  const real = await (await context.request.get("/api/v1/pxe")).json();
  if (real.pinned_files.length) return t.skip("this build has reviewed pins");
  fs.mkdirSync(OUT, { recursive: true });
  const got = await kv(page);
  assert.match(got["reviewed pins"], /^none — this build pins no boot loaders/);
  assert.deepEqual((await rows(page, "#nb-steps")).map((r) => r[0]), ["to do", "not possible", "to do"]);
  assert.match((await rows(page, "#nb-steps"))[0][1], new RegExp("put the flat x64 set directly into " + real.media_dir.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")));
  for (const word of [/download/i, /bundle/i, /rebuild/i, /older media/i]) assert.doesNotMatch(await page.textContent("#view-netboot"), word);
  // Only what this build serves is offered and recommended, and the page says why.
  const modes = await page.$$eval("#nb-mode option", (os) => os.map((o) => [o.value, o.disabled, o.textContent]));
  assert.deepEqual(modes, [["secure", true, "secure — not available in this build"],
    ["direct", false, "compatibility — PCs must have Secure Boot turned off (recommended)"]]);
  assert.equal(await page.inputValue("#nb-mode"), "direct");
  assert.equal(got["UEFI boot mode"], "compatibility — Secure Boot must be off — the only mode this build serves");
  assert.doesNotMatch(await page.textContent("#view-netboot"), /works with Secure Boot (turned )?on/);
  assert.match(await page.textContent("#nb-mode-why"), /^secure: not in this build: it pins no reviewed boot loaders, /);
  await page.screenshot({ path: path.join(OUT, "netboot-no-pins-empty.png"), fullPage: true });

  // The flat set: Debian's iPXE loaders, and stand-ins for wimboot and the Windows boot files.
  fs.mkdirSync(real.media_dir, { recursive: true });
  fs.copyFileSync("/usr/lib/ipxe/undionly.kpxe", path.join(real.media_dir, "undionly.kpxe"));
  fs.copyFileSync("/usr/lib/ipxe/ipxe.efi", path.join(real.media_dir, "ipxe.efi"));
  for (const f of ["wimboot", "bootmgfw.efi"]) fs.writeFileSync(path.join(real.media_dir, f), peStub(0x8664));
  for (const f of ["boot.sdi", "BCD", "boot.wim"]) fs.writeFileSync(path.join(real.media_dir, f), "stand-in " + f);
  try {
    await page.evaluate(() => refresh());
    await page.locator("#nb-steps .nm", { hasText: "1 — x64 flat media set" }).waitFor();
    assert.deepEqual((await rows(page, "#nb-steps")).map((r) => r[0]), ["done", "not possible", "to do"]);
    assert.match((await rows(page, "#nb-steps"))[0][1], /the set this build boots: BIOS PCs, and UEFI PCs with Secure Boot turned off$/);
    assert.equal(await page.textContent("#nb-help"), "The flat x64 set serves plain iPXE: UEFI PCs need Secure Boot turned off.");
    assert.equal((await kv(page))["UEFI boot mode"], "compatibility — Secure Boot must be off — the only mode this build serves");
    assert.doesNotMatch(await page.textContent("#view-netboot"), /works with Secure Boot (turned )?on/);
    await page.screenshot({ path: path.join(OUT, "netboot-no-pins-flat.png"), fullPage: true });
    assert.deepEqual([rec.errors, rec.csp], [[], []]);
  } finally {
    fs.rmSync(real.media_dir, { recursive: true, force: true });
  }
  await context.close();
});

test("recent boot requests: the newest 10, newest first, and the note", async () => {
  const { context, page } = await netbootPage();
  const t0 = Date.parse("2026-03-01T08:00:00Z");
  const recent = Array.from({ length: 12 }, (_, i) => ({
    time: new Date(t0 + i * 60000).toISOString(), mac: i % 2 ? "52:54:00:12:34:" + String(i).padStart(2, "0") : "",
    arch: i % 3 ? "00007" : "", stage: i === 11 ? "tftp-failed" : i === 10 ? "http-media-unavailable" : "dhcp-offer", file: i === 5 ? "" : `f${i}`,
  }));
  await show(page, { ...BASE, recent });
  const got = await rows(page, "#nb-recent");
  assert.equal(got.length, 10);
  const times = await page.evaluate((rs) => rs.map((r) => new Date(r.time).toLocaleTimeString()), recent);
  assert.deepEqual(got.map((r) => r[0]), times.slice(2).reverse());
  assert.deepEqual(got[0].slice(1), ["52:54:00:12:34:11", "00007", "tftp-failed", "f11"]);
  assert.deepEqual(got[1].slice(1), ["—", "00007", "http-media-unavailable", "f10"]);
  assert.deepEqual(got[6].slice(1), ["52:54:00:12:34:05", "00007", "dhcp-offer", "—"]);
  assert.deepEqual(got[8].slice(1, 3), ["52:54:00:12:34:03", "—"]);
  const red = await page.$$eval("#nb-recent td.bad", (els) => els.map((e) => e.textContent));
  assert.deepEqual(red, ["tftp-failed", "http-media-unavailable"]);
  assert.equal(await page.textContent("#nb-recent-note"), "showing latest 10 of 12 boot requests");

  // Each listed word makes a stage red; others stay plain.
  const stages = ["proxydhcp-rejected", "tftp-timeout", "arch-unsupported", "tftp-busy", "dhcp-unparsed", "http-served", "tftp-complete"];
  await show(page, { ...BASE, recent: stages.map((stage) => ({ time: "2026-03-01T08:00:00Z", stage })) });
  assert.deepEqual(await page.$$eval("#nb-recent td.bad", (els) => els.map((e) => e.textContent)), stages.slice(0, 5).reverse());
  assert.equal(await page.textContent("#nb-recent-note"), "7 boot requests");
  await show(page, { ...BASE, recent: recent.slice(0, 1) });
  assert.equal(await page.textContent("#nb-recent-note"), "1 boot request");
  await show(page, BASE);
  assert.equal(await page.textContent("#nb-recent"), "none yet");
  assert.equal(await page.textContent("#nb-recent-note"), "");
  await context.close();
});

test("settings from the status, the help line, the DHCP readout and the button's states", async () => {
  const { context, page } = await netbootPage();
  const options = () => page.$$eval("#nb-iface option", (os) => os.map((o) => [o.value, o.textContent, !!o.dataset.unavailable, o.selected]));
  await show(page, { ...BASE, interface: "192.168.7.2", boot_mode: "direct", media_dir: "E:\\boot" });
  assert.deepEqual(await options(), [["10.0.0.5", "Ethernet — 10.0.0.5", false, false], ["192.168.7.2", "Lab <b> — 192.168.7.2", false, true]]);
  assert.deepEqual([await page.inputValue("#nb-media"), await page.inputValue("#nb-mode")], ["E:\\boot", "direct"]);
  assert.equal(await page.textContent("#nb-help"), "PCs must have Secure Boot turned off in their firmware.");
  assert.deepEqual(await button(page), ["enable network boot ❯", false]);

  // A saved interface that is gone comes first, selected and unavailable: the button refuses.
  await show(page, { ...BASE, interface: "10.9.9.9" });
  assert.deepEqual((await options())[0], ["10.9.9.9", "unavailable saved interface — 10.9.9.9", true, true]);
  assert.equal((await options()).length, 3);
  assert.deepEqual(await button(page), ["select an available interface", true]);
  await show(page, { ...BASE, interface: "10.9.9.9", enabled: true });
  assert.deepEqual(await button(page), ["select an available interface", true]);
  // Switching off needs no interface.
  await show(page, { ...BASE, interface: "10.9.9.9", enabled: true, listening: true });
  assert.deepEqual(await button(page), ["disable network boot", false]);
  // Picking an available one touches the settings and frees the button.
  await show(page, { ...BASE, interface: "10.9.9.9" });
  await page.locator("#nb-adv summary").click();
  await page.selectOption("#nb-iface", "10.0.0.5");
  assert.deepEqual(await button(page), ["enable network boot ❯", false]);
  assert.equal(await page.evaluate(() => vars.pxeTouched), true);
  await show(page, { ...BASE, interface: "", interfaces: [] });
  assert.deepEqual(await options(), [["", "no interfaces found", true, true]]);
  assert.deepEqual(await button(page), ["select an available interface", true]);

  // The five states, the first that holds.
  for (const [pxe, touched, label] of [
    [{ enabled: true, listening: true }, true, "apply changes ❯"],
    [{ enabled: true, listening: true }, false, "disable network boot"],
    [{ enabled: true }, true, "retry with changes ❯"],
    [{ enabled: true }, false, "retry network boot ❯"],
    [{}, true, "enable network boot ❯"],
    [{}, false, "enable network boot ❯"],
  ]) {
    await show(page, { ...BASE, ...pxe });
    if (touched) await show(page, { ...BASE, ...pxe }, true);
    assert.deepEqual(await button(page), [label, false], JSON.stringify([pxe, touched]));
  }
  // Touched settings stay as typed through a render.
  await show(page, BASE);
  await page.fill("#nb-media", "F:\\other");
  await show(page, { ...BASE, media_dir: "G:\\server" }, true);
  assert.equal(await page.inputValue("#nb-media"), "F:\\other");

  // The DHCP readout by the media that is ready, the mode and the address.
  const dhcp = async () => Object.fromEntries((await rows(page, "#nb-dhcp")).map(([k, v]) => [k, v]));
  const amd = { architecture: "amd64", directory: "a", ready: true }, arm = { architecture: "arm64", directory: "b", ready: true };
  await show(page, { ...BASE, media_sets: [amd, arm] });
  assert.deepEqual(await dhcp(), { "next-server": "10.0.0.5", "boot file, x64 PCs": "amd64/ipxe-shim.efi",
    "boot file, ARM64 PCs": "arm64/ipxe-shim.efi", "boot file, older BIOS PCs": "amd64/undionly.kpxe" });
  assert.equal(await page.textContent("#nb-help"), "");
  await page.selectOption("#nb-mode", "direct");
  assert.equal(await page.textContent("#nb-help"), "PCs must have Secure Boot turned off in their firmware.");
  assert.deepEqual(Object.values(await dhcp()).slice(1, 3), ["amd64/ipxe.efi", "arm64/ipxe.efi"]);
  await show(page, { ...BASE, interface: "", interfaces: [], media_sets: [{ ...amd, legacy_layout: true }, { ...arm, ready: false }] });
  assert.deepEqual(await dhcp(), { "next-server": "KELM-IP", "boot file, x64 PCs": "ipxe.efi",
    "boot file, ARM64 PCs": "not available", "boot file, older BIOS PCs": "undionly.kpxe" });
  assert.equal(await page.textContent("#nb-help"), "The flat x64 set serves plain iPXE: UEFI PCs need Secure Boot turned off. A verified amd64/ set boots them with Secure Boot on.");
  await show(page, { ...BASE, pinned_files: [], media_sets: [{ ...amd, legacy_layout: true }] });
  assert.equal(await page.textContent("#nb-help"), "The flat x64 set serves plain iPXE: UEFI PCs need Secure Boot turned off.");
  assert.match(await page.textContent("#nb-dhcp"), /^Only if you configure your own DHCP server to point at Corvane:.*Each PC type needs its own boot file; a single one for the whole fleet will not work\.Otherwise leave DHCP alone - Corvane answers alongside it\.$/);
  await show(page, { ...BASE, media_sets: [{ ...amd, ready: false }] });
  assert.deepEqual(Object.values(await dhcp()).slice(1), ["not available", "not available", "not available"]);
  await context.close();
});

test("the button's requests: untouched sends only enabled, touched sends all, failures show the server's text", async () => {
  const { context, page } = await netbootPage();
  const bodies = [];
  let reply = null, gate = null;
  await page.route("**/api/v1/pxe", async (route) => {
    if (route.request().method() !== "POST") return route.fallback();
    bodies.push(route.request().postDataJSON());
    if (gate) await gate.promise;
    const [status, body] = reply;
    await route.fulfill({ status, contentType: "application/json", body: JSON.stringify(body) });
  });
  // One click answered with `answer`; with `busy` it is held until the busy label and message show.
  const press = async (answer, text, busy) => {
    reply = answer;
    await page.evaluate(() => msg(document.getElementById("nb-msg"), ""));
    if (busy) {
      let resolve;
      gate = { promise: new Promise((r) => { resolve = r; }) };
      gate.resolve = resolve;
    }
    await page.click("#nb-action");
    if (busy) {
      await page.locator("#nb-action", { hasText: busy + "..." }).waitFor();
      assert.equal(await page.textContent("#nb-msg"), busy + "…");
      assert.equal(await page.isDisabled("#nb-action"), true);
      gate.resolve();
      gate = null;
    }
    await page.locator("#nb-msg", { hasText: text }).waitFor();
    assert.equal(bodies.length, 1);
    return bodies.pop();
  };
  const listening = { ...BASE, enabled: true, listening: true };

  // Untouched: only the wish.
  await show(page, BASE);
  assert.deepEqual(await press([200, listening], "network boot is ready ✔", "enabling"), { enabled: true });
  assert.equal(await page.getAttribute("#nb-msg", "class"), "msg msg-ok");
  assert.deepEqual(await button(page), ["disable network boot", false]);
  assert.equal((await kv(page)).state, "listening");
  assert.deepEqual(await press([200, BASE], "network boot disabled ✔", "disabling"), { enabled: false });
  assert.deepEqual(await button(page), ["enable network boot ❯", false]);
  assert.equal((await kv(page)).state, "disabled");
  await show(page, { ...BASE, enabled: true });
  assert.deepEqual(await press([200, listening], "network boot is ready ✔"), { enabled: true });

  // While listening a changed mode applies all three settings; the touched mark is cleared after.
  await show(page, listening);
  await page.selectOption("#nb-mode", "direct");
  assert.deepEqual(await button(page), ["apply changes ❯", false]);
  await page.locator("#nb-adv summary").click();
  await page.fill("#nb-media", "  E:\\boot media  ");
  assert.deepEqual(await press([200, { ...listening, boot_mode: "direct", media_dir: "E:\\boot media" }], "network boot is ready ✔", "applying"),
    { enabled: true, interface: "10.0.0.5", media_dir: "E:\\boot media", boot_mode: "direct" });
  assert.equal(await page.evaluate(() => vars.pxeTouched), false);
  assert.deepEqual(await button(page), ["disable network boot", false]);
  assert.equal(await page.inputValue("#nb-mode"), "direct");

  // Refusals: the server's text in red, the button back with its label, the settings as typed.
  await show(page, BASE);
  await page.selectOption("#nb-iface", "192.168.7.2");
  await page.fill("#nb-media", "relative\\dir");
  assert.deepEqual(await press([422, { error: "PXE media directory must be absolute" }], "PXE media directory must be absolute", "enabling"),
    { enabled: true, interface: "192.168.7.2", media_dir: "relative\\dir", boot_mode: "secure" });
  assert.equal(await page.getAttribute("#nb-msg", "class"), "msg msg-err");
  assert.deepEqual(await button(page), ["enable network boot ❯", false]);
  assert.equal(await page.inputValue("#nb-media"), "relative\\dir");
  await show(page, listening, true);
  await press([500, { error: "saving PXE config failed: disk full" }], "saving PXE config failed: disk full", "applying");
  assert.deepEqual(await button(page), ["apply changes ❯", false]);
  await context.close();
});

test("the real server's status renders without errors", async () => {
  const { context, page, rec } = await openConsole(browser, server);
  await signIn(context);
  await gotoConsole(page, "#/netboot");
  const real = await (await context.request.get("/api/v1/pxe")).json();
  assert.equal(real.enabled, false);
  const got = await kv(page);
  assert.equal(got.state, "disabled");
  assert.equal(got["media directory"], real.media_dir);
  assert.equal(await page.locator("#nb-steps .nm").last().textContent(), `${Math.max((real.media_sets || []).length, 1) + 1} — enable network boot`);
  assert.equal(await page.textContent("#nb-recent"), "none yet");
  const [label] = await button(page);
  assert.ok(["enable network boot ❯", "select an available interface"].includes(label), label);
  assert.deepEqual([rec.errors, rec.csp, await page.evaluate(() => window.__csp)], [[], [], []]);
  await context.close();
});

// For a person to look at: a view with every part filled in, wide and narrow.
test("screenshots of a populated view", async () => {
  fs.mkdirSync(OUT, { recursive: true });
  const { context, page, rec } = await netbootPage();
  const t0 = Date.parse("2026-03-01T08:00:00Z");
  const stages = ["dhcp-offer", "tftp-complete", "http-script", "tftp-timeout", "http-served"];
  await show(page, {
    ...BASE, enabled: true, listening: true, effective_boot_mode: "mixed", media_ready: true,
    health_url: "http://10.0.0.5:8969/healthz",
    diagnosis: { state: "waiting", summary: "A PC fetched its boot script and is loading WinPE.", next_step: "Wait for the boot client to report in." },
    media_sets: [
      { architecture: "amd64", directory: "C:\\Corvane\\data\\pxeboot\\amd64", ready: true },
      { architecture: "arm64", directory: "C:\\Corvane\\data\\pxeboot\\arm64", ready: false, missing_files: ["arm64/ipxe-shim.efi", "arm64/wimboot"],
        invalid_files: ["arm64/ipxe.efi"], validation_errors: ["arm64/ipxe.efi: digest does not match the reviewed pin"] },
    ],
    recent: Array.from({ length: 12 }, (_, i) => ({ time: new Date(t0 + i * 37000).toISOString(), mac: i % 3 ? "10.0.0." + (40 + i) : "52:54:00:ab:cd:" + String(10 + i),
      arch: i % 2 ? "00007" : "00000", stage: stages[i % stages.length], file: i % 3 === 0 ? "" : "amd64/ipxe-shim.efi" })),
  });
  await page.locator("#nb-adv summary").click();
  for (const [w, h] of [[1280, 800], [720, 900], [420, 900]]) {
    await page.setViewportSize({ width: w, height: h });
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.screenshot({ path: path.join(OUT, `netboot-populated-${w}.png`), fullPage: true });
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
    assert.equal(overflow, 0, `nothing wider than a ${w}-pixel window`);
  }
  assert.deepEqual(rec.errors, []);
  await context.close();
});
