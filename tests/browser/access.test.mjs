// Access and security: the fingerprint, technician codes, the save policy and the password.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import path from "node:path";
import { startServer, launchBrowser, openConsole, signIn, gotoConsole, request, PASSWORD } from "./lib.mjs";

let browser, server;
before(async () => {
  browser = await launchBrowser();
  server = await startServer();
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

test("fingerprint: hidden by default, equal to openssl's, copied while hidden", async () => {
  const { context, page } = await openConsole(browser, server);
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: server.url });
  await signIn(context);
  await gotoConsole(page, "#/access");
  const out = execFileSync("openssl", ["x509", "-noout", "-fingerprint", "-sha256", "-in", path.join(server.dataDir, "cert.pem")]).toString();
  const want = out.trim().split("=")[1];
  assert.match(want, /^([0-9A-F]{2}:){31}[0-9A-F]{2}$/);
  await page.locator("#fp-box", { hasText: "••:••:••:••  (hidden)" }).waitFor();
  await page.click("#fp-copy");
  await page.locator("#fp-msg", { hasText: "fingerprint copied" }).waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), want);
  assert.equal(await page.textContent("#fp-box"), "••:••:••:••  (hidden)");
  await page.click("#fp-show");
  assert.equal(await page.textContent("#fp-box"), want);
  assert.equal(await page.textContent("#fp-show"), "hide");
  await page.click("#fp-show");
  assert.equal(await page.textContent("#fp-box"), "••:••:••:••  (hidden)");
  await context.close();
});

test("technician codes: lifetimes sent, one-time reveal, whoami, revoke", async () => {
  const { context, page } = await openConsole(browser, server);
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: server.url });
  await signIn(context);
  await gotoConsole(page, "#/access");
  await page.locator("#tech-rows", { hasText: "no access codes yet" }).waitFor();

  await page.click("#tech-issue");
  await page.locator("#tech-msg", { hasText: "enter the technician's name" }).waitFor();

  const issue = async (name, lifetime, secrets) => {
    await page.fill("#tech-name", name);
    if (lifetime) await page.selectOption("#tech-life", { label: lifetime });
    if (secrets) await page.check("#tech-secrets");
    const req = page.waitForRequest((r) => r.url().endsWith("/api/v1/techs") && r.method() === "POST");
    const reply = page.waitForResponse((r) => r.url().endsWith("/api/v1/techs") && r.request().method() === "POST");
    await page.click("#tech-issue");
    const body = (await req).postDataJSON();
    return { body, reply: await (await reply).json() };
  };
  const a = await issue("Alex <admin>", null, false);
  assert.deepEqual(a.body, { name: "Alex <admin>", valid_hours: 168, no_expiration: false, profile_secrets: false });
  await page.locator("#tech-reveal").waitFor({ state: "visible" });
  assert.equal(await page.textContent("#tech-reveal-name"), "Alex <admin>");
  assert.equal(await page.textContent("#tech-reveal-code"), a.reply.code);
  assert.equal(await page.inputValue("#tech-name"), "");
  await page.click("#tech-reveal-copy");
  await page.locator("#tech-msg", { hasText: "code copied" }).waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), a.reply.code);

  const b = await issue("Blair", "No expiration — until revoked", true);
  assert.deepEqual(b.body, { name: "Blair", valid_hours: 0, no_expiration: true, profile_secrets: true });
  assert.equal(await page.isChecked("#tech-secrets"), false);
  await page.locator("#tech-rows tr", { hasText: "Blair" }).waitFor();
  const blair = page.locator("#tech-rows tr", { hasText: "Blair" });
  assert.match(await blair.textContent(), /no expiration — revoke manually/);
  assert.match(await blair.textContent(), /allowed/);
  const alex = page.locator("#tech-rows tr", { hasText: "Alex <admin>" });
  assert.match(await alex.textContent(), /blocked/);
  assert.match(await alex.textContent(), new RegExp(a.reply.code.slice(0, 4)));
  assert.doesNotMatch(await page.textContent("#tech-rows"), new RegExp(a.reply.code));

  const who = await request(server.url + "/api/v1/whoami", { headers: { Authorization: "Bearer " + b.reply.code } });
  assert.equal(who.status, 200);
  assert.equal(who.json.role, "technician");
  assert.equal(who.json.name, "Blair");

  // Revoking asks first; the code stops working.
  await blair.locator("[data-revoke]").click();
  assert.equal(await page.textContent("#confirm-message"), "Revoke Blair's access code? Their boot USB stops working immediately.");
  await page.click("#confirm-ok");
  await blair.waitFor({ state: "detached" });
  const gone = await request(server.url + "/api/v1/whoami", { headers: { Authorization: "Bearer " + b.reply.code } });
  assert.equal(gone.status, 401);
  await context.close();
});

test("the policy box goes back after a refused save", async () => {
  const { context, page } = await openConsole(browser, server);
  await signIn(context);
  let saved = true;
  await page.route("**/api/v1/techs/policy", async (route) => {
    if (route.request().method() === "GET") {
      return route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ save_code_on_media: saved }) });
    }
    return route.fulfill({ status: 500, contentType: "application/json", body: JSON.stringify({ error: "disk on fire" }) });
  });
  await gotoConsole(page, "#/access");
  const box = page.locator("#tech-policy");
  await page.waitForFunction(() => !document.getElementById("tech-policy").disabled);
  assert.equal(await box.isChecked(), true);
  const posted = page.waitForRequest((r) => r.url().endsWith("/techs/policy") && r.method() === "POST");
  await box.click();
  assert.deepEqual((await posted).postDataJSON(), { save_code_on_media: false });
  await page.locator("#policy-msg", { hasText: "could not save the policy: disk on fire" }).waitFor();
  assert.equal(await box.isChecked(), true);
  assert.equal(await box.isDisabled(), false);
  await context.close();
});

test("password change: the server's refusal, then the new password signs in", async () => {
  const { context, page } = await openConsole(browser, server);
  await signIn(context);
  await gotoConsole(page, "#/access");
  await page.fill("#pw-current", "wrong wrong wrong");
  await page.fill("#pw-new", "a brand new password");
  await page.click("#pw-change");
  await page.locator("#pw-msg", { hasText: "current password is wrong" }).waitFor();
  assert.equal(await page.inputValue("#pw-new"), "a brand new password");

  await page.fill("#pw-current", PASSWORD);
  await page.fill("#pw-new", "short");
  await page.click("#pw-change");
  await page.locator("#pw-msg", { hasText: "new password must be 12 to 1024 bytes" }).waitFor();

  await page.fill("#pw-new", "a brand new password");
  await page.click("#pw-change");
  await page.locator("#pw-msg", { hasText: "password changed ✔" }).waitFor();
  assert.equal(await page.inputValue("#pw-current"), "");
  assert.equal(await page.inputValue("#pw-new"), "");

  await page.click("#logout");
  await page.locator("#gate-login").waitFor({ state: "visible" });
  await page.fill("#login-pw", PASSWORD);
  await page.press("#login-pw", "Enter");
  await page.locator("#login-msg", { hasText: "wrong password" }).waitFor();
  await page.fill("#login-pw", "a brand new password");
  await page.press("#login-pw", "Enter");
  await page.locator("#gate").waitFor({ state: "hidden" });
  await page.locator("#status-pill", { hasText: "kelm online" }).waitFor();
  await context.close();
});
