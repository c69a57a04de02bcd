// Helpers of the stack's interop tests and benchmark: bin/rtc-peer-tool (our
// stack, JSON lines) and headless Chromium pages with their own
// RTCPeerConnection, wired to each other with trickled candidates.
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import readline from "node:readline";
import { chromium } from "playwright-core";
import { BUILD_DIR, sleep } from "./common.js";
export { SOURCE_DIR, BUILD_DIR, sleep } from "./common.js";

// QUILLO_PEER_TOOL names another build of the tool (to compare two builds).
export const PEER_TOOL = process.env.QUILLO_PEER_TOOL || path.join(BUILD_DIR, "bin", "rtc-peer-tool");
export const MiB = 1024 * 1024;
export const CHUNK = 60 * 1024;


// The fields of /proc/<pid>/stat after the command name, or null.
function statFields(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  } catch {
    return null;
  }
}

// CPU seconds (user + system) of a process from /proc.
export function cpuOf(pid) {
  const fields = statFields(pid);
  return fields ? (Number(fields[11]) + Number(fields[12])) / 100 : 0;
}

// Minor page faults of a process so far.
function minorFaultsOf(pid) {
  const fields = statFields(pid);
  return fields ? Number(fields[7]) : 0;
}

// Our stack in a child process.
export class NativePeer {
  constructor() {
    this.child = spawn(PEER_TOOL, [], { stdio: ["pipe", "pipe", "inherit"] });
    this.events = [];
    this.waiters = [];
    this.exited = false;
    this.child.on("exit", () => {
      this.exited = true;
      this.#wake();
    });
    readline.createInterface({ input: this.child.stdout }).on("line", (line) => {
      let ev;
      try {
        ev = JSON.parse(line);
      } catch {
        return;
      }
      this.events.push(ev);
      if (ev.event === "candidate" && this.onCandidate) this.onCandidate(ev.candidate);
      this.#wake();
    });
  }
  #wake() {
    for (const w of this.waiters.splice(0)) w();
  }
  get pid() {
    return this.child.pid;
  }
  send(cmd) {
    this.child.stdin.write(JSON.stringify(cmd) + "\n");
  }
  // Waits for the first event (from `from` on) that satisfies pred.
  async waitEvent(pred, ms = 15000, from = 0) {
    const deadline = Date.now() + ms;
    for (;;) {
      for (let i = from; i < this.events.length; i++) if (pred(this.events[i])) return this.events[i];
      const error = this.events.find((e) => e.event === "error");
      if (error) throw new Error(`peer tool: ${error.message}`);
      if (this.exited) throw new Error("peer tool exited");
      const left = deadline - Date.now();
      if (left <= 0) throw new Error(`timed out waiting for a peer tool event; got ${JSON.stringify(this.events.slice(-5))}`);
      await new Promise((resolve) => {
        const t = setTimeout(resolve, left);
        this.waiters.push(() => {
          clearTimeout(t);
          resolve();
        });
      });
    }
  }
  // The tool's CPU time, transport counters and window samples.
  async stats() {
    const mark = this.events.length;
    this.send({ cmd: "stats" });
    return this.waitEvent((e) => e.event === "stats", 15000, mark);
  }
  async quit() {
    if (this.exited) return;
    this.send({ cmd: "quit" });
    const deadline = Date.now() + 5000;
    while (!this.exited && Date.now() < deadline) await sleep(20);
    if (!this.exited) this.child.kill("SIGKILL");
  }
}

export async function launchChromium() {
  return chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--allow-loopback-in-peer-connection",
      "--disable-features=WebRtcHideLocalIpsWithMdns",
    ],
  });
}

// The browser processes this node process started whose command line names
// `program` (other browsers on the machine are not counted).
export function browserPids(program) {
  const root = process.pid;
  const parent = new Map();
  for (const pid of fs.readdirSync("/proc").filter((p) => /^\d+$/.test(p))) {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
      parent.set(Number(pid), Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]));
    } catch {
      // Gone meanwhile, or not ours to read.
    }
  }
  const pids = [];
  for (const pid of parent.keys()) {
    let p = pid;
    for (let depth = 0; p && depth < 16; depth++) {
      if (p === root) {
        try {
          if (fs.readFileSync(`/proc/${pid}/cmdline`, "utf8").includes(program)) pids.push(pid);
        } catch {
          // Gone meanwhile, or not ours to read.
        }
        break;
      }
      p = parent.get(p);
    }
  }
  return pids;
}

