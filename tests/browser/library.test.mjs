// The image library and the WIM import, against WIM files made by wimlib-imagex.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { startServer, launchBrowser, openConsole, signIn, gotoConsole, holdTimers, makeWim, tempDir, waitFor, curlUpload, adminCookie, textLines, BUILD_DIR } from "./lib.mjs";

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

const imageGets = (rec) => rec.requests.filter((r) => r.method === "GET" && r.path === "/api/v1/images").length;

test("import: a two-image WIM is refused in the browser; X.WIM uploads with progress", async () => {
  const { context, page, rec } = await openConsole(browser, server);
  await signIn(context);
  await gotoConsole(page, "#/upload");

  const two = makeWim(dir, "install.wim", { images: 2, names: ["Windows 11 Pro", "Windows 11 Home"] });
  await page.setInputFiles("#up-file", two);
  await page.locator("#up-msg", { hasText: 'this WIM holds 2 images (1 Windows 11 Pro, 2 Windows 11 Home)' }).waitFor();
  assert.match(await page.textContent("#up-msg"), /so it would silently deploy "Windows 11 Pro"\. Export the edition you want first: dism \/Export-Image .*\/SourceIndex:<n> /);
  await page.fill("#up-name", "two editions");
  await page.click("#up-btn");
  await page.locator("#up-msg", { hasText: "this WIM holds 2 images" }).waitFor();

  const notWim = path.join(dir, "small.wim");
  fs.writeFileSync(notWim, Buffer.alloc(100, 7));
  await page.setInputFiles("#up-file", notWim);
  await page.locator("#up-msg", { hasText: "this file is not a Windows image." }).waitFor();
  assert.equal(rec.requests.filter((r) => r.method === "POST" && r.path === "/api/v1/images").length, 0);

  // A bigger file under a throttled upload, so that the bar can be seen moving.
  const one = makeWim(dir, "X.WIM", { kib: 6 * 1024, names: ["Windows 11 Enterprise"] });
  await page.fill("#up-name", "");
  await page.setInputFiles("#up-file", one);
  await page.locator("#up-msg", { hasText: "ready to upload" }).waitFor();
  assert.equal(await page.inputValue("#up-name"), "X");
  assert.equal(await page.inputValue("#up-os"), "Windows 11 Enterprise");
  assert.match(await page.textContent("#up-msg"), /^Windows 11 Enterprise · x64 · 6\.\d MiB - ready to upload$/);

  await page.fill("#up-cat", "Lab");
  await page.evaluate(() => {
    window.__pct = [];
    new MutationObserver(() => window.__pct.push(document.getElementById("up-pct").textContent))
      .observe(document.getElementById("up-pct"), { childList: true, characterData: true, subtree: true });
  });
  const cdp = await context.newCDPSession(page);
  await cdp.send("Network.enable");
  await cdp.send("Network.emulateNetworkConditions", { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: 2 * 1024 * 1024 });
  const posted = page.waitForResponse((r) => r.request().method() === "POST" && new URL(r.url()).pathname === "/api/v1/images", { timeout: 120000 });
  await page.click("#up-btn");
  await page.locator("#up-progress").waitFor({ state: "visible" });
  const reply = await posted;
  await cdp.send("Network.emulateNetworkConditions", { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
  assert.equal(reply.status(), 201);
  const q = new URL(reply.url()).searchParams;
  assert.equal(q.get("name"), "X");
  assert.equal(q.get("category"), "Lab");
  assert.equal(q.get("created_by"), "web console");
  await page.locator("#up-msg", { hasText: "uploaded ✔" }).waitFor();
  await page.locator("#up-progress").waitFor({ state: "hidden" });
  const seen = await page.evaluate(() => window.__pct);
  assert.ok(seen.some((p) => p !== "0%" && p !== "100%"), `progress between 0 and 100: ${seen.join(" ")}`);
  await context.close();
});

// The check of a file can end after the next file was chosen (a big file's metadata takes
// longer than a small file's header). Here the header read of the first file is held back
// until the second file's check has answered; the late answer must change nothing.
test("import: a late check of the previous file neither overwrites the message nor uploads it", async () => {
  const { context, page, rec } = await openConsole(browser, server);
  await signIn(context);
  await gotoConsole(page, "#/upload");
  const notWim = path.join(dir, "late-small.wim");
  fs.writeFileSync(notWim, Buffer.alloc(100, 7));
  const cases = [
    { file: makeWim(dir, "late-two.wim", { images: 2, names: ["Windows 11 Pro", "Windows 11 Home"] }), first: "this WIM holds 2 images" },
    { file: makeWim(dir, "late-one.wim", { names: ["Windows 11 Enterprise"] }), first: "ready to upload" },
  ];
  for (const c of cases) {
    await page.setInputFiles("#up-file", c.file);
    await page.locator("#up-msg", { hasText: c.first }).waitFor();
    await page.evaluate(() => {
      const read = Blob.prototype.arrayBuffer, parse = DOMParser.prototype.parseFromString;
      window.__held = [];
      window.__parsed = 0;
      Blob.prototype.arrayBuffer = function () {
        const p = read.call(this);
        if (this.size !== 208) return p;  // only a full WIM header waits
        return new Promise((resolve) => window.__held.push(() => resolve(p)));
      };
      DOMParser.prototype.parseFromString = function (...a) {
        window.__parsed++;
        return parse.apply(this, a);
      };
      window.__restore = () => {
        Blob.prototype.arrayBuffer = read;
        DOMParser.prototype.parseFromString = parse;
      };
    });
    await page.fill("#up-name", "late check");
    await page.click("#up-btn");
    await page.waitForFunction(() => window.__held.length === 1);
    await page.setInputFiles("#up-file", notWim);
    await page.locator("#up-msg", { hasText: "this file is not a Windows image." }).waitFor();
    await page.evaluate(() => window.__held.forEach((release) => release()));
    // The held check has read and parsed the first file's metadata, and its continuation has run.
    await page.waitForFunction(() => window.__parsed === 1);
    await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    assert.match(await page.textContent("#up-msg"), /^this file is not a Windows image\./, c.file);
    assert.equal(await page.locator("#up-progress").isHidden(), true);
    await page.evaluate(() => window.__restore());
  }
  assert.equal(rec.requests.filter((r) => r.method === "POST" && r.path === "/api/v1/images").length, 0);
  await context.close();
});

test("library: search, edit that survives a refresh, delete confirm, categories", async () => {
  const { context, page, rec } = await openConsole(browser, server, { clock: true });
  await signIn(context);
  // A second image without an architecture, to be deleted.
  const other = makeWim(dir, "other.wim", { arch: null });
  const up = await context.request.post("/api/v1/images?name=" + encodeURIComponent("Kiosk <b>base</b>"), {
    data: fs.readFileSync(other), headers: { "Content-Type": "application/octet-stream" },
  });
  assert.equal(up.status(), 201);
  await gotoConsole(page, "#/images");
  const rows = page.locator("#img-rows tr[data-id]");
  await waitFor(async () => (await rows.count()) >= 2, { what: "two images" });
  // Server text is shown as text.
  await page.locator("#img-rows .nm", { hasText: "Kiosk <b>base</b>" }).waitFor();
  assert.equal(await page.locator("#img-rows .nm b").count(), 0);

  await page.fill("#img-search", "x64");
  await waitFor(async () => (await rows.count()) === 1, { what: "one x64 image" });
  assert.match(await rows.first().textContent(), /^X/);
  assert.match(await page.textContent("#img-count"), /^1 of \d+ images matching "x64"$/);
  await page.fill("#img-search", "");

  // An open edit keeps its text through the 15-second tick while a field has the focus.
  const row = page.locator('#img-rows tr:has(.nm:text-is("X"))');
  await row.locator('[data-act="edit"]').click();
  const nameField = page.locator('#img-rows tr.editing [data-edit="name"]');
  await nameField.waitFor();
  assert.equal(await page.evaluate(() => document.activeElement.dataset.edit), "name");
  await nameField.fill("X renamed");
  const before = imageGets(rec);
  await page.clock.fastForward(16000);
  await page.waitForTimeout(500);
  assert.equal(imageGets(rec), before, "no refresh while editing");
  assert.equal(await nameField.inputValue(), "X renamed");
  // A re-render (as a category creation makes) keeps the typed text too.
  await page.evaluate(() => renderLibrary());
  assert.equal(await page.locator('#img-rows tr.editing [data-edit="name"]').inputValue(), "X renamed");
  // Once the focus has left, the next tick refreshes; the open row keeps its text.
  await page.locator("#view-images h1").click();
  const refreshed = page.waitForResponse((r) => r.url().endsWith("/api/v1/operations"));
  await page.clock.fastForward(16000);
  await refreshed;
  assert.ok(imageGets(rec) > before, "the refresh after the edit lost the focus");
  assert.equal(await page.locator('#img-rows tr.editing [data-edit="name"]').inputValue(), "X renamed");
  const renamed = page.waitForResponse((r) => r.url().includes("/rename"));
  await page.locator('#img-rows tr.editing [data-act="save"]').click();
  const rr = await renamed;
  assert.deepEqual(rr.request().postDataJSON(), { name: "X renamed", description: "", category: "Lab" });
  await page.locator('#img-rows .nm:text-is("X renamed")').waitFor();

  // Delete needs DELETE typed exactly.
  const kiosk = page.locator('#img-rows tr:has(.nm:text-is("Kiosk <b>base</b>"))');
  await kiosk.locator('[data-act="del"]').click();
  await page.locator("#confirm").waitFor({ state: "visible" });
  assert.equal(await page.textContent("#confirm-message"), 'Delete image "Kiosk <b>base</b>" permanently? Its image file and library record will both be removed.');
  assert.equal(await page.evaluate(() => document.activeElement.id), "confirm-req");
  await page.fill("#confirm-req", "delete");
  assert.equal(await page.locator("#confirm-ok").isDisabled(), true);
  await page.fill("#confirm-req", "DELETE");
  assert.equal(await page.locator("#confirm-ok").isDisabled(), false);
  const deleted = page.waitForResponse((r) => r.request().method() === "DELETE");
  await page.press("#confirm-req", "Enter");
  assert.equal((await deleted).status(), 204);
  await kiosk.waitFor({ state: "detached" });

  // A new category comes from the reply, with no GET of the images.
  const gets = imageGets(rec);
  await page.fill("#cat-new", "Front Office");
  await page.click("#cat-create");
  await page.locator("#cat-msg", { hasText: "category “Front Office” created" }).waitFor();
  await page.locator('#img-chips [data-chip="Front Office"]').waitFor();
  await page.locator('#cat-list .cat-row[data-name="Front Office"]', { hasText: "0 images" }).waitFor();
  assert.equal(imageGets(rec), gets);
  const dup = page.waitForResponse((r) => r.url().endsWith("/api/v1/categories") && r.request().method() === "POST");
  await page.fill("#cat-new", "front office");
  await page.press("#cat-new", "Enter");
  const d = await dup;
  assert.equal(d.status(), 409);
  // The page shows the reply after it came: wait for the refusal's text, not the old message.
  await page.locator("#cat-msg.msg-err", { hasText: (await d.json()).error }).waitFor();
  assert.equal(await page.textContent("#cat-msg"), (await d.json()).error);

  // Renaming the category of the chip filter keeps the filter under the new name.
  await page.click('#img-chips [data-chip="Lab"]');
  await page.locator("#img-count", { hasText: 'in "Lab"' }).waitFor();
  await page.locator('#cat-list .cat-row[data-name="Lab"] [data-cat-act="rename"]').click();
  const field = page.locator('#cat-list .cat-row.editing input');
  await field.fill("Lab PCs");
  await field.press("Enter");
  await page.locator("#cat-msg", { hasText: "renamed “Lab” to “Lab PCs”" }).waitFor();
  await page.locator("#img-count", { hasText: 'in "Lab PCs"' }).waitFor();
  await page.locator('#img-rows .tag:text-is("Lab PCs")').waitFor();
  await context.close();
});

test("a long library goes in by pages as it scrolls; search reaches every image", async () => {
  const { context, page } = await openConsole(browser, server, { viewport: { width: 1280, height: 800 } });
  await signIn(context);
  await gotoConsole(page, "#/images");
  await holdTimers(page);
  await page.evaluate(() => {
    state.images = Array.from({ length: 450 }, (_, i) => ({
      id: (1000000 + i).toString(16).padStart(12, "0"), name: `image ${i}`, size_bytes: 1024 * i,
      created_at: "2026-01-01T00:00:00Z", architecture: i === 449 ? "arm64" : "amd64",
    }));
    state.imagesErr = "";
    renderLibrary();
  });
  const rows = page.locator("#img-rows tr[data-id]");
  assert.equal(await rows.count(), 200);
  assert.equal(await page.textContent("#img-count"), "450 of 450 images");
  for (const want of [400, 450]) {
    await page.locator("#img-rows tr.more").scrollIntoViewIfNeeded();
    await waitFor(async () => (await rows.count()) === want, { what: `${want} rows` });
  }
  assert.equal(await page.locator("#img-rows tr.more").count(), 0);
  await page.fill("#img-search", "arm64");
  await waitFor(async () => (await rows.count()) === 1, { what: "the last image found" });
  assert.match(await rows.first().textContent(), /image 449/);
  await context.close();
});

// Every action button of each row of the tables under `sel` lies inside the window and the
// table's own box (nothing to scroll sideways for), and a click at its middle reaches it.
async function unreachableActions(page, sel) {
  const bad = [];
  const rows = page.locator(`${sel} tr:has(td.acts)`);
  for (let i = 0; i < await rows.count(); i++) {
    if (!(await rows.nth(i).isVisible())) continue;
    await rows.nth(i).evaluate((tr) => tr.scrollIntoView({ block: "center" }));
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
    bad.push(...await rows.nth(i).evaluate((tr) => {
      const out = [];
      const wrap = tr.closest(".table-wrap") || document.documentElement;
      const box = wrap.getBoundingClientRect();
      const left = Math.max(0, box.left), right = Math.min(document.documentElement.clientWidth, box.right);
      if (wrap.scrollWidth > wrap.clientWidth) out.push(`${wrap.scrollWidth - wrap.clientWidth} px of the table lie past its panel`);
      for (const b of tr.querySelectorAll("td.acts .btn")) {
        const r = b.getBoundingClientRect();
        const hit = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);
        if (r.width === 0 || r.left < left - 0.5 || r.right > right + 0.5 || !hit || !b.contains(hit)) {
          out.push(`"${b.textContent}" at ${Math.round(r.left)}-${Math.round(r.right)} px, the table shows ${Math.round(left)}-${Math.round(right)}`);
        }
      }
      return out;
    }));
  }
  return [...new Set(bad)];
}

const long = (n, head = "") => head + "W".repeat(n - [...head].length);

test("names at their bound are stored and shown; one character more is refused; every row keeps its actions at 1,024 and 1,600 px", async () => {
  fs.mkdirSync(OUT, { recursive: true });
  const { context, page, rec } = await openConsole(browser, server, { viewport: { width: 1024, height: 800 } });
  await signIn(context);
  // Two bytes a letter: a bound counted in bytes would refuse these at their length.
  const NAME = long(128, "Ääää"), DESC = long(4096, "Ö "), CAT = long(80, "Ü"), TECH = long(128, "Zoë ");
  const tech = await context.request.post("/api/v1/techs", { data: { name: TECH } });
  assert.equal(tech.status(), 201, await tech.text());
  const { code } = await tech.json();
  const wim = makeWim(dir, "long.wim");
  const status = await curlUpload(server, wim, { name: NAME, description: DESC, category: CAT, os_name: "Windows 11 Pro 24H2", capture_intent: "deployment" },
    { headers: ["Authorization: Bearer " + code] });
  assert.equal(status, 201);
  const cookie = adminCookie(await context.cookies());
  assert.equal(await curlUpload(server, wim, { name: NAME + "W" }, { headers: ["Cookie: " + cookie] }), 400);
  const stored = (await (await context.request.get("/api/v1/images")).json()).filter((i) => i.name.startsWith("Ääää"));
  assert.equal(stored.length, 1);
  assert.deepEqual([stored[0].name, stored[0].description, stored[0].category, stored[0].created_by], [NAME, DESC, CAT, TECH]);
  // The profile fills every column of its row: joins, activation, a password that makes it sensitive.
  const fullProfile = { name: long(128, "Profile "), admin_user: long(128, "admin"), admin_password: "S1teAdmin!pass",
    domain_join_domain: long(256, "corp"), windows_activation: "firmware", first_boot_cmd: "echo ready", after_deploy: "shutdown" };
  for (const [data, pack] of [[fullProfile, false], [{ name: long(128, "Pack ") }, true]]) {
    const r = pack
      ? await context.request.post("/api/v1/drivers?" + new URLSearchParams({ name: data.name, models: long(128) }),
        { data: fs.readFileSync(driverZip()) })
      : await context.request.post("/api/v1/profiles", { data: { ...data, name_template: "ACCT-{SEQ:03}" } });
    assert.ok(r.status() < 300, await r.text());
  }
  // What a boot client reports is stored as sent, however long.
  assert.equal((await context.request.post("/api/v1/events", {
    data: { type: "deploy", result: "success", serial: long(64), hostname: long(300), image_name: long(5000) },
  })).status(), 201);

  // The console's form refuses one character more before anything is sent: a typed name,
  // and a file's name too long to be the image's.
  await gotoConsole(page, "#/upload");
  const posts = () => rec.requests.filter((r) => r.method === "POST" && r.path === "/api/v1/images").length;
  const sent = posts();
  await page.setInputFiles("#up-file", wim);
  await page.locator("#up-msg", { hasText: "ready to upload" }).waitFor();
  await page.fill("#up-name", NAME + "W");
  await page.click("#up-btn");
  await page.locator("#up-msg.msg-err", { hasText: "the image name is 129 characters long; the library takes at most 128 - shorten it to upload" }).waitFor();
  assert.equal(await page.evaluate(() => document.activeElement.id), "up-name");
  const longFile = path.join(dir, long(129, "a") + ".wim");
  fs.copyFileSync(wim, longFile);
  await page.fill("#up-name", "");
  await page.setInputFiles("#up-file", longFile);
  // The typed name's refusal still shows the same words: the file's own is told by its name filled in.
  await page.waitForFunction((want) => document.getElementById("up-name").value === want, long(129, "a"));
  await page.locator("#up-msg.msg-err", { hasText: "the image name is 129 characters long" }).waitFor();
  await page.click("#up-btn");
  await page.locator("#up-msg.msg-err", { hasText: "the image name is 129 characters long" }).waitFor();
  assert.equal(posts(), sent, "nothing is uploaded for a name the library refuses");
  fs.rmSync(longFile);

  await gotoConsole(page, "#/images");
  const row = page.locator(`#img-rows tr[data-id="${stored[0].id}"]`);
  await row.waitFor();
  for (const [w, h] of [[1024, 800], [1600, 900]]) {
    await page.setViewportSize({ width: w, height: h });
    for (const view of ["images", "profiles", "drivers", "access", "activity"]) {
      await page.evaluate((v) => { location.hash = "#/" + v; }, view);
      await page.locator(`#view-${view}`).waitFor({ state: "visible" });
      const unreachable = await unreachableActions(page, `#view-${view}`);
      await page.evaluate(() => window.scrollTo(0, 0));
      await page.screenshot({ path: path.join(OUT, `${view === "images" ? "library" : view}-longest-name-${w}.png`), fullPage: true });
      assert.deepEqual(unreachable, [], `${view} at ${w} px`);
      if (view === "profiles") {
        // The sticky actions would sit over the last columns of a table wider than its panel.
        const over = await page.evaluate(() => { const t = document.querySelector("#view-profiles .table-wrap"); return t.scrollWidth - t.clientWidth; });
        assert.equal(over, 0, `the profile table fits its panel at ${w} px`);
      }
    }
    // The overview's recent activity keeps a long report inside its panel.
    await page.evaluate(() => { location.hash = "#/dashboard"; });
    await page.locator("#recent .r-row").first().waitFor();
    await page.screenshot({ path: path.join(OUT, `overview-longest-name-${w}.png`), fullPage: true });
    // A health row's text reads as lines, not a strip a word or two wide.
    const healthLines = await textLines(page, "#health .h-text");
    assert.ok(healthLines.length > 0);
    assert.ok(Math.max(...healthLines) <= 8, `health rows at ${w} px take ${healthLines} lines`);
    assert.equal(await page.evaluate(() => { const r = document.getElementById("recent"); return r.scrollWidth - r.clientWidth; }), 0);
    assert.equal(await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth), 0);
  }

  // The whole name is in the row, shown cut, with all of it in the tooltip.
  const name = row.locator(".nm");
  assert.equal(await name.textContent(), NAME);
  assert.equal(await name.getAttribute("title"), NAME);
  assert.equal(await row.locator("td:first-child .sub .clip").getAttribute("title"), DESC);

  // A record stored before names had a bound still shows, cut, with every action.
  await page.setViewportSize({ width: 1024, height: 800 });
  await page.evaluate(() => { location.hash = "#/images"; });
  await holdTimers(page);
  await page.evaluate((n) => {
    state.images = [{ ...state.images[0], id: "0000000000ff", name: n, description: n, os_name: n, category: n, created_by: n }, ...state.images];
    renderChips();
    renderLibrary();
  }, long(5000));
  assert.deepEqual(await unreachableActions(page, "#view-images"), []);
  const chips = await page.evaluate(() => { const c = document.getElementById("img-chips"); return c.scrollWidth - c.clientWidth; });
  assert.equal(chips, 0);
  await context.close();
});

let zipPath = "";
function driverZip() {
  if (zipPath) return zipPath;
  const src = path.join(dir, "long-pack");
  fs.mkdirSync(path.join(src, "net"), { recursive: true });
  fs.writeFileSync(path.join(src, "net", "e1d.inf"), "[Version]\r\n");
  zipPath = path.join(dir, "long-pack.zip");
  execFileSync("zip", ["-qr", zipPath, "net"], { cwd: src });
  return zipPath;
}
