// Storage and backups: the store and backup tables from injected state; moving the store,
// retention, the schedule, a backup download and a restore against real servers.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { startServer, launchBrowser, openConsole, signIn, gotoConsole, holdTimers, tempDir, makeWim, BUILD_DIR } from "./lib.mjs";

const OUT = process.env.CORVANE_SCREENSHOT_DIR || path.join(BUILD_DIR, "screenshots");

let browser, server, dir;
before(async () => {
  browser = await launchBrowser();
  server = await startServer();
  dir = tempDir("corvane-storage-");
});
after(async () => {
  await browser?.close();
  await server?.stop();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

async function storagePage(srv = server) {
  const { context, page, rec } = await openConsole(browser, srv);
  await signIn(context);
  await gotoConsole(page, "#/storage");
  return { context, page, rec };
}

const cells = (page, sel) => page.evaluate((s) => [...document.querySelectorAll(s + " tr")].map((r) => [...r.children].map((c) => c.textContent)), sel);

test("store and backup tables from injected state, and the button states", async () => {
  const { context, page } = await storagePage();
  await holdTimers(page);
  const GiB = 1024 ** 3;
  const backup = { enabled: false, time_of_day: "02:00", retention: 7, running: false, destination_warning: "", restore_restart_required: false };
  const show = (st, bk) => page.evaluate(([s, b]) => { state.storage = s; state.backup = b; state.lineageKeep = { keep: -1 }; render(); }, [st, bk]);
  await show({ path: "/srv/store", source: "fallback", image_count: 3, images_bytes: 3 * GiB, free_bytes: 0, total_bytes: 0 }, backup);
  assert.deepEqual(await cells(page, "#st-table"), [["location", "/srv/store"], ["set by", "fallback"], ["images", "3 (3.0 GiB)"], ["disk", "unknown"]]);
  assert.equal(await page.inputValue("#lk-select"), "-1");
  for (const [source, word] of [["flag", "-store startup flag"], ["config", "saved setting"], ["default", "default"]]) {
    await show({ path: "/s", source, image_count: 0, free_bytes: GiB, total_bytes: 4 * GiB }, backup);
    const rows = await cells(page, "#st-table");
    assert.deepEqual([rows[1][1], rows[3][1]], [word, "1.0 GiB free of 4.0 GiB"]);
  }
  const buttons = () => page.evaluate(() => ["bk-save", "bk-run", "rs-btn"].map((id) => document.getElementById(id).disabled));
  // No destination: "back up now" is off even with the schedule off.
  assert.deepEqual(await buttons(), [false, true, false]);
  assert.deepEqual(await cells(page, "#bk-status"), [["schedule", "disabled"], ["destination", "not configured"], ["retention", "7 verified archives"],
    ["last attempt", "never"], ["last success", "never"]]);
  await show(null, { ...backup, enabled: true, directory: "/b", last_path: "/b/x.zip", last_success: "2026-03-01T02:00:00Z", last_size: 2048, last_error: "disk full", running: true });
  assert.equal(await page.textContent("#st-table"), "unavailable");
  assert.deepEqual(await buttons(), [false, true, false], "a running backup disables back up now");
  assert.match(await page.textContent("#bk-notes"), /^backup is running…last attempt failed: disk full$/);
  const rows = await cells(page, "#bk-status");
  assert.deepEqual(rows[0], ["schedule", "daily at 02:00"]);
  assert.match(rows[4][1], / · 2\.0 KiB$/);
  assert.deepEqual(rows[5], ["last file", "/b/x.zip"]);
  await show(null, { ...backup, directory: "/b", running: false });
  assert.deepEqual(await buttons(), [false, false, false]);
  await show(null, { ...backup, directory: "/b", restore_restart_required: true });
  assert.deepEqual(await buttons(), [true, true, true]);
  await show(null, null);
  assert.equal(await page.textContent("#bk-status"), "backup status unavailable");
  assert.deepEqual(await buttons(), [true, true, true]);
  await context.close();
});

test("retention sends keep as a number; off is -1 and the default 0", async () => {
  const { context, page } = await storagePage();
  for (const [label, keep] of [["off — no rollback history kept", -1], ["3 (default)", 0], ["5", 5]]) {
    await page.selectOption("#lk-select", { label });
    const posts = [];
    const onRequest = (r) => {
      if (r.url().includes("/api/v1/lineage-config") && r.method() === "POST") posts.push([new URL(r.url()).search, r.postDataJSON()]);
    };
    page.on("request", onRequest);
    await page.click("#lk-apply");
    // No retained version to delete: no question, and the message says so.
    await page.locator("#lk-msg", { hasText: "saved ✔ — no retained versions removed" }).waitFor();
    page.off("request", onRequest);
    assert.deepEqual(posts, [["?dry_run=1", { keep }], ["", { keep, remove: [] }]]);
    assert.equal(await page.isHidden("#confirm"), true);
    const saved = await (await context.request.get("/api/v1/lineage-config")).json();
    assert.equal(saved.keep, keep);
  }
  await context.close();
});

test("a lower retention asks before it deletes, and says what it deleted", async () => {
  const own = await startServer();
  try {
    const { context, page } = await storagePage(own);
    const ids = {};
    for (const [name, versions] of [["Alpha", 2], ["Beta", 3]]) {
      const up = await context.request.post("/api/v1/images?name=" + name, {
        data: fs.readFileSync(makeWim(dir, name + ".wim")), headers: { "Content-Type": "application/octet-stream" },
      });
      assert.equal(up.status(), 201);
      ids[name] = (await up.json()).id;
      for (let v = 1; v <= versions; v++) {
        const f = path.join(own.dataDir, "store/images", ids[name] + ".lineage", `v${v}.wim`);
        fs.mkdirSync(path.dirname(f), { recursive: true });
        fs.writeFileSync(f, "retained v" + v);
      }
    }
    const kept = (name, v) => fs.existsSync(path.join(own.dataDir, "store/images", ids[name] + ".lineage", `v${v}.wim`));
    await page.selectOption("#lk-select", { label: "1" });
    await page.click("#lk-apply");
    await page.locator("#confirm", { hasText: "delete retained versions" }).waitFor();
    assert.equal(await page.textContent("#confirm-message"),
      "This deletes 3 retained versions of 2 images now: Alpha (v1), Beta (v2, v1). Deleted versions cannot be rolled back to.");
    assert.equal(await page.textContent("#confirm-ok"), "delete 3 versions");
    fs.mkdirSync(OUT, { recursive: true });
    await page.screenshot({ path: path.join(OUT, "storage-retention-confirm.png") });
    await page.click("#confirm-cancel");
    await page.locator("#lk-msg", { hasText: "not applied — nothing was deleted" }).waitFor();
    assert.deepEqual([kept("Alpha", 1), kept("Beta", 1), kept("Beta", 2)], [true, true, true]);
    assert.equal((await (await context.request.get("/api/v1/lineage-config")).json()).keep, 0);

    // While the question is open, a servicing run of Alpha retains one more
    // version: the save names what was shown, and the server refuses it.
    await page.click("#lk-apply");
    await page.locator("#confirm", { hasText: "delete retained versions" }).waitFor();
    fs.writeFileSync(path.join(own.dataDir, "store/images", ids.Alpha + ".lineage", "v3.wim"), "retained v3");
    await page.click("#confirm-ok");
    await page.locator("#lk-msg.msg-err", { hasText: "nothing was changed: the retained versions this setting deletes have changed" }).waitFor();
    assert.deepEqual([kept("Alpha", 1), kept("Alpha", 2), kept("Beta", 1), kept("Beta", 2)], [true, true, true, true]);
    assert.equal((await (await context.request.get("/api/v1/lineage-config")).json()).keep, 0);

    await page.click("#lk-apply");
    await page.locator("#confirm", { hasText: "delete retained versions" }).waitFor();
    assert.equal(await page.textContent("#confirm-message"),
      "This deletes 4 retained versions of 2 images now: Alpha (v2, v1), Beta (v2, v1). Deleted versions cannot be rolled back to.");
    await page.click("#confirm-ok");
    await page.locator("#lk-msg.msg-ok", { hasText: "saved ✔ — removed 4 retained versions of 2 images: Alpha (v2, v1), Beta (v2, v1)" }).waitFor();
    assert.deepEqual([kept("Alpha", 1), kept("Alpha", 2), kept("Alpha", 3), kept("Beta", 2), kept("Beta", 3)],
      [false, false, true, false, true]);
    assert.equal((await (await context.request.get("/api/v1/lineage-config")).json()).keep, 1);
    await context.close();
  } finally {
    await own.stop();
  }
});

test("moving the store with migrate shows the saved setting", async () => {
  const { context, page } = await storagePage();
  await page.click("#st-apply");
  assert.equal(await page.textContent("#st-msg"), "enter a path");
  // A relative path is refused by the server; its text shows and the field keeps it.
  const before = (await cells(page, "#st-table"))[0][1];
  await page.fill("#st-path", "relative/path");
  await page.uncheck("#st-migrate");
  await page.click("#st-apply");
  await page.locator("#st-msg.msg-err", { hasText: 'image store path must be an absolute local or UNC path: "relative/path"' }).waitFor();
  assert.equal(await page.inputValue("#st-path"), "relative/path");
  assert.equal((await cells(page, "#st-table"))[0][1], before);
  await page.check("#st-migrate");
  const target = path.join(dir, "new-store");
  fs.mkdirSync(target);
  assert.equal(await page.isChecked("#st-migrate"), true);
  await page.fill("#st-path", "  " + target + "  ");
  const req = page.waitForRequest((r) => r.url().endsWith("/api/v1/storage") && r.method() === "POST");
  await page.click("#st-apply");
  assert.deepEqual((await req).postDataJSON(), { path: target, migrate: true });
  await page.locator("#st-msg", { hasText: "image store moved ✔" }).waitFor();
  await page.locator("#st-table", { hasText: "saved setting" }).waitFor();
  assert.equal((await cells(page, "#st-table"))[0][1], target);
  assert.equal(await page.inputValue("#st-path"), "");
  await context.close();
});

test("schedule refusal, save, back up now, and a download that passes unzip -t", async () => {
  const { context, page } = await storagePage();
  await page.locator("#bk-status", { hasText: "not configured" }).waitFor();
  assert.equal(await page.isDisabled("#bk-run"), true);
  await page.check("#bk-enabled");
  await page.click("#bk-save");
  assert.equal(await page.textContent("#bk-msg"), "choose an absolute protected destination");

  const dest = path.join(dir, "backups");
  fs.mkdirSync(dest);
  // Saved disabled first: an enabled schedule whose time has passed today starts a run of its own.
  await page.uncheck("#bk-enabled");
  await page.fill("#bk-dir", dest);
  await page.fill("#bk-time", "03:30");
  await page.fill("#bk-ret", "9");
  let req = page.waitForRequest((r) => r.url().endsWith("/api/v1/backup/config"));
  await page.click("#bk-save");
  assert.deepEqual((await req).postDataJSON(), { enabled: false, directory: dest, time_of_day: "03:30", retention: 9 });
  await page.locator("#bk-msg", { hasText: "backup schedule saved (disabled)" }).waitFor();
  assert.deepEqual((await cells(page, "#bk-status")).slice(0, 3), [["schedule", "disabled"], ["destination", dest], ["retention", "9 verified archives"]]);
  assert.equal(await page.isDisabled("#bk-run"), false, "a destination is enough for back up now");
  await page.click("#bk-run");
  await page.locator("#bk-msg.msg-ok, #bk-msg.msg-err").waitFor({ timeout: 120000 });
  assert.ok((await page.textContent("#bk-msg")).startsWith("backup verified ✔ — " + dest), await page.textContent("#bk-msg"));
  assert.ok(fs.readdirSync(dest).some((f) => f.endsWith(".zip")));

  await page.check("#bk-enabled");
  req = page.waitForRequest((r) => r.url().endsWith("/api/v1/backup/config"));
  await page.click("#bk-save");
  assert.equal((await req).postDataJSON().enabled, true);
  await page.locator("#bk-msg", { hasText: "automatic backups enabled ✔" }).waitFor();
  await page.locator("#bk-status", { hasText: "daily at 03:30" }).waitFor();

  const [download] = await Promise.all([page.waitForEvent("download"), page.click("#bk-download")]);
  const file = path.join(dir, "download.zip");
  await download.saveAs(file);
  execFileSync("unzip", ["-tq", file]);
  await context.close();
});

test("a restore checks the file first, then asks for RESTORE, then every view shows the restart it needs", async () => {
  const own = await startServer();
  try {
    const { context, page, rec } = await storagePage(own);
    const archive = path.join(dir, "restore-me.zip");
    const [download] = await Promise.all([page.waitForEvent("download"), page.click("#bk-download")]);
    await download.saveAs(archive);
    const restores = () => rec.requests.filter((r) => r.path === "/api/v1/restore").map((r) => r.search);

    await page.click("#rs-btn");
    assert.equal(await page.textContent("#rs-msg"), "choose a backup .zip");
    // A file that is no backup is refused by the check: no question is asked.
    const junk = path.join(dir, "not-a-backup.zip");
    fs.writeFileSync(junk, "not a zip at all");
    await page.setInputFiles("#rs-file", junk);
    await page.click("#rs-btn");
    await page.locator("#rs-msg.msg-err", { hasText: "invalid backup: not a valid ZIP" }).waitFor();
    assert.equal(await page.isHidden("#confirm"), true);
    assert.deepEqual(restores(), ["?validate=1"]);

    // A good one: checked, then the question says what it holds; cancelling changes nothing.
    await page.setInputFiles("#rs-file", archive);
    await page.click("#rs-btn");
    await page.locator("#confirm", { hasText: "restore backup" }).waitFor();
    assert.deepEqual(restores(), ["?validate=1", "?validate=1"]);
    assert.match(await page.textContent("#confirm-message"), /^The backup is valid: \d+ metadata files from Corvane \S+, made .+\. Restore this Kelm's settings/);
    assert.match(await page.textContent("#rs-msg"), /^The backup is valid: .* Nothing was changed yet\.$/);
    await page.click("#confirm-cancel");
    await page.locator("#rs-msg", { hasText: "not restored — nothing was changed" }).waitFor();
    assert.equal((await context.request.get("/api/v1/images")).status(), 200);

    await page.click("#rs-btn");
    await page.locator("#confirm", { hasText: "restore backup" }).waitFor();
    assert.equal(await page.textContent("#confirm-req-label"), "type RESTORE to confirm");
    await page.fill("#confirm-req", "restore");
    assert.equal(await page.isDisabled("#confirm-ok"), true);
    await page.fill("#confirm-req", "RESTORE");
    await page.click("#confirm-ok");
    await page.locator("#rs-msg.msg-ok").waitFor({ timeout: 120000 });
    assert.deepEqual(restores(), ["?validate=1", "?validate=1", "?validate=1", ""]);
    await page.locator("#bk-notes", { hasText: "Restore is committed. Restart Corvane now; all further changes are blocked." }).waitFor();
    assert.deepEqual(await page.evaluate(() => ["bk-save", "bk-run", "rs-btn"].map((id) => document.getElementById(id).disabled)), [true, true, true]);
    await page.locator("#st-table", { hasText: "unavailable" }).waitFor();
    assert.equal(await page.inputValue("#rs-file"), "");

    // The header, the footer and a line on every view say what happened and how to restart.
    const status = await (await context.request.get("/api/v1/backup/status")).json();
    assert.match(status.restart_how, /^restart the corvane-server program on the Kelm computer: stop it \(Ctrl\+C in its window, or end process \d+\)/);
    const banner = "A restore was committed: restart Corvane now. Until it restarts, the views show nothing of this Kelm and every " +
      "change is refused. How: R" + status.restart_how.slice(1) + ".";
    const restartShown = async () => {
      await page.locator("#restart-banner").waitFor({ state: "visible" });
      assert.equal(await page.textContent("#restart-text"), banner);
      assert.equal(await page.textContent("#status-pill .pill-text"), "restart required");
      assert.equal(await page.getAttribute("#status-pill", "class"), "pill pill-bad");
      assert.equal(await page.textContent("#foot-right"), "restart required — nothing is shown until Corvane restarts");
    };
    await restartShown();
    for (const view of ["dashboard", "activity", "images", "netboot", "access"]) {
      await page.evaluate((v) => { location.hash = "#/" + v; }, view);
      await page.locator(`#view-${view}`).waitFor({ state: "visible" });
      assert.equal(await page.isVisible("#restart-banner"), true, view);
    }
    for (const sel of ["#fleet-rows", "#asg-rows", "#ev-rows", "#wh-rows"]) assert.equal(await page.textContent(sel), "unavailable", sel);
    // A page opened afresh shows it too.
    await page.reload();
    await page.waitForResponse((r) => r.url().endsWith("/api/v1/operations"));
    await restartShown();
    await page.evaluate(() => { location.hash = "#/dashboard"; });
    fs.mkdirSync(OUT, { recursive: true });
    await page.screenshot({ path: path.join(OUT, "restart-required-dashboard.png") });
    await page.evaluate(() => { location.hash = "#/storage"; });
    await page.screenshot({ path: path.join(OUT, "restart-required-storage.png"), fullPage: true });
    await context.close();
  } finally {
    await own.stop();
  }
});
