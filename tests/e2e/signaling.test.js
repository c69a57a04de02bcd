// The page's signaling client (web/js/signaling.js) in headless Chromium,
// against the real quillo-server: queued sends, pairing and signals, the
// close report, refused origins, and frames the client must drop.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";

const SOURCE_DIR = process.env.QUILLO_SOURCE_DIR || path.resolve(path.dirname(new URL(import.meta.url).pathname), "../..");
const BUILD_DIR = process.env.QUILLO_BUILD_DIR || path.join(SOURCE_DIR, "build");
const SERVER = path.join(BUILD_DIR, "bin", "quillo-server");
const CHROMIUM_ARGS = [
  "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
  "--disable-component-update", "--disable-sync",
];
const HARNESS = "signaling-harness.html";
const ROOM_ID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A copy of the front end's scripts and a blank page, served as the site.
function makeWebRoot() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "signaling-web-"));
  fs.cpSync(path.join(SOURCE_DIR, "web", "js"), path.join(root, "js"), { recursive: true, dereference: true });
  fs.writeFileSync(path.join(root, HARNESS), '<!doctype html><meta charset="utf-8"><title>signaling</title>\n');
  return root;
}

// quillo-server on a port it picks itself; the port comes from its first line.
async function startService(args) {
  const child = spawn(SERVER, ["--listen", "127.0.0.1:0", "--threads", "1", ...args], {
    stdio: ["ignore", "pipe", "pipe"],
  });
  let out = "";
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`quillo-server did not start: ${out}`)), 10000);
    child.stdout.on("data", (d) => {
      out += d;
      const m = /listening on http:\/\/127\.0\.0\.1:(\d+)/.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
    });
    child.once("exit", (code) => reject(new Error(`quillo-server ended with ${code}`)));
  });
  return {
    origin: `http://127.0.0.1:${port}`,
    port,
    async stop() {
      if (child.exitCode !== null) return;
      child.kill("SIGTERM");
      await Promise.race([new Promise((r) => child.once("exit", r)), sleep(4000)]);
      if (child.exitCode === null) child.kill("SIGKILL");
    },
  };
}

