// The web console with 10,000 images in the catalog, measured in the browser (Debian's
// chromium through playwright-core, as the browser tests run it):
//   - the full refresh: the ping and the 18 list and status GETs in their order, then the render;
//   - the library view's render: again with nothing changed, and of new records (what a refresh
//     that changed the catalog costs), up to the finished layout and up to the next frame;
//   - a keystroke in the library search, from the input event to the next frame (typing
//     "workstation 9" letter by letter, then a few whole searches and the cleared field);
//   - as the reference of the same run, 20 GETs of the ping (the round-trip floor).
//
// Usage: node bench/console/console_bench.mjs [images (default 10000)] [runs (default 5)]
// The server binary is CORVANE_SERVER_BIN (default <build>/cmd/server/corvane-server, with
// CORVANE_BUILD_DIR, default build-asan); playwright-core comes from the browser tests' `npm ci`.
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { startServer, launchBrowser, openConsole, signIn, gotoConsole, tempDir, SERVER_BIN } from "../../tests/browser/lib.mjs";

const count = Number(process.argv[2] || 10000);
const runs = Number(process.argv[3] || 5);

function catalog(n) {
  const cats = ["Accounting", "Front Office", "Warehouse", "Lab", "Kiosk", ""];
  const arch = ["amd64", "arm64", "x86", ""];
  const t0 = Date.parse("2026-01-01T00:00:00Z");
  const rows = [];
  for (let i = 0; i < n; i++) {
    const row = {
      id: crypto.randomBytes(6).toString("hex"),
      name: `Win11 24H2 workstation ${i}`,
      size_bytes: 4_000_000_000 + i * 1000,
      created_at: new Date(t0 + i * 60000).toISOString(),
    };
    if (i % 3 === 0) row.description = "Sysprepped, Office + VPN preinstalled";
    row.os_name = "Windows 11 Pro";
    if (cats[i % cats.length]) row.category = cats[i % cats.length];
    row.created_by = i % 2 ? "web console" : "Dana";
    row.capture_intent = i % 2 ? "deployment" : "clone";
    if (arch[i % arch.length]) row.architecture = arch[i % arch.length];
    rows.push(row);
  }
  return JSON.stringify(rows, null, 2);
}

const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return { median: s[Math.floor(s.length / 2)], min: s[0], max: s[s.length - 1] };
};
const ms = (v) => `${v.toFixed(0)} ms`;

const root = tempDir("corvane-console-bench-");
const store = path.join(root, "store");
fs.mkdirSync(path.join(store, "images"), { recursive: true });
fs.writeFileSync(path.join(store, "catalog.json"), catalog(count));

const server = await startServer({ args: ["-store", store] });
const browser = await launchBrowser();
try {
  const { context, page } = await openConsole(browser, server);
  await signIn(context);
  await gotoConsole(page, "#/images");
  const line = await page.textContent("#img-count");
  if (line !== `${count} of ${count} images`) throw new Error(`library count line reads ${line}`);

  const result = await page.evaluate(async (n) => {
    const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    const out = { refresh: [], gets: [], images: [], render: [], library: [], libraryFrame: [], libraryNew: [], libraryNewFrame: [], keystroke: [], ping19: [] };
    const search = document.getElementById("img-search");
    const typed = [..."workstation 9"].map((_, i, a) => a.slice(0, i + 1).join(""));
    const queries = [...typed, "9999", "lab", "x64", "front office", "no such image", ""];
    for (let i = 0; i < n; i++) {
      let t = performance.now();
      await fetch("/api/v1/ping").then((r) => r.json());
      for (const [, p] of REFRESH_ORDER) {
        const t1 = performance.now();
        await fetch("/api/v1" + p).then((r) => r.json()).catch(() => null);
        if (p === "/images") out.images.push(performance.now() - t1);
      }
      out.gets.push(performance.now() - t);

      t = performance.now();
      await refresh();
      out.refresh.push(performance.now() - t);

      t = performance.now();
      render();
      document.body.offsetHeight;
      out.render.push(performance.now() - t);

      await frame();
      t = performance.now();
      renderLibrary();
      document.getElementById("img-rows").offsetHeight;
      out.library.push(performance.now() - t);
      await frame();
      out.libraryFrame.push(performance.now() - t);

      await frame();
      state.images = state.images.map((img) => ({ ...img }));
      t = performance.now();
      renderLibrary();
      document.getElementById("img-rows").offsetHeight;
      out.libraryNew.push(performance.now() - t);
      await frame();
      out.libraryNewFrame.push(performance.now() - t);

      for (const q of queries) {
        await frame();
        t = performance.now();
        search.value = q;
        search.dispatchEvent(new Event("input", { bubbles: true }));
        await frame();
        out.keystroke.push(performance.now() - t);
      }

      t = performance.now();
      for (let k = 0; k < REFRESH_ORDER.length; k++) await fetch("/api/v1/ping").then((r) => r.json());
      out.ping19.push(performance.now() - t);
    }
    return out;
  }, runs);
  const imagesBytes = (await context.request.get("/api/v1/images")).body().then((b) => b.length);
  const s = Object.fromEntries(Object.entries(result).map(([k, v]) => [k, stats(v)]));
  console.log(`server: ${SERVER_BIN}`);
  console.log(`${count} images, /api/v1/images reply ${((await imagesBytes) / 1048576).toFixed(1)} MiB, ${runs} runs (median, min-max)`);
  const row = (label, k) => console.log(`  ${label.padEnd(44)} ${ms(s[k].median).padStart(8)}  (${ms(s[k].min)} - ${ms(s[k].max)})`);
  row("full refresh: 20 GETs in order + render", "refresh");
  row("the 20 GETs alone (bodies read and parsed)", "gets");
  row("  of which GET /api/v1/images", "images");
  row("render of every view", "render");
  row("library render, nothing changed, up to layout", "library");
  row("library render, nothing changed, next frame", "libraryFrame");
  row("library render of new records, up to layout", "libraryNew");
  row("library render of new records, next frame", "libraryNewFrame");
  row(`search keystroke, up to the next frame (${result.keystroke.length / runs} per run)`, "keystroke");
  row("reference: 20 GETs of /api/v1/ping", "ping19");
  console.log(`  ratio full refresh / reference: ${(s.refresh.median / s.ping19.median).toFixed(1)}`);
  await context.close();
} finally {
  await browser.close();
  await server.stop();
  fs.rmSync(root, { recursive: true, force: true });
}
