// What every end-to-end helper needs: where the build is, waiting, free
// loopback ports, a private session bus and the WebDriver wire.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";

export const SOURCE_DIR =
  process.env.QUILLO_SOURCE_DIR || path.resolve(path.dirname(new URL(import.meta.url).pathname), "../../..");
export const BUILD_DIR = process.env.QUILLO_BUILD_DIR || path.join(SOURCE_DIR, "build");
export const BIN_DIR = path.join(BUILD_DIR, "bin");
export const QUILLO = path.join(BIN_DIR, "quillo");

// Every desktop program under test has a home of its own, so GStreamer would
// scan all its plugins again at each start (seconds on a busy machine, and the
// first media use waits for it). They share one plugin registry instead.
export const MEDIA_REGISTRY = path.join(os.tmpdir(), `quillo-tests-gst-registry-${process.getuid?.() ?? 0}.bin`);

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Reads until the reading is truthy and returns it; a reading that throws
// counts as not yet. Throws "timed out waiting for <what>" after `ms`.
export async function until(read, what, ms = 60000, every = 20) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await Promise.resolve().then(read).catch(() => null);
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(every);
  }
}

// Removes a desktop end's scratch home. WebKit's helper processes can still be
// writing their caches (the shader cache, for one) for a moment after the
// program has gone, so a directory that refills as it is emptied is tried
// again rather than failing the test that owned it.
export function removeHome(dir) {
  fs.rmSync(dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
}

// A loopback port nobody listens on right now.
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// A build-time value from the build's CMake cache, or undefined.
export function buildSetting(name) {
  try {
    const cache = fs.readFileSync(path.join(BUILD_DIR, "CMakeCache.txt"), "utf8");
    const match = new RegExp(`^${name}:[A-Z]+=(.*)$`, "m").exec(cache);
    return match ? match[1].trim() : undefined;
  } catch {
    return undefined;
  }
}

// The service origin compiled into this build of the desktop program. The
// tests start their own service on loopback at that origin, so a build made
// for the public service (a bare `cmake` configure) is refused here at once
// instead of every desktop end waiting for a service it can never reach.
export function builtInOrigin() {
  const origin = buildSetting("QUILLO_SERVER_ORIGIN");
  if (!origin) throw new Error("no QUILLO_SERVER_ORIGIN in the build's cache");
  const { hostname } = new URL(origin);
  if (!["localhost", "127.0.0.1", "[::1]"].includes(hostname))
    throw new Error(`the build points at ${origin}; the end-to-end tests need one made for a local service (make build, or cmake -DQUILLO_SERVER_ORIGIN=http://localhost:3000)`);
  return origin;
}

// What is missing to drive the desktop program here (empty when all is
// present). In CI nothing may be missing: the tests would only be skipped.
export function missingForDesktop(extra = []) {
  const missing = [...extra];
  if (!fs.existsSync(QUILLO)) missing.push(QUILLO);
  if (!fs.existsSync("/usr/bin/WebKitWebDriver")) missing.push("/usr/bin/WebKitWebDriver");
  if (!process.env.DISPLAY) missing.push("a display (run under xvfb-run)");
  if (missing.length && process.env.CI) throw new Error(`cannot run the desktop tests, missing: ${missing.join(", ")}`);
  return missing;
}

// A private session bus: { address, pid }.
export function startSessionBus() {
  const out = execFileSync("dbus-daemon", ["--session", "--fork", "--print-address=1", "--print-pid=1", "--nopidfile"], {
    encoding: "utf8",
    timeout: 10000,
  });
  const [address, pid] = out.trim().split("\n");
  return { address: address.trim(), pid: Number(pid) };
}

// One WebDriver command; answers its value or throws with the driver's error.
export async function webDriverRequest(base, method, url, body, timeoutMs = 60000) {
  const response = await fetch(base + url, {
    method,
    headers: body === undefined ? {} : { "content-type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(timeoutMs),
  });
  const json = await response.json();
  if (!response.ok || (json.value && json.value.error)) {
    throw new Error(`${method} ${url}: ${JSON.stringify(json.value || json).slice(0, 500)}`);
  }
  return json.value;
}

// Evaluates `expression` (awaited when it is a promise) in the page of a
// WebDriver session. Answers { ok: value } or { rejected: message, stack }.
export async function evaluateInSession(base, session, expression) {
  const value = await webDriverRequest(base, "POST", `/session/${session}/execute/async`, {
    script:
      "const done = arguments[arguments.length - 1];" +
      `Promise.resolve().then(() => (${expression})).then((v) => done({ ok: v === undefined ? null : v }), ` +
      "(e) => done({ rejected: typeof e === 'string' ? e : String((e && e.message) || e), stack: (e && e.stack) || null }));",
    args: [],
  });
  return value ?? { ok: null };
}

// The same, resolving with the value; the page's error is thrown, with its
// message also as `pageError`.
export async function evaluateOrThrow(base, session, expression) {
  const value = await evaluateInSession(base, session, expression);
  if (value.rejected === undefined) return value.ok;
  const error = new Error(value.rejected);
  error.pageError = value.rejected;
  throw error;
}

// Resolves once something listens on the loopback `port`; fails when `child`
// ends first or after `ms`.
export async function waitForPort(port, ms, child) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) throw new Error(`process ended early with ${child.exitCode}`);
    const ok = await new Promise((resolve) => {
      const socket = net.connect(port, "127.0.0.1");
      socket.once("connect", () => {
        socket.destroy();
        resolve(true);
      });
      socket.once("error", () => resolve(false));
    });
    if (ok) return;
    await sleep(50);
  }
  throw new Error(`nothing listened on ${port} within ${ms} ms`);
}

// Run in the desktop program's page once it has loaded: true when the page's
// desktop integration has started. A first-run welcome it opened is taken out
// of the page without being answered (nothing is saved), so tests that do not
// look at the welcome can click the page behind it.
export const SET_WELCOME_ASIDE =
  "const root = document.documentElement; if (!root || root.dataset.desktop !== 'ready') return false;" +
  " const d = document.getElementById('welcomeDialog'); if (d && d.open) d.remove(); return true;";

// Marks the first-run welcome as already closed in a settings folder that has
// no settings file yet, so later starts and reloads of the page do not show it.
export function markWelcomed(settingsFile) {
  if (fs.existsSync(settingsFile)) return;
  fs.mkdirSync(path.dirname(settingsFile), { recursive: true });
  fs.writeFileSync(settingsFile, '{\n  "welcomed": true\n}');
}