// A plain static server for the same files on another origin (no policy).
async function startStatic(root) {
  const server = http.createServer((req, res) => {
    const rel = decodeURIComponent(new URL(req.url, "http://x").pathname).replace(/^\/+/, "");
    const file = path.join(root, rel);
    if (!file.startsWith(root + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "Content-Type": file.endsWith(".js") ? "text/javascript" : "text/html" });
    res.end(fs.readFileSync(file));
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return { origin: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((r) => server.close(r)) };
}

// A WebSocket service that answers every upgrade and sends the frames it is
// given, then closes: for frames the real service never sends.
async function startScriptedSocket(frames) {
  const server = http.createServer((req, res) => res.writeHead(404).end());
  const sockets = new Set();
  server.on("upgrade", (req, socket) => {
    sockets.add(socket);
    socket.on("error", () => {});
    const accept = crypto
      .createHash("sha1")
      .update(req.headers["sec-websocket-key"] + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11")
      .digest("base64");
    socket.write(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
        `Sec-WebSocket-Accept: ${accept}\r\n\r\n`,
    );
    const frame = (opcode, payload) => {
      const body = Buffer.from(payload);
      const head = body.length < 126 ? Buffer.from([0x80 | opcode, body.length]) : Buffer.from([0x80 | opcode, 126, body.length >> 8, body.length & 255]);
      return Buffer.concat([head, body]);
    };
    setTimeout(() => {
      for (const f of frames) socket.write(typeof f === "string" ? frame(1, f) : frame(2, f));
      socket.write(frame(8, Buffer.from([0x03, 0xe8])));
      setTimeout(() => socket.destroy(), 200);
    }, 300);
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return {
    origin: `http://127.0.0.1:${server.address().port}`,
    close: () => {
      for (const s of sockets) s.destroy();
      return new Promise((r) => server.close(r));
    },
  };
}

// In the page: named signaling clients recording what they receive.
async function harnessSetup() {
  window.ends = {};
  const { connectSignaling } = await import("/js/signaling.js");
  // Synchronous, so that sends in the same task come before the socket opens.
  window.openEnd = (name, serviceOrigin) => {
    if (serviceOrigin) window.__QUILLO_SERVER__ = serviceOrigin;
    const rec = { messages: [], closes: 0 };
    rec.client = connectSignaling({
      onMessage: (m) => rec.messages.push(m),
      onClose: () => rec.closes++,
    });
    window.ends[name] = rec;
    return true;
  };
  window.messagesOf = (name) => window.ends[name].messages;
}

let browser;
let webRoot;
let service;

before(async () => {
  const { chromium } = await import("playwright-core");
  webRoot = makeWebRoot();
  service = await startService(["--web-root", webRoot, "--room-ttl", "1.5"]);
  browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: CHROMIUM_ARGS, headless: true });
});

after(async () => {
  if (browser) await browser.close().catch(() => {});
  if (service) await service.stop();
  if (webRoot) fs.rmSync(webRoot, { recursive: true, force: true });
});

async function openHarness(origin) {
  const page = await browser.newPage();
  await page.goto(`${origin}/${HARNESS}`);
  await page.evaluate(`(${harnessSetup.toString()})()`);
  return page;
}

// Polls an expression in the page until it is truthy (page.evaluate is not
// subject to the page's script policy; waitForFunction would be).
async function waitFor(page, expression, timeout = 5000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await page.evaluate(expression);
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${expression}`);
    await sleep(20);
  }
}

test("queued sends go out in order once open; pairing and signals pass unchanged", { timeout: 30000 }, async () => {
  const page = await openHarness(service.origin);
  try {
    await page.evaluate(`openEnd("creator")`);
    await page.evaluate(`ends.creator.client.send({ type: "create", relay: false })`);
    const created = await waitFor(page, `messagesOf("creator")[0]`);
    assert.equal(created.type, "created");
    assert.match(created.roomId, ROOM_ID);
    assert.deepEqual(created.iceServers, []);

    // Both of these are handed over before the socket has opened: the signal
    // only reaches the creator if it is written after the join.
    const offer = { sdp: { type: "offer", sdp: "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n" } };
    await page.evaluate(`(() => {
      openEnd("joiner");
      ends.joiner.client.send({ type: "join", roomId: ${JSON.stringify(created.roomId)}, relay: false });
      ends.joiner.client.send({ type: "signal", signal: ${JSON.stringify(offer)} });
      return true;
    })()`);
    await waitFor(page, `ends.joiner.messages.length >= 1`);
    assert.deepEqual(await page.evaluate(`messagesOf("joiner")[0]`), { type: "joined", iceServers: [] });
    const toCreator = await waitFor(page, `messagesOf("creator").length >= 3 && messagesOf("creator")`);
    assert.deepEqual(toCreator.slice(1), [{ type: "peer-joined", iceServers: [] }, { type: "signal", signal: offer }]);

    const candidate = {
      candidate: { candidate: "candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host", sdpMid: "0", sdpMLineIndex: 0, usernameFragment: "abcd" },
    };
    await page.evaluate(`ends.creator.client.send({ type: "signal", signal: ${JSON.stringify(candidate)} })`);
    assert.deepEqual(await waitFor(page, `messagesOf("joiner")[1]`), { type: "signal", signal: candidate });

    // The joiner leaving by its own close is not reported to itself; the
    // creator hears "peer-left" and then the service closes its socket.
    await page.evaluate(`ends.joiner.client.close()`);
    assert.deepEqual(await waitFor(page, `messagesOf("creator")[3]`), { type: "peer-left" });
    assert.equal(await waitFor(page, `ends.creator.closes === 1 && ends.creator.closes`), 1);
    await sleep(300);
    assert.equal(await page.evaluate(`ends.joiner.closes`), 0);
    assert.equal(await page.evaluate(`ends.creator.closes`), 1);
    // A send after the socket closed is dropped without an error.
    await page.evaluate(`ends.creator.client.send({ type: "create", relay: false })`);
  } finally {
    await page.close();
  }
});

test("an unanswered creator is told expired, then the close is reported once", { timeout: 30000 }, async () => {
  const page = await openHarness(service.origin);
  try {
    await page.evaluate(`openEnd("creator")`);
    await page.evaluate(`ends.creator.client.send({ type: "create", relay: true })`);
    await waitFor(page, `messagesOf("creator").length === 1`);
    const expired = await waitFor(page, `messagesOf("creator")[1]`, 6000);
    assert.deepEqual(expired, { type: "error", code: "expired" });
    assert.equal(await waitFor(page, `ends.creator.closes`), 1);
  } finally {
    await page.close();
  }
});

test("a socket that never opens reports its close and writes nothing", { timeout: 30000 }, async () => {
  // A port with nobody listening, reached from a page without a policy.
  const closed = await new Promise((resolve) => {
    const s = net.createServer().listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
  const site = await startStatic(webRoot);
  const page = await openHarness(site.origin);
  try {
    await page.evaluate(`openEnd("lost", "http://127.0.0.1:${closed}")`);
    await page.evaluate(`ends.lost.client.send({ type: "create", relay: false })`);
    assert.equal(await waitFor(page, `ends.lost.closes`), 1);
    await sleep(200);
    assert.equal(await page.evaluate(`ends.lost.closes`), 1);
    assert.deepEqual(await page.evaluate(`messagesOf("lost")`), []);
  } finally {
    await page.close();
    await site.close();
  }
});

test("a page from an origin the service does not allow is refused; an allowed one is served", { timeout: 30000 }, async () => {
  const site = await startStatic(webRoot);
  const allowing = await startService(["--allowed-origins", site.origin]);
  const page = await openHarness(site.origin);
  try {
    await page.evaluate(`openEnd("refused", ${JSON.stringify(service.origin)})`);
    await page.evaluate(`ends.refused.client.send({ type: "create", relay: false })`);
    assert.equal(await waitFor(page, `ends.refused.closes`), 1);
    assert.deepEqual(await page.evaluate(`messagesOf("refused")`), []);

    await page.evaluate(`openEnd("allowed", ${JSON.stringify(allowing.origin)})`);
    await page.evaluate(`ends.allowed.client.send({ type: "create", relay: false })`);
    const created = await waitFor(page, `messagesOf("allowed")[0]`);
    assert.equal(created.type, "created");
    assert.equal(await page.evaluate(`ends.allowed.closes`), 0);
  } finally {
    await page.close();
    await allowing.stop();
    await site.close();
  }
});

test("frames that are not JSON objects are dropped; lists and unknown objects pass", { timeout: 30000 }, async () => {
  const scripted = await startScriptedSocket([
    "null", "42", "not json", '"text"', "true", "{", Buffer.from('{"type":"created"}'), "[1,2]",
    '{"type":"whatever","x":1}',
  ]);
  const site = await startStatic(webRoot);
  const page = await openHarness(site.origin);
  try {
    await page.evaluate(`openEnd("scripted", ${JSON.stringify(scripted.origin)})`);
    assert.equal(await waitFor(page, `ends.scripted.closes`), 1);
    assert.deepEqual(await page.evaluate(`messagesOf("scripted")`), [[1, 2], { type: "whatever", x: 1 }]);
  } finally {
    await page.close();
    await site.close();
    await scripted.close();
  }
});

test("the site's own pages may open the socket under the site's security policy", { timeout: 30000 }, async () => {
  const res = await fetch(`${service.origin}/${HARNESS}`);
  const policy = res.headers.get("content-security-policy");
  assert.match(policy, /script-src 'self'/);
  assert.match(policy, new RegExp(`connect-src 'self' ws://127\\.0\\.0\\.1:${service.port}`));
  const page = await openHarness(service.origin);
  const violations = [];
  page.on("console", (m) => {
    if (/Content Security Policy/i.test(m.text())) violations.push(m.text());
  });
  try {
    await page.evaluate(`openEnd("site")`);
    await page.evaluate(`ends.site.client.send({ type: "create", relay: false })`);
    assert.equal((await waitFor(page, `messagesOf("site")[0]`)).type, "created");
    assert.deepEqual(violations, []);
  } finally {
    await page.close();
  }
});
