// What a desktop end does while a file goes through it (bench/files.bench.js
// --probe): a probe put into the page once the chat is open, which counts
// through the page's own modules (the same module instances the page runs)
// the records sealed and opened and how long each took, the frames the data
// channel was handed and the buffered amount at each, the sender's waits for
// the buffered amount to fall, the batches crossing the shell both ways and
// how long each call took; and the CPU seconds of every thread of the
// program's processes, by process and thread name.
import fs from "node:fs";

// Runs in the page (handed over as source text).
export const PROBE = `(async () => {
  if (window.__probe) return true;
  const now = () => performance.now();
  const P = (window.__probe = { seal: [], open: [], waits: [], sends: [], flushes: [], recvs: [], receiveGaps: [] });
  const { SecureChannel } = await import("/js/secure-channel.js");
  const { Peer } = await import("/js/peer.js");
  const { BridgeDataChannel, BridgePeerConnection } = await import("/js/rtc-bridge.js");
  const timed = (proto, name, list) => {
    const orig = proto[name];
    proto[name] = function (...args) {
      const t = now();
      const p = orig.apply(this, args);
      Promise.resolve(p).then(() => list.push(now() - t), () => {});
      return p;
    };
  };
  timed(SecureChannel.prototype, "sealRecord", P.seal);
  timed(SecureChannel.prototype, "openRecord", P.open);
  const peerSend = Peer.prototype.send;
  Peer.prototype.send = function (frame) {
    const channel = this.channel;
    const t = now();
    const above = channel && channel.bufferedAmount > this.waterMarks.high;
    const p = peerSend.call(this, frame);
    if (above) p.then(() => P.waits.push(now() - t), () => {});
    return p;
  };
  const send = BridgeDataChannel.prototype.send;
  BridgeDataChannel.prototype.send = function (data) {
    P.sends.push([now(), this.bufferedAmount]);
    return send.call(this, data);
  };
  // One flush loop: from its first batch to the last answer.
  timed(BridgeDataChannel.prototype, "flush", P.flushes);
  const drained = BridgeDataChannel.prototype.drainedReport;
  BridgeDataChannel.prototype.drainedReport = function (total) {
    P.reports = (P.reports || 0) + 1;
    return drained.call(this, total);
  };
  const handle = BridgeDataChannel.prototype.handle;
  BridgeDataChannel.prototype.handle = function (message) {
    if (message && message.type === "drained") P.drainedEvents = (P.drainedEvents || 0) + 1;
    return handle.call(this, message);
  };
  // The receive loop's calls: wrapped on the connection, whose call() it uses.
  const call = BridgePeerConnection.prototype.call;
  BridgePeerConnection.prototype.call = function (command, args) {
    const t = now();
    const p = call.call(this, command, args);
    if (command === "rtc_recv") {
      if (P.lastRecvEnd !== undefined) P.receiveGaps.push(t - P.lastRecvEnd);
      p.then((a) => { P.lastRecvEnd = now(); P.recvs.push([now() - t, a ? a.byteLength ?? a.length ?? 0 : 0]); }, () => {});
    }
    return p;
  };
  return true;
})()`;

// A summary of what the probe saw (runs in the page).
export const PROBE_SUMMARY = `(() => {
  const P = window.__probe;
  if (!P) return null;
  const q = (list, f) => { if (!list.length) return 0; const s = [...list].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor(f * s.length))]; };
  const sum = (list) => list.reduce((a, b) => a + b, 0);
  const stats = (list) => ({ n: list.length, median: q(list, 0.5), p90: q(list, 0.9), total: sum(list) });
  return {
    seal: stats(P.seal), open: stats(P.open), waits: stats(P.waits),
    bufferedAtSend: stats(P.sends.map((s) => s[1] / 1024)),
    flushes: stats(P.flushes), reports: P.reports || 0, drainedEvents: P.drainedEvents || 0,
    recv: stats(P.recvs.map((r) => r[0])), recvKiB: stats(P.recvs.map((r) => r[1] / 1024)),
    receiveGaps: stats(P.receiveGaps),
  };
})()`;

// The ids of the processes whose HOME is `home` (the desktop program, its
// WebKit processes and its driver).
export function pidsOfHome(home) {
  const out = [];
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (fs.readFileSync(`/proc/${entry}/environ`, "latin1").split("\0").includes(`HOME=${home}`)) out.push(entry);
    } catch {
      // Gone meanwhile, or not ours to read.
    }
  }
  return out;
}

// CPU seconds of every thread of the processes whose HOME is `home`, keyed
// "process/thread" (digits at the end of a thread's name dropped).
export function threadCpu(home) {
  const out = {};
  for (const pid of pidsOfHome(home)) {
    try {
      const comm = fs.readFileSync(`/proc/${pid}/comm`, "utf8").trim();
      for (const task of fs.readdirSync(`/proc/${pid}/task`)) {
        const stat = fs.readFileSync(`/proc/${pid}/task/${task}/stat`, "utf8");
        const name = stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")")).replace(/[0-9]+$/, "");
        const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
        const key = `${comm}/${task === pid ? "main" : name}`;
        out[key] = (out[key] ?? 0) + (Number(fields[11]) + Number(fields[12])) / 100;
      }
    } catch {
      // Gone meanwhile.
    }
  }
  return out;
}

// The difference of two threadCpu readings, largest first, as text lines.
export function threadLines(before, after, min = 0.05) {
  return Object.entries(after)
    .map(([key, value]) => [key, value - (before[key] ?? 0)])
    .filter(([, value]) => value >= min)
    .sort((a, b) => b[1] - a[1])
    .map(([key, value]) => `    ${key.padEnd(40)} ${value.toFixed(2).padStart(6)} s`);
}
