// The desktop shell driven for real: the embedded page, its policy, the
// injected globals and bridge, command access, and leaving the app by links.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { startDesktop, missingForDesktop, builtInOrigin, sleep } from "./lib/shell-driver.js";

const missing = missingForDesktop();
const skip = missing.length ? `needs ${missing.join(", ")}` : false;

// A fake "web browser" registered as the user's default for http and https:
// it appends every address it is started with to a file.
function installRecordingBrowser({ config, data, home }) {
  const record = path.join(home, "opened.txt");
  const script = path.join(home, "record-url.sh");
  fs.writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${record}'\n`, { mode: 0o755 });
  fs.mkdirSync(path.join(data, "applications"), { recursive: true });
  fs.writeFileSync(
    path.join(data, "applications", "quillo-test-browser.desktop"),
    [
      "[Desktop Entry]",
      "Type=Application",
      "Name=Recording browser",
      `Exec=${script} %u`,
      "MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;",
      "NoDisplay=true",
      "",
    ].join("\n"),
  );
  const defaults = [
    "[Default Applications]",
    "x-scheme-handler/http=quillo-test-browser.desktop",
    "x-scheme-handler/https=quillo-test-browser.desktop",
    "x-scheme-handler/mailto=quillo-test-browser.desktop",
    "",
  ].join("\n");
  fs.writeFileSync(path.join(config, "mimeapps.list"), defaults);
  return record;
}

let app;
let recordFile;

before(async () => {
  if (skip) return;
  app = await startDesktop({
    prepare: (dirs) => {
      recordFile = installRecordingBrowser(dirs);
    },
  });
});

after(async () => {
  if (app) await app.close();
});

test("the start page comes from the program's own scheme", { skip }, async () => {
  assert.equal(await app.url(), "quillo-app://localhost/");
  assert.equal(await app.sync("return document.title"), "Quillo");
  assert.equal(await app.sync("return window.isSecureContext"), true);
  // The style sheets applied (served with a CSS content type).
  const bg = await app.sync("return getComputedStyle(document.querySelector('.card')).backgroundColor");
  assert.match(bg, /^rgb/);
  assert.notEqual(await app.sync("return document.styleSheets.length"), 0);
  const sheets = await app.sync("return Array.from(document.styleSheets, (s) => s.cssRules.length)");
  for (const n of sheets) assert.ok(n > 0, "a style sheet was refused or empty");
});

test("the globals and the shell bridge are there before page scripts run", { skip }, async () => {
  const globals = await app.sync(
    "return [window.__QUILLO_SERVER__, window.__QUILLO_OS__, window.__QUILLO_VERSION__, typeof window.__QUILLO_SHELL__.invoke]",
  );
  assert.deepEqual(globals.slice(0, 2), [builtInOrigin(), "linux"]);
  assert.match(globals[2], /^\d+\.\d+\.\d+$/);
  assert.equal(globals[3], "function");
  // The classic head script saw the bridge before the first frame (it marks the root).
  assert.equal(await app.sync("return document.documentElement.classList.contains('app')"), true);
  // The module ran after it and saw the bridge too.
  // (the controller has moved the status line on from "Starting…" and
  // answers deep links through its app-only hook).
  assert.notEqual(await app.sync("return document.getElementById('statusText').textContent"), "Starting…");
  assert.equal(await app.sync("return typeof window.quilloOpenInvite"), "function");
  // The page cannot replace the bridge.
  const replaced = await app.sync(
    "try { window.__QUILLO_SHELL__ = null; } catch (e) {} return typeof window.__QUILLO_SHELL__?.invoke",
  );
  assert.equal(replaced, "function");
});

