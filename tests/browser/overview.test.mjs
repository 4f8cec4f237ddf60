// The overview: live-operation rows from real reports and uploads, the health rows and the
// statistic cards from injected state.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { spawn } from "node:child_process";
import { startServer, launchBrowser, openConsole, signIn, gotoConsole, holdTimers, makeWim, tempDir, request, curlUpload, waitFor, BUILD_DIR } from "./lib.mjs";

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

test("a deploy report with a technician code and a throttled upload show live rows", async () => {
  const { context, page } = await openConsole(browser, server);
  await signIn(context);
  const tech = await (await context.request.post("/api/v1/techs", {
    data: { name: "Dana", valid_hours: 8, no_expiration: false, profile_secrets: false },
  })).json();
  await gotoConsole(page);
  await page.locator("#ops-overview", { hasText: "No active operations. The Kelm is ready for work." }).waitFor();
  assert.equal(await page.locator("#nav-badge").isHidden(), true);

  const bearer = { Authorization: "Bearer " + tech.code, "Content-Type": "application/json" };
  const rep = await request(server.url + "/api/v1/deploy/progress", {
    method: "POST", headers: bearer, body: { image_name: "Win11 <Sales>", stage: "applying image", percent: 42 },
  });
  assert.equal(rep.status, 204, rep.text);
  // The Activity view polls the operations even while nothing ran before.
  await page.evaluate(() => { location.hash = "#/activity"; });
  const row = page.locator("#ops-activity .op", { hasText: "deploying Win11 <Sales>" });
  await row.waitFor();
  assert.match(await row.locator(".op-right").textContent(), /^tech Dana · /);
  assert.match(await row.locator(".op-detail").textContent(), /^42%/);
  assert.equal(await row.locator(".bar-fill").evaluate((e) => e.style.width), "42%");
  await page.locator("#ops-activity-panel").waitFor({ state: "visible" });
  assert.equal(await page.textContent("#nav-badge"), "1");
  assert.equal(await page.locator("#ops-overview .op").count(), 1, "the overview gets the same rows");

  const wim = makeWim(dir, "capture.wim", { kib: 3 * 1024 });
  const upload = curlUpload(server, wim, { name: "Front desk", created_by: "Dana" },
    { headers: ["Authorization: Bearer " + tech.code], limitRate: "256k" });
  const cap = page.locator("#ops-activity .op", { hasText: "receiving capture Front desk from 127.0.0.1" });
  await cap.waitFor({ timeout: 60000 });
  // The rate shows from the second rendering on, once bytes have grown.
  await cap.locator(".op-detail", { hasText: /of 3\.\d MiB · \d+% · [\d.]+ KiB\/s · ~(\d+m )?\d+s left/ }).waitFor({ timeout: 60000 });
  assert.equal(await cap.locator("[data-cancel-op]").count(), 0);
  assert.equal(await upload, 201);
  await page.locator("#ops-activity .op", { hasText: "transferred · finished" }).waitFor({ timeout: 60000 });
  await context.close();
});

