// Node-side helpers of the chat-link end-to-end tests and benchmark: a real
// rendezvous service serving a copy of the front end plus a blank harness
// page, headless Chromium pages, and CPU accounting of process trees.
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { chatLinkSetup } from "./chat-link-page.js";
import { BIN_DIR, SOURCE_DIR, freePort, sleep, waitForPort } from "./common.js";
export { SOURCE_DIR, BUILD_DIR, BIN_DIR, sleep, freePort } from "./common.js";

export const HARNESS_PAGE = "chat-link-harness.html";
export const SETUP_SOURCE = chatLinkSetup.toString();


// Fails when something already listens on `port`: the ends would otherwise
// talk to whatever service that is.
function ensureFree(port) {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once("error", () => reject(new Error(`port ${port} is already in use`)));
    probe.listen(port, "127.0.0.1", () => probe.close(() => resolve()));
  });
}

// A folder holding the front end's files and the blank harness page.
function makeWebRoot() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "chat-link-web-"));
  fs.cpSync(path.join(SOURCE_DIR, "web"), root, { recursive: true, dereference: true });
  fs.writeFileSync(
    path.join(root, HARNESS_PAGE),
    '<!doctype html><html><head><meta charset="utf-8"><title>chat link harness</title></head><body></body></html>\n',
  );
  return root;
}

// Starts bin/quillo-server on a free port. `port` may be fixed (the desktop
// program's built-in origin names one); `rateLimit` and `args` (further
// service options, such as --room-ttl) set small limits. Answers
// { origin, port, stop }.
export async function startServer({ port, allowedOrigins = [], rateLimit = 0, args: extra = [] } = {}) {
  const binary = path.join(BIN_DIR, "quillo-server");
  if (!fs.existsSync(binary)) throw new Error(`missing ${binary}`);
  if (port) await ensureFree(port);
  port = port || (await freePort());
  const webRoot = makeWebRoot();
  const args = ["--listen", `127.0.0.1:${port}`, "--web-root", webRoot, "--rate-limit", String(rateLimit), ...extra];
  if (allowedOrigins.length) args.push("--allowed-origins", allowedOrigins.join(","));
  const child = spawn(binary, args, { stdio: ["ignore", "ignore", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  try {
    await waitForPort(port, 10000, child);
  } catch (error) {
    child.kill("SIGKILL");
    throw new Error(`${error.message}: ${stderr}`);
  }
  return {
    origin: `http://127.0.0.1:${port}`,
    port,
    child,
    async stop() {
      if (child.exitCode === null) {
        child.kill("SIGTERM");
        await Promise.race([new Promise((r) => child.once("exit", r)), sleep(3000)]);
        if (child.exitCode === null) child.kill("SIGKILL");
      }
      fs.rmSync(webRoot, { recursive: true, force: true });
    },
  };
}

export const CHROMIUM_ARGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--allow-loopback-in-peer-connection",
  "--disable-features=WebRtcHideLocalIpsWithMdns",
];

// One headless Chromium program with one harness page, set up.
export async function openBrowserEnd(origin) {
  const { chromium } = await import("playwright-core");
  const before = new Set(directChildren(process.pid));
  const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: CHROMIUM_ARGS, headless: true });
  const pid = directChildren(process.pid).find((p) => !before.has(p)) ?? null;
  const page = await browser.newPage();
  await page.goto(`${origin}/${HARNESS_PAGE}`);
  await page.evaluate(`(${SETUP_SOURCE})(${JSON.stringify(origin + "/js/")})`);
  return {
    kind: "browser",
    browser,
    page,
    pid,
    run: (expression) => page.evaluate(expression),
    // The user closing the tab: the page goes away, the program stays.
    async leave() {
      await page.close({ runBeforeUnload: false });
    },
    async close() {
      await browser.close().catch(() => {});
    },
  };
}

export function directChildren(pid) {
  const out = [];
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, "utf8");
      if (Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]) === pid) out.push(Number(entry));
    } catch {
      // Gone meanwhile.
    }
  }
  return out;
}

// Process ids of `pid` and all of its descendants.
export function processTree(pid) {
  const children = new Map();
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(entry));
    } catch {
      // Gone meanwhile.
    }
  }
  const out = [];
  const stack = [pid];
  while (stack.length) {
    const p = stack.pop();
    out.push(p);
    for (const c of children.get(p) || []) stack.push(c);
  }
  return out;
}

const TICKS = 100; // USER_HZ on Linux
// CPU seconds (user + system) used so far by `pid` and its living descendants.
export function cpuSeconds(pid) {
  let ticks = 0;
  for (const p of processTree(pid)) {
    try {
      const stat = fs.readFileSync(`/proc/${p}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      ticks += Number(fields[11]) + Number(fields[12]);
    } catch {
      // Gone meanwhile.
    }
  }
  return ticks / TICKS;
}
