// One file browser to browser through the whole product, traced, to see
// where the sender waits. Both pages get a small probe before the page loads
// that watches the data channel (every send with the buffered amount at that
// moment, every message delivered and how long its handler took) and the
// record sealing and opening; Node counts the CPU of each Chromium program by
// process kind and thread, and the UDP datagrams its sockets dropped. Prints
// a summary and each end's transport figures (getStats). Options (env):
//   FILES_BENCH_BYTES  the file's size (32 MiB)
//   TRACE_LIGHT=1      no sampling timers in the pages (the buffered amount
//                      every 5 ms, the event loop's delays every 2 ms)
//   TRACE_IDLE=1       the open chat's CPU over 5 idle seconds first
//   TRACE_PROFILE=1    a JavaScript profile of both main threads
//   TRACE_TIMELINE=1   Chromium's timeline of both main threads, by event
//   TRACE_NO_BAR=1     progress bars never move (what painting them costs)
//   TRACE_BARE=two|one the bare data channel instead (two Chromium programs,
//                      as the product has them, or both pages in one)
//   node bench/files-trace.js
import fs from "node:fs";
import path from "node:path";
import { startServer, directChildren, CHROMIUM_ARGS } from "../tests/e2e/lib/chat-link-env.js";
import { openBrowserPage } from "../tests/e2e/lib/conversation-ends.js";
import { udpDrops } from "../tests/e2e/lib/rtc-interop-env.js";
import { processTree } from "../tests/e2e/lib/chat-link-env.js";
import { FILE_QUERIES, MiB, randomFile, tempFolder } from "../tests/e2e/lib/files-env.js";

const SIZE = Number(process.env.FILES_BENCH_BYTES || 32 * MiB);

// Runs in each page before its own scripts.
const PROBE = `(() => { const LIGHT = ${process.env.TRACE_LIGHT ? "true" : "false"};
  if (${process.env.TRACE_NO_BAR ? "true" : "false"}) Object.defineProperty(HTMLProgressElement.prototype, "value", { configurable: true, get() { return 0; }, set() {} });
  const now = () => performance.now();
  const T = (window.__trace = { sends: [], samples: [], messages: [], lags: [], seals: [], opens: [], channels: [], pcs: [] });
  const OrigPC = window.RTCPeerConnection;
  window.RTCPeerConnection = function (...args) { const pc = new OrigPC(...args); T.pcs.push(pc); return pc; };
  window.RTCPeerConnection.prototype = OrigPC.prototype;
  const send = RTCDataChannel.prototype.send;
  RTCDataChannel.prototype.send = function (data) {
    if (!T.channels.includes(this)) T.channels.push(this);
    T.sends.push([now(), this.bufferedAmount, data.byteLength ?? data.length]);
    return send.call(this, data);
  };
  const desc = Object.getOwnPropertyDescriptor(RTCDataChannel.prototype, "onmessage");
  Object.defineProperty(RTCDataChannel.prototype, "onmessage", {
    configurable: true,
    get() { return desc.get.call(this); },
    set(fn) {
      if (!T.channels.includes(this)) T.channels.push(this);
      desc.set.call(this, fn && ((event) => { const t = now(); fn(event); T.messages.push([t, now() - t, event.data.byteLength]); }));
    },
  });
  if (!LIGHT) setInterval(() => { for (const c of T.channels) T.samples.push([now(), c.bufferedAmount]); }, 5);
  let last = now();
  if (!LIGHT) setInterval(() => { const t = now(); T.lags.push([t, t - last - 2]); last = t; }, 2);
  const subtle = crypto.subtle;
  for (const [name, list] of [["encrypt", T.seals], ["decrypt", T.opens]]) {
    const orig = subtle[name].bind(subtle);
    subtle[name] = (...args) => { const t = now(); const p = orig(...args); p.then(() => list.push([t, now() - t]), () => {}); return p; };
  }
  T.stats = async () => {
    const out = [];
    for (const pc of T.pcs) {
      const report = await pc.getStats();
      report.forEach((s) => { if (s.type === "transport" || s.type === "data-channel" || (s.type === "candidate-pair" && s.nominated)) out.push(s); });
    }
    return out;
  };
})();`;

