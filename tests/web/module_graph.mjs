// The import graph of the console's modules (the *.js files of one folder), read by V8's own
// module parser, and what is wrong with it: an import circle, a base module that imports a
// module outside the base, an import of a file that is not there.
//   node --experimental-vm-modules tests/web/module_graph.mjs web api.js nav.js state.js widgets.js
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import vm from "node:vm";

export function importGraph(dir) {
  if (typeof vm.SourceTextModule !== "function") {
    throw new Error("the module parser needs node --experimental-vm-modules");
  }
  const names = fs.readdirSync(dir).filter((f) => f.endsWith(".js")).sort();
  const graph = new Map();
  for (const name of names) {
    const file = path.join(dir, name);
    let mod;
    try {
      mod = new vm.SourceTextModule(fs.readFileSync(file, "utf8"), { identifier: file });
    } catch (e) {
      throw new SyntaxError(`${file}: ${e.message}`);
    }
    const imports = mod.moduleRequests ? mod.moduleRequests.map((r) => r.specifier) : mod.dependencySpecifiers;
    graph.set(name, [...new Set(imports)]);
  }
  return graph;
}

// The strongly connected components of more than one module (or of one importing itself),
// each with its shortest circle through its first module.
function cycles(graph) {
  let index = 0;
  const idx = new Map(), low = new Map(), stack = [], on = new Set(), out = [];
  const visit = (v) => {
    idx.set(v, index);
    low.set(v, index);
    index++;
    stack.push(v);
    on.add(v);
    for (const w of graph.get(v) || []) {
      if (!graph.has(w)) continue;
      if (!idx.has(w)) {
        visit(w);
        low.set(v, Math.min(low.get(v), low.get(w)));
      } else if (on.has(w)) {
        low.set(v, Math.min(low.get(v), idx.get(w)));
      }
    }
    if (low.get(v) !== idx.get(v)) return;
    const comp = [];
    let w;
    do {
      w = stack.pop();
      on.delete(w);
      comp.push(w);
    } while (w !== v);
    if (comp.length > 1 || (graph.get(v) || []).includes(v)) out.push(comp.sort());
  };
  for (const v of graph.keys()) if (!idx.has(v)) visit(v);
  return out.map((comp) => {
    const inComp = new Set(comp), start = comp[0];
    const prev = new Map([[start, null]]);
    const queue = [start];
    let circle = null;
    while (queue.length && !circle) {
      const v = queue.shift();
      for (const w of graph.get(v)) {
        if (w === start) {
          circle = [start];
          for (let u = v; u !== null; u = prev.get(u)) circle.unshift(u);
          break;
        }
        if (inComp.has(w) && !prev.has(w)) {
          prev.set(w, v);
          queue.push(w);
        }
      }
    }
    return { modules: comp, circle };
  });
}

// The problems as lines of text; none when the graph is sound.
export function moduleProblems(dir, base = []) {
  const graph = importGraph(dir);
  const problems = [];
  const local = (from) => (from.startsWith("./") && !from.slice(2).includes("/") ? from.slice(2) : null);
  const edges = new Map();
  for (const [name, imports] of graph) {
    const targets = [];
    for (const from of imports) {
      const t = local(from);
      if (t === null || !graph.has(t)) problems.push(`${name} imports ${from}, which is not a module of this folder`);
      else targets.push(t);
    }
    edges.set(name, targets);
  }
  const baseSet = new Set(base);
  for (const b of base) {
    if (!graph.has(b)) problems.push(`base module ${b} is missing`);
    for (const t of edges.get(b) || []) {
      if (!baseSet.has(t)) problems.push(`base module ${b} imports ${t}, which is not a base module`);
    }
  }
  for (const { modules, circle } of cycles(edges)) {
    problems.push(`import circle: ${circle.join(" → ")}` +
      (modules.length > circle.length - 1 ? ` (${modules.length} modules import each other: ${modules.join(", ")})` : ""));
  }
  return problems;
}

if (process.argv[1] && fs.realpathSync(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const [dir, ...base] = process.argv.slice(2);
  if (!dir) {
    console.error("usage: node --experimental-vm-modules module_graph.mjs DIR [BASE_MODULE...]");
    process.exit(2);
  }
  const problems = moduleProblems(dir, base);
  for (const p of problems) console.log(p);
  process.exit(problems.length ? 1 : 0);
}
