// The frame of the console: the sign-in gate, the start and refresh sequences, views, keys,
// the command menu, the security policy and revalidation of the console's files.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer, launchBrowser, openConsole, signIn, gotoConsole, holdTimers, waitFor, request, PASSWORD } from "./lib.mjs";

const REFRESH_PATHS = ["/ping", "/images", "/categories", "/storage", "/lineage-config", "/backup/status", "/techs",
  "/drivers", "/profiles", "/events", "/machines", "/assignments", "/media-status", "/techs/policy", "/pxe",
  "/autoupdate", "/webhook", "/serverupdate", "/system-tools", "/operations"].map((p) => "/api/v1" + p);

const VIEWS = [["dashboard", "Kelm overview"], ["activity", "Activity"], ["images", "Image library"], ["upload", "Import WIM"],
  ["updates", "Image servicing"], ["bloatware", "Image servicing"], ["profiles", "Deploy profiles"], ["drivers", "Driver packs"],
  ["netboot", "Network boot"], ["storage", "Storage & backups"], ["access", "Access & security"]];

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

test("setup gate: inert page, browser and server refusals, then the refresh in its order", async () => {
  const server = await startServer();
  try {
    const { context, page, rec } = await openConsole(browser, server);
    await page.goto("/");
    await page.locator("#gate-setup").waitFor({ state: "visible" });
    assert.equal(await page.locator("#gate-tag").textContent(), "FIRST RUN");
    assert.equal(await page.evaluate(() => document.activeElement.id), "setup-pw");
    for (const id of ["top", "shell", "foot"]) assert.equal(await page.locator("#" + id).evaluate((e) => e.inert), true, id);
    assert.equal(await page.locator("#logout").isHidden(), true);
    // Keys do nothing while the gate shows.
    await page.keyboard.press("Control+K");
    assert.notEqual(await page.evaluate(() => document.activeElement.id), "cmd");
    await page.locator("#setup-pw").blur();
    await page.keyboard.press("3");
    assert.equal(await page.evaluate(() => location.hash), "");

    const setupPosts = () => rec.requests.filter((r) => r.path === "/api/v1/auth/setup").length;
    await page.fill("#setup-pw", "seven77");
    await page.fill("#setup-pw2", "seven77");
    await page.click("#setup-btn");
    await page.locator("#setup-msg", { hasText: "at least 8 characters" }).waitFor();
    await page.fill("#setup-pw", "eight888x");
    await page.fill("#setup-pw2", "eight888y");
    await page.click("#setup-btn");
    await page.locator("#setup-msg", { hasText: "passwords do not match" }).waitFor();
    assert.equal(setupPosts(), 0, "nothing is sent for a refusal in the browser");

    await page.fill("#setup-pw", "ten-chars!");
    await page.fill("#setup-pw2", "ten-chars!");
    await page.press("#setup-pw2", "Enter");
    await page.locator("#setup-msg", { hasText: "password must be 12 to 1024 bytes" }).waitFor();
    assert.equal(setupPosts(), 1);

    const mark = rec.requests.length;
    const done = page.waitForResponse((r) => r.url().endsWith("/api/v1/operations"));
    await page.fill("#setup-pw", PASSWORD);
    await page.fill("#setup-pw2", PASSWORD);
    await page.click("#setup-btn");
    await done;
    await page.locator("#gate").waitFor({ state: "hidden" });
    assert.equal(await page.locator("#top").evaluate((e) => e.inert), false);
    assert.equal(await page.locator("#logout").isVisible(), true);
    const gets = rec.requests.slice(mark).filter((r) => r.method === "GET").map((r) => r.path);
    assert.deepEqual(gets.slice(0, REFRESH_PATHS.length + 1), ["/api/v1/auth", ...REFRESH_PATHS]);
    await page.locator("#status-pill", { hasText: "kelm online" }).waitFor();
    assert.match(await page.textContent("#server-line"), /^test-kelm · v\S+/);
    assert.match(await page.textContent("#foot-left"), /^kelm@test-kelm v/);
    // The port is the one the server listens on (a free one here, not the default).
    assert.equal(await page.textContent("#server-port"), `HTTPS API · port ${server.port}`);
    assert.match(await page.textContent("#foot-right"), /^0 images │ 0 B( │ \S+ \S+ free)?$/);
    await holdTimers(page);
    await page.evaluate(() => { state.images = [{ id: "0a1b2c3d4e5f", name: "one", size_bytes: 2048 }]; state.storage = null; render(); });
    assert.equal(await page.textContent("#foot-right"), "1 image │ 2.0 KiB");
    assert.deepEqual(rec.errors, []);
    await context.close();
  } finally {
    await server.stop();
  }
});

