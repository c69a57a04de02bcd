// The start page asks for every module of its start at once: index.html
// preloads exactly the modules that js/main.js reaches through static imports,
// so none waits for its importer to arrive first, and none is fetched for
// nothing.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";

const WEB = path.resolve(import.meta.dirname, "../../web");
const IMPORT = /^\s*(?:import|export)\b[^;]*?from\s+["']([^"']+)["']|^\s*import\s+["']([^"']+)["']/gms;

// Paths (relative to web/) of every module reached from `entry` by static imports.
function staticClosure(entry) {
  const seen = new Set();
  const visit = (file) => {
    const source = fs.readFileSync(path.join(WEB, file), "utf8");
    for (const m of source.matchAll(IMPORT)) {
      const spec = m[1] ?? m[2];
      if (!spec.startsWith(".")) continue;
      const target = path.posix.normalize(path.posix.join(path.posix.dirname(file), spec));
      if (seen.has(target)) continue;
      seen.add(target);
      // Copied in by the build; it imports nothing of ours.
      if (!target.startsWith("vendor/")) visit(target);
    }
  };
  visit(entry);
  return seen;
}

test("index.html preloads every module js/main.js imports, and nothing else", () => {
  const html = fs.readFileSync(path.join(WEB, "index.html"), "utf8");
  const preloaded = [...html.matchAll(/<link rel="modulepreload" href="([^"]+)">/g)].map((m) => m[1]);
  assert.equal(new Set(preloaded).size, preloaded.length, "a module preloaded twice");
  assert.deepEqual([...preloaded].sort(), [...staticClosure("js/main.js")].sort());
});
