// The Activity view: fleet, assignments and audit log from injected state; the machine dialog
// against routed replies; the assignment form, the CSV export and a signed webhook test against
// the real server.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import { startServer, launchBrowser, openConsole, signIn, gotoConsole, holdTimers, makeWim, tempDir, curlUpload, adminCookie } from "./lib.mjs";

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

const NOW = "2026-03-02T10:00:00Z";
const machines = [
  { serial: "SER1", model: "Latitude 5440", mac: "aa:bb:cc:dd:ee:01", last_seen: NOW, last_activity: "deploy", last_hostname: "ACC-01", deploys: 2, captures: 0 },
  { serial: "", model: "OptiPlex", mac: "AA-BB-CC-DD-EE-02", last_seen: NOW, deploys: 0, captures: 1 },
  { serial: "ser3", model: "", mac: "", last_seen: NOW, deploys: 1, captures: 1 },
];

async function activityPage() {
  const { context, page, rec } = await openConsole(browser, server);
  await signIn(context);
  await gotoConsole(page, "#/activity");
  await holdTimers(page);
  return { context, page, rec };
}

test("fleet rows: buttons by serial and MAC, pending assignments matched by serial or MAC", async () => {
  const { context, page } = await activityPage();
  const got = await page.evaluate((ms) => {
    Object.assign(state, {
      machines: ms,
      images: [{ id: "img1", name: "Win11", architecture: "amd64" }],
      profiles: [{ id: "p1", name: "Accounting" }],
      assignments: [
        { id: "a1", mac: "aabbccddee02", image_id: "img1", image_name: "Win11 by MAC", created_at: "2026-03-01T10:00:00Z" },
        { id: "a2", serial: "SER3", image_id: "gone", image_name: "Old image", profile_id: "p-gone", profile_name: "Old profile", created_at: "2026-03-01T10:00:00Z" },
        { id: "a3", serial: "SER1", image_id: "gone", image_name: "Done image", created_at: "2026-03-01T10:00:00Z", completed_at: "2026-03-01T12:00:00Z", completed_by: "Dana", hostname: "ACC-01" },
      ],
    });
    render();
    return [...document.querySelectorAll("#fleet-rows tr")].map((tr) => ({
      text: tr.textContent,
      acts: [...tr.querySelectorAll("[data-m-act]")].map((b) => b.textContent),
      assigned: tr.querySelector(".assigned")?.textContent || "",
    }));
  }, machines);
  assert.deepEqual(got.map((r) => r.acts), [["details", "assign", "wake"], ["assign", "wake"], ["details", "assign"]]);
  // The first machine's only assignment is completed; the second matches by MAC alone, the
  // third by serial in another case.
  assert.deepEqual(got.map((r) => r.assigned), ["", "assigned: Win11 by MAC", "assigned: Old image"]);

  const asg = await page.evaluate(() => [...document.querySelectorAll("#asg-rows tr")].map((tr) => [...tr.cells].map((c) => c.textContent)));
  assert.deepEqual(asg[0].slice(0, 5), ["—AA-BB-CC-DD-EE-02", "Win11 by MAC", "none", "unchanged", "waiting for the PC"]);
  assert.deepEqual(asg[1].slice(1, 4), ["Old imageno longer in the library", "Old profileprofile deleted", "from the profile"]);
  assert.equal(asg[2][1], "Done image", "a completed assignment is not marked as missing its image");
  assert.match(asg[2][4], /^deployed.* by Dana as ACC-01$/);
  assert.deepEqual([asg[0][5], asg[2][5]], ["cancel", "clear"]);

  // "assign" on a fleet row fills the form and warns about the pending assignment.
  await page.locator("#fleet-rows tr").nth(1).locator('[data-m-act="assign"]').click();
  assert.equal(await page.inputValue("#asg-mac"), "AA-BB-CC-DD-EE-02");
  assert.equal(await page.textContent("#asg-msg"), "this PC already has an assignment (Win11 by MAC); assigning again replaces it");
  assert.equal(await page.evaluate(() => document.activeElement.id), "asg-image");
  assert.deepEqual(await page.locator("#asg-image option").allTextContents(), ["choose an image", "Win11 - x64"]);

  // Failed GETs show "unavailable".
  const empty = await page.evaluate(() => {
    Object.assign(state, { machines: null, assignments: null, events: null, webhook: null });
    render();
    return ["#fleet-rows", "#asg-rows", "#ev-rows", "#wh-status", "#wh-rows"].map((s) => document.querySelector(s).textContent)
      .concat([document.getElementById("ev-count").textContent, String(document.getElementById("ev-pager").hidden)]);
  });
  assert.deepEqual(empty, ["unavailable", "unavailable", "unavailable", "unavailable", "unavailable", "", "true"]);
  await context.close();
});