// CPU ticks of every process under `pid`, by Chromium's process kind.
function cpuByKind(pid) {
  const out = {};
  const walk = (p) => {
    try {
      const cmd = fs.readFileSync(`/proc/${p}/cmdline`, "utf8");
      const type = (/--type=([a-z-]+)/.exec(cmd) || [null, "browser"])[1];
      const sub = /--utility-sub-type=([a-zA-Z.]+)/.exec(cmd);
      const kind = sub ? `${type}:${sub[1].split(".").pop()}` : type;
      for (const task of fs.readdirSync(`/proc/${p}/task`)) {
        const tstat = fs.readFileSync(`/proc/${p}/task/${task}/stat`, "utf8");
        const name = tstat.slice(tstat.indexOf("(") + 1, tstat.lastIndexOf(")")).replace(/[0-9]+$/, "");
        const tf = tstat.slice(tstat.lastIndexOf(")") + 2).split(" ");
        const key = `${kind}/${name}`;
        out[key] = (out[key] || 0) + Number(tf[11]) + Number(tf[12]);
      }
    } catch {
      return;
    }
    for (const child of directChildren(p)) walk(child);
  };
  walk(pid);
  return out;
}

async function browserEnd(url, label) {
  const { chromium } = await import("playwright-core");
  const before = new Set(directChildren(process.pid));
  const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: CHROMIUM_ARGS, headless: true });
  const pid = directChildren(process.pid).find((p) => !before.has(p)) ?? null;
  const newContext = browser.newContext.bind(browser);
  browser.newContext = async (...args) => {
    const context = await newContext(...args);
    await context.addInitScript(PROBE);
    return context;
  };
  const end = await openBrowserPage(browser, url, label);
  await end.run(FILE_QUERIES);
  return { end, pid, browser, close: async () => (await end.close(), await browser.close()) };
}

const pct = (list, q) => {
  if (!list.length) return NaN;
  const sorted = [...list].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
};
const f = (x, d = 1) => (Number.isFinite(x) ? x.toFixed(d) : "-");

// The bare data channel between two Chromium programs (as the product has
// them), 60 KiB messages with the usual marks, each program's CPU by thread.
async function bare() {
  const { chromium } = await import("playwright-core");
  const { BrowserPeer, connectPages, CHUNK } = await import("../tests/e2e/lib/rtc-interop-env.js");
  const ends = [];
  const one = process.env.TRACE_BARE === "one";
  for (let i = 0; i < 2; i++) {
    if (one && i === 1) {
      ends.push({ browser: null, pid: null, peer: await BrowserPeer.open(ends[0].browser) });
      break;
    }
    const before = new Set(directChildren(process.pid));
    const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: CHROMIUM_ARGS, headless: true });
    const pid = directChildren(process.pid).find((p) => !before.has(p)) ?? null;
    ends.push({ browser, pid, peer: await BrowserPeer.open(browser) });
  }
  const [a, b] = ends;
  await connectPages(a.peer, b.peer);
  await a.peer.run(() => window.peer.open);
  const drops = () => (one ? [udpDrops(processTree(a.pid))] : [udpDrops(processTree(a.pid)), udpDrops(processTree(b.pid))]);
  const drops0 = drops();
  const cpu0 = [cpuByKind(a.pid), cpuByKind(b.pid)];
  const t0 = performance.now();
  const got = b.peer.run(([n, s]) => window.peer.expectBytes(n, s, 1, false), [SIZE, CHUNK]);
  a.peer.run(([n, s]) => window.peer.send(n, s, 1, false), [SIZE, CHUNK]).catch(() => {});
  await got;
  const seconds = (performance.now() - t0) / 1000;
  const cpu1 = [cpuByKind(a.pid), cpuByKind(b.pid)];
  const drops1 = drops();
  console.log(`bare channel, ${one ? "one Chromium program (both ends' CPU under sender)" : "two Chromium programs"}, ${(SIZE / MiB).toFixed(0)} MiB: ${f(seconds, 2)} s, ${f(SIZE / 1e6 / seconds)} MB/s; UDP datagrams dropped (sender/receiver program) ${drops1.map((x, i) => x - drops0[i]).join("/")}`);
  for (const [i, who] of ["sender", "receiver"].entries()) {
    const used = Object.keys(cpu1[i]).map((k) => [k, (cpu1[i][k] - (cpu0[i][k] || 0)) / 100]).filter((x) => x[1] >= 0.05).sort((x, y) => y[1] - x[1]);
    const total = used.reduce((sum, x) => sum + x[1], 0);
    console.log(`  CPU s ${who} (${f(total, 2)}): ${used.map(([k, v]) => `${k} ${f(v, 2)}`).join(", ")}`);
  }
  for (const e of ends) await e.browser?.close();
}
if (process.env.TRACE_BARE) {
  await bare();
  process.exit(0);
}