export const chromiumPids = () => browserPids("chromium");
export const firefoxPids = () => browserPids("firefox");

// CPU seconds of those processes.
export function browserCpu(program) {
  return browserPids(program).reduce((sum, pid) => sum + cpuOf(pid), 0);
}
export const chromiumCpu = () => browserCpu("chromium");

// What a Chromium process is, from its command line: "network" (the network
// service, which holds the pages' UDP sockets), "renderer" (a page), or
// "other" (the browser process, the GPU process, other utilities; every
// process of another browser).
function chromiumProcessKind(pid) {
  let line;
  try {
    line = fs.readFileSync(`/proc/${pid}/cmdline`, "utf8").replace(/\0/g, " ");
  } catch {
    return "other";
  }
  if (/ --type=renderer\b/.test(line)) return "renderer";
  if (/ --utility-sub-type=network\./.test(line)) return "network";
  return "other";
}

// CPU seconds of the browser's processes by kind, and the minor page faults
// of its network service (which grow with how much memory it gives back to
// the system and takes again).
export function browserCpuByKind(program) {
  const out = { network: 0, renderer: 0, other: 0, networkFaults: 0 };
  for (const pid of browserPids(program)) {
    const kind = program === "chromium" ? chromiumProcessKind(pid) : "other";
    out[kind] += cpuOf(pid);
    if (kind === "network") out.networkFaults += minorFaultsOf(pid);
  }
  return out;
}

// Datagrams the kernel dropped because the receiving UDP socket's buffer was
// full, summed over the sockets that the given processes hold open.
export function udpDrops(pids) {
  const inodes = new Set();
  for (const pid of pids) {
    try {
      for (const fd of fs.readdirSync(`/proc/${pid}/fd`)) {
        try {
          const m = /^socket:\[(\d+)\]$/.exec(fs.readlinkSync(`/proc/${pid}/fd/${fd}`));
          if (m) inodes.add(m[1]);
        } catch {
          // Gone meanwhile, or not ours to read.
        }
      }
    } catch {
      // Gone meanwhile, or not ours to read.
    }
  }
  let drops = 0;
  for (const file of ["/proc/net/udp", "/proc/net/udp6"]) {
    try {
      for (const line of fs.readFileSync(file, "utf8").split("\n").slice(1)) {
        const f = line.trim().split(/\s+/);
        if (f.length > 12 && inodes.has(f[9])) drops += Number(f[f.length - 1]) || 0;
      }
    } catch {
      // Gone meanwhile, or not ours to read.
    }
  }
  return drops;
}