test("wake posts the MAC (intercepted, nothing is sent) and the button reports it", async () => {
  const { context, page } = await activityPage();
  let body = null;
  await page.route("**/api/v1/wake", async (route) => {
    body = route.request().postDataJSON();
    await route.fulfill({ status: 200, contentType: "application/json", body: '{"sent":true}' });
  });
  await page.evaluate((ms) => { state.machines = ms; state.assignments = []; render(); }, machines);
  const b = page.locator("#fleet-rows tr").first().locator('[data-m-act="wake"]');
  await b.click();
  await page.locator("#fleet-rows tr").first().locator('[data-m-act="wake"]', { hasText: "sent" }).waitFor();
  assert.deepEqual(body, { mac: "aa:bb:cc:dd:ee:01" });
  await page.locator("#fleet-rows tr").first().locator('[data-m-act="wake"]', { hasText: /^wake$/ }).waitFor();
  await context.close();
});

test("the audit pager shows 1-10 of 11, then 11-11, and shrinks with the list", async () => {
  const { context, page } = await activityPage();
  const view = () => page.evaluate(() => ({
    count: document.getElementById("ev-count").textContent,
    range: document.getElementById("ev-range").textContent,
    hidden: document.getElementById("ev-pager").hidden,
    rows: document.querySelectorAll("#ev-rows tr").length,
    newer: document.getElementById("ev-newer").disabled,
    older: document.getElementById("ev-older").disabled,
    first: document.querySelector("#ev-rows tr").cells[1].textContent,
  }));
  await page.evaluate(() => {
    state.events = Array.from({ length: 11 }, (_, i) => ({ id: "e" + i, time: "2026-03-02T10:00:00Z", type: "op" + i, result: i === 3 ? "failure" : "success", message: i === 3 ? "disk too small" : "", serial: i % 2 ? "S" + i : "", duration_s: 125 }));
    render();
  });
  assert.deepEqual(await view(), { count: "11 audit events", range: "showing 1-10 of 11", hidden: false, rows: 10, newer: true, older: false, first: "op0" });
  const r3 = await page.evaluate(() => [...document.querySelectorAll("#ev-rows tr")[3].cells].map((c) => c.textContent));
  assert.deepEqual(r3.slice(2, 9), ["faildisk too small", "—", "S3", "—", "—", "2m 5s", "logs"]);
  await page.click("#ev-older");
  assert.deepEqual(await view(), { count: "11 audit events", range: "showing 11-11 of 11", hidden: false, rows: 1, newer: false, older: true, first: "op10" });
  await page.evaluate(() => { state.events = state.events.slice(0, 10); render(); });
  assert.deepEqual(await view(), { count: "10 audit events", range: "showing 1-10 of 10", hidden: true, rows: 10, newer: true, older: true, first: "op0" });
  await context.close();
});