const folder = tempFolder("trace");
const file = randomFile(folder, "trace.bin", SIZE);
const server = await startServer();
const ends = [];
try {
  const sender = await browserEnd(server.origin + "/", "creator");
  ends.push(sender);
  const link = await sender.end.until("the invite link", "$.inviteLink()", 30000);
  const receiver = await browserEnd(link, "joiner");
  ends.push(receiver);
  await receiver.end.click("#joinButton");
  await sender.end.until("open", "$.open()", 60000);
  await receiver.end.until("open", "$.open()", 60000);
  if (process.env.TRACE_IDLE) {
    const idle0 = [cpuByKind(sender.pid), cpuByKind(receiver.pid)];
    await new Promise((r) => setTimeout(r, 5000));
    const idle1 = [cpuByKind(sender.pid), cpuByKind(receiver.pid)];
    for (const [i, who] of ["sender", "receiver"].entries()) {
      const used = Object.keys(idle1[i]).map((k) => [k, (idle1[i][k] - (idle0[i][k] || 0)) / 100]).filter((x) => x[1] >= 0.02).sort((a, b) => b[1] - a[1]);
      console.log(`  idle 5 s, CPU s ${who}: ${used.map(([k, v]) => `${k} ${f(v, 2)}`).join(", ")}`);
    }
  }
  const statsBefore = await Promise.all([sender, receiver].map((e) => e.end.run("window.__trace.stats()")));
  const drops = () => [udpDrops(processTree(sender.pid)), udpDrops(processTree(receiver.pid))];
  const drops0 = drops();
  const cpu0 = [cpuByKind(sender.pid), cpuByKind(receiver.pid)];
  let sessions = null;
  if (process.env.TRACE_PROFILE) {
    sessions = await Promise.all([sender, receiver].map((e) => e.end.page.context().newCDPSession(e.end.page)));
    for (const cdp of sessions) {
      await cdp.send("Profiler.enable");
      await cdp.send("Profiler.setSamplingInterval", { interval: 500 });
      await cdp.send("Profiler.start");
    }
  }
  const traceFiles = process.env.TRACE_TIMELINE ? [0, 1].map((i) => path.join(folder, `timeline-${i}.json`)) : null;
  if (traceFiles) {
    for (const [i, e] of [sender, receiver].entries()) {
      await e.browser.startTracing(e.end.page, { path: traceFiles[i], categories: ["devtools.timeline", "disabled-by-default-devtools.timeline", "v8", "blink.user_timing", "toplevel"] });
    }
  }
  const t0 = performance.now();
  await sender.end.page.setInputFiles("#fileInput", [file.path]);
  await sender.end.click("#sendButton");
  await receiver.end.until("the whole file", "window.__files.cards().length === 1 && window.__files.cards()[0].download", 900000);
  const seconds = (performance.now() - t0) / 1000;
  const cpu1 = [cpuByKind(sender.pid), cpuByKind(receiver.pid)];
  const drops1 = drops();
  if (traceFiles) {
    for (const [i, e] of [sender, receiver].entries()) {
      await e.browser.stopTracing();
      const { traceEvents } = JSON.parse(fs.readFileSync(traceFiles[i], "utf8"));
      // The renderer main thread of the page: the thread with the most FunctionCall events.
      const calls = new Map();
      for (const ev of traceEvents) if (ev.name === "FunctionCall") calls.set(`${ev.pid}:${ev.tid}`, (calls.get(`${ev.pid}:${ev.tid}`) || 0) + 1);
      const main = [...calls].sort((a, b) => b[1] - a[1])[0]?.[0];
      const total = new Map();
      const count = new Map();
      for (const ev of traceEvents) {
        if (`${ev.pid}:${ev.tid}` !== main || ev.ph !== "X" || !ev.dur) continue;
        total.set(ev.name, (total.get(ev.name) || 0) + ev.dur / 1000);
        count.set(ev.name, (count.get(ev.name) || 0) + 1);
      }
      const top = [...total].sort((a, b) => b[1] - a[1]).slice(0, 16);
      console.log(`  timeline ${i ? "receiver" : "sender"} main thread (ms, count; events nest):`);
      for (const [k, v] of top) console.log(`    ${f(v, 0).padStart(6)} ms ${String(count.get(k)).padStart(6)}  ${k}`);
    }
  }
  if (sessions) {
    for (const [i, cdp] of sessions.entries()) {
      const { profile } = await cdp.send("Profiler.stop");
      const byId = new Map(profile.nodes.map((n) => [n.id, n]));
      const self = new Map();
      const dt = profile.timeDeltas;
      let total = 0;
      profile.samples.forEach((id, k) => {
        const n = byId.get(id);
        const cf = n.callFrame;
        const key = `${cf.functionName || "(anonymous)"} ${cf.url.split("/").slice(-2).join("/")}:${cf.lineNumber + 1}`;
        const d = (dt[k + 1] ?? 0) / 1000;
        total += d;
        self.set(key, (self.get(key) || 0) + d);
      });
      const top = [...self].sort((a, b) => b[1] - a[1]).slice(0, 18);
      console.log(`  profile ${i ? "receiver" : "sender"} main thread, ${f(total / 1000, 2)} s sampled:`);
      for (const [k, v] of top) console.log(`    ${f(v, 0).padStart(6)} ms  ${k}`);
    }
  }
  const statsAfter = await Promise.all([sender, receiver].map((e) => e.end.run("window.__trace.stats()")));
  console.log(`${(SIZE / MiB).toFixed(0)} MiB browser -> browser: ${f(seconds, 2)} s, ${f(SIZE / 1e6 / seconds)} MB/s; UDP datagrams dropped (sender/receiver program) ${drops1.map((x, i) => x - drops0[i]).join("/")}`);
  for (const [i, who] of ["sender", "receiver"].entries()) {
    const used = Object.keys(cpu1[i]).map((k) => [k, (cpu1[i][k] - (cpu0[i][k] || 0)) / 100]).filter((x) => x[1] >= 0.05).sort((a, b) => b[1] - a[1]);
    const total = used.reduce((a, x) => a + x[1], 0);
    console.log(`  CPU s ${who} (${f(total, 2)}): ${used.map(([k, v]) => `${k} ${f(v, 2)}`).join(", ")}`);
  }
  const traces = await Promise.all(
    [sender, receiver].map((e) => e.end.run("(() => { const T = window.__trace; return { sends: T.sends, samples: T.samples, messages: T.messages, lags: T.lags, seals: T.seals, opens: T.opens }; })()")),
  );
  const [s, r] = traces;
  const big = s.sends.filter((x) => x[2] > 50000);
  const first = big[0]?.[0] ?? 0;
  const lastSend = big.at(-1)?.[0] ?? 0;
  const gaps = big.slice(1).map((x, i) => x[0] - big[i][0]);
  console.log(`  sender: ${big.length} chunk records sent over ${f((lastSend - first) / 1000, 2)} s; gap between sends ms p50 ${f(pct(gaps, 0.5), 2)} p90 ${f(pct(gaps, 0.9), 2)} p99 ${f(pct(gaps, 0.99), 1)} max ${f(Math.max(...gaps), 1)}; sum of gaps > 5 ms: ${f(gaps.filter((g) => g > 5).reduce((a, b) => a + b, 0) / 1000, 2)} s`);
  const atSend = big.map((x) => x[1] / 1024);
  console.log(`  sender: bufferedAmount at send KiB p10 ${f(pct(atSend, 0.1), 0)} p50 ${f(pct(atSend, 0.5), 0)} p90 ${f(pct(atSend, 0.9), 0)}`);
  const during = s.samples.filter((x) => x[0] >= first && x[0] <= lastSend).map((x) => x[1] / 1024);
  const share = (test) => f((100 * during.filter(test).length) / Math.max(1, during.length), 0);
  console.log(`  sender: bufferedAmount sampled every 5 ms, KiB p10 ${f(pct(during, 0.1), 0)} p50 ${f(pct(during, 0.5), 0)} p90 ${f(pct(during, 0.9), 0)}; share 0: ${share((x) => x === 0)} %, < 256: ${share((x) => x < 256)} %, > 1024: ${share((x) => x > 1024)} %`);
  const lagOf = (t) => t.lags.filter((x) => x[0] >= first && x[0] <= lastSend).map((x) => x[1]);
  for (const [who, t] of [["sender", s], ["receiver", r]]) {
    const lags = lagOf(t);
    console.log(`  ${who}: event-loop delay ms p50 ${f(pct(lags, 0.5), 1)} p90 ${f(pct(lags, 0.9), 1)} p99 ${f(pct(lags, 0.99), 1)} max ${f(Math.max(...lags), 1)}`);
  }
  const seal = s.seals.map((x) => x[1]);
  const open = r.opens.map((x) => x[1]);
  console.log(`  seal ms p50 ${f(pct(seal, 0.5), 2)} p90 ${f(pct(seal, 0.9), 2)} max ${f(Math.max(...seal), 1)}; open ms p50 ${f(pct(open, 0.5), 2)} p90 ${f(pct(open, 0.9), 2)} max ${f(Math.max(...open), 1)}`);
  const msgs = r.messages.filter((x) => x[2] > 50000);
  const handle = msgs.map((x) => x[1]);
  const mgaps = msgs.slice(1).map((x, i) => x[0] - msgs[i][0]);
  console.log(`  receiver: ${msgs.length} records; handler ms p50 ${f(pct(handle, 0.5), 2)} max ${f(Math.max(...handle), 1)}; gap between deliveries ms p50 ${f(pct(mgaps, 0.5), 2)} p90 ${f(pct(mgaps, 0.9), 2)} max ${f(Math.max(...mgaps), 1)}`);
  // Per 250 ms: MB/s sent and median bufferedAmount, to see the shape.
  const rows = [];
  for (let t = first; t < lastSend; t += 250) {
    const n = big.filter((x) => x[0] >= t && x[0] < t + 250).reduce((a, x) => a + x[2], 0);
    const b = s.samples.filter((x) => x[0] >= t && x[0] < t + 250).map((x) => x[1] / 1024);
    rows.push(`${f(n / 1e6 / 0.25, 0)}/${f(pct(b, 0.5), 0)}`);
  }
  console.log(`  per 250 ms, MB/s sent / median bufferedAmount KiB:\n    ${rows.join(" ")}`);
  const pick = (list) => {
    const out = {};
    for (const x of list) {
      if (x.type === "transport") Object.assign(out, { bytesSent: x.bytesSent, packetsSent: x.packetsSent, bytesReceived: x.bytesReceived, packetsReceived: x.packetsReceived });
      if (x.type === "candidate-pair") out.rtt = x.currentRoundTripTime;
    }
    return out;
  };
  for (const [i, who] of ["sender", "receiver"].entries()) {
    const a = pick(statsBefore[i]);
    const b = pick(statsAfter[i]);
    console.log(`  getStats ${who}: packets sent ${b.packetsSent - a.packetsSent} (${f((b.bytesSent - a.bytesSent) / 1e6)} MB), received ${b.packetsReceived - a.packetsReceived} (${f((b.bytesReceived - a.bytesReceived) / 1e6)} MB), rtt ${b.rtt}`);
  }
} finally {
  for (const end of ends) await end.close().catch(() => {});
  await server.stop();
  fs.rmSync(folder, { recursive: true, force: true });
}
process.exit(0);
