// The desktop program's bridge against a browser's own peer connection: the
// desktop page offers through the bridge's commands, headless Chromium
// answers, checked frames cross both ways, and the browser's close reaches the
// desktop page as "close" and an empty batch.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startDesktop, missingForDesktop, sleep } from "./lib/shell-driver.js";
import { bridgeHelpers } from "./lib/bridge-page.js";
import { launchChromium } from "./lib/rtc-interop-env.js";

const missing = missingForDesktop();
const skip = missing.length ? `needs ${missing.join(", ")}` : false;

let app;
let browser;
let page;

// The same frame(k, n) as the desktop page's helpers, for the browser page.
const frameSource = `(k, n) => {
  const out = new Uint8Array(n);
  let x = (k * 2654435761 + 1) >>> 0;
  for (let i = 0; i < n; i++) { x ^= x << 13; x >>>= 0; x ^= x >>> 17; x ^= x << 5; x >>>= 0; out[i] = x & 255; }
  return out;
}`;

before(async () => {
  if (skip) return;
  process.env.QUILLO_RTC_LOOPBACK = "1";
  app = await startDesktop();
  browser = await launchChromium();
  page = await browser.newPage();
  await page.goto("about:blank");
});

after(async () => {
  if (browser) await browser.close().catch(() => {});
  if (app) await app.close();
});

const sizesFor = (total, seed) => {
  const sizes = [];
  for (let k = 0, sum = 0; sum < total; k++) {
    const n = Math.min(k % 4 === 0 ? 65536 : 1 + ((k * seed) % 65536), total - sum);
    sizes.push(n);
    sum += n;
  }
  return sizes;
};

