// Image servicing: one run made of updates ticked on one tab and apps on the other, app scan and
// removal, the version history with rollback, a reload in the middle of a run and the update
// source, against the real server and the stand-in DISM. The per-image pending list and update
// check are answered by page.route; texts and rules of the view come from injected state.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { startServer, launchBrowser, openConsole, signIn, gotoConsole, holdTimers, tempDir, curlUpload, adminCookie, waitFor, SOURCE_DIR, BUILD_DIR } from "./lib.mjs";

const OUT = process.env.CORVANE_SCREENSHOT_DIR || path.join(BUILD_DIR, "screenshots");
const KB1 = "windows11.0-kb5040442-x64.msu";
const KB2 = "windows11.0-kb5041585-x64_0123456789abcdef0123456789abcdef01234567.msu";

let browser, server, dir, scenario;
const ids = [];
before(async () => {
  browser = await launchBrowser();
  dir = tempDir("corvane-svc-");
  scenario = path.join(dir, "scenario.json");
  fs.writeFileSync(scenario, "{}");
  fs.mkdirSync(path.join(dir, "tmp"));
  server = await startServer({
    env: {
      SystemRoot: path.join(SOURCE_DIR, "tests/fixtures/windows"), CORVANE_DISM_STATE: path.join(dir, "dism"),
      CORVANE_DISM_SCENARIO: scenario, TMPDIR: path.join(dir, "tmp"),
    },
  });
  // Two pool packages the stand-in applies; the second carries a catalog hash in its name.
  const pool = path.join(server.dataDir, "updates");
  fs.mkdirSync(pool, { recursive: true });
  fs.writeFileSync(path.join(pool, KB1), "corvane-package id=Package_for_RollupFix~22631.3880 revision=3880\n" + "u".repeat(2048));
  fs.writeFileSync(path.join(pool, KB2), "corvane-package id=Package_for_ServicingStack~22631.3870\n" + "s".repeat(1024));
  // Two images of the same name: names may repeat.
  const { context } = await openConsole(browser, server);
  await signIn(context);
  const cookie = adminCookie(await context.cookies());
  for (const n of [1, 2]) {
    const status = await curlUpload(server, windowsWim(`w${n}.wim`), { name: "Win11", os_name: "Windows 11 Pro", category: "Lab" }, { headers: ["Cookie: " + cookie] });
    assert.equal(status, 201);
  }
  const imgs = await (await context.request.get("/api/v1/images")).json();
  ids.push(...imgs.map((i) => i.id));
  await context.close();
});
after(async () => {
  await browser?.close();
  await server?.stop();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

// A Windows 11 x64 image as wimlib-imagex writes it, with the folder DISM services.
function windowsWim(name) {
  const src = path.join(dir, name + ".src", "Windows", "System32");
  fs.mkdirSync(src, { recursive: true });
  fs.writeFileSync(path.join(src, "payload.bin"), crypto.randomBytes(32 * 1024));
  const wim = path.join(dir, name);
  execFileSync("wimlib-imagex", ["capture", path.join(dir, name + ".src"), wim, "Win11", "--compress=none"], { stdio: "ignore" });
  for (const p of ["WINDOWS/ARCH=9", "WINDOWS/VERSION/MAJOR=10", "WINDOWS/VERSION/MINOR=0", "WINDOWS/VERSION/BUILD=22631",
    "WINDOWS/VERSION/SPBUILD=2861", "WINDOWS/EDITIONID=Professional", "WINDOWS/INSTALLATIONTYPE=Client"]) {
    execFileSync("wimlib-imagex", ["info", wim, "1", "--image-property", p], { stdio: "ignore" });
  }
  return wim;
}

function pendingReply(id, extra = {}) {
  return {
    image_id: id, image_name: "Win11", image_build: "22631.2861", pending: [KB1, KB2],
    updates: [
      // The first update names the second's file too: it is sent once.
      { files: [KB1, KB2], title: "2024-07 Cumulative Update for Windows 11 (KB5040442) (22631.3880)", status: "available", recommended: true },
      { files: [KB2], title: "2024-07 Servicing Stack Update (KB5041585)", status: "available", recommended: true },
      { files: ["set/windows11.0-kb5037771-x64.msu"], title: "2024-05 Cumulative Update (KB5037771)", status: "installed", note: "the image is already at 22631.3737" },
      { files: ["loose/windows11.0-kb5040442-x86.msu"], title: "windows11.0-kb5040442-x86.msu", status: "other", note: "for x86" },
      { files: ["loose/windows10.0-kb5040427-x64.msu"], title: "windows10.0-kb5040427-x64.msu", status: "other", note: "" },
    ],
    ...extra,
  };
}

// Answers the GET of the pending list (not served by this server yet) from `reply(id)`.
async function routePending(page, reply) {
  let gets = 0;
  await page.route(/\/api\/v1\/images\/[^/]+\/updates$/, (route) => {
    if (route.request().method() !== "GET") return route.continue();
    gets++;
    const id = new URL(route.request().url()).pathname.split("/")[4];
    return route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(reply(id)) });
  });
  return () => gets;
}

async function servicingPage(hash = "#/updates", { reply = pendingReply } = {}) {
  const { context, page, rec } = await openConsole(browser, server);
  await signIn(context);
  const gets = await routePending(page, reply);
  await gotoConsole(page, hash);
  return { context, page, rec, gets };
}

const ticks = (page, sel) => page.evaluate((s) => [...document.querySelectorAll(s + " input[type=checkbox]")].map((c) => c.checked), sel);
const historyRows = (page, tbody = "#hist-upd") => page.evaluate((t) => [...document.querySelectorAll(t + " tr")].map((tr) => ({
  cells: [...tr.cells].map((c) => c.textContent),
  button: tr.querySelector("[data-rollback]")?.textContent || "",
})), tbody);

