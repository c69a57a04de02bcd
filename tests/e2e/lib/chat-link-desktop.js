// The desktop program as one end of a chat-link test: started by
// WebKitWebDriver under its own session bus and configuration folder, with the
// in-page harness evaluated in its real embedded page.
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { BIN_DIR, SETUP_SOURCE, freePort, sleep } from "./chat-link-env.js";
import { MEDIA_REGISTRY, evaluateInSession, removeHome, startSessionBus, webDriverRequest } from "./common.js";
export { builtInOrigin, missingForDesktop as desktopAvailable } from "./common.js";

// Whole 100 MiB transfers run inside one script call.
const request = (base, method, url, body) => webDriverRequest(base, method, url, body, 660000);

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
    GST_REGISTRY: MEDIA_REGISTRY,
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
    removeHome(home);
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
        const value = await evaluateInSession(base, session, expression);
        if (value.rejected !== undefined) throw new Error(`${label}: ${value.rejected}${value.stack ? " | " + value.stack : ""}`);
        return value.ok;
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
