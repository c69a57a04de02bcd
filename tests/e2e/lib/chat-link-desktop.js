// The desktop program as one end of a chat-link test: started by
// WebKitWebDriver under its own session bus and configuration folder, with the
// in-page harness evaluated in its real embedded page.
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { BIN_DIR, BUILD_DIR, SETUP_SOURCE, freePort, sleep } from "./chat-link-env.js";

// The service origin compiled into this build of the desktop program.
export function builtInOrigin() {
  const cache = fs.readFileSync(path.join(BUILD_DIR, "CMakeCache.txt"), "utf8");
  const match = /^QUILLO_SERVER_ORIGIN:[A-Z]+=(.*)$/m.exec(cache);
  if (!match) throw new Error("no QUILLO_SERVER_ORIGIN in the build's cache");
  return match[1].trim();
}

export function desktopAvailable() {
  const missing = [];
  if (!fs.existsSync(path.join(BIN_DIR, "quillo"))) missing.push(path.join(BIN_DIR, "quillo"));
  if (!fs.existsSync("/usr/bin/WebKitWebDriver")) missing.push("/usr/bin/WebKitWebDriver");
  if (!process.env.DISPLAY) missing.push("a display (run under xvfb-run)");
  return missing;
}

// A private session bus: { address, pid }.
function startSessionBus() {
  const out = execFileSync("dbus-daemon", ["--session", "--fork", "--print-address=1", "--print-pid=1", "--nopidfile"], {
    encoding: "utf8",
    timeout: 10000,
  });
  const [address, pid] = out.trim().split("\n");
  return { address: address.trim(), pid: Number(pid) };
}

async function request(base, method, url, body) {
  const response = await fetch(base + url, {
    method,
    headers: body === undefined ? {} : { "content-type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(660000),
  });
  const json = await response.json();
  if (!response.ok || (json.value && json.value.error)) {
    throw new Error(`${method} ${url}: ${JSON.stringify(json.value || json).slice(0, 500)}`);
  }
  return json.value;
}

// One desktop program. Answers an end with run(expression), close(), pid.
export async function openDesktopEnd({ label = "desktop" } = {}) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), `chat-link-${label}-`));
  const bus = startSessionBus();
  const port = await freePort();
  const env = {
    ...process.env,
    DBUS_SESSION_BUS_ADDRESS: bus.address,
    XDG_CONFIG_HOME: path.join(home, "config"),
    XDG_DATA_HOME: path.join(home, "data"),
    XDG_CACHE_HOME: path.join(home, "cache"),
    XDG_RUNTIME_DIR: home,
    HOME: home,
  };
  const driver = spawn("/usr/bin/WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1"], { env, stdio: ["ignore", "ignore", "pipe"] });
  let driverLog = "";
  driver.stderr.on("data", (d) => (driverLog = (driverLog + d).slice(-4000)));
  const base = `http://127.0.0.1:${port}`;
  let session = null;
  const cleanup = async () => {
    if (session) await request(base, "DELETE", `/session/${session}`).catch(() => {});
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
    fs.rmSync(home, { recursive: true, force: true });
  };
  try {
    for (let i = 0; ; i++) {
      try {
        await request(base, "GET", "/status");
        break;
      } catch (error) {
        if (i > 100) throw error;
        await sleep(100);
      }
    }
    const created = await request(base, "POST", "/session", {
      capabilities: {
        alwaysMatch: {
          "webkitgtk:browserOptions": { binary: path.join(BIN_DIR, "quillo"), args: ["--automation"] },
        },
      },
    });
    session = created.sessionId;
    await request(base, "POST", `/session/${session}/timeouts`, { script: 600000 });
    // Wait for the embedded start page.
    for (let i = 0; ; i++) {
      const ready = await request(base, "POST", `/session/${session}/execute/sync`, {
        script: "return document.readyState === 'complete' && !!window.__QUILLO_SHELL__ && location.href",
        args: [],
      }).catch(() => false);
      if (ready) break;
      if (i > 200) throw new Error("the desktop page did not load");
      await sleep(100);
    }
    const end = {
      kind: "desktop",
      label,
      pid: driver.pid,
      async run(expression) {
        const value = await request(base, "POST", `/session/${session}/execute/async`, {
          script:
            "const done = arguments[arguments.length - 1];" +
            `Promise.resolve().then(() => (${expression})).then((v) => done({ ok: v === undefined ? null : v }), (e) => done({ error: String(e) + (e && e.stack ? " | " + e.stack : "") }));`,
          args: [],
        });
        if (value && value.error) throw new Error(`${label}: ${value.error}`);
        return value ? value.ok : value;
      },
      close: cleanup,
      log: () => driverLog,
    };
    await end.run(`(${SETUP_SOURCE})(new URL("js/", location.href).href)`);
    return end;
  } catch (error) {
    await cleanup();
    throw new Error(`${error.message}\n${driverLog}`);
  }
}