async function confirmDialog(page, title) {
  await page.locator("#confirm:not([hidden])").waitFor();
  assert.equal(await page.textContent("#confirm-title"), title);
  const text = await page.textContent("#confirm-message");
  return { text, ok: () => page.click("#confirm-ok") };
}

test("a plan across both tabs is one run with both lists; the history then offers the rollback", async () => {
  const { context, page, rec } = await servicingPage("#/images");
  const id = ids[1];
  await page.locator(`#img-rows tr[data-id="${id}"] [data-act="service"]`).click();
  await page.locator("#view-updates").waitFor({ state: "visible" });
  assert.equal(await page.inputValue("#svc-image"), id);
  assert.equal(await page.inputValue("#bl-image"), id);
  assert.match(await page.textContent("#svc-target"), /^Win11 \d+(\.\d)? KiB \/ Windows 11 Pro \/ Lab$/);
  assert.ok(await page.evaluate(() => {
    const top = document.getElementById("svc-apply-panel").getBoundingClientRect().top;
    return window.scrollY > 0 && top >= 0 && top < innerHeight / 2;
  }), "scrolled to the apply panel");

  await page.locator("#upd-list input[data-upd]").first().waitFor();
  assert.deepEqual(await ticks(page, "#upd-list"), [true, true]);
  assert.equal(await page.textContent("#upd-list .dim"), "image build 22631.2861");
  assert.equal(await page.textContent("#upd-list summary"), "not offered: 1 already in this image · 2 for other Windows versions");
  assert.match(await page.textContent("#upd-list details"), /KB5037771\) — the image is already at 22631\.3737.*x86\.msu — for x86.*x64\.msu — other$/);
  assert.equal(await page.textContent("#upd-plan"), "this run will add 2 updates, remove the components the updates replace, then compact the image");
  assert.equal(await page.isEnabled("#apply-btn"), true);

  await page.click("#view-updates .tabs a[href='#/bloatware']");
  assert.equal(await page.textContent("#bl-list"), "scan for removable apps above");
  assert.equal(await page.textContent("#bl-plan"), "this run will add 2 updates (chosen on Windows updates), remove the components the updates replace, then compact the image");
  await page.click("#bloat-scan-btn");
  await page.locator("#bl-scan-msg.msg-ok").waitFor({ timeout: 120000 });
  assert.equal(await page.textContent("#bl-scan-msg"), "found 11 provisioned apps");
  const apps = await page.evaluate(() => [...document.querySelectorAll("#bl-list label")].map((l) => {
    const c = l.querySelector("input"), p = l.querySelector(".pill");
    return [c.value.split("_")[0], c.checked, c.disabled, p ? p.textContent : "", p ? p.title : ""];
  }));
  const byName = Object.fromEntries(apps.map((a) => [a[0], a.slice(1)]));
  assert.deepEqual(byName["Microsoft.WindowsStore"], [false, true, "protected", "part of Windows - never removable here"]);
  assert.deepEqual(byName["Microsoft.Paint"], [false, false, "core Windows app", "usually kept"]);
  assert.deepEqual(byName["Microsoft.BingWeather"], [true, false, "recommended", ""]);
  // The administrator keeps one recommended app.
  await page.locator("#bl-list label", { hasText: "Microsoft.GetHelp" }).locator("input").uncheck();
  const chosen = (await page.evaluate(() => [...document.querySelectorAll("#bl-list input:checked")].map((c) => c.value)));
  assert.equal(chosen.length, 4);
  assert.equal(await page.textContent("#bl-plan"),
    "this run will add 2 updates (chosen on Windows updates) and remove 4 apps, remove the components the updates replace, then compact the image");
  assert.equal(await page.textContent("#upd-plan"),
    "this run will add 2 updates and remove 4 apps (chosen on App removal), remove the components the updates replace, then compact the image");

  await page.fill("#bl-desc", "  July and debloat ");
  const runs = () => rec.requests.filter((r) => r.path.endsWith("/service-run")).length;
  const req = page.waitForRequest((r) => r.url().endsWith(`/api/v1/images/${id}/service-run`));
  await page.click("#bloat-remove-btn");
  const dlg = await confirmDialog(page, "service image");
  assert.equal(dlg.text, 'Add 2 updates and remove 4 apps on "Win11"? This makes a new version of the stored image; the current one is kept for rollback.');
  await dlg.ok();
  assert.deepEqual((await req).postDataJSON(), { packages: [KB1, KB2], remove_apps: chosen, cleanup: true, description: "July and debloat" });
  assert.equal(await page.textContent("#bloat-remove-btn"), "running...");
  assert.equal(await page.textContent("#apply-btn"), "running...");
  await page.locator("#bl-msg.msg-ok").waitFor({ timeout: 180000 });
  assert.equal(runs(), 1);
  const done = await page.textContent("#bl-msg");
  assert.match(done, /^v2 ✔ — added 2 updates, removed 4 apps, image [+−]\d/);
  assert.equal(await page.textContent("#apply-msg"), done);
  assert.equal(await page.inputValue("#bl-desc"), "");
  assert.equal(await page.textContent("#bl-list"), "scan again to see the current state");
  await page.locator("#bloat-remove-btn:not([data-busy])").waitFor();
  assert.equal(await page.textContent("#bloat-remove-btn"), "run ❯");

  const img = await (await context.request.get("/api/v1/images")).json().then((l) => l.find((i) => i.id === id));
  assert.equal(img.version, 2);
  assert.deepEqual(img.service_history.at(-1).packages, [KB1, KB2]);
  await page.locator("#hist-bl tr", { hasText: "restore v1 ❯" }).waitFor();
  const rows = await historyRows(page, "#hist-bl");
  assert.equal(rows.length, 1);
  // The catalog hash and the folder are left out of the package names.
  assert.equal(rows[0].cells[1].split("image ")[0],
    "v2 windows11.0-kb5040442-x64.msu, windows11.0-kb5041585-x64.msu · removed " + img.service_history[0].removed_apps.join(", "));
  assert.equal(rows[0].cells[2], "web console");
  assert.deepEqual(await historyRows(page, "#hist-upd"), rows);
  assert.equal(await page.locator("#bl-image option:checked").textContent(), "Win11 (v2)");
  await context.close();
});

