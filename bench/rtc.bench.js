// Data-channel throughput over loopback: 100 MiB one way in 60 KiB messages
// with bufferedAmount back-pressure (1 MiB high, 256 KiB low), for our stack
// and headless Chromium and Firefox in every pairing, plus the time from
// setting the remote description to the channel opening. Prints one table.
// The desktop program's page (its bridge adapter over the shell's command
// transport and the native bridge) is measured against Chromium too; it uses
// the program's service port, so hold the port-3000 lock:
//   QUILLO_BUILD_DIR=$PWD/build flock /tmp/quillo-port3000.lock \
//     xvfb-run -a dbus-run-session -- node bench/rtc.bench.js [MiB] [pairing]
import {
  NativePeer,
  BrowserPeer,
  launchChromium,
  browserCpu,
  browserCpuByKind,
  browserPids,
  udpDrops,
  DesktopPagePeer,
  cpuOf,
  connectNativeAndPage,
  connectPages,
  connectNatives,
  MiB,
  CHUNK,
} from "../tests/e2e/lib/rtc-interop-env.js";
import os from "node:os";
import { missingForDesktop } from "../tests/e2e/lib/common.js";
import { launchFirefox, firefoxMissing } from "../tests/e2e/lib/firefox.js";

const SIZE = Number(process.argv[2] || 100) * MiB;
// An optional second argument picks pairings whose name contains it, or any
// of several given with commas ("ours -> Chromium,Chromium -> Chromium").
const ONLY = (process.argv[3] || "").split(",");
const wanted = (name) => ONLY.some((part) => name.includes(part));

// Each end is { kind: "native" | "page", peer }. One transfer of SIZE bytes
// from `from` to `to`: seconds, CPU of each side, and each end's counters
// over the transfer (our transports' counters, the browser's getStats).
// `browser` names the browser program whose processes are counted
// ("chromium", "firefox"), or is null.
async function transfer(from, to, browser) {
  const own = (end) => (end.kind === "native" ? cpuOf(end.peer.pid) : end.kind === "desktop" ? end.peer.cpu() : null);
  const cpu = () => ({
    from: own(from),
    to: own(to),
    browser: browser ? browserCpu(browser) : 0,
    byKind: browser ? browserCpuByKind(browser) : null,
  });
  const counters = async () => Promise.all([from, to].map(async (end) => (end.kind === "native" ? (await end.peer.stats()) : { page: await end.peer.stats() })));
  const statsBefore = await counters();
  const dropSites = () => [
    udpDrops([from, to].filter((e) => e.kind === "native").map((e) => e.peer.pid)),
    browser ? udpDrops(browserPids(browser)) : 0,
  ];
  const dropsBefore = dropSites();
  const before = cpu();
  const t0 = performance.now();
  let received;
  const mark = to.kind === "native" ? to.peer.events.length : 0;
  if (to.kind === "native") to.peer.send({ cmd: "expect", bytes: SIZE, size: CHUNK, seed: 1, verify: false });
  const recvP =
    to.kind === "native"
      ? to.peer.waitEvent((e) => e.event === "received", 300000, mark)
      : to.peer.run(([b, s]) => window.peer.expectBytes(b, s, 1, false), [SIZE, CHUNK]);
  if (from.kind === "native") from.peer.send({ cmd: "send", bytes: SIZE, size: CHUNK, seed: 1, verify: false });
  else from.peer.run(([b, s]) => window.peer.send(b, s, 1, false), [SIZE, CHUNK]).catch(() => {});
  received = await recvP;
  const seconds = (performance.now() - t0) / 1000;
  const after = cpu();
  const statsAfter = await counters();
  const dropsAfter = dropSites();
  const drops = dropsAfter.map((x, i) => x - dropsBefore[i]);
  if (received.bytes !== SIZE) throw new Error(`received ${received.bytes} of ${SIZE} bytes`);
  return {
    seconds,
    mbps: SIZE / 1e6 / seconds,
    cpuFrom: after.from === null ? null : after.from - before.from,
    cpuTo: after.to === null ? null : after.to - before.to,
    cpuBrowser: browser ? after.browser - before.browser : null,
    browserByKind: browser ? Object.fromEntries(Object.keys(after.byKind).map((k) => [k, after.byKind[k] - before.byKind[k]])) : null,
    counters: { ...wireCounters(statsBefore, statsAfter), drops },
  };
}

