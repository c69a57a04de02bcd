// Our data-channel stack (bin/rtc-peer-tool) against headless Firefox's own
// RTCPeerConnection over this machine's addresses: our end as offerer and as
// answerer, 16 MiB checked each way, and each end's closes seen by the other
// within a second.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { NativePeer, BrowserPeer, connectNativeAndPage, MiB, CHUNK } from "./lib/rtc-interop-env.js";
import { launchFirefox, firefoxMissing } from "./lib/firefox.js";

const missing = firefoxMissing();
const skip = missing.length ? `needs ${missing.join(", ")}` : false;
let browser;
const cleanups = [];

before(async () => {
  if (!skip) browser = await launchFirefox();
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
  await connectNativeAndPage(native, page, nativeOffers);
  return { native, page };
}

for (const nativeOffers of [true, false]) {
  const role = nativeOffers ? "offerer" : "answerer";

  test(`Firefox, our stack as ${role}: 16 MiB checked each way, our channel close seen by Firefox`, { skip, timeout: 120000 }, async () => {
    const { native, page } = await setUp(nativeOffers);
    if (!nativeOffers) assert.equal((await native.waitEvent((e) => e.event === "channel")).label, "interop");
    const bytes = 16 * MiB + 4321; // a short last message too
    native.send({ cmd: "expect", bytes, size: CHUNK, seed: 5 });
    native.send({ cmd: "send", bytes, size: CHUNK, seed: 11 });
    const [pageGot, pageSent] = await Promise.all([
      page.run(([b, s]) => window.peer.expectBytes(b, s, 11), [bytes, CHUNK]),
      page.run(([b, s]) => window.peer.send(b, s, 5), [bytes, CHUNK]),
    ]);
    assert.equal(pageSent.bytes, bytes);
    assert.deepEqual([pageGot.bytes, pageGot.messages, pageGot.ok], [bytes, Math.ceil(bytes / CHUNK), true], "Firefox got our bytes wrong");
    const got = await native.waitEvent((e) => e.event === "received", 60000);
    assert.deepEqual([got.bytes, got.messages, got.ok], [bytes, Math.ceil(bytes / CHUNK), true], "we got Firefox's bytes wrong");

    native.send({ cmd: "watchEnd" });
    const t0 = Date.now();
    native.send({ cmd: "closeChannel" });
    await page.waitEvent((e) => e.event === "end", 3000);
    assert.ok(Date.now() - t0 < 1000, `Firefox saw our channel close after ${Date.now() - t0} ms`);
    await native.waitEvent((e) => e.event === "end", 3000);
    assert.equal(await page.run(() => window.peer.pc.connectionState), "connected");
  });

  test(`Firefox, our stack as ${role}: Firefox's channel close and peer-connection close are seen at once`, { skip, timeout: 60000 }, async () => {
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
}

test("Firefox: our peer-connection close ends Firefox's channel at once", { skip, timeout: 60000 }, async () => {
  const { native, page } = await setUp(true);
  const t0 = Date.now();
  native.send({ cmd: "close" });
  await page.waitEvent((e) => e.event === "end", 3000);
  assert.ok(Date.now() - t0 < 1000, `Firefox saw the close after ${Date.now() - t0} ms`);
});