// On the image the test before serviced to v2.
test("rollback makes a new version and can itself be undone", async () => {
  const { context, page } = await servicingPage("#/bloatware");
  const id = ids[1];
  await page.selectOption("#bl-image", id);
  assert.equal(await page.inputValue("#svc-image"), id);
  await page.locator("#hist-bl [data-rollback]").waitFor();
  await page.click("#hist-bl [data-rollback]");
  const dlg = await confirmDialog(page, "rollback image");
  assert.equal(dlg.text, "Restore this image to version 1? Its current content is itself retained afterward, so this can be undone the same way.");
  const req = page.waitForRequest((r) => r.url().endsWith(`/api/v1/images/${id}/rollback`));
  await dlg.ok();
  assert.deepEqual((await req).postDataJSON(), { version: 1 });
  await page.locator("#hist-bl-msg.msg-ok", { hasText: "rolled back ✔" }).waitFor();
  await page.locator("#hist-bl tr", { hasText: "rolled back to v1" }).waitFor();
  const img = (await (await context.request.get("/api/v1/images")).json()).find((i) => i.id === id);
  assert.equal(img.version, 3);
  const retained = (await (await context.request.get(`/api/v1/images/${id}/lineage`)).json()).retained_versions;
  assert.ok(retained.includes(2), JSON.stringify(retained));
  const rows = await historyRows(page, "#hist-bl");
  assert.deepEqual(rows.map((r) => [r.cells[1].split(" ")[0], r.button]), [
    ["v3", "restore v2 ❯"],
    // v1 is the predecessor of v2: offered only while it is retained.
    ["v2", retained.includes(1) ? "restore v1 ❯" : ""],
  ]);
  assert.match(await page.textContent("#bl-target"), /^Win11 v3 /);
  assert.equal(await page.locator("#svc-image option:checked").textContent(), "Win11 (v3)");
  await context.close();
});

test("a loose package listed by its long file name breaks in the list: no sideways scroll at 390 px", async () => {
  const loose = "windows11.0-kb5041585-x64_0123456789abcdef0123456789abcdef01234567.msu";
  const reply = (id) => {
    const r = pendingReply(id);
    r.updates.push({ files: ["loose/" + loose], title: loose, status: "available", recommended: false });
    return r;
  };
  const { context, page } = await servicingPage("#/updates", { reply });
  await page.setViewportSize({ width: 390, height: 844 });
  await page.locator("#upd-list label", { hasText: loose }).waitFor();
  assert.equal(await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth), 0);
  await context.close();
});

test("a blocked text disables both run buttons and shows on both plan lines", async () => {
  let blocked = "this image is Windows build 26100, newer than the DISM this Kelm can use (22621)";
  const { context, page } = await servicingPage("#/updates", { reply: (id) => pendingReply(id, blocked ? { servicing_blocked: blocked } : {}) });
  await page.selectOption("#svc-image", ids[0]);
  await page.locator("#upd-list input[data-upd]").first().waitFor();
  await holdTimers(page);
  await page.evaluate(() => buildAppList([{ package_name: "Microsoft.BingNews_1_neutral_~_8wekyb3d8bbwe", display_name: "News", recommended: true }]));
  await page.evaluate(() => renderServicePlan());
  assert.deepEqual([await ticks(page, "#upd-list"), await ticks(page, "#bl-list")], [[true, true], [true]]);
  for (const sel of ["#upd-plan", "#bl-plan"]) {
    assert.equal(await page.textContent(sel), blocked);
    assert.equal(await page.getAttribute(sel, "class"), "plan msg-warn");
  }
  assert.deepEqual(await page.evaluate(() => [document.getElementById("apply-btn").disabled, document.getElementById("bloat-remove-btn").disabled]), [true, true]);
  blocked = "";
  await page.evaluate(() => renderPendingUpdates());
  await page.locator("#upd-plan", { hasText: "this run will" }).waitFor();
  assert.deepEqual(await page.evaluate(() => [document.getElementById("apply-btn").disabled, document.getElementById("bloat-remove-btn").disabled]), [false, false]);
  await context.close();
});

