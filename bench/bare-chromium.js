// The bare data channel between two Chromium pages, as the browser → browser
// file pairing has them: each page in a Chromium program of its own (two
// people, two browsers), or both in one program (bench/rtc.bench.js's
// reference row). `size` bytes one way in 60 KiB messages with the same
// bufferedAmount marks as the page (1 MiB high, 256 KiB low); answers MB/s,
// seconds and the CPU seconds of each program (of the one program when both
// pages share it).
import { chromium } from "playwright-core";
import { BrowserPeer, connectPages, CHUNK } from "../tests/e2e/lib/rtc-interop-env.js";
import { cpuSeconds, directChildren, CHROMIUM_ARGS } from "../tests/e2e/lib/chat-link-env.js";

async function launch() {
  const before = new Set(directChildren(process.pid));
  const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: CHROMIUM_ARGS, headless: true });
  const pid = directChildren(process.pid).find((p) => !before.has(p)) ?? null;
  return { browser, pid };
}

export async function bareChromium(size, { programs = 2 } = {}) {
  const first = await launch();
  const second = programs === 2 ? await launch() : null;
  try {
    const a = await BrowserPeer.open(first.browser);
    const b = await BrowserPeer.open((second ?? first).browser);
    await connectPages(a, b);
    const pids = second ? [first.pid, second.pid] : [first.pid];
    const cpu0 = pids.map(cpuSeconds);
    const t0 = performance.now();
    const got = b.run(([n, s]) => window.peer.expectBytes(n, s, 1, false), [size, CHUNK]);
    a.run(([n, s]) => window.peer.send(n, s, 1, false), [size, CHUNK]).catch(() => {});
    const received = await got;
    const seconds = (performance.now() - t0) / 1000;
    if (received.bytes !== size) throw new Error(`received ${received.bytes} of ${size} bytes`);
    const cpu = pids.map((pid, i) => cpuSeconds(pid) - cpu0[i]);
    return { mbps: size / 1e6 / seconds, seconds, cpu };
  } finally {
    await second?.browser.close().catch(() => {});
    await first.browser.close().catch(() => {});
  }
}
