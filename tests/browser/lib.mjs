// Shared pieces of the browser tests: the real corvane-server on loopback with a fresh data
// folder, Debian's chromium driven by playwright-core, and small HTTP and fixture helpers.
import { spawn, execFileSync } from "node:child_process";
import { createRequire } from "node:module";
import crypto from "node:crypto";
import fs from "node:fs";
import https from "node:https";
import net from "node:net";
import os from "node:os";
import path from "node:path";

const here = path.dirname(new URL(import.meta.url).pathname);
export const SOURCE_DIR = process.env.CORVANE_SOURCE_DIR || path.resolve(here, "../..");
export const BUILD_DIR = process.env.CORVANE_BUILD_DIR || path.join(SOURCE_DIR, "build-asan");
export const SERVER_BIN = process.env.CORVANE_SERVER_BIN || path.join(BUILD_DIR, "cmd/server/corvane-server");
// playwright-core is installed by `npm ci` into the build folder (or beside this file).
const builtModules = path.join(BUILD_DIR, "tests/browser");
const modulesDir = process.env.CORVANE_BROWSER_MODULES ||
  (fs.existsSync(path.join(builtModules, "node_modules/playwright-core")) ? builtModules : here);
const require = createRequire(path.join(modulesDir, "package.json"));
export const { chromium } = require("playwright-core");

export const PASSWORD = "correct horse battery";

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

export async function waitFor(cond, { timeout = 60000, interval = 100, what = "condition" } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await cond();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, interval));
  }
}

// One HTTPS request to the server; the certificate is the server's own self-signed one.
export function request(url, { method = "GET", headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = https.request(url, { method, headers, rejectUnauthorized: false }, (res) => {
      const chunks = [];
      res.on("data", (c) => chunks.push(c));
      res.on("end", () => {
        const text = Buffer.concat(chunks).toString("utf8");
        let json = null;
        try { json = JSON.parse(text); } catch { json = null; }
        resolve({ status: res.statusCode, headers: res.headers, text, json });
      });
    });
    req.on("error", reject);
    req.setTimeout(120000, () => req.destroy(new Error("request timed out")));
    if (body !== undefined) req.write(typeof body === "string" || Buffer.isBuffer(body) ? body : JSON.stringify(body));
    req.end();
  });
}

export async function startServer({ args = [], env = {}, dataDir } = {}) {
  const root = tempDir("corvane-browser-");
  dataDir = dataDir || path.join(root, "data");
  const port = await freePort();
  const logPath = path.join(root, "server.log");
  const url = `https://127.0.0.1:${port}`;
  const readLog = () => fs.readFileSync(logPath, "utf8");
  let child = null, exited = null;
  const launch = async () => {
    const log = fs.openSync(logPath, "a");
    exited = null;
    child = spawn(SERVER_BIN, ["-data", dataDir, "-addr", `127.0.0.1:${port}`, "-name", "test-kelm", "-no-discovery", ...args], {
      env: { ...process.env, CORVANE_UPDATE_URL: "off", ASAN_OPTIONS: process.env.ASAN_OPTIONS || "detect_leaks=0", ...env },
      stdio: ["ignore", log, log],
    });
    fs.closeSync(log);
    const self = child;
    child.on("exit", (code, sig) => { if (child === self) exited = { code, sig }; });
    await waitFor(async () => {
      if (exited) throw new Error(`corvane-server exited at start (${JSON.stringify(exited)}):\n${readLog()}`);
      try {
        return (await request(url + "/api/v1/ping")).status === 200;
      } catch {
        return false;
      }
    }, { timeout: 120000, interval: 200, what: "corvane-server to answer" });
  };
  const halt = async () => {
    if (!exited) {
      child.kill("SIGTERM");
      await waitFor(() => exited, { timeout: 20000, what: "server exit" }).catch(() => child.kill("SIGKILL"));
    }
  };
  await launch();
  return {
    url, port, dataDir, root, log: readLog,
    // The same data folder and address: what is stored survives, the sessions (kept in memory) do not.
    async restart() {
      await halt();
      await launch();
    },
    async stop() {
      await halt();
      fs.rmSync(root, { recursive: true, force: true });
    },
  };
}

// With trustServer the browser takes that server's certificate as valid (by its public key)
// instead of ignoring an error: Chromium keeps no documents in its cache that came with one.
export async function launchBrowser({ trustServer } = {}) {
  const args = ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage"];
  if (trustServer) {
    const cert = path.join(trustServer.dataDir, "cert.pem");
    const der = execFileSync("openssl", ["x509", "-in", cert, "-pubkey", "-noout"]);
    const spki = execFileSync("openssl", ["pkey", "-pubin", "-outform", "der"], { input: der });
    args.push("--ignore-certificate-errors-spki-list=" + crypto.createHash("sha256").update(spki).digest("base64"));
  }
  return chromium.launch({
    executablePath: process.env.CORVANE_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    timeout: 120000,
    args,
  });
}