test("ticks survive a refresh; only a real change of the selection rebuilds the lists", async () => {
  const { context, page, gets } = await servicingPage("#/updates");
  await page.selectOption("#svc-image", ids[0]);
  await page.locator("#upd-list input[data-upd]").first().waitFor();
  await page.locator("#upd-list input[data-upd]").first().uncheck();
  await page.evaluate(() => buildAppList([
    { package_name: "A_1", display_name: "A", recommended: true }, { package_name: "B_1", display_name: "B" },
  ]));
  // The App removal tab is hidden here: its boxes are ticked as a click would.
  await page.evaluate(() => {
    const boxes = document.querySelectorAll("#bl-list input");
    boxes[0].checked = false;
    boxes[1].checked = true;
    boxes[1].dispatchEvent(new Event("change", { bubbles: true }));
  });
  const before = gets();
  await page.evaluate(() => refresh());
  await page.evaluate(() => refresh());
  assert.equal(gets(), before, "the pending list is not fetched again");
  assert.deepEqual(await ticks(page, "#upd-list"), [false, true]);
  assert.deepEqual(await ticks(page, "#bl-list"), [false, true]);
  assert.equal(await page.textContent("#upd-plan"), "this run will add 1 update and remove 1 app (chosen on App removal), remove the components the updates replace, then compact the image");
  await page.uncheck("#upd-cleanup");
  assert.equal(await page.textContent("#upd-plan"), "this run will add 1 update and remove 1 app (chosen on App removal), then compact the image");
  // Another image and back: both lists start again.
  await page.selectOption("#svc-image", ids[1]);
  await page.selectOption("#svc-image", ids[0]);
  await page.locator("#upd-list input[data-upd]").first().waitFor();
  assert.equal(gets(), before + 2);
  assert.deepEqual(await ticks(page, "#upd-list"), [true, true]);
  assert.equal(await page.textContent("#bl-list"), "scan for removable apps above");
  await context.close();
});

test("a reload in the middle of a run shows the busy buttons and a moving bar, then that run's record", async () => {
  // Slow DISM steps so the run lasts long enough to reload in the middle of it.
  fs.writeFileSync(scenario, JSON.stringify({ tick: 1 }));
  try {
    const { context, page } = await servicingPage("#/bloatware");
    const id = ids[0];
    await page.selectOption("#bl-image", id);
    await page.click("#bloat-scan-btn");
    await page.locator("#bl-scan-msg.msg-ok").waitFor({ timeout: 180000 });
    // Only one app and no update: the run removes Microsoft.BingNews.
    await page.evaluate(() => {
      for (const c of document.querySelectorAll("#bl-list input, #upd-list input[data-upd]")) c.checked = c.value.startsWith("Microsoft.BingNews_");
      renderServicePlan();
    });
    await page.click("#view-bloatware .tabs a[href='#/updates']");
    assert.equal(await page.textContent("#upd-plan"), "this run will remove 1 app (chosen on App removal), then compact the image");
    await page.click("#apply-btn");
    await (await confirmDialog(page, "service image")).ok();
    await page.locator("#apply-stage", { hasText: /\S/ }).waitFor();
    await waitFor(async () => (await (await context.request.get("/api/v1/operations")).json()).some((o) => o.kind === "image-service" && !o.done && o.bytes > 0),
      { timeout: 120000, what: "the run under way" });

    const refreshed = page.waitForResponse((r) => r.url().endsWith("/api/v1/operations"));
    await page.reload();
    await refreshed;
    await page.waitForFunction(() => document.getElementById("status-pill").textContent.includes("online"));
    assert.equal(await page.textContent("#apply-btn"), "running...");
    assert.equal(await page.isDisabled("#apply-btn"), true);
    assert.equal(await page.textContent("#bloat-remove-btn"), "running...");
    await page.locator("#apply-progress").waitFor({ state: "visible" });
    const first = await page.evaluate(() => document.getElementById("apply-prog").value);
    await waitFor(() => page.evaluate((v) => document.getElementById("apply-prog").value > v, first), { timeout: 120000, what: "the bar to move" });
    assert.match(await page.textContent("#apply-pct"), /^\d+%$/);
    await page.locator("#apply-msg.msg-ok").waitFor({ timeout: 180000 });
    const img = (await (await context.request.get("/api/v1/images")).json()).find((i) => i.id === id);
    const last = img.service_history.at(-1);
    assert.deepEqual([last.result, last.removed_apps], ["success", ["Microsoft.BingNews"]]);
    assert.match(await page.textContent("#apply-msg"), new RegExp(`^Win11: v${last.version} ✔ — removed 1 app, image [+−]`));
    assert.equal(await page.textContent("#bl-msg"), await page.textContent("#apply-msg"));
    assert.equal(await page.textContent("#bl-list"), "scan again to see the current state");
    await page.locator("#apply-btn:not([data-busy])").waitFor();
    assert.equal(await page.textContent("#apply-btn"), "run ❯");
    assert.equal(await page.isHidden("#apply-progress"), true);
    await context.close();
  } finally {
    fs.writeFileSync(scenario, "{}");
  }
});

test("cancel on the scan's bar stops a hanging scan on the server", async () => {
  fs.writeFileSync(scenario, JSON.stringify({ rules: [{ op: "get-provisionedappxpackages", hang: true }] }));
  try {
    const { context, page, rec } = await servicingPage("#/bloatware");
    await page.selectOption("#bl-image", ids[0]);
    await page.click("#bloat-scan-btn");
    assert.equal(await page.textContent("#bloat-scan-btn"), "scanning...");
    assert.equal(await page.isDisabled("#bloat-remove-btn"), true);
    await waitFor(async () => (await (await context.request.get("/api/v1/operations")).json()).some((o) => o.kind === "bloatware-scan" && !o.done && o.cancellable),
      { timeout: 120000, what: "a cancellable scan" });
    // The watcher knows the operation after its next poll.
    await page.waitForResponse((r) => r.url().endsWith("/api/v1/operations"));
    await page.waitForResponse((r) => r.url().endsWith("/api/v1/operations"));
    await page.click("#bloat-scan-cancel");
    await page.locator("#bl-scan-msg.msg-err").waitFor({ timeout: 120000 });
    assert.equal(await page.textContent("#bl-scan-msg"), "scan cancelled - the read-only mount was cleaned up, nothing was changed");
    assert.equal(rec.requests.filter((r) => r.method === "POST" && /\/operations\/[^/]+\/cancel$/.test(r.path)).length, 1);
    assert.equal(await page.isHidden("#bloat-scan-progress"), true);
    assert.equal(await page.textContent("#bloat-scan-btn"), "scan for removable apps ❯");
    await context.close();
  } finally {
    fs.writeFileSync(scenario, "{}");
  }
});

