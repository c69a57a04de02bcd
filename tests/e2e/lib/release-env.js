// Releases made by scripts/release for the package and self-update tests:
// two versions (A older, B newer) of the desktop program for the origin the
// tests' service listens on, signed with a key pair made at test time. They
// are built once into a sibling folder of the build and reused while newer
// than the program built for the tests; nothing leaves the machine.
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { BIN_DIR, BUILD_DIR, SOURCE_DIR, evaluateOrThrow, freePort, sleep, waitForPort, webDriverRequest as request } from "./common.js";

export const VERSION_A = "1.0.0";
export const VERSION_B = "1.1.0";
export const ORIGIN = "http://localhost:3000";
const WORK = path.join(BUILD_DIR, "release-test");
const RELEASE_BUILD = `${BUILD_DIR}-release-test`;

// What is missing to make releases here.
export function missingForReleases() {
  const missing = [];
  for (const tool of ["minisign", "cpack", "dpkg-deb", "tar"]) {
    try {
      execFileSync("sh", ["-c", `command -v ${tool}`], { stdio: "ignore" });
    } catch {
      missing.push(tool);
    }
  }
  if (missing.length && process.env.CI) throw new Error(`cannot make releases, missing: ${missing.join(", ")}`);
  return missing;
}

function fresh(dir) {
  const feed = path.join(dir, "update.json");
  const program = path.join(BIN_DIR, "quillo");
  return fs.existsSync(feed) && (!fs.existsSync(program) || fs.statSync(feed).mtimeMs > fs.statSync(program).mtimeMs);
}

// { key: {secret, public}, A: dir, B: dir } with each dir a downloads folder.
export function releases() {
  const dirs = { A: path.join(WORK, VERSION_A), B: path.join(WORK, VERSION_B) };
  const key = { secret: path.join(WORK, "test.key"), public: path.join(WORK, "test.pub") };
  if (fresh(dirs.A) && fresh(dirs.B) && fs.existsSync(key.secret)) return { key, ...dirs };
  fs.rmSync(WORK, { recursive: true, force: true });
  fs.mkdirSync(WORK, { recursive: true });
  execFileSync("minisign", ["-G", "-W", "-p", key.public, "-s", key.secret], { stdio: "ignore" });
  for (const [version, dir, notes] of [
    [VERSION_A, dirs.A, ""],
    [VERSION_B, dirs.B, "Version B for the tests."],
  ]) {
    execFileSync(
      path.join(SOURCE_DIR, "scripts/release"),
      [version, "--key", key.secret, "--origin", ORIGIN, "--out", dir, "--build", RELEASE_BUILD, "--notes", notes],
      { stdio: ["ignore", "ignore", "inherit"], timeout: 30 * 60 * 1000 },
    );
  }
  return { key, ...dirs };
}

export function feedOf(dir) {
  return JSON.parse(fs.readFileSync(path.join(dir, "update.json"), "utf8"));
}

// A home folder with the per-user archive of `dir` installed by its installer.
export function installPerUser(dir, home = fs.mkdtempSync(path.join(os.tmpdir(), "quillo-home-"))) {
  const feed = feedOf(dir);
  const archive = path.join(dir, feed.downloads[`linux-${os.arch() === "x64" ? "x86_64" : os.arch()}`].url);
  const unpack = fs.mkdtempSync(path.join(os.tmpdir(), "quillo-unpack-"));
  execFileSync("tar", ["-xzf", archive, "-C", unpack]);
  const output = execFileSync(path.join(unpack, `quillo-${feed.version}`, "install.sh"), [], {
    env: homeEnv(home),
    encoding: "utf8",
  });
  fs.rmSync(unpack, { recursive: true, force: true });
  return { home, output };
}

// The environment of a person whose home is `home` (no XDG overrides).
export function homeEnv(home, extra = {}) {
  const env = { ...process.env, HOME: home, ...extra };
  for (const v of ["XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"]) delete env[v];
  return env;
}