// What crossed the wire in the transfer, from whichever end can tell: the
// sender's datagrams and their size, DATA chunks per packet, the receiver's
// datagrams back (SACKs), SACKs reporting gaps, retransmissions, the sender's
// windows, DTLS records per datagram.
function wireCounters([fromBefore, toBefore], [fromAfter, toAfter]) {
  const d = (a, b, k) => (a && b && a[k] !== undefined ? a[k] - b[k] : null);
  const fT = fromAfter.transport, fB = fromBefore.transport;
  const tT = toAfter.transport, tB = toBefore.transport;
  const c = {};
  const switches = (a, b) => (a && b && a.contextSwitches !== undefined ? a.contextSwitches - b.contextSwitches : null);
  c.switches = [switches(fromAfter, fromBefore), switches(toAfter, toBefore)];
  // Kernel calls that sent our datagrams (sendmsg through libnice, or sendmmsg for a burst).
  c.sendCalls = [d(fT, fB, "datagramSendCalls"), d(tT, tB, "datagramSendCalls")];
  // Where each of our ends ran its SCTP turns (the worker, or the network
  // loop's thread while the worker was idle) and the share of the received
  // records handed to usrsctp on the loop.
  c.turns = [[fT, fB], [tT, tB]].map(([a, b]) =>
    a && b && a.sctpTurnsOnWorker !== undefined
      ? { worker: d(a, b, "sctpTurnsOnWorker"), loop: d(a, b, "sctpTurnsOnLoop"), records: d(a, b, "recordsReceived"), onLoop: d(a, b, "recordsOnLoop") }
      : null,
  );
  const phases = (fB || tB);
  if (phases) c.phases = [phases.iceConnectedMs, phases.dtlsConnectedMs, phases.sctpUpMs];
  if (fT) {
    c.dgramsFwd = d(fT, fB, "datagramsSent");
    c.bytesFwd = d(fT, fB, "datagramBytesSent");
    c.dataPerPacket = d(fT, fB, "dataChunksSent") / d(fT, fB, "dataPacketsSent");
    c.fullShare = d(fT, fB, "fullPacketsSent") / d(fT, fB, "dataPacketsSent");
    c.dgramsBack = d(fT, fB, "datagramsReceived");
    c.sacksBack = d(fT, fB, "sacksReceived");
    c.gapSacks = d(fT, fB, "gapSacksReceived");
    c.fastRtx = d(fT, fB, "fastRetransmits");
    c.timerRtx = d(fT, fB, "timerRetransmits");
    c.heartbeats = d(fT, fB, "heartbeatsDemanded");
    c.rtxChunks = d(fT, fB, "retransmittedChunks");
    c.recordsPerDgram = d(fT, fB, "recordsSent") / c.dgramsFwd;
    const samples = (fromAfter.samples || []).filter((x) => x[3] > 0);
    if (samples.length) {
      const sorted = (i) => samples.map((x) => x[i]).sort((a, b) => a - b);
      const cw = sorted(1), rw = sorted(2), rtt = sorted(4);
      c.cwnd = [cw[Math.floor(cw.length / 2)], cw[cw.length - 1]];
      c.srtt = [rtt[Math.floor(rtt.length / 2)], rtt[rtt.length - 1]];
      c.rwndMin = rw[0];
    }
  } else if (fromAfter.page && fromAfter.page.bytesSent) {
    c.dgramsFwd = d(fromAfter.page, fromBefore.page, "packetsSent");
    c.bytesFwd = d(fromAfter.page, fromBefore.page, "bytesSent");
    c.dgramsBack = d(fromAfter.page, fromBefore.page, "packetsReceived");
  } else if (toAfter.page) {
    // A sender without getStats (the desktop program's page): the receiving page's view.
    c.dgramsFwd = d(toAfter.page, toBefore.page, "packetsReceived");
    c.bytesFwd = d(toAfter.page, toBefore.page, "bytesReceived");
    c.dgramsBack = d(toAfter.page, toBefore.page, "packetsSent");
  }
  if (tT) {
    if (!fT) {
      c.dgramsFwd = d(tT, tB, "datagramsReceived");
      c.bytesFwd = d(tT, tB, "datagramBytesReceived");
      c.dataPerPacket = d(tT, tB, "dataChunksReceived") / d(tT, tB, "dataPacketsReceived");
      c.fullShare = d(tT, tB, "fullPacketsReceived") / d(tT, tB, "dataPacketsReceived");
      c.dgramsBack = d(tT, tB, "datagramsSent");
      c.dupData = d(tT, tB, "duplicateDataReceived");
      c.recordsPerDgram = d(tT, tB, "recordsReceived") / c.dgramsFwd;
    }
    c.sacksBack = d(tT, tB, "sacksSent");
    c.gapSacks = d(tT, tB, "gapSacksSent");
  }
  return c;
}

