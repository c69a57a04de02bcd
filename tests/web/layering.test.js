// Imports in the page's scripts point one way: nothing drawn on screen (ui/)
// and none of the leaf modules reaches up to the controller, the connection
// or the platform.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";

const ROOT = path.resolve(import.meta.dirname, "../../web/js");
const UPPER = /^(main|chat\/.*|connection|peer|signaling|platform|rtc-bridge|call|call\/.*|desktop|mobile)\.js$/;
const LEAVES = /^(ui\/.*|ui|dom|format|emoji|theme|theme-boot|alerts|config|bytes|shell|audio-length)\.js$/;

test("no module under ui/ and no leaf imports the controller, the connection or the platform", () => {
  const wrong = [];
  for (const file of fs.readdirSync(ROOT, { recursive: true }).filter((f) => f.endsWith(".js"))) {
    if (!LEAVES.test(file)) continue;
    const source = fs.readFileSync(path.join(ROOT, file), "utf8");
    for (const [, spec] of source.matchAll(/^\s*(?:import|export)\b[^;]*?from\s+["']([^"']+)["']/gms)) {
      const target = path.relative(ROOT, path.resolve(path.dirname(path.join(ROOT, file)), spec));
      if (UPPER.test(target)) wrong.push(`${file} → ${target}`);
    }
  }
  assert.deepEqual(wrong, []);
});