test("the content security policy is sent and enforced", { skip }, async () => {
  const origin = builtInOrigin();
  const csp = await app.run("fetch('/').then((r) => r.headers.get('content-security-policy'))");
  const socket = origin.replace(/^http/, "ws");
  assert.equal(
    csp.ok,
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob:; media-src 'self' blob:; " +
      `connect-src 'self' ipc: http://ipc.localhost ${origin} ${socket}; base-uri 'none'; form-action 'none'; ` +
      "require-trusted-types-for 'script'; trusted-types 'none'",
  );
  // Style sheets and scripts carry no policy header of their own but the right type.
  const types = await app.run(
    "Promise.all(['/styles.css', '/js/main.js', '/favicon.svg', '/.well-known/security.txt'].map((p) => fetch(p).then((r) => r.headers.get('content-type'))))",
  );
  assert.deepEqual(types.ok, [
    "text/css; charset=utf-8",
    "text/javascript; charset=utf-8",
    "image/svg+xml",
    "text/plain; charset=utf-8",
  ]);
  // An inline script never runs: neither through a script element nor an event attribute.
  await app.sync(`
    const s = document.createElement('script');
    try { s.appendChild(document.createTextNode('window.__inlineRan = true')); } catch (e) {}
    document.head.appendChild(s);
    const img = document.createElement('img');
    try { img.setAttribute('onerror', 'window.__inlineRan = true'); } catch (e) {}
    img.src = '/missing.png';
    document.body.appendChild(img);
  `);
  await sleep(300);
  assert.equal(await app.sync("return window.__inlineRan === true"), false);
  // Not embedded: 404; outside the embedded set nothing is served.
  const statuses = await app.run(
    "Promise.all(['/nope.js', '/../CMakeLists.txt', '/js/', '/vendor/.keep'].map((p) => fetch(p).then((r) => r.status)))",
  );
  assert.deepEqual(statuses.ok, [404, 404, 404, 404]);
});

test("a granted command answers; one outside the list is refused before it runs", { skip }, async () => {
  const inv = (name, args) => app.run(`window.__QUILLO_SHELL__.invoke(${JSON.stringify(name)}, ${args})`);
  // Granted and registered: its own error text.
  assert.deepEqual(await inv("window_action", "{ action: 'maximize' }"), { rejected: "unknown window action maximize" });
  // Strict argument decoding.
  const missingArg = await inv("window_action", "{}");
  assert.match(missingArg.rejected, /^invalid args: /);
  const wrongType = await inv("window_action", "{ action: 3 }");
  assert.match(wrongType.rejected, /^invalid args: /);
  // Granted; resolves null.
  assert.deepEqual(await inv("window_action", "{ action: 'minimize' }"), { ok: null });
  // Not on the list (the window facility's own commands beyond the drag region,
  // an updater command, an invented one): refused, through either path.
  for (const name of ["window:create", "updater:check", "open_link", "window:allow-create"]) {
    const json = await inv(name, "{}");
    assert.match(json.rejected, /not allowed/, name);
    const raw = await inv(name, "new Uint8Array([1, 2, 3])");
    assert.match(raw.rejected, /not allowed/, name);
  }
  // A denied-by-default command name that is granted but not registered yet
  // passes the access check and is answered by the dispatcher.
  const raw = await app.run(
    "window.__QUILLO_SHELL__.invoke('rtc_send', new Uint8Array([1, 2, 3]), { headers: { 'x-rtc-peer': '1' } }).then((v) => 'resolved', (e) => e)",
  );
  assert.ok(raw.ok === "resolved" || /^unknown command rtc_send$|no such connection|invalid/.test(raw.ok), raw.ok);
});

test("the command endpoint takes posts from our own origin only", { skip }, async () => {
  const status = await app.run("fetch('/__ipc/window_action', { method: 'GET' }).then((r) => r.status)");
  assert.equal(status.ok, 405);
  // Another host under the same scheme is another origin: no answer reaches the page.
  const other = await app.run(
    "fetch('quillo-app://elsewhere/__ipc/window_action', { method: 'POST', body: '{}' }).then((r) => r.status, (e) => 'refused')",
  );
  assert.notEqual(other.ok, 200);
});

