// Drives the real desktop program through WebKitWebDriver: each program gets
// its own session bus, home and XDG folders, so single-instance and settings
// never leak between tests.
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { MEDIA_REGISTRY, QUILLO, SET_WELCOME_ASIDE, evaluateInSession, buildSetting, markWelcomed, freePort, removeHome, sleep, startSessionBus, webDriverRequest as request } from "./common.js";
export { SOURCE_DIR, BUILD_DIR, QUILLO, sleep, missingForDesktop, freePort, builtInOrigin } from "./common.js";



// Every process below `pid` (children, grandchildren...), from /proc.
export function descendants(pid) {
  const parents = new Map();
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      parents.set(Number(entry), Number(fields[1]));
    } catch {
      // Gone meanwhile.
    }
  }
  const out = [];
  const walk = (p) => {
    for (const [child, parent] of parents) {
      if (parent === p) {
        out.push(child);
        walk(child);
      }
    }
  };
  walk(pid);
  return out;
}

// Proportional set size of a process in KiB (0 when it is gone).
export function pssKiB(pid) {
  try {
    const m = /^Pss:\s+(\d+) kB/m.exec(fs.readFileSync(`/proc/${pid}/smaps_rollup`, "utf8"));
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}

export function processName(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/comm`, "utf8").trim();
  } catch {
    return "?";
  }
}

// Starts the program. Options: args (extra command-line arguments), prepare(home)
// to lay out files (config, mimeapps) before the start. Returns
// { home, run(expr), sync(expr), url(), close(), log(), startedMs }.
// welcome: show the first-run welcome (otherwise it counts as closed before).
// binary: another copy of the program (the build's by default).
export async function startDesktop({ args = [], prepare, waitForPage = true, welcome = false, binary = QUILLO } = {}) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "quillo-shell-"));
  const dirs = {
    config: path.join(home, "config"),
    data: path.join(home, "data"),
    cache: path.join(home, "cache"),
  };
  for (const d of Object.values(dirs)) fs.mkdirSync(d, { recursive: true });
  if (prepare) prepare({ home, ...dirs });
  if (!welcome) markWelcomed(path.join(dirs.config, buildSetting("QUILLO_APP_ID") ?? "chat.quillo.Quillo", "settings.json"));
  const bus = startSessionBus();
  const port = await freePort();
  const env = {
    ...process.env,
    DBUS_SESSION_BUS_ADDRESS: bus.address,
    XDG_CONFIG_HOME: dirs.config,
    XDG_DATA_HOME: dirs.data,
    XDG_CACHE_HOME: dirs.cache,
    GST_REGISTRY: MEDIA_REGISTRY,
    XDG_RUNTIME_DIR: home,
    HOME: home,
    // Virtual displays have no GPU: draw without accelerated compositing.
    WEBKIT_DISABLE_COMPOSITING_MODE: "1",
  };
  const driver = spawn("/usr/bin/WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1"], {
    env,
    stdio: ["ignore", "ignore", "pipe"],
  });
  let driverLog = "";
  driver.stderr.on("data", (d) => (driverLog = (driverLog + d).slice(-4000)));
  const base = `http://127.0.0.1:${port}`;
  let session = null;
  const close = async () => {
    if (session) await request(base, "DELETE", `/session/${session}`, undefined, 10000).catch(() => {});
    session = null;
    if (driver.exitCode === null) {
      driver.kill("SIGTERM");
      await Promise.race([new Promise((r) => driver.once("exit", r)), sleep(3000)]);
      if (driver.exitCode === null) driver.kill("SIGKILL");
    }
    try {
      process.kill(bus.pid, "SIGTERM");
    } catch {
      // Already gone.
    }
    removeHome(home);
  };
  try {
    for (let i = 0; ; i++) {
      try {
        await request(base, "GET", "/status", undefined, 2000);
        break;
      } catch (error) {
        if (i > 100) throw error;
        await sleep(100);
      }
    }
    const t0 = performance.now();
    const created = await request(base, "POST", "/session", {
      capabilities: {
        alwaysMatch: { "webkitgtk:browserOptions": { binary, args: ["--automation", ...args] } },
      },
    });
    session = created.sessionId;
    await request(base, "POST", `/session/${session}/timeouts`, { script: 60000 });
    const sync = (script, scriptArgs = []) =>
      request(base, "POST", `/session/${session}/execute/sync`, { script, args: scriptArgs });
    // Answers { ok } or { rejected } as the page saw it.
    const run = async (expression) => {
      const { stack, ...value } = await evaluateInSession(base, session, expression);
      return value;
    };
    let startedMs = null;
    if (waitForPage) {
      for (let i = 0; ; i++) {
        const ready = await sync("return document.readyState === 'complete' && document.documentElement.dataset.ready === 'true'").catch(() => false);
        if (ready) break;
        if (i > 300) throw new Error("the start page did not load");
        await sleep(20);
      }
      startedMs = performance.now() - t0;
      for (let i = 0; !welcome && i < 250; i++) {
        if (await sync(SET_WELCOME_ASIDE).catch(() => false)) break;
        await sleep(20);
      }
    }
    return {
      home,
      dirs,
      startedMs,
      driverPid: driver.pid,
      env,
      sync,
      run,
      url: () => request(base, "GET", `/session/${session}/url`),
      // A real (user-gesture) click on the first element matching a CSS selector.
      click: async (selector) => {
        const found = await request(base, "POST", `/session/${session}/element`, { using: "css selector", value: selector });
        const id = Object.values(found)[0];
        return request(base, "POST", `/session/${session}/element/${id}/click`, {});
      },
      windowRect: () => request(base, "GET", `/session/${session}/window/rect`),
      // Real key presses: the keys held down in order, then let go (["\uE009", ","] is Ctrl+,).
      press: async (keys) => {
        const down = keys.map((value) => ({ type: "keyDown", value }));
        const up = [...keys].reverse().map((value) => ({ type: "keyUp", value }));
        await request(base, "POST", `/session/${session}/actions`, {
          actions: [{ type: "key", id: "keyboard", actions: [...down, ...up] }],
        });
        await request(base, "DELETE", `/session/${session}/actions`).catch(() => {});
      },
      // A PNG image of the window as the X server shows it (WebKitWebDriver's
      // own screenshots do not answer on a display without compositing).
      screenshot: async () => {
        const { x, y, width, height } = await request(base, "GET", `/session/${session}/window/rect`);
        return execFileSync("import", ["-window", "root", "-crop", `${width}x${height}+${x}+${y}`, "png:-"], {
          env,
          maxBuffer: 64 * 1024 * 1024,
        });
      },
      close,
      log: () => driverLog,
    };
  } catch (error) {
    await close();
    throw new Error(`${error.message}\n${driverLog}`);
  }
}