// Page-side peer: a browser RTCPeerConnection with one data channel, the
// same message pattern as the peer tool, and bufferedAmount back-pressure.
function pageSetup() {
  const patternByte = (seed, n, i) => (seed + n * 131 + i * 7 + (i >>> 8)) & 0xff;
  const P = (window.peer = {
    pc: null,
    dc: null,
    events: [],
    open: null,
    remoteSetAt: 0,
    push(ev) {
      P.events.push(ev);
    },
  });
  P.pc = new RTCPeerConnection({ iceServers: [] });
  P.pc.onicecandidate = (e) => {
    if (e.candidate && e.candidate.candidate) window.toNode({ event: "candidate", candidate: e.candidate.toJSON() });
  };
  P.pc.onconnectionstatechange = () => P.push({ event: "state", state: P.pc.connectionState });
  let resolveOpen;
  P.open = new Promise((r) => (resolveOpen = r));
  P.adopt = (dc) => {
    P.dc = dc;
    dc.binaryType = "arraybuffer";
    dc.bufferedAmountLowThreshold = 256 * 1024;
    dc.onopen = () => {
      P.push({ event: "open", msSinceRemote: performance.now() - P.remoteSetAt });
      resolveOpen();
    };
    if (dc.readyState === "open") dc.onopen();
    dc.onclose = () => P.push({ event: "end" });
    P.received = { bytes: 0, messages: 0, ok: true, first: 0, last: 0 };
    P.expect = null;
    dc.onmessage = (e) => {
      const r = P.received;
      const data = e.data;
      if (!(data instanceof ArrayBuffer)) {
        r.ok = false;
        return;
      }
      if (!r.first) r.first = performance.now();
      const x = P.expect;
      if (x && x.verify) {
        const u = new Uint8Array(data);
        const want = Math.min(x.size, x.bytes - r.bytes);
        if (u.length !== want) r.ok = false;
        else
          for (let i = 0; i < u.length; i++)
            if (u[i] !== patternByte(x.seed, r.messages, i)) {
              r.ok = false;
              break;
            }
      }
      r.bytes += data.byteLength;
      r.messages++;
      r.last = performance.now();
      if (x && r.bytes >= x.bytes && x.resolve) x.resolve();
    };
  };
  P.pc.ondatachannel = (e) => {
    P.push({ event: "channel", label: e.channel.label });
    P.adopt(e.channel);
  };
  P.send = async (bytes, size, seed, verify = true) => {
    const dc = P.dc;
    await P.open;
    const start = performance.now();
    let sent = 0;
    let n = 0;
    const fixed = new Uint8Array(size);
    while (sent < bytes) {
      const len = Math.min(size, bytes - sent);
      let msg;
      if (verify) {
        msg = new Uint8Array(len);
        for (let i = 0; i < len; i++) msg[i] = patternByte(seed, n, i);
      } else {
        msg = len === size ? fixed : fixed.subarray(0, len);
      }
      if (dc.bufferedAmount > 1024 * 1024) {
        // A listener, not the handler property: the desktop page's bridge
        // channel only dispatches the event.
        await new Promise((r) => dc.addEventListener("bufferedamountlow", r, { once: true }));
      }
      dc.send(msg);
      sent += len;
      n++;
    }
    while (dc.bufferedAmount > 0 && dc.readyState === "open") await new Promise((r) => setTimeout(r, 5));
    return { bytes: sent, seconds: (performance.now() - start) / 1000 };
  };
  P.expectBytes = (bytes, size, seed, verify = true) =>
    new Promise((resolve) => {
      P.expect = { bytes, size, seed, verify, resolve };
      if (P.received.bytes >= bytes) resolve();
    }).then(() => ({
      bytes: P.received.bytes,
      messages: P.received.messages,
      ok: P.received.ok && P.received.bytes === bytes,
      seconds: (P.received.last - P.received.first) / 1000,
    }));
}

// The page's transport figures from getStats (none where the page's peer
// connection has no getStats: the desktop program's bridge). Firefox's
// transport entry has no counts: its selected candidate pair has the bytes,
// and nothing counts its datagrams (left undefined).
async function pageStats() {
  const out = { packetsSent: 0, packetsReceived: 0, bytesSent: 0, bytesReceived: 0, messagesSent: 0, messagesReceived: 0 };
  if (!window.peer.pc.getStats) return out;
  const report = await window.peer.pc.getStats();
  let counted = false;
  let pair = null;
  report.forEach((s) => {
    if (s.type === "candidate-pair" && s.selected) pair = s;
    if (s.type === "transport" && s.bytesSent !== undefined) {
      counted = true;
      out.packetsSent = s.packetsSent ?? 0;
      out.packetsReceived = s.packetsReceived ?? 0;
      out.bytesSent = s.bytesSent ?? 0;
      out.bytesReceived = s.bytesReceived ?? 0;
    } else if (s.type === "data-channel") {
      out.messagesSent += s.messagesSent ?? 0;
      out.messagesReceived += s.messagesReceived ?? 0;
    }
  });
  if (!counted && pair) {
    out.packetsSent = pair.packetsSent;
    out.packetsReceived = pair.packetsReceived;
    out.bytesSent = pair.bytesSent ?? 0;
    out.bytesReceived = pair.bytesReceived ?? 0;
  }
  return out;
}

