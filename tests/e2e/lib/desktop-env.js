// The desktop program under test: its own home folder and session bus, the
// optional stand-in bus services (tests/e2e/lib/desktop-fakes.py), the program
// started through WebKitWebDriver (so the page can be driven) or directly, and
// later starts of the program that hand their arguments to the running one.
import { spawn, spawnSync, execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { MEDIA_REGISTRY, QUILLO as BIN, SET_WELCOME_ASIDE, evaluateOrThrow, markWelcomed, removeHome, SOURCE_DIR, sleep, buildSetting, freePort, webDriverRequest as request } from "./common.js";
import * as common from "./common.js";
export { SOURCE_DIR, BUILD_DIR, sleep, freePort } from "./common.js";
export { BIN };
export const APP_ID = buildSetting("QUILLO_APP_ID") ?? "chat.quillo.Quillo";

// What is missing to run these tests here (empty when all is present).
export function missingForDesktop() {
  let gi = [];
  try {
    execFileSync("/usr/bin/python3", ["-c", "import gi; gi.require_version('Gio', '2.0')"], { stdio: "ignore" });
  } catch {
    gi = ["python3-gi"];
  }
  return common.missingForDesktop(gi);
}

const FAKES = path.join(SOURCE_DIR, "tests/e2e/lib/desktop-fakes.py");


export async function waitFor(what, check, ms = 10000, every = 50) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(every);
  }
}

// A home folder, a private session bus and, if asked, the stand-in services.
export async function makeEnvironment({ notifications = false, watcher = false } = {}) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "quillo-desktop-"));
  const out = execFileSync("dbus-daemon", ["--session", "--fork", "--print-address=1", "--print-pid=1", "--nopidfile"], {
    encoding: "utf8",
    timeout: 10000,
  });
  const [address, pid] = out.trim().split("\n");
  const env = {
    ...process.env,
    DBUS_SESSION_BUS_ADDRESS: address.trim(),
    XDG_CONFIG_HOME: path.join(home, "config"),
    XDG_DATA_HOME: path.join(home, "data"),
    XDG_CACHE_HOME: path.join(home, "cache"),
    GST_REGISTRY: MEDIA_REGISTRY,
    XDG_RUNTIME_DIR: home,
    HOME: home,
    QUILLO_TRACE: "1",
    NO_AT_BRIDGE: "1",
  };
  const environment = {
    home,
    env,
    busPid: Number(pid),
    notificationLog: path.join(home, "notifications.jsonl"),
    watcherLog: path.join(home, "watcher.jsonl"),
    fakes: null,
    configDir: path.join(home, "config", APP_ID),
    settingsFile: path.join(home, "config", APP_ID, "settings.json"),
    autostartEntry: path.join(home, "config", "autostart", "Quillo.desktop"),
    schemeEntry: path.join(home, "data", "applications", `${APP_ID}-links.desktop`),
    records(file) {
      if (!fs.existsSync(file)) return [];
      return fs
        .readFileSync(file, "utf8")
        .split("\n")
        .filter(Boolean)
        .map((l) => JSON.parse(l));
    },
    async close() {
      if (environment.fakes) await environment.fakes.close();
      try {
        process.kill(environment.busPid, "SIGTERM");
      } catch {
        // already gone
      }
      removeHome(home);
    },
  };
  if (notifications || watcher) {
    const args = [FAKES];
    if (notifications) args.push("--notifications", environment.notificationLog);
    if (watcher) args.push("--watcher", environment.watcherLog);
    const child = spawn("/usr/bin/python3", args, { env, stdio: ["pipe", "pipe", "pipe"] });
    let errors = "";
    child.stderr.on("data", (d) => (errors = (errors + d).slice(-2000)));
    const lines = readline.createInterface({ input: child.stdout });
    const waiting = [];
    const queue = [];
    lines.on("line", (line) => {
      if (waiting.length) waiting.shift()(line);
      else queue.push(line);
    });
    const nextLine = (ms = 5000) =>
      new Promise((resolve, reject) => {
        if (queue.length) return resolve(queue.shift());
        const timer = setTimeout(() => reject(new Error(`stand-in services did not answer: ${errors}`)), ms);
        waiting.push((l) => {
          clearTimeout(timer);
          resolve(l);
        });
      });
    const ready = await nextLine(10000);
    if (ready !== "ready") throw new Error(`stand-in services: ${ready} ${errors}`);
    environment.fakes = {
      send(command) {
        child.stdin.write(JSON.stringify(command) + "\n");
      },
      async ask(command) {
        child.stdin.write(JSON.stringify(command) + "\n");
        return JSON.parse(await nextLine());
      },
      async close() {
        child.stdin.end();
        await Promise.race([new Promise((r) => child.once("exit", r)), sleep(2000)]);
        if (child.exitCode === null) child.kill("SIGKILL");
      },
    };
  }
  return environment;
}

