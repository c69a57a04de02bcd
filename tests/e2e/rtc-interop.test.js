// Our data-channel stack (bin/rtc-peer-tool) against headless Chromium's own
// RTCPeerConnection over loopback: our end as offerer and as answerer, the
// channel opens, checked transfers both ways, and every close is seen by the
// other end within a second.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import {
  NativePeer,
  BrowserPeer,
  launchChromium,
  connectNativeAndPage,
  MiB,
  CHUNK,
} from "./lib/rtc-interop-env.js";

let browser;
const cleanups = [];

before(async () => {
  browser = await launchChromium();
});
after(async () => {
  for (const c of cleanups.splice(0)) await c();
  if (browser) await browser.close();
});

async function setUp(nativeOffers) {
  const native = new NativePeer();
  const page = await BrowserPeer.open(browser);
  cleanups.push(() => native.quit(), () => page.close());
  await native.waitEvent((e) => e.event === "ready");
  const times = await connectNativeAndPage(native, page, nativeOffers);
  return { native, page, times };
}

for (const nativeOffers of [true, false]) {
  const role = nativeOffers ? "offerer" : "answerer";

  test(`our stack as ${role}: open, 16 MiB checked each way, our channel close seen by Chromium`, { timeout: 90000 }, async () => {
    const { native, page } = await setUp(nativeOffers);
    if (!nativeOffers) assert.equal((await native.waitEvent((e) => e.event === "channel")).label, "interop");
    const bytes = 16 * MiB + 12345; // a short last message too
    native.send({ cmd: "expect", bytes, size: CHUNK, seed: 3 });
    native.send({ cmd: "send", bytes, size: CHUNK, seed: 9 });
    const [pageGot, pageSent] = await Promise.all([
      page.run(([b, s]) => window.peer.expectBytes(b, s, 9), [bytes, CHUNK]),
      page.run(([b, s]) => window.peer.send(b, s, 3), [bytes, CHUNK]),
    ]);
    assert.equal(pageSent.bytes, bytes);
    assert.deepEqual([pageGot.bytes, pageGot.ok], [bytes, true], "Chromium got our bytes wrong");
    const got = await native.waitEvent((e) => e.event === "received", 60000);
    assert.deepEqual([got.bytes, got.ok], [bytes, true], "we got Chromium's bytes wrong");
    assert.equal(got.messages, Math.ceil(bytes / CHUNK), "messages were merged or split");

    native.send({ cmd: "watchEnd" });
    const t0 = Date.now();
    native.send({ cmd: "closeChannel" });
    await page.waitEvent((e) => e.event === "end", 3000);
    assert.ok(Date.now() - t0 < 1000, `Chromium saw our channel close after ${Date.now() - t0} ms`);
    await native.waitEvent((e) => e.event === "end", 3000);
    assert.equal(await page.run(() => window.peer.pc.connectionState), "connected");
  });

  test(`our stack as ${role}: text, empty and oversized messages from Chromium`, { timeout: 60000 }, async () => {
    const { native, page } = await setUp(nativeOffers);
    const mark = native.events.length;
    native.send({ cmd: "read", count: 5 });
    await page.run(() => {
      const dc = window.peer.dc;
      dc.send("héllo");
      dc.send(new Uint8Array(0));
      dc.send("");
      dc.send(new Uint8Array([1, 2, 3]));
      dc.send(new Uint8Array(70000)); // more than our reader's 64 KiB buffer
    });
    const seen = [];
    for (let i = 0; i < 5; i++) {
      const ev = await native.waitEvent((e) => e.event === "message" || e.event === "readError", 5000, mark + i);
      seen.push(ev.event === "message" ? [ev.kind, ev.size] : ["error"]);
      if (ev.event === "readError") break;
    }
    assert.deepEqual(seen, [["text", 6], ["binary", 0], ["text", 0], ["binary", 3], ["error"]]);
    // The oversized message closed the channel: Chromium sees it.
    await page.waitEvent((e) => e.event === "end", 3000);
  });

  test(`our stack as ${role}: Chromium's channel close and peer-connection close are seen at once`, { timeout: 60000 }, async () => {
    const { native, page } = await setUp(nativeOffers);
    native.send({ cmd: "watchEnd" });
    let t0 = Date.now();
    await page.run(() => window.peer.dc.close());
    const end = await native.waitEvent((e) => e.event === "end", 3000);
    assert.equal(end.extraMessages, 0);
    assert.ok(Date.now() - t0 < 1000, `our end saw the channel close after ${Date.now() - t0} ms`);

    t0 = Date.now();
    await page.run(() => window.peer.pc.close());
    await native.waitEvent((e) => e.event === "state" && e.state === "closed", 3000);
    assert.ok(Date.now() - t0 < 1000, `our end saw the connection close after ${Date.now() - t0} ms`);
  });

  test(`our stack as ${role}: our peer-connection close ends Chromium's channel at once`, { timeout: 60000 }, async () => {
    const { native, page } = await setUp(nativeOffers);
    const t0 = Date.now();
    native.send({ cmd: "close" });
    await page.waitEvent((e) => e.event === "end", 3000);
    assert.ok(Date.now() - t0 < 1000, `Chromium saw the close after ${Date.now() - t0} ms`);
  });
}