test("reportServicingDone takes the record of the selected image when names repeat", async () => {
  const { context, page } = await servicingPage("#/updates");
  await holdTimers(page);
  const got = await page.evaluate(() => {
    const rec = (v, time, extra = {}) => ({ time, result: "success", version: v, packages: ["a.msu"], ...extra });
    state.images = [
      { id: "a", name: "Win11", version: 4, service_history: [rec(4, "2026-03-01T10:00:05Z", { message: "reboot pending" })] },
      { id: "b", name: "Win11", version: 2, service_history: [rec(2, "2026-03-01T09:00:00Z"), rec(3, "2026-03-01T09:59:59Z", { removed_apps: ["X"], packages: [] })] },
      { id: "c", name: "Other", version: 1 },
    ];
    const op = { id: "op1", kind: "image-service", image_name: "Win11", started_at: "2026-03-01T10:00:00Z", done: true };
    const el = document.getElementById("apply-msg");
    const out = [];
    for (const sel of ["b", "a", "c"]) {
      vars.servicingImageId = sel;
      reportServicingDone(op, el);
      out.push([el.textContent, el.className]);
    }
    reportServicingDone(null, el);
    out.push([el.textContent, el.className]);
    reportServicingDone({ ...op, image_name: "Other" }, el);
    out.push([el.textContent, el.className]);
    return out;
  });
  assert.deepEqual(got, [
    // 09:59:59 is within 2 seconds before the start.
    ["Win11: v3 ✔ — removed 1 app", "msg msg-ok"],
    ["Win11: v4 ✔ — added 1 update — reboot pending", "msg msg-warn"],
    ["Win11: v4 ✔ — added 1 update — reboot pending", "msg msg-warn"],
    ["operation finished — refreshed servicing history", "msg msg-warn"],
    ["Other: operation finished — see servicing history for details", "msg msg-warn"],
  ]);
  await context.close();
});

test("record texts, version numbering and the rollback button's rules", async () => {
  const { context, page } = await servicingPage("#/updates");
  await holdTimers(page);
  const texts = await page.evaluate(() => [
    describeServiceRecord(null),
    describeServiceRecord({ result: "failure" }),
    describeServiceRecord({ result: "failure", message: "DISM error 0x800f081e" }),
    describeServiceRecord({ result: "no-change" }),
    describeServiceRecord({ result: "success" }),
    describeServiceRecord({ result: "success", version: 5, packages: ["a", "b"], removed_apps: ["x"], skipped: ["c"], size_before: 2048, size_after: 1024 }),
    shortPackageName("Windows 11 23H2 x64/windows11.0-kb5040442-x64_ABCDEF0123456789abcdef0123456789ABCDEF01.MSU"),
    shortPackageName("a/b/tool_0123.cab"),
    describeChange({ packages: [], description: "" , result: "failure" }),
  ]);
  assert.deepEqual(texts, [
    { text: "servicing finished — see version history", kind: "warn" },
    { text: "servicing failed", kind: "err" },
    { text: "DISM error 0x800f081e", kind: "err" },
    { text: "nothing was changed", kind: "warn" },
    { text: "v? ✔ — done", kind: "ok" },
    { text: "v5 ✔ — added 2 updates, removed 1 app, 1 skipped (already in the image, or doesn't apply), image −1.0 KiB", kind: "ok" },
    "windows11.0-kb5040442-x64.MSU",
    "tool_0123.cab",
    "update attempt",
  ]);

  await page.route(/\/api\/v1\/images\/img1\/lineage$/, (route) => route.fulfill({ status: 200, contentType: "application/json", body: '{"retained_versions":[3,1]}' }));
  const rows = await page.evaluate(async () => {
    const h = (result, extra = {}) => ({ time: "2026-03-01T10:00:00Z", result, by: "Dana", ...extra });
    state.images = [{
      id: "img1", name: "Win11", version: 4, service_history: [
        h("success", { description: "first" }), // v2
        h("failure", { message: "DISM failed", packages: ["p/x.msu"] }),
        h("no-change", { skipped: ["set/y_0123456789abcdef0123456789abcdef01234567.cab"] }), // nothing
        h("success", { packages: ["k.msu"], size_before: 1048576, size_after: 2097152 }), // v3
        h("success", { rolled_back_to: 2, version: 4 }),
      ],
    }];
    vars.servicingImageId = "img1";
    await renderHistory();
    return [...document.querySelectorAll("#hist-upd tr")].map((tr) => [tr.cells[1].textContent, tr.cells[2].textContent, tr.cells[3].textContent]);
  });
  assert.deepEqual(rows, [
    // v3 is retained and not current: offered.
    ["v4 rolled back to v2", "Dana", "restore v3 ❯"],
    // v2 is not retained.
    ["v3 k.msuimage 1.0 MiB → 2.0 MiB (+1.0 MiB)", "Dana", ""],
    ["no change update attemptskipped (already in the image, or doesn't apply): y.cab", "Dana", ""],
    ["failed x.msuDISM failed", "Dana", ""],
    ["v2 first", "Dana", "restore v1 ❯"],
  ]);
  const empty = await page.evaluate(async () => {
    state.images = [{ id: "img1", name: "Win11" }];
    await renderHistory();
    const a = document.getElementById("hist-upd").textContent;
    vars.servicingImageId = "";
    await renderHistory();
    return [a, document.getElementById("hist-bl").textContent];
  });
  assert.deepEqual(empty, ["no servicing history yet", "select an image above"]);
  await context.close();
});