test("machine dialog: routed and real logs and boot reports, 404 reads unavailable, closed early stays closed", async () => {
  const { context, page } = await activityPage();
  await page.evaluate((ms) => {
    Object.assign(state, {
      machines: ms, assignments: [], media: { kelm_version: "1.4.0" },
      events: [
        { id: "e2", time: "2026-03-02T10:00:00Z", type: "deploy", result: "failure", serial: "SER1", image_name: "Win11", message: "disk too small", session: "s2" },
        { id: "e1", time: "2026-03-01T10:00:00Z", type: "capture", result: "success", serial: "SER1", hostname: "ACC-01", session: "s1" },
        { id: "e0", time: "2026-03-01T09:00:00Z", type: "deploy", result: "success", serial: "OTHER" },
      ],
    });
    render();
  }, machines);
  let release;
  const held = new Promise((r) => { release = r; });
  let hold = true;
  await page.route("**/api/v1/logs?**", async (route) => {
    if (hold) await held;
    await route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify([
      { name: "SER1_s2.log", serial: "SER1", session: "s2", kind: "session", size_bytes: 2048, modified_at: "2026-03-02T10:01:00Z" },
      { name: "SER1_s2_dism-apply.log", serial: "SER1", session: "s2", kind: "dism-apply", size_bytes: 10, modified_at: "2026-03-02T10:02:00Z" },
    ]) });
  });
  await page.route("**/api/v1/boot-reports?**", async (route) => {
    if (hold) await held;
    await route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify([
      { received_at: "2026-03-02T09:00:00Z", client: { version: "1.3.9" }, environment: { firmware: "uefi", secure_boot: true }, machine: { serial: "SER1" },
        network: { adapter_present: true, useful_ipv4: "10.0.0.5" }, problem_devices: [{ instance_id: "PCI\\VEN_1", description: "Ethernet Controller", hardware_ids: ["PCI\\VEN_8086&DEV_15F3"] }] },
      { captured_at: "2026-03-01T09:00:00Z", client: { version: "1.3.0-dev" }, environment: {}, machine: { serial: "SER1" }, network: { adapter_present: true } },
      { captured_at: "2026-03-01T08:00:00Z", client: { version: "" }, environment: { firmware: "bios" }, machine: { serial: "ser1" }, network: {} },
    ]) });
  });

  // Closed before the replies arrive: it stays closed.
  await page.locator("#fleet-rows tr").first().locator('[data-m-act="details"]').click();
  await page.locator("#machine").waitFor({ state: "visible" });
  assert.equal(await page.textContent("#machine-title"), "Latitude 5440 - SER1");
  assert.equal(await page.textContent("#machine-body"), "loading…");
  assert.equal(await page.evaluate(() => document.activeElement.id), "machine-close");
  await page.keyboard.press("Escape");
  assert.equal(await page.locator("#machine").isHidden(), true);
  hold = false;
  release();
  await page.waitForResponse((r) => r.url().includes("/boot-reports"));
  await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
  assert.equal(await page.locator("#machine").isHidden(), true);
  assert.equal(await page.textContent("#machine-body"), "loading…");

  // From an audit row, focused on its session.
  await page.locator("#ev-rows tr").first().locator("[data-ev]").click();
  await page.locator("#machine-body h3", { hasText: "boot reports" }).waitFor();
  const body = page.locator("#machine-body");
  assert.match(await body.locator(".m-summary").textContent(), /^serial SER1 · model Latitude 5440 · mac aa:bb:cc:dd:ee:01 · last name ACC-01 · last seen /);
  const tables = await body.locator("table").evaluateAll((ts) => ts.map((t) => [...t.tBodies[0].rows].map((r) => ({ hl: r.classList.contains("hl"), cells: [...r.cells].map((c) => c.textContent) }))));
  assert.equal(tables.length, 3);
  assert.deepEqual(tables[0].map((r) => [r.hl, ...r.cells.slice(1)]), [
    [true, "deploy", "fail", "Win11", "disk too small"],
    [false, "capture", "ok", "—", "named ACC-01"],
  ]);
  assert.deepEqual(tables[1].map((r) => [r.hl, ...r.cells.slice(1)]), [
    [true, "session log", "s2", "2.0 KiB", "open"],
    [true, "DISM log - apply", "s2", "10 B", "open"],
  ]);
  assert.equal(await body.locator('a[href="/api/v1/logs/SER1_s2_dism-apply.log"][target="_blank"]').count(), 1);
  // Exact serial only: the lower-case "ser1" report is not this machine's.
  assert.deepEqual(tables[2].map((r) => r.cells.slice(1)), [
    ["1.3.9older than this Kelm", "UEFI, Secure Boot on", "10.0.0.5", "Ethernet Controller PCI\\VEN_8086&DEV_15F3"],
    ["1.3.0-dev", "—", "adapter, no address", "none"],
  ]);
  await page.click("#machine-close");

  // The real routes: a log the boot client uploaded, and no boot reports.
  await page.unroute("**/api/v1/logs?**");
  await page.unroute("**/api/v1/boot-reports?**");
  const up = await context.request.post("/api/v1/logs?serial=SER1&session=20260302-100000", { data: "boot client log\n", headers: { "Content-Type": "text/plain" } });
  assert.equal(up.status(), 204, await up.text());
  await page.locator("#fleet-rows tr").first().locator('[data-m-act="details"]').click();
  await page.locator("#machine-body h3", { hasText: "boot reports" }).waitFor();
  let sections = await body.evaluate((b) => [...b.querySelectorAll("h3")].map((h) => h.nextElementSibling.textContent));
  assert.match(sections[1], /session log20260302-100000.*16 Bopen$/);
  assert.equal(sections[2], "no boot reports");
  const href = await body.locator("a", { hasText: "open" }).getAttribute("href");
  assert.equal(await (await context.request.get(href)).text(), "boot client log\n");
  await page.click("#machine-close");

  // A server without these routes answers 404 from its file server.
  await page.route(/\/api\/v1\/(logs|boot-reports)\?/, (route) => route.fulfill({ status: 404, contentType: "text/plain", body: "404 page not found\n" }));
  await page.locator("#fleet-rows tr").first().locator('[data-m-act="details"]').click();
  await page.locator("#machine-body h3", { hasText: "boot reports" }).waitFor();
  sections = await body.evaluate((b) => [...b.querySelectorAll("h3")].map((h) => h.nextElementSibling.textContent));
  assert.deepEqual(sections.slice(1), ["unavailable", "unavailable"]);
  await page.mouse.click(5, 5);
  assert.equal(await page.locator("#machine").isHidden(), true);
  await context.close();
});

