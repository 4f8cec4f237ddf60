// The console's modules import one way: no circle, and the base modules import no view.
// Run as: node --experimental-vm-modules module_graph.test.mjs
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import test from "node:test";
import { moduleProblems } from "./module_graph.mjs";

const here = path.dirname(new URL(import.meta.url).pathname);
const WEB = path.join(process.env.CORVANE_SOURCE_DIR || path.resolve(here, "../.."), "web");

// Requests, client state and shared widgets, and which view shows: what every view builds on.
const BASE = ["api.js", "nav.js", "state.js", "widgets.js"];

test("the console's modules have no import circle and the base imports no view", () => {
  assert.deepEqual(moduleProblems(WEB, BASE), []);
});

test("a circle, a base module importing a view and a missing module are each named", () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "corvane-modules-"));
  try {
    const files = {
      "api.js": 'export const api = 1;\n',
      // an import in a comment or a string is no import
      "state.js": 'import { api } from "./api.js";\nimport { render } from "./shell.js";\n// import "./gone.js";\nexport const s = `import "./gone.js"`;\n',
      "shell.js": 'import { view } from "./view.js";\nexport const render = 1;\n',
      "view.js": 'import { s } from "./state.js";\nimport "./helper.js";\nexport const view = 1;\n',
      "self.js": 'import "./self.js";\n',
      "lone.js": 'import * as x from "./lone-gone.js";\nexport { y } from "../outside.js";\n',
    };
    for (const [name, text] of Object.entries(files)) fs.writeFileSync(path.join(dir, name), text);
    assert.deepEqual(moduleProblems(dir, ["api.js", "state.js", "widgets.js"]), [
      "lone.js imports ./lone-gone.js, which is not a module of this folder",
      "lone.js imports ../outside.js, which is not a module of this folder",
      "view.js imports ./helper.js, which is not a module of this folder",
      "base module state.js imports shell.js, which is not a base module",
      "base module widgets.js is missing",
      "import circle: self.js → self.js",
      "import circle: shell.js → view.js → state.js → shell.js",
    ]);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test("a syntax error names its file", () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "corvane-modules-"));
  try {
    fs.writeFileSync(path.join(dir, "bad.js"), 'import { a from "./x.js";\n');
    assert.throws(() => moduleProblems(dir), { name: "SyntaxError", message: `${path.join(dir, "bad.js")}: Unexpected identifier 'from'` });
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