test("only the top-level document is answered: a same-origin sub-frame is refused on both paths", { skip }, async () => {
  // An about:blank frame shares the page's origin; its own message handler and
  // its own requests to the command endpoint must get no command run.
  const r = await app.run(`(async () => {
    const frame = document.createElement('iframe');
    document.body.appendChild(frame);
    try {
      const w = frame.contentWindow;
      const call = JSON.stringify({ c: 'window_action', a: { action: 'maximize' } });
      const handler = w.webkit?.messageHandlers?.quillo;
      const viaHandler = handler ? await handler.postMessage(call).then((v) => v, (e) => 'rejected: ' + e) : 'no handler';
      const viaScheme = await w.fetch('quillo-app://localhost/__ipc/window_action', {
        method: 'POST', headers: { 'x-quillo-body': 'json' }, body: JSON.stringify({ action: 'maximize' }),
      }).then(async (res) => res.status + ' ' + (await res.text()), (e) => 'failed: ' + e);
      // The top frame's handler used without the bridge is refused as well.
      const bare = await window.webkit.messageHandlers.quillo.postMessage(call).then((v) => v, (e) => 'rejected: ' + e);
      return { viaHandler, viaScheme, bare };
    } finally {
      frame.remove();
    }
  })()`);
  assert.ok(r.ok, JSON.stringify(r));
  for (const [path, answer] of Object.entries(r.ok)) {
    assert.doesNotMatch(answer, /unknown window action/, `${path} reached the command: ${answer}`);
  }
  assert.match(r.ok.viaScheme, /^403 not allowed/);
  // The page's own bridge still works.
  const own = await app.run("window.__QUILLO_SHELL__.invoke('window_action', { action: 'maximize' })");
  assert.deepEqual(own, { rejected: "unknown window action maximize" });
});

test("web links open in the system's browser and the page stays", { skip }, async () => {
  await app.sync(`
    for (const [id, href, target] of [['ext', 'https://example.com/a?b=1', ''], ['ext2', 'https://example.org/new', '_blank'], ['mail', 'mailto:someone@example.com', ''], ['file', 'file:///etc/passwd', '']]) {
      const a = document.createElement('a');
      a.id = id; a.href = href; if (target) a.target = target; a.textContent = id;
      document.body.appendChild(a);
    }
  `);
  for (const id of ["ext", "mail", "file", "ext2"]) await app.click(`#${id}`);
  // window.open from a click handler (a user gesture).
  await app.sync(`
    const b = document.createElement('button');
    b.id = 'pop'; b.textContent = 'pop';
    b.addEventListener('click', () => window.open('https://example.net/popup'));
    document.body.appendChild(b);
  `);
  await app.click("#pop");
  let lines = [];
  for (let i = 0; i < 100; i++) {
    lines = fs.existsSync(recordFile) ? fs.readFileSync(recordFile, "utf8").trim().split("\n").filter(Boolean) : [];
    if (lines.length >= 3) break;
    await sleep(100);
  }
  await sleep(500);
  lines = fs.readFileSync(recordFile, "utf8").trim().split("\n").filter(Boolean);
  assert.deepEqual(lines.sort(), ["https://example.com/a?b=1", "https://example.net/popup", "https://example.org/new"]);
  assert.equal(await app.url(), "quillo-app://localhost/");
  assert.equal(await app.sync("return document.getElementById('ext') !== null"), true);
});

test("an event channel delivers numbered messages in order, then its end", { skip }, async () => {
  // The peer-connection commands are the program's first users of channels.
  const r = await app.run(`(async () => {
    const S = window.__QUILLO_SHELL__;
    const got = [];
    const ch = new S.Channel();
    ch.onmessage = (d) => got.push(d);
    const ref = JSON.parse(JSON.stringify({ events: ch })).events;
    const id = await S.invoke('rtc_create', { config: { iceServers: [], relayOnly: false }, events: ch });
    await S.invoke('rtc_create_channel', { id, label: 'chat' });
    await S.invoke('rtc_set_local', { id });
    await S.invoke('rtc_close', { id });
    for (let i = 0; i < 100 && !got.some((d) => d.end); i++) await new Promise((res) => setTimeout(res, 50));
    // A reference that is not a channel is refused before the command runs.
    const bad = await S.invoke('rtc_create', { config: { iceServers: [] }, events: 'nope' }).then(() => 'resolved', (e) => e);
    return { ref, chId: ch.id, got, bad };
  })()`);
  assert.ok(r.ok, JSON.stringify(r));
  const { ref, chId, got, bad } = r.ok;
  assert.equal(ref, `__CHANNEL__:${chId}`);
  const messages = got.filter((d) => !d.end);
  assert.ok(messages.length >= 2, JSON.stringify(got));
  assert.deepEqual(
    messages.map((d) => d.index),
    messages.map((_, i) => i),
  );
  assert.deepEqual(messages[0].message, { type: "signalingState", state: "have-local-offer" });
  assert.deepEqual(got.at(-1), { end: true });
  assert.match(bad, /^invalid args: /);
});