test("health rows, cards and notice from injected state", async () => {
  const { context, page } = await openConsole(browser, server);
  await signIn(context);
  await gotoConsole(page);
  await holdTimers(page);
  const GiB = 1024 ** 3;
  const health = (storage, extra = {}) => page.evaluate(([st, ex]) => {
    Object.assign(state, { storage: st, imagesErr: "", update: null, media: null, events: null, tools: null, ops: [] }, ex);
    render();
    return [...document.querySelectorAll("#health .h-row")].map((r) => r.textContent);
  }, [storage, extra]);
  const cases = [
    [10, "WARNstorage10.0 GiB free (10%). Watch this before the next capture wave."],
    [9.9, "BADstorage9.9 GiB free (10%). Move the store or free space before large captures."],
    [20, "OKstorage20.0 GiB free of 100.0 GiB."],
    [19.9, "WARNstorage19.9 GiB free (20%). Watch this before the next capture wave."],
  ];
  for (const [free, row] of cases) {
    const rows = await health({ path: "/s", source: "default", image_count: 0, images_bytes: 0, free_bytes: free * GiB, total_bytes: 100 * GiB });
    assert.ok(rows.includes(row), `${free}%: ${rows.join(" | ")}`);
  }
  const clear = await health({ path: "/s", source: "default", free_bytes: 50 * GiB, total_bytes: 100 * GiB }, { images: [{ id: "a", name: "a", size_bytes: 1 }] });
  assert.equal(clear[0], "OKkelmAll monitored checks are clear.");

  // A store that fell back makes the notice red even with a release available.
  await health({ path: "/tmp/x", source: "fallback", fell_from: "D:\\images", free_bytes: 0, total_bytes: 0 },
    { update: { current: "1.2.25", latest: "1.3.0", available: true, url: "http://example.invalid/" } });
  assert.match(await page.getAttribute("#notice", "class"), /notice-bad/);
  assert.equal(await page.textContent("#notice-link"), "review storage →");
  assert.equal(await page.textContent("#stat-storage-sub"), "free space unavailable");
  await health({ path: "/s", source: "default", free_bytes: 50 * GiB, total_bytes: 100 * GiB },
    { update: { current: "1.2.25", latest: "1.3.0", available: true, url: "http://example.invalid/" } });
  assert.equal(await page.textContent("#notice-link"), "review release →");
  assert.doesNotMatch(await page.getAttribute("#notice-link", "href"), /^http:/);

  // A Windows program the server cannot find: its row says which and what it disables.
  const tools = [
    { name: "dism.exe", path: "C:\\Windows/System32/dism.exe", found: false, needed_for: "image servicing (adding updates, removing apps, scanning for removable apps)" },
    { name: "net.exe", path: "C:\\Windows/System32/net.exe", found: false, needed_for: "direct capture" },
    { name: "icacls.exe", path: "C:\\Windows/System32/icacls.exe", found: false, needed_for: "direct capture" },
    { name: "cmd.exe", path: "C:\\Windows/System32/cmd.exe", found: true, needed_for: "WSUS Offline Update" },
  ];
  const toolRows = await health({ path: "/s", source: "default", free_bytes: 50 * GiB, total_bytes: 100 * GiB }, { tools });
  assert.ok(toolRows.includes("WARNtoolsdism.exe is not on this server (looked for C:\\Windows/System32/dism.exe): " +
    "image servicing (adding updates, removing apps, scanning for removable apps) cannot run here."), toolRows.join(" | "));
  assert.ok(toolRows.includes("WARNtoolsnet.exe and icacls.exe are not on this server (looked for C:\\Windows/System32/net.exe, " +
    "C:\\Windows/System32/icacls.exe): direct capture cannot run here."), toolRows.join(" | "));
  assert.equal(toolRows.filter((r) => r.includes("cmd.exe")).length, 0);

  // Eleven events of which only the eleventh newest failed: ten successful.
  const events = Array.from({ length: 11 }, (_, i) => ({ type: "deploy", result: i === 10 ? "failure" : "success", image_name: "a", time: "2026-01-01T00:00:00Z" }));
  const rows = await health({ path: "/s", source: "default", free_bytes: 50 * GiB, total_bytes: 100 * GiB }, { events });
  assert.ok(rows.includes("OKactivityLast 10 audited operations completed successfully."), rows.join(" | "));

  // A direct capture without a total sweeps and shows the rate once bytes grow.
  const [first, second, sweeping] = await page.evaluate(async () => {
    const op = { id: "cap-1", kind: "direct-capture", image_name: "PC", started_at: new Date().toISOString(), bytes: 1000, done: false };
    state.ops = [op];
    renderOps();
    const a = document.querySelector("#ops-overview .op-detail").textContent;
    await new Promise((r) => setTimeout(r, 300));
    state.ops = [{ ...op, bytes: 1000000 }];
    renderOps();
    return [a, document.querySelector("#ops-overview .op-detail").textContent, document.querySelectorAll("#ops-overview .bar.indeterminate").length];
  });
  assert.equal(sweeping, 1);
  assert.equal(first, "1000 B written so far · final size shown when capture completes");
  assert.match(second, /^976\.6 KiB written so far · [\d.]+ (KiB|MiB)\/s · final size/);
  assert.equal(await page.textContent("#stat-ops-sub"), "1 transfer in progress");
  await context.close();
});

test("a finished operation's elapsed time stops at its finish; a running one's goes on", async () => {
  const { context, page } = await openConsole(browser, server);
  await signIn(context);
  await gotoConsole(page);
  await holdTimers(page);
  const rights = await page.evaluate(() => {
    const started = new Date(Date.now() - 45000).toISOString();
    const read = () => [...document.querySelectorAll("#ops-overview .op-right")].map((e) => e.textContent.trim());
    state.ops = [
      { id: "up-1", kind: "capture-upload", image_name: "small", started_at: started, bytes: 6144, total_bytes: 6144, done: true },
      { id: "dl-1", kind: "deploy-download", image_name: "big", started_at: started, bytes: 10, total_bytes: 100, done: false },
    ];
    renderOps();
    const first = read();
    // A minute later, by the page's clock, with the same rows.
    const now = Date.now;
    Date.now = () => now() + 60000;
    try {
      state.ops = state.ops.map((o) => ({ ...o }));
      renderOps();
      return [first, read()];
    } finally {
      Date.now = now;
    }
  });
  assert.deepEqual(rights, [["45s", "45s"], ["45s", "1m 45s"]]);
  await context.close();
});

