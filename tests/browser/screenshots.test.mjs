// Screenshots for a person to look at (not compared with anything): the overview, the library
// with 20 images, the activity, profile, driver, network-boot, storage and access views, at 1280×800, 1024, 720 and
// 390 pixels wide, written as PNG files into the build folder. The library's row buttons must fit at 1280, the
// profile table at 1280 and 1024, no view scrolls sideways at 390, the key columns of the fleet and code tables
// keep to one line at 1280, and the navigation column's background reaches the footer.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { startServer, launchBrowser, openConsole, signIn, gotoConsole, makeWim, tempDir, curlUpload, adminCookie, textLines, BUILD_DIR } from "./lib.mjs";

const OUT = process.env.CORVANE_SCREENSHOT_DIR || path.join(BUILD_DIR, "screenshots");
let browser, server, dir;
before(async () => {
  browser = await launchBrowser();
  server = await startServer();
  dir = tempDir("corvane-wims-");
});
after(async () => {
  await browser?.close();
  await server?.stop();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

const NAMES = ["Win11 24H2 Accounting", "Win11 24H2 Front desk", "Win10 22H2 Warehouse", "Win11 Kiosk", "Win11 Lab",
  "Win11 Sales laptops", "Win10 Legacy CAD", "Win11 Reception", "Win11 ARM Surface", "Win11 Engineering"];
const CATS = ["Accounting", "Front Office", "Warehouse", "", "Lab"];

test("screenshots of the views, and the library's row buttons inside its panel", async () => {
  fs.mkdirSync(OUT, { recursive: true });
  const { context, page } = await openConsole(browser, server);
  await signIn(context);
  const cookie = adminCookie(await context.cookies());
  const wims = [makeWim(dir, "a.wim", { arch: "9" }), makeWim(dir, "b.wim", { arch: "12" }), makeWim(dir, "c.wim", { arch: null })];
  for (let i = 0; i < 20; i++) {
    const status = await curlUpload(server, wims[i % 3], {
      name: `${NAMES[i % NAMES.length]}${i >= NAMES.length ? " (copy)" : ""}`,
      description: i % 4 === 0 ? "Sysprepped, Office + VPN preinstalled" : "",
      category: CATS[i % CATS.length], os_name: i % 3 === 2 ? "" : "Windows 11 Pro 24H2",
      capture_intent: ["clone", "deployment", ""][i % 3], created_by: i % 2 ? "web console" : "Dana",
    }, { headers: ["Cookie: " + cookie] });
    assert.equal(status, 201);
  }
  for (const [name, hours] of [["Dana Whitfield", 168], ["Sam Okafor", 0]]) {
    const r = await context.request.post("/api/v1/techs", { data: { name, valid_hours: hours, no_expiration: hours === 0, profile_secrets: hours === 0 } });
    assert.equal(r.status(), 201);
  }
  const events = [
    { type: "deploy", result: "success", serial: "5CD1234XYZ", model: "HP EliteBook 840 G9", mac: "3C-52-82-11-22-33", hostname: "ACC-LT-014", image_name: "Win11 24H2 Accounting", profile: "Accounting", duration_s: 1260 },
    { type: "capture", result: "success", serial: "PF3ABC12", model: "ThinkPad T14 Gen 4", mac: "8C-16-45-AA-BB-CC", hostname: "FD-PC-02", image_name: "Win11 24H2 Front desk", duration_s: 845 },
    { type: "deploy", result: "failure", serial: "JX9K2L3", model: "OptiPlex 7010", image_name: "Win10 22H2 Warehouse", message: "the target disk is smaller than the image", duration_s: 95 },
  ];
  for (const ev of events) assert.equal((await context.request.post("/api/v1/events", { data: ev })).status(), 201);
  const imgs = await (await context.request.get("/api/v1/images")).json();
  assert.equal((await context.request.post("/api/v1/assignments", {
    data: { serial: "JX9K2L3", mac: "", image_id: imgs[0].id, profile_id: "", computer_name: "", note: "front desk replacement" },
  })).status() < 300, true);
  for (const data of [
    { name: "Accounting workstations", name_template: "ACCT-{SEQ:03}", admin_user: "siteadmin", admin_password: "S1teAdmin!pass", domain_join_domain: "corp.example.com", windows_activation: "firmware" },
    { name: "Front desk kiosks", name_template: "FD-{SERIAL}", after_deploy: "shutdown" },
  ]) assert.ok((await context.request.post("/api/v1/profiles", { data })).status() < 300);
  const pack = path.join(dir, "pack");
  fs.mkdirSync(path.join(pack, "net"), { recursive: true });
  fs.writeFileSync(path.join(pack, "net", "e1d.inf"), "[Version]\r\nSignature=\"$Windows NT$\"\r\nClass=Net\r\n");
  execFileSync("zip", ["-qr", path.join(dir, "pack.zip"), "net"], { cwd: pack });
  const up = await context.request.post("/api/v1/drivers?" + new URLSearchParams({ name: "Latitude 7420 network", models: "Latitude 7420, Latitude 7430" }),
    { data: fs.readFileSync(path.join(dir, "pack.zip")) });
  assert.ok(up.status() < 300, await up.text());
  await gotoConsole(page);
  const lines = (sel) => textLines(page, sel);
  for (const [w, h] of [[1280, 800], [1024, 800], [720, 900], [390, 844]]) {
    await page.setViewportSize({ width: w, height: h });
    for (const view of ["dashboard", "images", "activity", "profiles", "drivers", "netboot", "storage", "access"]) {
      await page.evaluate((v) => { location.hash = "#/" + v; window.scrollTo(0, 0); }, view);
      await page.locator(`#view-${view}`).waitFor({ state: "visible" });
      await page.screenshot({ path: path.join(OUT, `${view}-${w}.png`), fullPage: true });
      const sideways = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
      if (w === 390) assert.equal(sideways, 0, `${view} at ${w} scrolls sideways`);
      if (w >= 1024 && view === "profiles") {
        // A table wider than its panel scrolls under its sticky actions, which then cover "next #".
        const over = await page.evaluate(() => { const t = document.querySelector("#view-profiles .table-wrap"); return t.scrollWidth - t.clientWidth; });
        assert.equal(over, 0, `the profile table is wider than its panel at ${w}`);
      }
      if (w === 1280 && view === "activity") {
        // serial and host name
        for (const col of [1, 3]) assert.deepEqual(await lines(`#fleet-rows tr[data-i] td:nth-child(${col})`), [1, 1, 1], `fleet column ${col}`);
        assert.deepEqual(await lines("#ev-rows tr td:nth-child(5)"), [1, 1, 1], "audit log machine column");
      }
      if (w === 1280 && view === "access") assert.deepEqual(await lines("#tech-rows tr[data-id] td:nth-child(2)"), [1, 1]);
      if (w === 1280) {
        const [nav, shell] = await page.evaluate(() => [document.querySelector(".nav"), document.getElementById("shell")].map((e) => Math.round(e.getBoundingClientRect().bottom)));
        assert.equal(nav, shell, `${view}: the navigation column reaches the bottom of the page's middle row`);
      }
    }
  }
  assert.equal(await page.locator("#img-rows tr[data-id]").count(), 20);
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.evaluate(() => { location.hash = "#/images"; });
  const fit = await page.evaluate(() => {
    const wrap = document.querySelector("#view-images .table-wrap");
    const right = wrap.getBoundingClientRect().right;
    const out = [...wrap.querySelectorAll("td.acts .btn")].filter((b) => b.getBoundingClientRect().right > right + 0.5).length;
    return { overflow: wrap.scrollWidth - wrap.clientWidth, out };
  });
  assert.deepEqual(fit, { overflow: 0, out: 0 });
  await context.close();
});