test("update source: status from injected state, the settings body, sync now and its failure", async () => {
  const { context, page } = await servicingPage("#/updates");
  await holdTimers(page);
  const kv = () => page.evaluate(() => [...document.querySelectorAll("#au-status tr")].map((r) => [...r.children].map((c) => c.textContent)));
  await page.evaluate(() => {
    vars.auTouched = false;
    state.autoupdate = {
      source_dir: "C:\\Kelm\\updates", time_of_day: "03:15", source_ready: true, package_count: 1, feed_enabled: true,
      feed_urls: [{ url: "https://dl.example/a.msu" }, { url: "https://dl.example/get?id=7", filename: "kb7.msu" }],
      wsus_server_url: "http://wsus.corp.example:8530", catalog_set_up: false,
      recent: [
        { time: "2026-03-01T02:00:00Z", packages_found: ["a.msu"] },
        { time: "2026-03-02T02:00:00Z", packages_found: ["a.msu", "kb7.msu"], feed_results: [{ url: "https://dl.example/a.msu", result: "unchanged" }, { url: "https://dl.example/get?id=7", filename: "kb7.msu", result: "fetched" }] },
      ],
    };
    render();
  });
  assert.deepEqual(await kv(), [
    ["source folder", "C:\\Kelm\\updates"], ["fetch daily at", "03:15"], ["packages", "1 package found"], ["feed", "enabled 2 URLs"],
    ["WSUS server", "configured http://wsus.corp.example:8530"], ["WSUS Offline Update", "not configured"],
    ["Microsoft Update Catalog", "not set up in this build"],
  ]);
  const recent = await page.evaluate(() => [...document.querySelectorAll("#au-recent tr")].map((r) => [...r.cells].slice(1).map((c) => c.textContent)));
  assert.deepEqual(recent, [["2", "https://dl.example/a.msu: unchanged, kb7.msu: fetched"], ["1", "—"]]);
  assert.equal(await page.inputValue("#au-feeds"), "https://dl.example/a.msu\nhttps://dl.example/get?id=7 kb7.msu");
  assert.equal(await page.inputValue("#au-time"), "03:15");

  await page.evaluate(() => { state.autoupdate = { source_dir: "x", time_of_day: "02:00", source_ready: false, package_count: 0 }; render(); });
  assert.deepEqual((await kv()).slice(2), [["packages", "folder not readable"], ["feed", "disabled"], ["WSUS server", "not configured"], ["WSUS Offline Update", "not configured"]]);
  await page.evaluate(() => { state.autoupdate = null; render(); });
  assert.deepEqual([await page.textContent("#au-status"), await page.textContent("#au-recent")], ["unavailable", "unavailable"]);

  let answer = { status: 400, body: { error: "feed_urls[1]: must be an https:// URL" } };
  const bodies = [];
  await page.route("**/api/v1/autoupdate", (route) => {
    bodies.push(route.request().postDataJSON());
    return route.fulfill({ status: answer.status, contentType: "application/json", body: JSON.stringify(answer.body) });
  });
  await page.fill("#au-dir", "  D:\\pool  ");
  await page.fill("#au-wsus", "");
  await page.fill("#au-time", "");
  await page.check("#au-feed");
  await page.fill("#au-feeds", "  https://dl.example/a.msu  \n\n   \nhttps://dl.example/get?id=7   kb7 final.msu \n");
  await page.click("#au-apply");
  await page.locator("#au-msg.msg-err").waitFor();
  assert.equal(await page.textContent("#au-msg"), "feed_urls[1]: must be an https:// URL");
  assert.deepEqual(bodies[0], {
    source_dir: "D:\\pool", wsus_server_url: "", wsus_offline_path: "", time_of_day: "02:00", feed_enabled: true,
    feed_urls: [{ url: "https://dl.example/a.msu" }, { url: "https://dl.example/get?id=7", filename: "kb7 final.msu" }],
  });
  assert.equal(await page.inputValue("#au-dir"), "  D:\\pool  ", "a refused form keeps its input");
  answer = { status: 200, body: { source_dir: "D:\\pool", time_of_day: "02:00", source_ready: true, package_count: 0 } };
  await page.click("#au-apply");
  await page.locator("#au-msg.msg-ok", { hasText: "saved ✔" }).waitFor();
  assert.equal(await page.evaluate(() => vars.auTouched), false);

  let release;
  const gate = new Promise((r) => { release = r; });
  await page.route("**/api/v1/autoupdate/run", async (route) => {
    await gate;
    return route.fulfill({ status: 500, contentType: "application/json", body: '{"error":"update sync failed"}' });
  });
  await page.click("#au-run");
  assert.equal(await page.textContent("#au-run"), "syncing...");
  assert.equal(await page.textContent("#au-msg"), "syncing — this can take a while if a feed URL is a large download…");
  release();
  await page.locator("#au-msg.msg-err", { hasText: "update sync failed" }).waitFor();
  await page.locator("#au-run:not([data-busy])").waitFor();
  await context.close();
});