test("a bridge connection and a browser peer connection talk both ways and the browser's close is seen", { skip, timeout: 180000 }, async () => {
  assert.deepEqual(await app.run(bridgeHelpers), { ok: true });
  const offer = await app.run(`(async () => {
    const T = window.__bridgeTest;
    T.a = await T.open({ iceServers: [] });
    await T.call("rtc_create_channel", { id: T.a.id, label: "quillo" });
    return T.a.id === undefined ? null : await T.call("rtc_set_local", { id: T.a.id });
  })()`);
  assert.equal(offer.ok.type, "offer");

  const answer = await page.evaluate(
    async ({ offer, frameSource }) => {
      const frame = eval(frameSource);
      const pc = new RTCPeerConnection();
      const B = (window.B = { pc, candidates: [], k: 0, bytes: 0, mismatches: 0, closed: false, open: false, label: null });
      pc.onicecandidate = (e) => {
        if (e.candidate && e.candidate.candidate) B.candidates.push(e.candidate.toJSON());
      };
      pc.ondatachannel = (e) => {
        const ch = (B.ch = e.channel);
        B.label = ch.label;
        ch.binaryType = "arraybuffer";
        ch.onopen = () => (B.open = true);
        if (ch.readyState === "open") B.open = true;
        ch.onclose = () => (B.closed = true);
        ch.onmessage = (m) => {
          const got = new Uint8Array(m.data);
          const want = frame(B.k, B.sizes ? B.sizes[B.k] : 0);
          if (got.length !== want.length || !got.every((v, i) => v === want[i])) B.mismatches++;
          B.k++;
          B.bytes += got.length;
        };
      };
      await pc.setRemoteDescription(offer);
      await pc.setLocalDescription(await pc.createAnswer());
      return { type: pc.localDescription.type, sdp: pc.localDescription.sdp };
    },
    { offer: offer.ok, frameSource },
  );
  assert.deepEqual(
    await app.run(`window.__bridgeTest.call("rtc_set_remote", { id: window.__bridgeTest.a.id, description: ${JSON.stringify(answer)} })`),
    { ok: null },
  );

  // Trickle candidates both ways until both ends are open.
  let fromDesktop = 0;
  let fromBrowser = 0;
  const deadline = Date.now() + 30000;
  for (;;) {
    const state = await app.run(`(() => {
      const T = window.__bridgeTest;
      return { events: T.a.events.slice(${fromDesktop}), total: T.a.events.length };
    })()`);
    for (const e of state.ok.events) {
      if (e.type === "candidate") await page.evaluate((c) => window.B.pc.addIceCandidate(c), e.candidate);
    }
    fromDesktop = state.ok.total;
    const browserSide = await page.evaluate((from) => ({ list: window.B.candidates.slice(from), open: window.B.open }), fromBrowser);
    for (const c of browserSide.list) {
      const added = await app.run(`window.__bridgeTest.call("rtc_add_candidate", { id: window.__bridgeTest.a.id, candidate: ${JSON.stringify(c)} })`);
      assert.deepEqual(added, { ok: null });
    }
    fromBrowser += browserSide.list.length;
    const desktopOpen = await app.run(`window.__bridgeTest.a.events.some((e) => e.type === "open")`);
    if (desktopOpen.ok && browserSide.open) break;
    assert.ok(Date.now() < deadline, "the channel never opened");
    await sleep(20);
  }
  assert.equal(await page.evaluate(() => window.B.label), "quillo");

  // Desktop to browser: 4 MiB in batches of 16 frames.
  const toBrowser = sizesFor(4 * 1024 * 1024, 7919);
  await page.evaluate((sizes) => (window.B.sizes = sizes), toBrowser);
  const sent = await app.run(`(async () => {
    const T = window.__bridgeTest;
    const sizes = ${JSON.stringify(toBrowser)};
    let drained = 0;
    for (let k = 0; k < sizes.length; k += 16) {
      const frames = sizes.slice(k, k + 16).map((n, i) => T.frame(k + i, n));
      drained = Math.max(drained, await T.send(T.a.id, T.batch(frames)));
    }
    return drained;
  })()`);
  assert.ok(sent.ok > 0, JSON.stringify(sent));
  const expectedBytes = toBrowser.reduce((s, n) => s + n, 0);
  for (let i = 0; ; i++) {
    const got = await page.evaluate(() => ({ k: window.B.k, bytes: window.B.bytes, mismatches: window.B.mismatches }));
    if (got.k === toBrowser.length) {
      assert.equal(got.bytes, expectedBytes);
      assert.equal(got.mismatches, 0);
      break;
    }
    assert.ok(i < 1500, `only ${got.k} of ${toBrowser.length} frames reached the browser`);
    await sleep(20);
  }

  // Browser to desktop: 2 MiB with the browser's own back-pressure.
  const toDesktop = sizesFor(2 * 1024 * 1024, 4447);
  const receiving = app.run(`(async () => {
    const T = window.__bridgeTest;
    const sizes = ${JSON.stringify(toDesktop)};
    let k = 0, mismatches = 0;
    const end = Date.now() + 45000;
    while (k < sizes.length && Date.now() < end) {
      const got = await T.call("rtc_recv", { id: T.a.id });
      if (got.byteLength === 0) break;
      for (const f of T.split(got)) {
        const want = T.frame(k, sizes[k]);
        if (f.length !== want.length || !f.every((v, i) => v === want[i])) mismatches++;
        k++;
      }
    }
    return { k, mismatches };
  })()`);
  await page.evaluate(
    async ({ sizes, frameSource }) => {
      const frame = eval(frameSource);
      const ch = window.B.ch;
      ch.bufferedAmountLowThreshold = 256 * 1024;
      for (let k = 0; k < sizes.length; k++) {
        if (ch.bufferedAmount > 1024 * 1024) await new Promise((r) => (ch.onbufferedamountlow = r));
        ch.send(frame(k, sizes[k]));
      }
    },
    { sizes: toDesktop, frameSource },
  );
  const received = await receiving;
  assert.deepEqual(received, { ok: { k: toDesktop.length, mismatches: 0 } });

  // The browser closes: the desktop page's waiting receive ends with an empty
  // batch and its events end with "close".
  const waiting = app.run(`window.__bridgeTest.call("rtc_recv", { id: window.__bridgeTest.a.id }).then((b) => b.byteLength)`);
  await page.evaluate(() => window.B.pc.close());
  assert.deepEqual(await waiting, { ok: 0 });
  const closed = await app.run(`(async () => {
    const T = window.__bridgeTest;
    await T.until(() => T.a.events.some((e) => e.type === "close"), 10000);
    await T.call("rtc_close", { id: T.a.id });
    return T.a.events.map((e) => e.type).filter((t) => t === "open" || t === "close");
  })()`);
  assert.deepEqual(closed, { ok: ["open", "close"] });
});