// A page of `browser`: Chromium through Playwright or Firefox through
// puppeteer-core (tests/e2e/lib/firefox.js), each page in its own context.
export class BrowserPeer {
  static async open(browser) {
    const p = new BrowserPeer();
    p.context = browser.newContext ? await browser.newContext() : await browser.createBrowserContext();
    p.page = await p.context.newPage();
    p.candidates = [];
    await p.page.exposeFunction("toNode", (ev) => {
      if (ev.event === "candidate" && p.onCandidate) p.onCandidate(ev.candidate);
    });
    await p.page.goto("about:blank");
    await p.page.evaluate(`(${pageSetup.toString()})()`);
    return p;
  }
  run(expr, arg) {
    return this.page.evaluate(expr, arg);
  }
  // The page's transport figures from getStats: datagrams and bytes each way
  // (the selected candidate pair's), and the data channel's messages.
  async stats() {
    return this.page.evaluate(pageStats);
  }
  async waitEvent(pred, ms = 15000) {
    const deadline = Date.now() + ms;
    for (;;) {
      const events = await this.page.evaluate(() => window.peer.events);
      const found = events.find(pred);
      if (found) return found;
      if (Date.now() > deadline) throw new Error(`timed out waiting for a page event; got ${JSON.stringify(events)}`);
      await sleep(10);
    }
  }
  async close() {
    await this.context.close().catch(() => {});
  }
}

// The desktop program's page as a peer: its own bridge adapter
// (BridgePeerConnection from js/rtc-bridge.js, over the shell's command
// transport and the native bridge) stands in for RTCPeerConnection, with the
// same page-side helpers as a Chromium page. Needs bin/quillo, WebKitWebDriver
// and a display; the program talks to the service on its built-in origin, so
// callers hold the port-3000 lock.
export class DesktopPagePeer {
  static async open() {
    const { startDesktop, descendants } = await import("./shell-driver.js");
    const p = new DesktopPagePeer();
    p.descendants = descendants;
    process.env.QUILLO_RTC_LOOPBACK = "1";
    p.app = await startDesktop();
    const setUp = await p.app.run(`import("/js/rtc-bridge.js").then((m) => {
      window.RTCPeerConnection = m.BridgePeerConnection;
      window.__toNode = [];
      window.toNode = (ev) => window.__toNode.push(ev);
      (${pageSetup.toString()})();
      return true;
    })`);
    if (!setUp || setUp.ok !== true) throw new Error(`desktop page set-up failed: ${JSON.stringify(setUp)}`);
    p.polling = setInterval(async () => {
      if (p.busy) return;
      p.busy = true;
      try {
        const r = await p.app.run("window.__toNode.splice(0)");
        for (const ev of (r && r.ok) || []) if (ev.event === "candidate" && p.onCandidate) p.onCandidate(ev.candidate);
      } catch {
        // Gone meanwhile, or not ours to read.
      }
      p.busy = false;
    }, 20);
    return p;
  }
  // Runs fn(arg) in the page. WebDriver gives a script 60 s, less than a slow
  // transfer takes: the call is started, then its outcome is polled for.
  async run(fn, arg) {
    const n = (this.runs = (this.runs || 0) + 1);
    await this.app.run(`((window.__runs ||= {})[${n}] = null, Promise.resolve().then(() => (${fn.toString()})(${JSON.stringify(arg === undefined ? null : arg)})).then((v) => (window.__runs[${n}] = { ok: v === undefined ? null : v }), (e) => (window.__runs[${n}] = { rejected: String((e && e.message) || e) })), true)`);
    for (let wait = 5; ; wait = Math.min(wait * 2, 200)) {
      const r = await this.app.run(`(() => { const r = window.__runs[${n}]; if (r) delete window.__runs[${n}]; return r; })()`);
      const outcome = r && r.ok;
      if (outcome) {
        if ("rejected" in outcome) throw new Error(outcome.rejected);
        return outcome.ok;
      }
      await sleep(wait);
    }
  }
  async waitEvent(pred, ms = 15000) {
    const deadline = Date.now() + ms;
    for (;;) {
      const events = await this.run(() => window.peer.events);
      const found = events.find(pred);
      if (found) return found;
      if (Date.now() > deadline) throw new Error(`timed out waiting for a desktop page event; got ${JSON.stringify(events)}`);
      await sleep(10);
    }
  }
  stats() {
    return this.run(pageStats);
  }
  // CPU seconds of the program's processes (the program and its web processes).
  cpu() {
    return this.descendants(this.app.driverPid).reduce((sum, pid) => sum + cpuOf(pid), 0);
  }
  async close() {
    clearInterval(this.polling);
    await this.app.close().catch(() => {});
  }
}