const rows = [];
const counterRows = [];
function row(name, openMs, r) {
  const f = (x, d = 2) => (x === null || x === undefined || Number.isNaN(x) ? "-" : x.toFixed(d));
  const ph = r.counters.phases;
  const kinds = r.browserByKind && r.browserByKind.network + r.browserByKind.renderer > 0 ? r.browserByKind : null;
  rows.push([
    name,
    f(r.mbps, 1),
    f(r.seconds),
    f(r.cpuFrom),
    f(r.cpuTo),
    f(r.cpuBrowser),
    kinds ? `${f(kinds.network)}/${f(kinds.renderer)}/${f(kinds.other)}, ${(kinds.networkFaults / 1000).toFixed(1)}` : "-",
    f(openMs, 0),
    ph ? ph.map((x) => f(x, 0)).join("/") : "-",
  ]);
  const c = r.counters;
  const k = (x) => (x === null || x === undefined ? "-" : (x / 1000).toFixed(1));
  counterRows.push([
    name,
    k(c.dgramsFwd),
    c.bytesFwd === null || c.bytesFwd === undefined ? "-" : (c.bytesFwd / 1e6).toFixed(1),
    c.dgramsFwd ? f(c.bytesFwd / c.dgramsFwd, 0) : "-",
    f(c.dataPerPacket),
    f(c.fullShare),
    k(c.dgramsBack),
    k(c.sacksBack),
    c.gapSacks === undefined || c.gapSacks === null ? "-" : String(c.gapSacks),
    c.fastRtx === undefined ? (c.dupData === undefined ? "-" : `dup ${c.dupData}`) : `${c.fastRtx}/${c.timerRtx} (${c.rtxChunks}), ${c.heartbeats}`,
    c.cwnd ? `${(c.cwnd[0] / 1024).toFixed(0)}/${(c.cwnd[1] / 1024).toFixed(0)}` : "-",
    c.rwndMin === undefined ? "-" : (c.rwndMin / 1024).toFixed(0),
    c.srtt ? c.srtt.join("/") : "-",
    f(c.recordsPerDgram),
    `${c.drops[0]}/${c.drops[1]}`,
    c.dgramsFwd ? c.switches.map((x) => (x === null ? "-" : ((x / c.dgramsFwd) * 1000).toFixed(0))).join("/") : "-",
    c.sendCalls.map((x) => k(x)).join("/"),
    c.turns.map((t) => (t ? `${k(t.worker)}/${k(t.loop)} ${t.records ? ((t.onLoop / t.records) * 100).toFixed(0) : "-"}%` : "-")).join(" | "),
  ]);
}