// A page that records CSP violations, page errors and every API request it makes.
export async function openConsole(browser, server, { viewport = { width: 1280, height: 800 }, clock = false, hash = "" } = {}) {
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport, baseURL: server.url });
  context.setDefaultTimeout(60000);
  const page = await context.newPage();
  const rec = { errors: [], csp: [], requests: [] };
  page.on("pageerror", (e) => rec.errors.push(String(e)));
  page.on("console", (m) => {
    if (m.type() === "error" && /Content Security Policy/i.test(m.text())) rec.csp.push(m.text());
  });
  page.on("request", (r) => {
    const u = new URL(r.url());
    if (u.pathname.startsWith("/api/")) rec.requests.push({ method: r.method(), path: u.pathname, search: u.search });
  });
  await page.addInitScript(() => {
    window.__csp = [];
    document.addEventListener("securitypolicyviolation", (e) => window.__csp.push(`${e.violatedDirective} ${e.blockedURI}`));
  });
  if (clock) await page.clock.install();
  return { context, page, rec };
}

// Signs the browser context in through the API (the setup call signs in too).
export async function signIn(context, password = PASSWORD) {
  const r = await context.request.post("/api/v1/auth/setup", { data: { password } });
  if (r.status() === 200) return;
  const l = await context.request.post("/api/v1/auth/login", { data: { password } });
  if (l.status() !== 200) throw new Error(`sign-in failed: ${l.status()} ${await l.text()}`);
}

export async function gotoConsole(page, hash = "#/dashboard") {
  const refreshed = page.waitForResponse((r) => r.url().endsWith("/api/v1/operations"), { timeout: 60000 });
  await page.goto("/" + hash);
  await refreshed;
  await page.waitForFunction(() => document.getElementById("status-pill").textContent.includes("online"));
  await exposeConsole(page);
}

// The console's modules, for state injection: what they export becomes a global of the page
// (the same objects and functions the console uses; its page-wide variables are `vars`).
const consoleModules = fs.readdirSync(path.join(SOURCE_DIR, "web")).filter((f) => f.endsWith(".js")).map((f) => "/" + f);
export async function exposeConsole(page) {
  await page.evaluate(async (mods) => {
    for (const m of mods) Object.assign(window, await import(m));
  }, consoleModules);
}

// A WIM made by wimlib-imagex from a folder of `kib` KiB of random data per image.
export function makeWim(dir, name, { images = 1, kib = 16, arch = "9", names } = {}) {
  const src = path.join(dir, name + ".src");
  fs.mkdirSync(src, { recursive: true });
  fs.writeFileSync(path.join(src, "data.bin"), crypto.randomBytes(kib * 1024));
  const wim = path.join(dir, name);
  const label = (i) => (names ? names[i - 1] : `Image ${i}`);
  execFileSync("wimlib-imagex", ["capture", src, wim, label(1), "--compress=none"], { stdio: "ignore" });
  for (let i = 2; i <= images; i++) execFileSync("wimlib-imagex", ["append", src, wim, label(i)], { stdio: "ignore" });
  if (arch !== null) {
    for (let i = 1; i <= images; i++) {
      execFileSync("wimlib-imagex", ["info", wim, String(i), "--image-property", `WINDOWS/ARCH=${arch}`], { stdio: "ignore" });
    }
  }
  return wim;
}

export function adminCookie(cookies) {
  const c = cookies.find((x) => x.name === "corvane_session");
  return c ? `corvane_session=${c.value}` : "";
}

// Uploads a file with curl, as the boot client would; resolves once curl ends.
export function curlUpload(server, file, query, { headers = [], limitRate } = {}) {
  const args = ["-sk", "--max-time", "600", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST", "--data-binary", "@" + file,
    "-H", "Content-Type: application/octet-stream"];
  for (const h of headers) args.push("-H", h);
  if (limitRate) args.push("--limit-rate", limitRate);
  args.push(`${server.url}/api/v1/images?${new URLSearchParams(query)}`);
  const child = spawn("curl", args, { stdio: ["ignore", "pipe", "inherit"] });
  let out = "";
  child.stdout.on("data", (d) => { out += d; });
  return new Promise((resolve) => child.on("exit", () => resolve(Number(out))));
}

// For state injection: the page's own refresh and operation poll stand still from here on,
// so that nothing the server says replaces the injected state.
export async function holdTimers(page) {
  await exposeConsole(page);
  await page.evaluate(() => {
    vars.opsPolling = true;
    vars.refreshing = new Promise(() => {});
  });
}

// The lines each matching element's text takes: the distinct tops of its text boxes (not of
// the boxes of the elements around them).
export function textLines(page, sel) {
  return page.evaluate((s) => [...document.querySelectorAll(s)].map((el) => {
    const tops = new Set();
    const walk = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    for (let n = walk.nextNode(); n; n = walk.nextNode()) {
      const r = document.createRange();
      r.selectNodeContents(n);
      for (const b of r.getClientRects()) tops.add(Math.round(b.top));
    }
    return tops.size;
  }), sel);
}
