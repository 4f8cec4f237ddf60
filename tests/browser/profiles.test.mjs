// Deploy profiles and driver packs: tables from injected state; the profile form's request
// bodies, editing and the suggestion lists' keyboard; driver uploads against the real server.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { startServer, launchBrowser, openConsole, signIn, gotoConsole, holdTimers, tempDir } from "./lib.mjs";

let browser, server, dir;
before(async () => {
  browser = await launchBrowser();
  server = await startServer();
  dir = tempDir("corvane-profiles-");
});
after(async () => {
  await browser?.close();
  await server?.stop();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

async function consolePage(hash) {
  const { context, page, rec } = await openConsole(browser, server);
  await signIn(context);
  await gotoConsole(page, hash);
  return { context, page, rec };
}

const rowsOf = (page, sel) => page.evaluate((s) => [...document.querySelectorAll(s + " tr")].map((r) => [...r.cells].map((c) => c.textContent)), sel);

test("profile and driver tables from injected state: sensitivity and the codes that can use it", async () => {
  const { context, page } = await consolePage("#/profiles");
  await holdTimers(page);
  const future = new Date(Date.now() + 86400000).toISOString(), past = new Date(Date.now() - 86400000).toISOString();
  const show = (techs) => page.evaluate(([t]) => {
    state.techs = t;
    state.profiles = [
      { id: "p1", name: "Script only", first_boot_cmd: "echo hi", after_deploy: "wait", next_seq: 0 },
      { id: "p2", name: "Plain", name_template: "ACCT-{SEQ:03}", admin_user: "siteadmin", domain_join_domain: "corp.example", windows_activation: "firmware", after_deploy: "shutdown", next_seq: 7 },
      { id: "p3", name: "Keyed", windows_activation: "key", windows_product_key: "AAAAA", after_deploy: "odd" },
    ];
    state.drivers = [
      { id: "d1", name: "Dell <net>", models: ["Latitude 7420", "Latitude 7430"], inf_count: 3, size_bytes: 2048, created_at: "2026-03-01T10:00:00Z" },
      { id: "d2", name: "Old", models: ["*"], inf_count: 0, size_bytes: 0, created_at: "2026-03-01T10:00:00Z" },
    ];
    render();
  }, [techs]);
  await show([{ id: "t1", name: "old", profile_secrets: true, expires_at: past }, { id: "t2", name: "plain", profile_secrets: false }]);
  let rows = await rowsOf(page, "#pf-rows");
  assert.deepEqual(rows[0].slice(1, 6), ["—", "first-boot", "stay in Corvane", "sensitive codes onlyno current code can use it", "1"]);
  assert.equal(await page.locator("#pf-rows tr").first().locator(".sub.bad").count(), 1);
  assert.deepEqual(rows[1].slice(1, 6), ["ACCT-{SEQ:03}", "domain:corp.example, admin:siteadmin, activates with own license", "shut down", "any code", "7"]);
  assert.deepEqual(rows[2].slice(2, 5), ["activates with product key", "odd", "sensitive codes onlyno current code can use it"]);
  await show([{ id: "t1", profile_secrets: true, expires_at: future }, { id: "t3", profile_secrets: true }, { id: "t4", profile_secrets: true, expires_at: past }]);
  rows = await rowsOf(page, "#pf-rows");
  assert.equal(rows[0][4], "sensitive codes only2 active codes can use it");
  await show([{ id: "t3", profile_secrets: true }]);
  assert.equal((await rowsOf(page, "#pf-rows"))[0][4], "sensitive codes only1 active code can use it");
  assert.deepEqual((await rowsOf(page, "#dr-rows")).map((r) => r.slice(0, 4)), [
    ["Dell <net>", "Latitude 7420, Latitude 7430", "3 drivers", "2.0 KiB"], ["Old", "*every PC", "not recorded", "0 B"]]);
  await page.evaluate(() => { state.profiles = null; state.drivers = []; render(); });
  assert.equal(await page.textContent("#pf-rows"), "unavailable");
  assert.equal(await page.textContent("#dr-rows"), "no driver packs yet — upload one below to auto-inject drivers by hardware model on deploy");
  await context.close();
});

const KEYS = ["id", "name", "name_template", "organization", "locale", "time_zone", "admin_user", "admin_password",
  "domain_join_domain", "domain_join_ou", "domain_join_user", "domain_join_password", "windows_activation",
  "windows_product_key", "first_boot_cmd", "after_deploy"];

test("the profile form sends exactly its keys; leaving \"key\" sends an empty product key; edit then clear makes a new one", async () => {
  const { context, page } = await consolePage("#/profiles");
  await page.locator("#pf-rows", { hasText: "no profiles yet" }).waitFor();
  await page.click("#pf-save");
  assert.equal(await page.textContent("#pf-msg"), "give the profile a name");

  assert.equal(await page.isHidden("#pf-key-row"), true);
  await page.fill("#pf-name", "  Accounting  ");
  await page.fill("#pf-template", "ACCT-{SEQ:03}");
  await page.fill("#pf-admin", "siteadmin");
  await page.fill("#pf-admin-pw", " pw with spaces ");
  await page.fill("#pf-script", "echo first");
  await page.selectOption("#pf-activation", "key");
  assert.equal(await page.isVisible("#pf-key-row"), true);
  await page.fill("#pf-key", "AAAAA-BBBBB-CCCCC-DDDDD-EEEEE");
  await page.selectOption("#pf-activation", "");
  assert.equal(await page.isHidden("#pf-key-row"), true);
  await page.selectOption("#pf-after", "wait");
  let req = page.waitForRequest((r) => r.url().endsWith("/api/v1/profiles") && r.method() === "POST");
  await page.click("#pf-save");
  let body = (await req).postDataJSON();
  assert.deepEqual(Object.keys(body), KEYS);
  assert.equal(body.windows_product_key, "");
  assert.equal(body.windows_activation, "");
  assert.equal(body.name, "Accounting");
  assert.equal(body.admin_password, " pw with spaces ", "passwords go as typed");
  assert.equal(body.id, "");
  await page.locator("#pf-msg", { hasText: "saved ✔" }).waitFor();
  await page.locator("#pf-rows tr[data-id]").waitFor();

  // Edit fills the form from the listed record; "clear / new" then saves a second profile.
  await page.locator("#pf-rows tr[data-id]").first().locator('[data-pf="edit"]').click();
  assert.equal(await page.textContent("#pf-tag"), "edit profile");
  assert.equal(await page.isVisible("#pf-cancel"), true);
  assert.equal(await page.inputValue("#pf-name"), "Accounting");
  assert.equal(await page.inputValue("#pf-admin-pw"), " pw with spaces ");
  assert.equal(await page.getAttribute("#pf-admin-pw", "autocomplete"), "new-password");
  assert.equal(await page.inputValue("#pf-after"), "wait");
  await page.click("#pf-clear");
  assert.equal(await page.textContent("#pf-tag"), "new profile");
  assert.equal(await page.isHidden("#pf-cancel"), true);
  assert.equal(await page.inputValue("#pf-name"), "");
  await page.fill("#pf-name", "Front desk");
  await page.selectOption("#pf-activation", "key");
  await page.fill("#pf-key", " VK7JG-NPHTM-C97JM-9MPGT-3V66T ");
  req = page.waitForRequest((r) => r.url().endsWith("/api/v1/profiles") && r.method() === "POST");
  await page.click("#pf-save");
  body = (await req).postDataJSON();
  assert.equal(body.id, "");
  assert.equal(body.windows_product_key, "VK7JG-NPHTM-C97JM-9MPGT-3V66T");
  await page.locator("#pf-rows tr[data-id]").nth(1).waitFor();
  const saved = await (await context.request.get("/api/v1/profiles")).json();
  assert.deepEqual(saved.map((p) => p.name).sort(), ["Accounting", "Front desk"]);

  // A profile deleted through the console.
  const row = page.locator("#pf-rows tr", { hasText: "Front desk" });
  await row.locator('[data-pf="del"]').click();
  await page.locator("#confirm", { hasText: 'Delete profile "Front desk"?' }).waitFor();
  await page.click("#confirm-ok");
  await page.locator("#pf-rows tr", { hasText: "Front desk" }).waitFor({ state: "detached" });
  await context.close();
});

test("the computer name template is measured against Windows' 15 characters; one that is always longer is refused", async () => {
  const { context, page } = await consolePage("#/profiles");
  const hint = async (t) => {
    await page.fill("#pf-template", t);
    return [await page.textContent("#pf-template-len"), await page.locator("#pf-template-len.bad").count() === 1];
  };
  assert.deepEqual(await hint("ACCT-{SEQ:03}"), ["e.g. ACCT-001: 8 of the 15 characters a Windows computer name takes", false]);
  assert.deepEqual(await hint("FD-{SERIAL}"),
    ["2 characters plus the serial number: a Windows computer name takes at most 15, so a long value makes a name that is too long", false]);
  assert.deepEqual(await hint("Accounting PC {SEQ:03}"),
    ["gives names of 17 characters or more, such as ACCOUNTING-PC-001: a Windows computer name takes at most 15", true]);
  await page.fill("#pf-name", "Accounting");
  await page.click("#pf-save");
  await page.locator("#pf-msg.msg-err").waitFor();
  assert.equal(await page.textContent("#pf-msg"),
    "computer name template gives names of 17 characters or more, such as ACCOUNTING-PC-001; a Windows computer name takes at most 15");
  const stored = await (await context.request.get("/api/v1/profiles")).json();
  assert.equal(stored.filter((p) => p.name_template === "Accounting PC {SEQ:03}").length, 0);
  await page.click("#pf-clear");
  assert.equal(await page.textContent("#pf-template-len"), "");
  await context.close();
});

test("the locale suggestion list's keyboard and pointer behaviour", async () => {
  const { context, page } = await consolePage("#/profiles");
  const list = page.locator("#pf-locale-list");
  const opts = () => list.locator(".combo-opt").allTextContents();
  const active = () => page.evaluate(() => document.activeElement.id || document.activeElement.textContent);
  await page.focus("#pf-locale");
  assert.equal(await list.isVisible(), true);
  assert.equal((await opts()).length, 29);
  await page.keyboard.type("EN-");
  assert.deepEqual(await opts(), ["en-US", "en-GB", "en-CA", "en-AU"]);
  await page.keyboard.press("ArrowDown");
  assert.equal(await active(), "en-US");
  await page.keyboard.press("ArrowDown");
  assert.equal(await active(), "en-GB");
  await page.keyboard.press("ArrowUp");
  await page.keyboard.press("ArrowUp");
  assert.equal(await active(), "pf-locale");
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("Enter");
  assert.equal(await page.inputValue("#pf-locale"), "en-GB");
  assert.equal(await active(), "pf-locale");
  assert.equal(await list.isHidden(), true);
  // Free text stays; Escape closes from an option and from the field.
  await page.fill("#pf-locale", "zz");
  assert.equal(await list.isHidden(), true, "nothing matches");
  await page.fill("#pf-locale", "");
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("Escape");
  assert.equal(await list.isHidden(), true);
  assert.equal(await active(), "pf-locale");
  await page.fill("#pf-locale", "fr");
  assert.deepEqual(await opts(), ["fr-FR", "fr-CA"]);
  await page.keyboard.press("Escape");
  assert.equal(await list.isHidden(), true);
  // The toggle opens and closes; a click on an option chooses it; a press outside closes.
  await page.click("#pf-tz-toggle");
  await page.locator("#pf-tz-list").waitFor();
  assert.equal(await active(), "pf-tz");
  await page.click("#pf-tz-toggle");
  assert.equal(await page.locator("#pf-tz-list").isHidden(), true);
  await page.click("#pf-tz-toggle");
  await page.locator("#pf-tz-list .combo-opt", { hasText: "Tokyo Standard Time" }).click();
  assert.equal(await page.inputValue("#pf-tz"), "Tokyo Standard Time");
  await page.fill("#pf-tz", "Tok");
  assert.equal(await page.locator("#pf-tz-list .combo-opt.on").count(), 0);
  await page.fill("#pf-tz", "UTC");
  assert.equal(await page.locator("#pf-tz-list .combo-opt.on").textContent(), "UTC");
  await page.mouse.click(5, 300);
  assert.equal(await page.locator("#pf-tz-list").isHidden(), true);
  await context.close();
});

test("a driver ZIP uploads with its models, an .exe is refused with the server's text", async () => {
  const { context, page } = await consolePage("#/drivers");
  const src = path.join(dir, "pack");
  fs.mkdirSync(path.join(src, "net"), { recursive: true });
  fs.writeFileSync(path.join(src, "net", "e1d.inf"), "[Version]\r\nSignature=\"$Windows NT$\"\r\nClass=Net\r\n");
  fs.writeFileSync(path.join(src, "net", "e1d.sys"), Buffer.alloc(512, 1));
  const zip = path.join(dir, "pack.zip");
  execFileSync("zip", ["-qr", zip, "net"], { cwd: src });
  const exe = path.join(dir, "setup.exe");
  fs.writeFileSync(exe, Buffer.concat([Buffer.from("MZ"), Buffer.alloc(1022)]));

  await page.click("#dr-upload");
  assert.equal(await page.textContent("#dr-msg"), "choose a .zip and give the pack a name");
  await page.fill("#dr-name", "Latitude net");
  await page.fill("#dr-models", " Latitude 7420, Latitude 7430 ");
  await page.setInputFiles("#dr-file", zip);
  const req = page.waitForRequest((r) => r.url().includes("/api/v1/drivers?") && r.method() === "POST");
  await page.click("#dr-upload");
  const q = new URL((await req).url()).searchParams;
  assert.deepEqual([q.get("name"), q.get("models")], ["Latitude net", "Latitude 7420, Latitude 7430"]);
  await page.locator("#dr-msg", { hasText: "uploaded ✔" }).waitFor();
  await page.locator("#dr-rows tr", { hasText: "Latitude net" }).waitFor();
  assert.match(await page.locator("#dr-rows tr", { hasText: "Latitude net" }).textContent(), /Latitude 7420, Latitude 7430/);
  assert.equal(await page.inputValue("#dr-name"), "");
  // No models: the server takes the pack for every PC, and the console says so.
  await page.fill("#dr-name", "Every PC net");
  await page.setInputFiles("#dr-file", zip);
  await page.click("#dr-upload");
  await page.locator("#dr-msg", { hasText: "uploaded ✔ — no models given, so it installs on every PC (*)" }).waitFor();
  await page.locator("#dr-rows tr", { hasText: "Every PC net" }).waitFor();
  assert.match(await page.locator("#dr-rows tr", { hasText: "Every PC net" }).textContent(), /\*every PC/);

  await page.fill("#dr-name", "Vendor installer");
  await page.setInputFiles("#dr-file", exe);
  await page.click("#dr-upload");
  await page.locator("#dr-msg.msg-err").waitFor();
  assert.match(await page.textContent("#dr-msg"), /^store: driver pack is not usable: this is a Windows executable, not a driver pack/);
  assert.equal(await page.locator("#dr-rows tr", { hasText: "Vendor installer" }).count(), 0);
  await context.close();
});