// Starts the program again with `args`, as the desktop would for a link; it
// hands them to the running copy and ends. Resolves with its exit status.
export function startAgain(environment, args, ms = 15000) {
  const result = spawnSync(BIN, args, { env: environment.env, timeout: ms, encoding: "utf8" });
  return { status: result.status, stderr: result.stderr };
}

// Collects a child's standard error and finds trace lines in it.
function traceOf(stream) {
  const trace = { text: "" };
  stream.on("data", (d) => (trace.text += d));
  trace.lines = (prefix) =>
    trace.text
      .split("\n")
      .filter((l) => l.startsWith(prefix))
      .map((l) => l.slice(prefix.length).trim());
  return trace;
}

// The program started by WebKitWebDriver with `args`. Answers
// { run(expression), trace, close() }; run evaluates in the page and resolves
// with the value (promises awaited). welcome: show the first-run welcome
// (otherwise it counts as closed before; the settings file says so).
export async function startDriven(environment, args = [], { welcome = false } = {}) {
  if (!welcome) markWelcomed(environment.settingsFile);
  const port = await freePort();
  const driver = spawn("/usr/bin/WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1"], {
    env: environment.env,
    stdio: ["ignore", "ignore", "pipe"],
  });
  const trace = traceOf(driver.stderr);
  const base = `http://127.0.0.1:${port}`;
  let session = null;
  const close = async () => {
    if (session) await request(base, "DELETE", `/session/${session}`).catch(() => {});
    session = null;
    if (driver.exitCode === null) {
      driver.kill("SIGTERM");
      await Promise.race([new Promise((r) => driver.once("exit", r)), sleep(3000)]);
      if (driver.exitCode === null) driver.kill("SIGKILL");
    }
  };
  try {
    await waitFor("WebKitWebDriver", () => request(base, "GET", "/status").then(() => true, () => false), 10000, 100);
    const created = await request(base, "POST", "/session", {
      capabilities: {
        alwaysMatch: { "webkitgtk:browserOptions": { binary: BIN, args: ["--automation", ...args] } },
      },
    });
    session = created.sessionId;
    await request(base, "POST", `/session/${session}/timeouts`, { script: 30000 });
    const run = async (expression) => {
      return evaluateOrThrow(base, session, expression);
    };
    await waitFor(
      "the start page",
      () => run("document.readyState === 'complete' && !!window.__QUILLO_SHELL__").catch(() => false),
      20000,
      100,
    );
    for (let i = 0; !welcome && i < 100; i++) {
      if (await run(`(() => { ${SET_WELCOME_ASIDE} })()`).catch(() => false)) break;
      await sleep(50);
    }
    // A real click (a user gesture for the page) on the first element matching `css`.
    const click = async (css) => {
      const found = await request(base, "POST", `/session/${session}/element`, { using: "css selector", value: css });
      const id = Object.values(found)[0];
      await request(base, "POST", `/session/${session}/element/${id}/click`, {});
    };
    return { run, click, trace, close, driver: { base, session }, invoke: (cmd, a = {}) => run(`window.__QUILLO_SHELL__.invoke(${JSON.stringify(cmd)}, ${JSON.stringify(a)})`) };
  } catch (error) {
    await close();
    throw new Error(`${error.message}\n${trace.text.slice(-3000)}`);
  }
}

// The program started directly (no driver), its standard error traced.
export function startDirect(environment, args = []) {
  const child = spawn(BIN, args, { env: environment.env, stdio: ["ignore", "ignore", "pipe"] });
  const trace = traceOf(child.stderr);
  return {
    child,
    trace,
    async close() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill("SIGTERM");
        await Promise.race([new Promise((r) => child.once("exit", r)), sleep(3000)]);
        if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
      }
    },
  };
}

// The web-content processes started by process `pid` (WebKit's page processes).
export function webProcessesOf(pid) {
  const found = [];
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, "utf8");
      const close = stat.lastIndexOf(")");
      const comm = stat.slice(stat.indexOf("(") + 1, close);
      const ppid = Number(stat.slice(close + 2).split(" ")[1]);
      if (ppid === pid && comm.startsWith("WebKitWebProces")) found.push(Number(entry));
    } catch {
      // gone meanwhile
    }
  }
  return found;
}

export function readText(file) {
  return fs.existsSync(file) ? fs.readFileSync(file, "utf8") : null;
}