test("update source against the server: a refused feed, a saved form, and sync now", async () => {
  const { context, page } = await servicingPage("#/updates");
  await page.locator("#au-status", { hasText: "packages found" }).waitFor();
  const pool = path.join(server.dataDir, "updates");
  assert.equal(await page.inputValue("#au-dir"), pool);
  assert.equal(await page.inputValue("#au-time"), "02:00");
  // Feeds stay off: a run then touches no feed address.
  await page.fill("#au-feeds", "https://dl.example.invalid/a.msu\nhttp://dl.example.invalid/b.msu");
  await page.fill("#au-time", "03:30");
  await page.click("#au-apply");
  await page.locator("#au-msg.msg-err").waitFor();
  assert.equal(await page.textContent("#au-msg"), "feed_urls[1]: must be an https:// URL");
  await page.fill("#au-feeds", "https://dl.example.invalid/a.msu\n\nhttps://dl.example.invalid/get?id=7 kb7.msu");
  await page.click("#au-apply");
  await page.locator("#au-msg.msg-ok", { hasText: "saved ✔" }).waitFor();
  await page.locator("#au-status", { hasText: "03:30" }).waitFor();
  const st = await (await context.request.get("/api/v1/autoupdate")).json();
  assert.deepEqual([st.source_dir, st.time_of_day, !!st.feed_enabled, st.feed_urls], [pool, "03:30", false,
    [{ url: "https://dl.example.invalid/a.msu" }, { url: "https://dl.example.invalid/get?id=7", filename: "kb7.msu" }]]);
  assert.equal(await page.inputValue("#au-feeds"), "https://dl.example.invalid/a.msu\nhttps://dl.example.invalid/get?id=7 kb7.msu");

  assert.equal(await page.textContent("#au-recent"), "no syncs yet");
  await page.click("#au-run");
  await page.locator("#au-msg.msg-ok", { hasText: "sync complete ✔" }).waitFor();
  await page.locator("#au-recent tr td.num").waitFor();
  const row = await page.evaluate(() => [...document.querySelector("#au-recent tr").cells].slice(1).map((c) => c.textContent));
  assert.deepEqual(row, [String(st.package_count), "—"]);

  // A feed whose server takes no connection: the run's answer names it and why, never "sync complete".
  await page.check("#au-feed");
  await page.fill("#au-feeds", "https://127.0.0.1:1/windows11.0-kb5040442-x64.msu");
  await page.click("#au-apply");
  await page.locator("#au-msg.msg-ok", { hasText: "saved ✔" }).waitFor();
  await page.click("#au-run");
  await page.locator("#au-msg.msg-err").waitFor({ timeout: 60000 });
  const why = "https://127.0.0.1:1/windows11.0-kb5040442-x64.msu: could not be reached: no connection to 127.0.0.1 could be made - check this " +
    "server's internet access, its firewall and any proxy it must use";
  assert.equal(await page.textContent("#au-msg"), `sync finished with failures — 1 of 1 feed failed: ${why}`);
  await page.locator("#au-recent tr .msg-err").first().waitFor();
  assert.match(await page.textContent("#au-recent tr .msg-err"), /^https:\/\/127\.0\.0\.1:1\/windows11\.0-kb5040442-x64\.msu: failure — could not be reached: no connection to 127\.0\.0\.1/);
  await context.close();
});

test("check for updates: the watcher's download stage, its cancel, and the message parts", async () => {
  const { context, page } = await servicingPage("#/updates");
  await page.selectOption("#svc-image", ids[0]);
  await page.locator("#upd-list input[data-upd]").first().waitFor();
  let ops = [];
  await page.route("**/api/v1/operations", (route) => route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(ops) }));
  const cancels = [];
  await page.route("**/api/v1/operations/*/cancel", (route) => {
    cancels.push(new URL(route.request().url()).pathname);
    return route.fulfill({ status: 200, contentType: "application/json", body: "{}" });
  });
  let release, reply;
  const gate = new Promise((r) => { release = r; });
  await page.route("**/api/v1/images/*/updates/check", async (route) => {
    await gate;
    return route.fulfill(reply);
  });
  const now = new Date().toISOString();
  ops = [
    { id: "c1", kind: "update-check", image_name: "Win11", started_at: now, bytes: 10, total_bytes: 100, cancellable: true, detail: "checking the Microsoft Update Catalog" },
    { id: "d1", kind: "update-download", image_name: "Win11", started_at: now, bytes: 1048576, total_bytes: 4194304, detail: KB1 },
  ];
  await page.click("#chk-btn");
  assert.equal(await page.textContent("#chk-btn"), "checking...");
  await page.locator("#chk-stage", { hasText: "downloading" }).waitFor();
  assert.equal(await page.textContent("#chk-stage"), `downloading ${KB1} — 1.0 MiB of 4.0 MiB`);
  assert.equal(await page.textContent("#chk-pct"), "25%");
  await page.click("#chk-cancel");
  assert.equal(await page.isDisabled("#chk-cancel"), true);
  await waitFor(() => cancels.length > 0, { what: "the cancel request" });
  assert.deepEqual(cancels, ["/api/v1/operations/c1/cancel"]);
  ops = [{ ...ops[0], detail: "" }];
  await page.locator("#chk-stage", { hasText: "working…" }).waitFor();
  reply = { status: 200, contentType: "application/json", body: JSON.stringify({
    image_id: ids[0], image_name: "Win11", detected_os: "x64, NT 10.0.22631, Professional", image_build: "22631.2861",
    already_installed: ["2024-05 Cumulative Update for Windows 11 (KB5037771)", "Servicing stack without a number"], fetched: true,
    fetch_message: "Microsoft Update Catalog: downloaded 1 file", servicing_blocked: "",
  }) };
  ops = ops.map((o) => ({ ...o, done: true }));
  release();
  await page.locator("#chk-msg.msg-ok").waitFor();
  assert.equal(await page.textContent("#chk-msg"),
    "detected: x64, NT 10.0.22631, Professional (build 22631.2861) — already in the image: KB5037771, Servicing stack without a number — Microsoft Update Catalog: downloaded 1 file");
  await page.locator("#chk-btn:not([data-busy])").waitFor();
  assert.equal(await page.isHidden("#chk-progress"), true);

  // A refusal shows the server's text; a blocked image warns.
  await page.unroute("**/api/v1/images/*/updates/check");
  for (const [r, text, cls] of [
    [{ status: 409, body: { error: "a servicing run is already running for this image - wait for it or cancel it" } }, "a servicing run is already running for this image - wait for it or cancel it", "msg msg-err"],
    [{ status: 200, body: { fetched: false, servicing_blocked: "newer than this DISM" } }, "nothing fetched — can't apply these yet: newer than this DISM", "msg msg-warn"],
    [{ status: 200, body: { fetched: false, detected_os: "x64" } }, "detected: x64 — nothing fetched", "msg"],
    // A source that failed is an error, or a warning beside what did arrive.
    [{ status: 200, body: { fetched: false, fetch_failed: true, fetch_message: "Microsoft Update Catalog could not be reached: the name catalog.example does not resolve - check this server's DNS settings and its internet access" } },
      "Microsoft Update Catalog could not be reached: the name catalog.example does not resolve - check this server's DNS settings and its internet access", "msg msg-err"],
    [{ status: 200, body: { fetched: true, fetch_failed: true, fetch_message: "Microsoft Update Catalog: downloaded 1 file - not fetched: Servicing Stack Update: HTTP 503" } },
      "Microsoft Update Catalog: downloaded 1 file - not fetched: Servicing Stack Update: HTTP 503", "msg msg-warn"],
  ]) {
    await page.route("**/api/v1/images/*/updates/check", (route) => route.fulfill({ status: r.status, contentType: "application/json", body: JSON.stringify(r.body) }));
    await page.click("#chk-btn");
    await page.locator("#chk-btn:not([data-busy])").waitFor();
    await waitFor(async () => (await page.textContent("#chk-msg")) === text, { what: text });
    assert.equal(await page.getAttribute("#chk-msg", "class"), cls);
    await page.unroute("**/api/v1/images/*/updates/check");
  }
  await context.close();
});