test("an upload cut off by its client ends as a failed row, not a finished one", async () => {
  const { context, page } = await openConsole(browser, server);
  await signIn(context);
  await gotoConsole(page, "#/activity");
  const wim = makeWim(dir, "cut.wim", { kib: 3 * 1024 });
  const curl = spawn("curl", ["-sk", "-o", "/dev/null", "-X", "POST", "--data-binary", "@" + wim, "--limit-rate", "256k",
    "-H", "Content-Type: application/octet-stream",
    "-H", "Cookie: " + (await context.cookies()).map((c) => `${c.name}=${c.value}`).join("; "),
    `${server.url}/api/v1/images?name=Cut%20short`], { stdio: "ignore" });
  const exited = new Promise((r) => curl.on("exit", r));
  const row = page.locator("#ops-activity .op", { hasText: "receiving capture Cut short" });
  await row.locator(".op-detail", { hasText: /^[\d.]+ (KiB|MiB) of 3\.\d MiB/ }).waitFor({ timeout: 60000 });
  curl.kill("SIGKILL");
  await exited;
  const failed = page.locator("#ops-activity .op.op-failed", { hasText: "receiving capture Cut short" });
  await failed.waitFor({ timeout: 60000 });
  const detail = await failed.locator(".op-detail").textContent();
  assert.match(detail, /^failed — cut off after [\d.]+ (KiB|MiB) of 3\.\d MiB — not stored$/);
  assert.doesNotMatch(detail, /finished/);
  const bar = failed.locator(".bar-fill");
  assert.match(await bar.getAttribute("class"), /\bfailed\b/);
  const width = parseFloat(await bar.evaluate((e) => e.style.width));
  assert.ok(width > 0 && width < 100, `bar at ${width}%`);
  // Nothing was stored.
  const stored = await (await context.request.get("/api/v1/images")).json();
  assert.equal(stored.filter((i) => i.name === "Cut short").length, 0);
  await waitFor(() => /capture-upload "Cut short" from 127\.0\.0\.1 did not complete: cut off after /.test(server.log()), { what: "the log line" });

  // System health on this machine names the Windows programs it lacks.
  await page.evaluate(() => { location.hash = "#/dashboard"; });
  await page.locator("#health .h-row", { hasText: "dism.exe is not on this server" }).waitFor();
  const shown = page.locator("#ops-overview .op.op-failed", { hasText: "receiving capture Cut short" });
  await shown.waitFor();
  assert.equal(await shown.locator(".op-detail").textContent(), detail);
  fs.mkdirSync(OUT, { recursive: true });
  await page.screenshot({ path: path.join(OUT, "overview-cut-upload-1280.png"), fullPage: true });
  await shown.screenshot({ path: path.join(OUT, "overview-cut-upload-row.png") });
  await context.close();
});

test("a build without the maker's update address: not set up, nothing to check", async () => {
  // A blank CORVANE_UPDATE_URL takes the build's own address, a .invalid placeholder here.
  const own = await startServer({ env: { CORVANE_UPDATE_URL: "" } });
  try {
    const { context, page, rec } = await openConsole(browser, own);
    await signIn(context);
    const up = await (await context.request.get("/api/v1/serverupdate")).json();
    if (!up.not_set_up) return;  // a build that names the maker's address
    await gotoConsole(page);
    await page.locator("#su-detail", { hasText: "not set up in this build" }).waitFor({ state: "attached" });
    assert.equal(await page.locator("#su-check").isDisabled(), true);
    assert.doesNotMatch(await page.textContent("#su-detail"), /failed|installation policy/);
    const check = await context.request.post("/api/v1/serverupdate/check");
    assert.equal(check.status(), 409);
    assert.equal((await check.json()).error, "update checking is not set up in this build: it names no update address");
    assert.match(own.log(), /update checking is not set up in this build/);
    assert.deepEqual([rec.errors, rec.csp], [[], []]);
    await context.close();
  } finally {
    await own.stop();
  }
});
