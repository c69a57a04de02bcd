// Data-channel throughput over loopback: 100 MiB one way in 60 KiB messages
// with bufferedAmount back-pressure (1 MiB high, 256 KiB low), for our stack
// and headless Chromium in every pairing, plus the time from setting the
// remote description to the channel opening. Prints one table.
//   QUILLO_BUILD_DIR=$PWD/build node bench/rtc.bench.js [MiB]
import {
  NativePeer,
  BrowserPeer,
  launchChromium,
  chromiumCpu,
  cpuOf,
  connectNativeAndPage,
  connectPages,
  connectNatives,
  MiB,
  CHUNK,
} from "../tests/e2e/lib/rtc-interop-env.js";

const SIZE = Number(process.argv[2] || 100) * MiB;

// Each end is { kind: "native" | "page", peer }. send/expect run one transfer
// of SIZE bytes from `from` to `to` and return seconds and CPU of each side.
async function transfer(from, to, browser) {
  const cpu = () => ({
    from: from.kind === "native" ? cpuOf(from.peer.pid) : null,
    to: to.kind === "native" ? cpuOf(to.peer.pid) : null,
    chromium: browser ? chromiumCpu(browser) : 0,
  });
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
  if (received.bytes !== SIZE) throw new Error(`received ${received.bytes} of ${SIZE} bytes`);
  return {
    seconds,
    mbps: SIZE / 1e6 / seconds,
    cpuFrom: from.kind === "native" ? after.from - before.from : null,
    cpuTo: to.kind === "native" ? after.to - before.to : null,
    cpuChromium: browser ? after.chromium - before.chromium : null,
  };
}

const rows = [];
function row(name, openMs, r) {
  const f = (x, d = 2) => (x === null || x === undefined ? "-" : x.toFixed(d));
  rows.push([name, f(r.mbps, 1), f(r.seconds), f(r.cpuFrom), f(r.cpuTo), f(r.cpuChromium), f(openMs, 0)]);
}

const browser = await launchChromium();
try {
  // our stack <-> Chromium, our end offering
  for (const nativeOffers of [true, false]) {
    for (const nativeSends of [true, false]) {
      const native = new NativePeer();
      const page = await BrowserPeer.open(browser);
      await native.waitEvent((e) => e.event === "ready");
      const t = await connectNativeAndPage(native, page, nativeOffers);
      const n = { kind: "native", peer: native };
      const p = { kind: "page", peer: page };
      const r = await transfer(nativeSends ? n : p, nativeSends ? p : n, browser);
      const who = nativeOffers ? "ours offers" : "Chromium offers";
      row(`${nativeSends ? "ours -> Chromium" : "Chromium -> ours"} (${who})`, t.nativeOpenMs, r);
      await native.quit();
      await page.close();
    }
  }
  // Chromium <-> Chromium, two pages
  {
    const a = await BrowserPeer.open(browser);
    const b = await BrowserPeer.open(browser);
    const t = await connectPages(a, b);
    const r = await transfer({ kind: "page", peer: a }, { kind: "page", peer: b }, browser);
    row("Chromium -> Chromium (reference)", t.openMs, r);
    await a.close();
    await b.close();
  }
} finally {
  await browser.close();
}
// our stack <-> our stack
{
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

const header = ["pairing", "MB/s", "seconds", "CPU s sender (ours)", "CPU s receiver (ours)", "CPU s Chromium (all)", "open ms (offerer side)"];
const widths = header.map((h, i) => Math.max(h.length, ...rows.map((r) => r[i].length)));
const line = (cells) => cells.map((c, i) => (i === 0 ? c.padEnd(widths[i]) : c.padStart(widths[i]))).join("  ");
console.log(`rtc data channel, ${SIZE / MiB} MiB one way in ${CHUNK / 1024} KiB messages, loopback`);
console.log(line(header));
for (const r of rows) console.log(line(r));