test("the assignment form: three refusals move focus, then a real assignment and its cancel", async () => {
  const { context, page, rec } = await openConsole(browser, server);
  await signIn(context);
  const cookie = adminCookie(await context.cookies());
  assert.equal(await curlUpload(server, makeWim(dir, "asg.wim"), { name: "Win11 Sales" }, { headers: ["Cookie: " + cookie] }), 201);
  const prof = await context.request.post("/api/v1/profiles", { data: { name: "Sales" } });
  await gotoConsole(page, "#/activity");
  await page.locator("#asg-image option", { hasText: "Win11 Sales - x64" }).waitFor({ state: "attached" });

  const refusal = async (text, field) => {
    await page.click("#asg-submit");
    assert.equal(await page.textContent("#asg-msg"), text);
    assert.equal(await page.evaluate(() => document.activeElement.id), field);
    await page.locator("#asg-submit").focus();
  };
  const before = rec.requests.filter((r) => r.method === "POST").length;
  await refusal("enter the PC's serial number or MAC address", "asg-serial");
  await page.fill("#asg-mac", "00-1a-2b-3c-4d-5e");
  await refusal("choose an image", "asg-image");
  await page.selectOption("#asg-image", { label: "Win11 Sales - x64" });
  await page.fill("#asg-name", "SALES-07");
  await refusal("a computer name is applied by a deployment profile - choose one as well", "asg-profile");
  assert.equal(rec.requests.filter((r) => r.method === "POST").length, before, "nothing is sent for a refusal");

  let sent;
  if (prof.status() === 200 || prof.status() === 201) {
    await page.selectOption("#asg-profile", { label: "Sales" });
    sent = page.waitForRequest((r) => r.url().endsWith("/api/v1/assignments") && r.method() === "POST");
  } else {
    await page.fill("#asg-name", "");
    sent = page.waitForRequest((r) => r.url().endsWith("/api/v1/assignments") && r.method() === "POST");
  }
  await page.fill("#asg-note", "  front desk  ");
  await page.click("#asg-submit");
  const req = await sent;
  assert.deepEqual(Object.keys(req.postDataJSON()), ["serial", "mac", "image_id", "profile_id", "computer_name", "note"]);
  assert.equal(req.postDataJSON().note, "front desk");
  await page.locator("#asg-msg.msg-ok").waitFor();
  assert.match(await page.textContent("#asg-msg"), /^assigned Win11 Sales to 00-1A-2B-3C-4D-5E/);
  assert.equal(await page.inputValue("#asg-mac"), "", "the form is cleared");
  const row = page.locator("#asg-rows tr[data-id]");
  await row.waitFor();
  assert.match(await row.textContent(), /waiting for the PC/);
  await row.locator("[data-asg-del]").click();
  await page.locator("#asg-rows", { hasText: "no assignments - use assign on a fleet row" }).waitFor();
  await context.close();
});

test("the CSV link downloads the 12-column audit file", async () => {
  const { context, page } = await openConsole(browser, server);
  await signIn(context);
  for (const ev of [
    { type: "deploy", result: "success", serial: "CSV1", hostname: "a,b", image_name: "Win11", duration_s: 60 },
    { type: "capture", result: "failure", serial: "CSV2", message: "said \"no\"" },
  ]) assert.equal((await context.request.post("/api/v1/events", { data: ev })).status(), 201);
  await gotoConsole(page, "#/activity");
  await page.locator("#ev-rows", { hasText: "CSV2" }).waitFor();
  const [download] = await Promise.all([page.waitForEvent("download"), page.click("#ev-csv")]);
  const text = fs.readFileSync(await download.path(), "utf8");
  const lines = text.trim().split(/\r?\n/);
  assert.equal(lines[0], "time,type,result,technician,serial,model,mac,hostname,image,profile,duration_s,message");
  assert.equal(lines[0].split(",").length, 12);
  assert.ok(lines.some((l) => l.includes("CSV1") && l.includes('"a,b"')), text);
  await context.close();
});

