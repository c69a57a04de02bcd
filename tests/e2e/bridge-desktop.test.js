// The peer-connection bridge inside the real desktop program: the page drives
// two bridge connections against each other over loopback through the shell's
// own transport (JSON calls, raw-body rtc_send with its header, raw-bytes
// rtc_recv answers, event channels).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startDesktop, missingForDesktop } from "./lib/shell-driver.js";
import { bridgeHelpers as helpers } from "./lib/bridge-page.js";

const missing = missingForDesktop();
const skip = missing.length ? `needs ${missing.join(", ")}` : false;

let app;

before(async () => {
  if (skip) return;
  // Both ends live on this machine: let the stack use loopback addresses.
  process.env.QUILLO_RTC_LOOPBACK = "1";
  app = await startDesktop();
});

after(async () => {
  if (app) await app.close();
});

test("two bridge connections connect, carry checked frames both ways and see the close", { skip, timeout: 180000 }, async () => {
  assert.deepEqual(await app.run(helpers), { ok: true });
  // Signalling: an offer from a, an answer from b, candidates trickled both ways.
  const connected = await app.run(`(async () => {
    const T = window.__bridgeTest;
    const a = (T.a = await T.open({ iceServers: [] }));
    const b = (T.b = await T.open({}));
    await T.call("rtc_create_channel", { id: a.id, label: "quillo" });
    const offer = await T.call("rtc_set_local", { id: a.id });
    await T.call("rtc_set_remote", { id: b.id, description: offer });
    const answer = await T.call("rtc_set_local", { id: b.id });
    await T.call("rtc_set_remote", { id: a.id, description: answer });
    const forwarded = new Map([[a, 0], [b, 0]]);
    const trickle = async (from, to) => {
      for (let i = forwarded.get(from); i < from.events.length; i++) {
        const e = from.events[i];
        if (e.type === "candidate") await T.call("rtc_add_candidate", { id: to.id, candidate: e.candidate });
      }
      forwarded.set(from, from.events.length);
    };
    const opened = (end) => end.events.some((e) => e.type === "open");
    const end = Date.now() + 30000;
    while (!(opened(a) && opened(b))) {
      if (Date.now() > end) throw new Error("never opened: " + JSON.stringify([a.events, b.events]));
      await trickle(a, b);
      await trickle(b, a);
      await new Promise((r) => setTimeout(r, 10));
    }
    return [a.id, b.id, offer.type, answer.type];
  })()`);
  assert.deepEqual(connected, { ok: [0, 1, "offer", "answer"] });

  // 8 MiB from a to b in batches of 16 frames, checked frame by frame.
  const moved = await app.run(`(async () => {
    const T = window.__bridgeTest;
    const { a, b } = T;
    const sizes = [];
    for (let k = 0, total = 0; total < 8 * 1024 * 1024; k++) {
      const n = k % 3 === 0 ? 65536 : 1 + ((k * 7919) % 65536);
      sizes.push(n);
      total += n;
    }
    let drained = 0;
    const sending = (async () => {
      for (let k = 0; k < sizes.length; k += 16) {
        const frames = sizes.slice(k, k + 16).map((n, i) => T.frame(k + i, n));
        drained = Math.max(drained, await T.send(a.id, T.batch(frames)));
      }
    })();
    let k = 0, mismatches = 0;
    const deadline = Date.now() + 45000;
    while (k < sizes.length) {
      if (Date.now() > deadline) throw new Error("only " + k + " of " + sizes.length + " frames arrived");
      const got = await T.call("rtc_recv", { id: b.id });
      if (!(got instanceof ArrayBuffer) || got.byteLength === 0) throw new Error("stream ended at frame " + k);
      for (const f of T.split(got)) {
        const want = T.frame(k, sizes[k]);
        if (f.length !== want.length || !f.every((v, i) => v === want[i])) mismatches++;
        k++;
      }
    }
    await sending;
    drained = Math.max(drained, await T.send(a.id, new Uint8Array(0)));
    const handed = sizes.reduce((s, n) => s + n, 0);
    await T.send(b.id, T.batch([T.frame(1, 5), T.frame(2, 7)]));
    // The two frames travel as two messages: a receive may hand over the first
    // before the second has arrived.
    const back = [];
    while (back.length < 2) {
      const got = await T.call("rtc_recv", { id: a.id });
      if (got.byteLength === 0) throw new Error("stream ended after " + back.length + " frames back");
      back.push(...T.split(got).map((f) => f.length));
    }
    return { frames: k, expected: sizes.length, mismatches, drainedOk: drained > 0 && drained <= handed, back };
  })()`);
  assert.ok(moved.ok, JSON.stringify(moved));
  assert.equal(moved.ok.frames, moved.ok.expected);
  assert.equal(moved.ok.mismatches, 0);
  assert.ok(moved.ok.drainedOk, "the drained total is above 0 and never above what was handed over");
  assert.deepEqual(moved.ok.back, [5, 7]);

  // Refusals through the real transport, then the close.
  const closed = await app.run(`(async () => {
    const T = window.__bridgeTest;
    const { a, b } = T;
    const text = (p) => p.then(() => "resolved", (e) => String(e));
    const errors = {
      header: await text(T.send(a.id, T.batch([T.frame(0, 1)]), "-1")),
      length: await text(T.send(a.id, new Uint8Array([0, 0, 0, 0]))),
      unknown: await text(T.call("rtc_recv", { id: 4000 })),
      type: await text(T.call("rtc_set_remote", { id: a.id, description: { type: "pranswer", sdp: "v=0" } })),
    };
    // The offerer closes; the other end's waiting receive ends with an empty batch.
    const waiting = T.call("rtc_recv", { id: b.id });
    await T.call("rtc_close", { id: a.id });
    const last = await waiting;
    await T.until(() => b.events.some((e) => e.type === "close"));
    await T.call("rtc_close", { id: b.id });
    const lifecycle = b.events.map((e) => e.type).filter((t) => t === "channel" || t === "open" || t === "close");
    return { errors, lastLength: last.byteLength, lifecycle };
  })()`);
  assert.ok(closed.ok, JSON.stringify(closed));
  assert.deepEqual(closed.ok.errors, {
    header: "no connection named",
    length: "bad frame length",
    unknown: "no such connection",
    type: "unexpected description type",
  });
  assert.equal(closed.ok.lastLength, 0);
  assert.deepEqual(closed.ok.lifecycle, ["channel", "open", "close"]);
});