const browser = await launchChromium();
try {
  // our stack <-> Chromium, our end offering
  for (const nativeOffers of [true, false]) {
    for (const nativeSends of [true, false]) {
      const who = nativeOffers ? "ours offers" : "Chromium offers";
      const name = `${nativeSends ? "ours -> Chromium" : "Chromium -> ours"} (${who})`;
      if (!wanted(name)) continue;
      const native = new NativePeer();
      const page = await BrowserPeer.open(browser);
      await native.waitEvent((e) => e.event === "ready");
      const t = await connectNativeAndPage(native, page, nativeOffers);
      const n = { kind: "native", peer: native };
      const p = { kind: "page", peer: page };
      const r = await transfer(nativeSends ? n : p, nativeSends ? p : n, "chromium");
      row(name, t.nativeOpenMs, r);
      await native.quit();
      await page.close();
    }
  }
  // Chromium <-> Chromium, two pages
  if (wanted("Chromium -> Chromium (reference)")) {
    const a = await BrowserPeer.open(browser);
    const b = await BrowserPeer.open(browser);
    const t = await connectPages(a, b);
    const r = await transfer({ kind: "page", peer: a }, { kind: "page", peer: b }, "chromium");
    row("Chromium -> Chromium (reference)", t.openMs, r);
    await a.close();
    await b.close();
  }
  // The desktop program's page (bridge adapter, shell transport, native
  // bridge) against a Chromium page, each end offering once.
  const missing = missingForDesktop();
  for (const desktopOffers of [true, false]) {
    for (const desktopSends of [true, false]) {
      const who = desktopOffers ? "desktop offers" : "Chromium offers";
      const name = `${desktopSends ? "desktop page -> Chromium" : "Chromium -> desktop page"} (${who})`;
      if (!wanted(name)) continue;
      if (missing.length) {
        console.log(`${name}: skipped, needs ${missing.join(", ")}`);
        continue;
      }
      const desktop = await DesktopPagePeer.open();
      const page = await BrowserPeer.open(browser);
      try {
        const t = desktopOffers ? await connectPages(desktop, page) : await connectPages(page, desktop);
        const d = { kind: "desktop", peer: desktop };
        const p = { kind: "page", peer: page };
        const r = await transfer(desktopSends ? d : p, desktopSends ? p : d, "chromium");
        row(name, t.openMs, r);
      } finally {
        await desktop.close();
        await page.close();
      }
    }
  }
} finally {
  await browser.close();
}
// our stack <-> Firefox in both offer roles, and Firefox <-> Firefox
const firefoxRows = ["ours offers", "Firefox offers"].flatMap((who) => [`ours -> Firefox (${who})`, `Firefox -> ours (${who})`]);
firefoxRows.push("Firefox -> Firefox (reference)");
const firefoxGone = firefoxRows.some(wanted) ? firefoxMissing() : [];
if (firefoxGone.length) console.log(`Firefox pairings: skipped, needs ${firefoxGone.join(", ")}`);
else if (firefoxRows.some(wanted)) {
  const firefox = await launchFirefox();
  try {
    for (const nativeOffers of [true, false]) {
      for (const nativeSends of [true, false]) {
        const who = nativeOffers ? "ours offers" : "Firefox offers";
        const name = `${nativeSends ? "ours -> Firefox" : "Firefox -> ours"} (${who})`;
        if (!wanted(name)) continue;
        const native = new NativePeer();
        const page = await BrowserPeer.open(firefox);
        await native.waitEvent((e) => e.event === "ready");
        const t = await connectNativeAndPage(native, page, nativeOffers);
        const n = { kind: "native", peer: native };
        const p = { kind: "page", peer: page };
        const r = await transfer(nativeSends ? n : p, nativeSends ? p : n, "firefox");
        row(name, t.nativeOpenMs, r);
        await native.quit();
        await page.close();
      }
    }
    if (wanted("Firefox -> Firefox (reference)")) {
      const a = await BrowserPeer.open(firefox);
      const b = await BrowserPeer.open(firefox);
      const t = await connectPages(a, b);
      const r = await transfer({ kind: "page", peer: a }, { kind: "page", peer: b }, "firefox");
      row("Firefox -> Firefox (reference)", t.openMs, r);
      await a.close();
      await b.close();
    }
  } finally {
    await firefox.close();
  }
}
// our stack <-> our stack
if (wanted("ours -> ours")) {
  const a = new NativePeer();
  const b = new NativePeer();
  await a.waitEvent((e) => e.event === "ready");
  await b.waitEvent((e) => e.event === "ready");
  const t = await connectNatives(a, b);
  const r = await transfer({ kind: "native", peer: a }, { kind: "native", peer: b }, null);
  row("ours -> ours", t.offererOpenMs, r);
  await a.quit();
  await b.quit();
}

function table(title, header, rows) {
  const widths = header.map((h, i) => Math.max(h.length, ...rows.map((r) => r[i].length)));
  const line = (cells) => cells.map((c, i) => (i === 0 ? c.padEnd(widths[i]) : c.padStart(widths[i]))).join("  ");
  console.log(title);
  console.log(line(header));
  for (const r of rows) console.log(line(r));
}
const header = [
  "pairing",
  "MB/s",
  "seconds",
  "CPU s sender (ours/desktop)",
  "CPU s receiver (ours/desktop)",
  "CPU s browser (all its processes)",
  "Chromium CPU s network service/renderers/rest, k page faults in its network service",
  "open ms (offerer side)",
  "ours: ICE/DTLS/SCTP up ms",
];
const [load1] = os.loadavg();
table(`rtc data channel, ${SIZE / MiB} MiB one way in ${CHUNK / 1024} KiB messages, loopback (load average ${load1.toFixed(2)} at the end)`, header, rows);
console.log("");
table(
  "on the wire during the transfer (k = thousands; forward = sender to receiver)",
  ["pairing", "k dgrams fwd", "MB fwd", "bytes/dgram", "DATA/pkt", "full pkts", "k dgrams back", "k SACKs", "gap SACKs", "rtx fast/timer (chunks), heartbeats asked", "cwnd KiB med/max", "rwnd KiB min", "srtt ms med/max", "records/dgram", "UDP drops ours/browser", "ctx switches per 1k dgrams sender/receiver (ours)", "k send calls sender/receiver (ours)", "k SCTP turns worker/loop, records on loop, sender | receiver (ours)"],
  counterRows,
);