test("webhook: regenerate, a test to a loopback receiver is delivered and its signature verifies", async () => {
  const got = [];
  const receiver = http.createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      got.push({ headers: req.headers, body: Buffer.concat(chunks) });
      res.writeHead(200, { "Content-Type": "text/plain" });
      res.end("ok");
    });
  });
  await new Promise((r) => receiver.listen(0, "127.0.0.1", r));
  const url = `http://127.0.0.1:${receiver.address().port}/hook`;
  try {
    const { context, page } = await openConsole(browser, server);
    await signIn(context);
    await gotoConsole(page, "#/activity");
    await page.locator("#wh-status", { hasText: "not set — deliveries go out unsigned" }).waitFor();
    await page.check("#wh-enabled");
    await page.fill("#wh-url", "");
    await page.click("#wh-apply");
    assert.equal(await page.textContent("#wh-msg"), "enter a URL");

    // Regenerating saves the edited form as well.
    await page.fill("#wh-url", url);
    await page.selectOption("#wh-format", "raw");
    await page.click("#wh-regen");
    await page.locator("#confirm", { hasText: "regenerate webhook secret" }).waitFor();
    await page.click("#confirm-ok");
    await page.locator("#wh-msg", { hasText: "new secret generated — copy it now, it won't be shown again" }).waitFor();
    const secret = await page.textContent("#wh-secret-code");
    assert.ok(secret.length >= 16, secret);
    await page.locator("#wh-status", { hasText: "enabled" }).waitFor();
    await page.locator("#wh-status", { hasText: "set" }).waitFor();
    assert.equal(await page.locator("#wh-status .bad").count(), 0);

    await page.click("#wh-test");
    await page.locator("#wh-msg", { hasText: "test event delivered ✔ (HTTP 200) — check the receiving system" }).waitFor();
    assert.equal(got.length, 1);
    const want = "sha256=" + crypto.createHmac("sha256", secret).update(got[0].body).digest("hex");
    assert.equal(got[0].headers["x-corvane-signature"], want);
    assert.equal(JSON.parse(got[0].body.toString()).type, "deploy");

    // A form that differs from what is saved asks for apply.
    await page.fill("#wh-url", url + "?other=1");
    await page.click("#wh-test");
    await page.locator("#wh-msg", { hasText: "test event delivered ✔ (HTTP 200) — now click apply to save, or real events will not be sent" }).waitFor();
    await context.close();
  } finally {
    receiver.close();
  }
});

test("deleting what a pending assignment uses: the confirmation counts it, then the assignment says so", async () => {
  const { context, page } = await openConsole(browser, server);
  await signIn(context);
  const cookie = adminCookie(await context.cookies());
  assert.equal(await curlUpload(server, makeWim(dir, "gone.wim"), { name: "Win11 Gone" }, { headers: ["Cookie: " + cookie] }), 201);
  const images = await (await context.request.get("/api/v1/images")).json();
  const image = images.find((i) => i.name === "Win11 Gone");
  for (const serial of ["GONE-1", "GONE-2"]) {
    const made = await context.request.post("/api/v1/assignments", { data: { serial, image_id: image.id } });
    assert.equal(made.status(), 201);
  }
  await gotoConsole(page, "#/images");
  const row = page.locator('#img-rows tr:has(.nm:text-is("Win11 Gone"))');
  await row.locator('[data-act="del"]').click();
  await page.locator("#confirm").waitFor({ state: "visible" });
  assert.equal(await page.textContent("#confirm-message"), 'Delete image "Win11 Gone" permanently? Its image file and library record will both be removed. ' +
    "2 pending assignments use it: their PCs will not get that deployment at the next boot.");
  await page.fill("#confirm-req", "DELETE");
  const deleted = page.waitForResponse((r) => r.request().method() === "DELETE");
  await page.click("#confirm-ok");
  assert.equal((await deleted).status(), 204);

  await gotoConsole(page, "#/activity");
  const gone = page.locator('#asg-rows tr:has-text("GONE-1")');
  await gone.waitFor();
  assert.equal(await gone.locator("td").nth(4).textContent(), "image deletedthe PC cannot get this deployment - cancel it and assign again");
  for (const a of await (await context.request.get("/api/v1/assignments")).json()) {
    if (a.image_id === image.id) assert.equal(a.image_missing, true);
    await context.request.delete("/api/v1/assignments/" + a.id);
  }
  await context.close();
});
