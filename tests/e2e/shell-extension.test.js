// The page's calls with and without the program's web-process extension: the
// bridge takes the extension where it loaded and the message handler and the
// scheme where it is missing or cannot load; either way the commands answer
// the same and the access checks hold.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { startDesktop, missingForDesktop, QUILLO } from "./lib/shell-driver.js";

const missing = missingForDesktop();
const skip = missing.length ? `needs ${missing.join(", ")}` : false;

// Copies of the program in prefixes of their own (it looks for the extension
// beside its own executable only): one without the extension, one whose
// extension is not a loadable module.
let scratch;
const copies = {};
before(() => {
  if (skip) return;
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), "quillo-extension-"));
  for (const name of ["missing", "broken"]) {
    const bin = path.join(scratch, name, "bin");
    fs.mkdirSync(bin, { recursive: true });
    fs.copyFileSync(QUILLO, path.join(bin, "quillo"));
    fs.chmodSync(path.join(bin, "quillo"), 0o755);
    copies[name] = path.join(bin, "quillo");
  }
  const modules = path.join(scratch, "broken", "lib", "quillo", "web-extensions");
  fs.mkdirSync(modules, { recursive: true });
  fs.writeFileSync(path.join(modules, "libquillo-page-extension.so"), "not a module\n");
});
after(() => scratch && fs.rmSync(scratch, { recursive: true, force: true }));

// What the page gets from the same calls, by whichever path its bridge took.
async function callsFromThePage(app) {
  const r = await app.run(`(async () => {
    const shell = window.__QUILLO_SHELL__;
    const settle = (p) => p.then((ok) => ({ ok }), (rejected) => ({ rejected }));
    const frame = document.createElement('iframe');
    document.body.appendChild(frame);
    const inFrame = typeof frame.contentWindow.__QUILLO_EXTENSION__;
    frame.remove();
    return {
      transport: shell.transport,
      global: typeof window.__QUILLO_EXTENSION__,
      inFrame,
      settings: await settle(shell.invoke('get_settings')),
      unknownAction: await settle(shell.invoke('window_action', { action: 'maximize' })),
      refusedJson: await settle(shell.invoke('updater:check', {})),
      refusedRaw: await settle(shell.invoke('open_link', new Uint8Array([1, 2, 3]))),
      // A small body, and one large enough to travel in a memory file.
      send: await settle(shell.invoke('rtc_send', new Uint8Array(8), { headers: { 'x-rtc-peer': '77' } })),
      sendLarge: await settle(shell.invoke('rtc_send', new Uint8Array(300 * 1024), { headers: { 'x-rtc-peer': '77' } })),
      recv: await settle(shell.invoke('rtc_recv', { id: 77 })),
    };
  })()`);
  assert.ok(r.ok, JSON.stringify(r));
  return r.ok;
}

const cases = [
  ["the build's program, with its extension", () => QUILLO, "extension"],
  ["a copy without the extension", () => copies.missing, "message handler"],
  ["a copy whose extension cannot load", () => copies.broken, "message handler"],
];

for (const [name, binary, transport] of cases) {
  test(`${name}: calls go through the ${transport}, and answer as always`, { skip, timeout: 120000 }, async () => {
    const app = await startDesktop({ binary: binary() });
    try {
      const got = await callsFromThePage(app);
      assert.equal(got.transport, transport);
      assert.equal(got.global, "undefined");
      assert.equal(got.inFrame, "undefined");
      assert.equal(typeof got.settings.ok, "object");
      assert.equal(typeof got.settings.ok.closeToTray, "boolean");
      assert.deepEqual(got.unknownAction, { rejected: "unknown window action maximize" });
      assert.match(got.refusedJson.rejected, /not allowed/);
      assert.match(got.refusedRaw.rejected, /not allowed/);
      assert.deepEqual(got.send, { rejected: "no such connection" });
      assert.deepEqual(got.sendLarge, { rejected: "no such connection" });
      assert.deepEqual(got.recv, { rejected: "no such connection" });
    } finally {
      await app.close();
    }
  });
}