test("login: wrong password, lockout on the sixth try, then success", async () => {
  const server = await startServer();
  try {
    const { context, page } = await openConsole(browser, server);
    await signIn(context);
    await gotoConsole(page);
    await page.click("#logout");
    await page.locator("#gate-login").waitFor({ state: "visible" });
    assert.equal(await page.locator("#gate-tag").textContent(), "LOCKED");
    for (let i = 1; i <= 5; i++) {
      const reply = page.waitForResponse((r) => r.url().endsWith("/api/v1/auth/login"));
      await page.fill("#login-pw", "not the password " + i);
      await page.press("#login-pw", "Enter");
      assert.equal((await reply).status(), 401);
      await page.locator("#login-msg", { hasText: "wrong password" }).waitFor();
    }
    const sixth = page.waitForResponse((r) => r.url().endsWith("/api/v1/auth/login"));
    await page.fill("#login-pw", "not the password 6");
    await page.click("#login-btn");
    assert.equal((await sixth).status(), 429);
    await page.locator("#login-msg", { hasText: /too many failed attempts — try again in \d+ seconds/ }).waitFor();

    // The recovery dialog opens from the login form and gives the focus back on Escape.
    await page.click("#forgot");
    await page.locator("#recovery").waitFor({ state: "visible" });
    // Without a Start-menu entry the dialog names the command that resets the password.
    const recovery = await page.textContent("#recovery");
    assert.match(recovery, /corvane-server reset-admin -data <data folder> -restart-service -confirm/);
    assert.match(recovery, /stop it, run corvane-server reset-admin -data <data folder> -confirm, then start it again/);
    await page.keyboard.press("Escape");
    await page.locator("#recovery").waitFor({ state: "hidden" });
    assert.equal(await page.evaluate(() => document.activeElement.id), "forgot");

    // The lockout lasts a minute; retrying during it does not extend it.
    await page.fill("#login-pw", PASSWORD);
    await waitFor(async () => {
      if (await page.locator("#gate").isHidden()) return true;
      const reply = page.waitForResponse((r) => r.url().endsWith("/api/v1/auth/login"));
      await page.click("#login-btn");
      const r = await reply;
      if (r.status() === 200) return true;
      await new Promise((res) => setTimeout(res, 2000));
      return false;
    }, { timeout: 150000, what: "the lockout to end" });
    await page.locator("#gate").waitFor({ state: "hidden" });
    await page.locator("#status-pill", { hasText: "kelm online" }).waitFor();
    await context.close();
  } finally {
    await server.stop();
  }
});

test("every view renders without a policy violation or page error; reload revalidates with 304", async () => {
  const server = await startServer();
  const trusting = await launchBrowser({ trustServer: server });
  try {
    const { context, page, rec } = await openConsole(trusting, server);
    await signIn(context);
    await gotoConsole(page);
    for (const [name, heading] of VIEWS) {
      await page.evaluate((n) => { location.hash = "#/" + n; }, name);
      const section = page.locator(`#view-${name}`);
      await section.waitFor({ state: "visible" });
      assert.equal(await section.locator("h1").textContent(), heading);
      assert.equal(await page.locator("section.view:visible").count(), 1);
    }
    // Panels whose routes are not served yet read "unavailable".
    // Network boot is served: its status table shows the state.
    assert.equal(await page.locator("#nb-status th").first().textContent(), "state");
    // The version check is served and switched off for the tests: the panel says so.
    await page.locator("#su-detail", { hasText: "disabled by installation policy" }).waitFor({ state: "attached" });
    assert.equal(await page.locator("#su-check").isDisabled(), true);
    // The technician policy is served: its box is enabled and shows the default.
    await page.locator("#tech-policy:enabled").waitFor();
    assert.equal(await page.locator("#tech-policy").isChecked(), true);

    // The status on the wire: after a revalidation the page itself sees the cached 200.
    const cdp = await context.newCDPSession(page);
    await cdp.send("Network.enable");
    const urls = new Map(), statuses = new Map();
    cdp.on("Network.requestWillBeSent", (e) => urls.set(e.requestId, new URL(e.request.url).pathname));
    cdp.on("Network.responseReceivedExtraInfo", (e) => statuses.set(e.requestId, e.statusCode));
    await page.reload();
    await page.locator("#status-pill", { hasText: "kelm online" }).waitFor();
    const wire = () => new Map([...statuses].map(([id, st]) => [urls.get(id), st]));
    const files = ["/", "/app.js", "/styles.css", "/assets/corvane-logo-dark.svg"];
    await waitFor(() => files.every((f) => wire().has(f)), { what: "the console files" });
    for (const f of files) assert.equal(wire().get(f), 304, f);
    // The browser fetches the icon apart from its cache; the server revalidates it all the same.
    const types = { "/": "text/html; charset=utf-8", "/app.js": "text/javascript; charset=utf-8",
      "/styles.css": "text/css; charset=utf-8", "/assets/favicon.svg": "image/svg+xml", "/assets/corvane-logo-dark.svg": "image/svg+xml" };
    for (const [f, type] of Object.entries(types)) {
      const r = await request(server.url + f);
      assert.equal(r.status, 200, f);
      assert.equal(r.headers["content-type"], type, f);
      assert.equal(r.headers["x-content-type-options"], "nosniff", f);
      const again = await request(server.url + f, { headers: { "If-None-Match": r.headers.etag } });
      assert.equal(again.status, 304, f);
    }
    assert.deepEqual(await page.evaluate(() => window.__csp), []);
    assert.deepEqual(rec.csp, []);
    assert.deepEqual(rec.errors, []);
    await context.close();
  } finally {
    await trusting.close();
    await server.stop();
  }
});