test("a package zip uploads and applies, an empty choice is refused, and the view's screenshots", async () => {
  const { context, page } = await servicingPage("#/updates");
  const id = ids[0];
  await page.selectOption("#svc-image", id);
  await page.click("#pkg-btn");
  assert.equal(await page.textContent("#pkg-msg"), "choose a .zip of .msu/.cab packages");
  const zipDir = path.join(dir, "zip");
  fs.mkdirSync(path.join(zipDir, "Updates"), { recursive: true });
  fs.writeFileSync(path.join(zipDir, "Updates", "windows11.0-kb5039212-x64.msu"), "corvane-package id=Package_for_RollupFix~22631.3737 revision=3737\n" + "z".repeat(4096));
  execFileSync("zip", ["-qr", path.join(dir, "pkgs.zip"), "Updates"], { cwd: zipDir });
  await page.setInputFiles("#pkg-file", path.join(dir, "pkgs.zip"));
  await page.fill("#pkg-desc", " June hotfix ");
  const before = (await (await context.request.get("/api/v1/images")).json()).find((i) => i.id === id).version || 1;
  const req = page.waitForRequest((r) => r.url().includes(`/api/v1/images/${id}/service?`));
  await page.click("#pkg-btn");
  const dlg = await confirmDialog(page, "update image");
  assert.equal(dlg.text, 'Apply these update packages to "Win11"? This changes the stored image.');
  await dlg.ok();
  assert.equal(new URL((await req).url()).search, "?description=June%20hotfix");
  await page.locator("#pkg-msg.msg-ok, #pkg-msg.msg-err").waitFor({ timeout: 180000 });
  assert.equal(await page.textContent("#pkg-msg"), `serviced ✔ — now v${before + 1}`);
  assert.equal(await page.inputValue("#pkg-desc"), "");
  assert.equal(await page.inputValue("#pkg-file"), "");
  await page.locator("#hist-upd tr", { hasText: "windows11.0-kb5039212-x64.msu" }).waitFor();

  // The update source as a configured server shows it.
  await page.route("**/api/v1/autoupdate", (route) => route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({
    source_dir: "C:\\ProgramData\\Corvane\\updates", time_of_day: "02:00", source_ready: true, package_count: 3, feed_enabled: true,
    feed_urls: [{ url: "https://downloads.example/windows11.0-kb5040442-x64.msu" }], wsus_server_url: "http://wsus.corp.example:8530",
    recent: [{ time: new Date().toISOString(), packages_found: [KB1, KB2, "windows11.0-kb5039212-x64.msu"],
      feed_results: [{ url: "https://downloads.example/windows11.0-kb5040442-x64.msu", result: "unchanged" }] }],
  }) }));
  await page.evaluate(() => refresh());
  await page.locator("#au-status", { hasText: "3 packages found" }).waitFor();
  fs.mkdirSync(OUT, { recursive: true });
  for (const [w, h] of [[1280, 800], [720, 900], [390, 844]]) {
    await page.setViewportSize({ width: w, height: h });
    for (const view of ["updates", "bloatware"]) {
      await page.evaluate((v) => { location.hash = "#/" + v; window.scrollTo(0, 0); }, view);
      await page.locator(`#view-${view}`).waitFor({ state: "visible" });
      if (view === "bloatware" && w === 1280) {
        await page.click("#bloat-scan-btn");
        await page.locator("#bl-scan-msg.msg-ok").waitFor({ timeout: 180000 });
      }
      await page.screenshot({ path: path.join(OUT, `${view}-${w}.png`), fullPage: true });
      const overflow = await page.evaluate((v) => [...document.querySelectorAll(`#view-${v} .panel`)].filter((p) => p.scrollWidth > p.clientWidth + 1).length, view);
      assert.equal(overflow, 0, `${view} at ${w}: nothing sticks out of its panel`);
      const sideways = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
      assert.equal(sideways, 0, `${view} at ${w} scrolls sideways`);
    }
  }
  await context.close();
});