// Candidates flow from each end to the other once the other has its remote
// description; until then they wait.
function relay(from, toAdd) {
  const held = [];
  let ready = false;
  from.onCandidate = (c) => (ready ? toAdd(c) : held.push(c));
  return () => {
    ready = true;
    for (const c of held.splice(0)) toAdd(c);
  };
}

const addToNative = (native) => (c) => native.send({ cmd: "candidate", candidate: c });
const addToPage = (page) => (c) => page.run((c) => window.peer.pc.addIceCandidate(c).catch(() => {}), c);

// Connects our stack and a page; `nativeOffers` picks who offers (and opens the channel).
export async function connectNativeAndPage(native, page, nativeOffers) {
  const toPage = relay(native, addToPage(page));
  const toNative = relay(page, addToNative(native));
  if (nativeOffers) {
    native.send({ cmd: "channel", label: "interop" });
    native.send({ cmd: "local" });
    const { description } = await native.waitEvent((e) => e.event === "description");
    await page.run(async (d) => {
      window.peer.remoteSetAt = performance.now();
      await window.peer.pc.setRemoteDescription(d);
      await window.peer.pc.setLocalDescription();
    }, description);
    toPage();
    const answer = await page.run(() => window.peer.pc.localDescription.toJSON());
    native.send({ cmd: "remote", description: answer });
    await native.waitEvent((e) => e.event === "remoteSet");
    toNative();
  } else {
    const offer = await page.run(async () => {
      window.peer.adopt(window.peer.pc.createDataChannel("interop"));
      await window.peer.pc.setLocalDescription();
      return window.peer.pc.localDescription.toJSON();
    });
    native.send({ cmd: "remote", description: offer });
    await native.waitEvent((e) => e.event === "remoteSet");
    toNative();
    native.send({ cmd: "local" });
    const { description } = await native.waitEvent((e) => e.event === "description");
    await page.run(async (d) => {
      window.peer.remoteSetAt = performance.now();
      await window.peer.pc.setRemoteDescription(d);
    }, description);
    toPage();
  }
  const nativeOpen = await native.waitEvent((e) => e.event === "open");
  await page.run(() => window.peer.open);
  const pageOpen = await page.waitEvent((e) => e.event === "open");
  return { nativeOpenMs: nativeOpen.msSinceRemote, pageOpenMs: pageOpen.msSinceRemote };
}

// Two pages against each other (the reference for the benchmark).
export async function connectPages(a, b) {
  const toB = relay(a, addToPage(b));
  const toA = relay(b, addToPage(a));
  const offer = await a.run(async () => {
    window.peer.adopt(window.peer.pc.createDataChannel("interop"));
    await window.peer.pc.setLocalDescription();
    return window.peer.pc.localDescription.toJSON();
  });
  await b.run(async (d) => {
    window.peer.remoteSetAt = performance.now();
    await window.peer.pc.setRemoteDescription(d);
    await window.peer.pc.setLocalDescription();
  }, offer);
  toB();
  const answer = await b.run(() => window.peer.pc.localDescription.toJSON());
  await a.run(async (d) => {
    window.peer.remoteSetAt = performance.now();
    await window.peer.pc.setRemoteDescription(d);
  }, answer);
  toA();
  await a.run(() => window.peer.open);
  await b.run(() => window.peer.open);
  const ea = await a.waitEvent((e) => e.event === "open");
  return { openMs: ea.msSinceRemote };
}

// Two of our stacks against each other, through the same JSON-lines tool.
export async function connectNatives(a, b) {
  const toB = relay(a, addToNative(b));
  const toA = relay(b, addToNative(a));
  a.send({ cmd: "channel", label: "interop" });
  a.send({ cmd: "local" });
  const offer = await a.waitEvent((e) => e.event === "description");
  b.send({ cmd: "remote", description: offer.description });
  await b.waitEvent((e) => e.event === "remoteSet");
  toB();
  b.send({ cmd: "local" });
  const answer = await b.waitEvent((e) => e.event === "description");
  a.send({ cmd: "remote", description: answer.description });
  await a.waitEvent((e) => e.event === "remoteSet");
  toA();
  const openA = await a.waitEvent((e) => e.event === "open");
  const openB = await b.waitEvent((e) => e.event === "open");
  return { offererOpenMs: openA.msSinceRemote, answererOpenMs: openB.msSinceRemote };
}
