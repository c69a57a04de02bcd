// Imports in the page's scripts point one way: nothing drawn on screen (ui/)
// and none of the leaf modules reaches up to the controller, the connection
// or the platform. Modules loaded later through `import(…)` count as imports
// too. And the first screen is drawn from a small set of files: the chat's
// later modules are reached only through `import(…)`.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";

const ROOT = path.resolve(import.meta.dirname, "../../web/js");
const UPPER = /^(main|chat\/.*|connection|peer|signaling|platform|rtc-bridge|call|call\/.*|desktop|mobile)\.js$/;
const LEAVES = /^(ui\/.*|ui|dom|format|emoji|theme|theme-boot|alerts|config|bytes|shell|audio-length)\.js$/;

// Static `import … from "x"`, `export … from "x"` and `import "x"`.
const STATIC = /^\s*(?:import|export)\b[^;]*?from\s*["']([^"']+)["']|^\s*import\s*["']([^"']+)["']/gms;
// `import("x")`, with a string literal. A computed one would hide an arrow.
const DYNAMIC = /\bimport\s*\(\s*(?:["']([^"']+)["'])?/g;

// A file's imports as [{ target, dynamic }], targets relative to web/js; a
// dynamic import of anything but a literal gives target null.
export function importsOf(source, file) {
  const code = source.replace(/\/\*[\s\S]*?\*\//g, "").replace(/^\s*\/\/.*$/gm, "");
  const resolve = (spec) => path.relative(ROOT, path.resolve(path.dirname(path.join(ROOT, file)), spec));
  const found = [];
  for (const m of code.matchAll(STATIC)) found.push({ target: resolve(m[1] ?? m[2]), dynamic: false });
  for (const m of code.matchAll(DYNAMIC)) found.push({ target: m[1] ? resolve(m[1]) : null, dynamic: true });
  return found;
}

const files = fs.readdirSync(ROOT, { recursive: true }).filter((f) => f.endsWith(".js"));
const imports = new Map(files.map((f) => [f, importsOf(fs.readFileSync(path.join(ROOT, f), "utf8"), f)]));

test("the reader sees static, side-effect and dynamic imports, and no commented ones", () => {
  const source = [
    'import { a } from "./a.js";',
    "import {",
    "  b,",
    '} from "../b.js";',
    'export { c } from "./c.js";',
    'import "./d.js";',
    '// import("./commented.js");',
    "/* import { x } from './x.js'; */",
    'const later = () => import("./e.js");',
    "const hidden = import(name);",
  ].join("\n");
  assert.deepEqual(importsOf(source, "ui/view.js"), [
    { target: "ui/a.js", dynamic: false },
    { target: "b.js", dynamic: false },
    { target: "ui/c.js", dynamic: false },
    { target: "ui/d.js", dynamic: false },
    { target: "ui/e.js", dynamic: true },
    { target: null, dynamic: true },
  ]);
});

test("no module under ui/ and no leaf imports the controller, the connection or the platform, now or later", () => {
  const wrong = [];
  for (const [file, list] of imports) {
    if (!LEAVES.test(file)) continue;
    for (const { target, dynamic } of list) {
      if (target === null || UPPER.test(target)) wrong.push(`${file} → ${target ?? "a computed module"}${dynamic ? " (import())" : ""}`);
    }
  }
  assert.deepEqual(wrong, []);
});

test("every module loaded later is named by a literal and exists", () => {
  const wrong = [];
  for (const [file, list] of imports) {
    for (const { target, dynamic } of list) {
      if (dynamic && (target === null || !fs.existsSync(path.join(ROOT, target)))) wrong.push(`${file} → ${target}`);
    }
  }
  assert.deepEqual(wrong, []);
});

// The modules the page fetches before its first screen: main.js and what it
// reaches by static imports alone (names relative to web/js; the vendored
// QR Code encoder is "../vendor/qrcode.mjs").
function firstScreen() {
  const seen = new Set(["main.js"]);
  const queue = ["main.js"];
  while (queue.length) {
    for (const { target, dynamic } of imports.get(queue.shift()) ?? []) {
      if (dynamic || seen.has(target)) continue;
      seen.add(target);
      if (imports.has(target)) queue.push(target);
    }
  }
  return seen;
}

test("the first screen is drawn without the connection, the conversation, files, calls or the chat view", () => {
  const first = firstScreen();
  const later = [
    "connection.js",
    "peer.js",
    "secure-channel.js",
    "messages.js",
    "transfer.js",
    "conversation.js",
    "files/index.js",
    "call.js",
    "media.js",
    "images.js",
    "viewer.js",
    "voice-player.js",
    "ui/chat-view.js",
    "ui/message-list.js",
    "ui/composer.js",
  ];
  assert.deepEqual(later.filter((f) => first.has(f)), []);
  assert.ok(first.has("ui.js") && first.has("chat/controller.js") && first.has("signaling.js"));
});

test("index.html preloads exactly the modules of the first screen", () => {
  const html = fs.readFileSync(path.join(ROOT, "../index.html"), "utf8");
  const preloaded = [...html.matchAll(/<link rel="modulepreload" href="([^"]+)">/g)].map((m) =>
    path.relative(ROOT, path.resolve(ROOT, "..", m[1])),
  );
  assert.equal(new Set(preloaded).size, preloaded.length, "no module preloaded twice");
  const first = [...firstScreen()].filter((f) => f !== "main.js");
  assert.deepEqual([...preloaded].sort(), first.sort());
});