// Every file and link below `dir` (relative paths).
export function filesBelow(dir) {
  const out = [];
  const walk = (d) => {
    if (!fs.existsSync(d)) return;
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      if (e.isDirectory() && !e.isSymbolicLink()) walk(p);
      else out.push(path.relative(dir, p));
    }
  };
  walk(dir);
  return out.sort();
}

// quillo-server on 127.0.0.1:3000 (the origin built into the releases)
// serving `downloads` under /downloads/.
export async function startFeedServer(downloads) {
  const child = spawn(
    path.join(BIN_DIR, "quillo-server"),
    ["--listen", "127.0.0.1:3000", "--downloads", downloads, "--rate-limit", "0"],
    { stdio: ["ignore", "ignore", "pipe"] },
  );
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  try {
    await waitForPort(3000, 10000, child);
  } catch (error) {
    child.kill("SIGKILL");
    throw new Error(`${error.message}: ${stderr}`);
  }
  return {
    async stop() {
      if (child.exitCode === null) {
        child.kill("SIGTERM");
        await Promise.race([new Promise((r) => child.once("exit", r)), sleep(3000)]);
        if (child.exitCode === null) child.kill("SIGKILL");
      }
    },
  };
}

// A program started directly (as a person would), open to WebDriver on an
// inspector port; `attach()` drives whatever program listens there now, so a
// restarted program can be driven again. Standard error is collected in `trace`.
export async function startInstalled(program, env, args = []) {
  const inspector = await freePort();
  const child = spawn(program, ["--automation", ...args], {
    env: { ...env, WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspector}`, QUILLO_TRACE: "1", NO_AT_BRIDGE: "1" },
    stdio: ["ignore", "ignore", "pipe"],
  });
  const trace = { text: "" };
  child.stderr.on("data", (d) => (trace.text += d));
  let driver = null;
  let session = null;
  let base = null;
  const detach = async () => {
    if (session) await request(base, "DELETE", `/session/${session}`, undefined, 5000).catch(() => {});
    session = null;
    if (driver && driver.exitCode === null) {
      driver.kill("SIGTERM");
      await Promise.race([new Promise((r) => driver.once("exit", r)), sleep(3000)]);
      if (driver.exitCode === null) driver.kill("SIGKILL");
    }
    driver = null;
  };
  const run = async (expression) => {
    return evaluateOrThrow(base, session, expression);
  };
  const attach = async () => {
    await detach();
    const port = await freePort();
    driver = spawn("/usr/bin/WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1", `--target=127.0.0.1:${inspector}`], {
      env,
      stdio: ["ignore", "ignore", "pipe"],
    });
    base = `http://127.0.0.1:${port}`;
    const deadline = Date.now() + 30000;
    for (;;) {
      try {
        await request(base, "GET", "/status", undefined, 2000);
        const created = await request(base, "POST", "/session", { capabilities: { alwaysMatch: {} } }, 10000);
        session = created.sessionId;
        await request(base, "POST", `/session/${session}/timeouts`, { script: 30000 });
        const ready = await run("document.readyState === 'complete' && !!window.__QUILLO_SHELL__").catch(() => false);
        if (ready) return;
      } catch (error) {
        if (Date.now() > deadline) throw new Error(`cannot drive the program: ${error.message}\n${trace.text.slice(-2000)}`);
      }
      if (session) await request(base, "DELETE", `/session/${session}`, undefined, 5000).catch(() => {});
      session = null;
      await sleep(300);
    }
  };
  const click = async (css) => {
    const found = await request(base, "POST", `/session/${session}/element`, { using: "css selector", value: css });
    const id = Object.values(found)[0];
    await request(base, "POST", `/session/${session}/element/${id}/click`, {});
  };
  return {
    child,
    trace,
    attach,
    run,
    click,
    invoke: (cmd, a = {}) => run(`window.__QUILLO_SHELL__.invoke(${JSON.stringify(cmd)}, ${JSON.stringify(a)})`),
    async close() {
      await detach();
      if (child.exitCode === null && child.signalCode === null) {
        child.kill("SIGTERM");
        await Promise.race([new Promise((r) => child.once("exit", r)), sleep(3000)]);
        if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
      }
    },
  };
}