test("hash views, digit keys and the command menu", async () => {
  const server = await startServer();
  try {
    const { context, page } = await openConsole(browser, server);
    await signIn(context);
    await gotoConsole(page, "#/nothing-here");
    await page.locator("#view-dashboard").waitFor({ state: "visible" });
    const active = () => page.locator(".nav-item.active").getAttribute("data-nav");
    for (const [hash, nav] of [["#/upload", "images"], ["#/bloatware", "updates"], ["#/access", "access"], ["", "dashboard"]]) {
      await page.evaluate((h) => { location.hash = h; }, hash);
      await waitFor(async () => (await active()) === nav, { what: `${hash} highlights ${nav}` });
    }
    assert.match(await page.getAttribute("#help-btn", "href"), /index\.html$/);

    await page.locator("body").click({ position: { x: 600, y: 400 } });
    await page.keyboard.press("9");
    await page.locator("#view-access").waitFor({ state: "visible" });
    assert.match(await page.getAttribute("#help-btn", "href"), /setup\.html$/);
    await page.keyboard.press("0");
    assert.equal(await page.evaluate(() => location.hash), "#/access");
    await page.focus("#tech-name");
    await page.keyboard.press("3");
    assert.equal(await page.evaluate(() => location.hash), "#/access");
    assert.equal(await page.inputValue("#tech-name"), "3");
    await page.fill("#tech-name", "");

    await page.keyboard.press("Control+K");
    assert.equal(await page.evaluate(() => document.activeElement.id), "cmd");
    await page.locator("#cmd-menu").waitFor({ state: "visible" });
    assert.equal(await page.locator(".cmd-item").count(), 8);
    await page.keyboard.type("zzzz-nothing");
    await page.locator("#cmd-menu", { hasText: "No matching view, image, or machine." }).waitFor();
    await page.fill("#cmd", "netw");
    await page.keyboard.press("Enter");
    await page.locator("#view-netboot").waitFor({ state: "visible" });
    assert.equal(await page.inputValue("#cmd"), "");
    await page.focus("#cmd");
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Enter");
    await page.locator("#view-images").waitFor({ state: "visible" });
    await page.focus("#cmd");
    await page.keyboard.press("Escape");
    await page.locator("#cmd-menu").waitFor({ state: "hidden" });
    await context.close();
  } finally {
    await server.stop();
  }
});

// Sessions live in the server's memory: a restart ends them. The next refresh, or an action,
// meets 401 and shows the login gate at once; signing in returns to the same view.
test("a lost session shows the login gate without a reload and signing in returns to the view", async () => {
  const server = await startServer();
  try {
    const { context, page, rec } = await openConsole(browser, server, { clock: true });
    await signIn(context);
    await gotoConsole(page, "#/storage");
    await page.locator("#st-table", { hasText: "default" }).waitFor();
    const shown = await page.textContent("#st-table");

    // After a restart, one tick of the 15-second refresh.
    await server.restart();
    await page.clock.fastForward(16000);
    await page.locator("#gate-login").waitFor({ state: "visible" });
    assert.equal(await page.textContent("#gate-tag"), "LOCKED");
    assert.equal(await page.evaluate(() => location.hash), "#/storage");
    assert.equal(await page.locator("#logout").isHidden(), true);
    for (const id of ["top", "shell", "foot"]) assert.equal(await page.locator("#" + id).evaluate((e) => e.inert), true, id);
    // The page under the gate keeps what it showed; no panel turned "unavailable".
    assert.equal(await page.textContent("#st-table"), shown);
    assert.equal(await page.textContent("#img-rows").then((t) => t.includes("login required")), false);

    const done = page.waitForResponse((r) => r.url().endsWith("/api/v1/operations"));
    await page.fill("#login-pw", PASSWORD);
    await page.click("#login-btn");
    await done;
    await page.locator("#gate").waitFor({ state: "hidden" });
    assert.equal(await page.evaluate(() => location.hash), "#/storage");
    assert.equal(await page.locator("#view-storage").isVisible(), true);
    await page.locator("#st-table", { hasText: "default" }).waitFor();

    // An action refused for the lost session shows the gate too.
    await server.restart();
    const before = rec.requests.length;
    await page.selectOption("#lk-select", { label: "5" });
    await page.click("#lk-apply");
    await page.locator("#gate-login").waitFor({ state: "visible" });
    assert.equal(await page.evaluate(() => location.hash), "#/storage");
    assert.ok(rec.requests.slice(before).some((r) => r.method === "GET" && r.path === "/api/v1/auth"));
    await context.close();
  } finally {
    await server.stop();
  }
});
