// The desktop program's shell bridge (src/app/page_bridge.js) run the way the
// program injects it, in a window with a fake message handler, fetch and
// web-process extension: the call forms, the caller token on every call,
// answers and errors, the choice of path, channels.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import vm from "node:vm";

const SOURCE = fs.readFileSync(new URL("../../src/app/page_bridge.js", import.meta.url), "utf8");
const TOKEN = "0123456789abcdef";

// A window with the bridge injected. `reply(message)` answers handler posts
// (a JSON text), `answer(url, init)` answers fetches (a Response).
function injected({ reply, answer, handler = true, base64 = false, extension } = {}) {
  const posts = [];
  const fetches = [];
  const window = { Headers, Response, JSON, Promise, Map, Object, ArrayBuffer, setTimeout };
  // WebKit's Uint8Array.fromBase64, strict like it, where the test asks for it.
  if (base64) window.Uint8Array = Base64Uint8Array;
  if (handler) {
    window.webkit = {
      messageHandlers: {
        quillo: {
          postMessage: async (text) => {
            posts.push(JSON.parse(text));
            return reply ? reply(JSON.parse(text)) : JSON.stringify({ ok: null });
          },
        },
      },
    };
  }
  window.fetch = async (url, init) => {
    fetches.push({ url, init });
    return answer ? answer(url, init) : new Response("nope", { status: 404 });
  };
  // The web-process extension's function, where the test gives one.
  if (extension !== undefined) window.__QUILLO_EXTENSION__ = extension;
  window.window = window;
  vm.createContext(window);
  vm.runInContext(`(${SOURCE})(${JSON.stringify(TOKEN)});`, window);
  return { shell: window.__QUILLO_SHELL__, window, posts, fetches };
}

class Base64Uint8Array extends Uint8Array {
  static fromBase64(text) {
    if (typeof text !== "string" || text.length % 4 !== 0 || !/^[A-Za-z0-9+/]*={0,2}$/.test(text)) {
      throw new SyntaxError("not base64");
    }
    return new Uint8Array(Buffer.from(text, "base64"));
  }
}

const settle = (promise) => promise.then((ok) => ({ ok }), (rejected) => ({ rejected }));

test("JSON calls go to the handler with the caller token; answers and errors come back", async () => {
  const { shell, posts } = injected({
    reply: (m) => JSON.stringify(m.c === "fail" ? { err: "no such connection" } : { ok: { echo: m.a } }),
  });
  assert.deepEqual(await settle(shell.invoke("get_settings")), { ok: { echo: {} } });
  assert.deepEqual(await settle(shell.invoke("set_unread", { count: 3 })), { ok: { echo: { count: 3 } } });
  assert.deepEqual(await settle(shell.invoke("fail", {})), { rejected: "no such connection" });
  assert.deepEqual(posts[1], { c: "set_unread", a: { count: 3 }, t: TOKEN });
  for (const post of posts) assert.equal(post.t, TOKEN);
});

test("refusals before anything is sent, and malformed replies", async () => {
  const table = [
    [() => "not json", "malformed reply"],
    [() => JSON.stringify({}), "malformed reply"],
    [() => JSON.stringify({ err: 3 }), "malformed reply"],
  ];
  for (const [reply, text] of table) {
    const { shell } = injected({ reply });
    assert.deepEqual(await settle(shell.invoke("x")), { rejected: text });
  }
  const { shell, posts, fetches } = injected();
  assert.deepEqual(await settle(shell.invoke("")), { rejected: "invalid command" });
  assert.deepEqual(await settle(shell.invoke(3)), { rejected: "invalid command" });
  const cyclic = {};
  cyclic.self = cyclic;
  const bad = await settle(shell.invoke("x", cyclic));
  assert.match(bad.rejected, /^invalid args: /);
  assert.equal(posts.length + fetches.length, 0);
});

test("raw bodies and raw answers go through the page's own scheme with the caller token", async () => {
  const { shell, fetches } = injected({
    reply: () => JSON.stringify({ bytes: "abc123" }),
    answer: (url) =>
      url.endsWith("/.reply/abc123")
        ? new Response(new Uint8Array([9, 8, 7]), { headers: { "content-type": "application/octet-stream" } })
        : new Response(JSON.stringify(42), { headers: { "content-type": "application/json" } }),
  });
  const bytes = await shell.invoke("rtc_recv", { id: 1 });
  assert.deepEqual([...new Uint8Array(bytes)], [9, 8, 7]);
  assert.equal(await shell.invoke("rtc_send", new Uint8Array([1, 2]), { headers: { "x-rtc-peer": "1" } }), 42);
  const [reply, send] = fetches;
  assert.equal(reply.url, "/__ipc/.reply/abc123");
  assert.equal(new Headers(reply.init.headers).get("x-quillo-caller"), TOKEN);
  assert.equal(send.url, "/__ipc/rtc_send");
  assert.equal(send.init.method, "POST");
  assert.equal(send.init.headers.get("x-quillo-caller"), TOKEN);
  assert.equal(send.init.headers.get("x-quillo-body"), "raw");
  assert.equal(send.init.headers.get("x-rtc-peer"), "1");
});

test("where the page decodes base64, a raw-bytes answer comes inside the handler's reply, byte for byte", async () => {
  const payload = Buffer.alloc(300 * 1024 + 7);
  for (let i = 0; i < payload.length; i++) payload[i] = (i * 7919 + (i >> 8)) & 255;
  const table = [
    [{ b64: payload.toString("base64") }, { bytes: payload }],
    [{ b64: "" }, { bytes: Buffer.alloc(0) }],
    [{ b64: "AQI" }, { rejected: "malformed reply" }],
    [{ b64: "A!==" }, { rejected: "malformed reply" }],
    [{ b64: 3 }, { rejected: "malformed reply" }],
    [{}, { rejected: "malformed reply" }],
  ];
  for (const [answer, want] of table) {
    const { shell, posts, fetches } = injected({ base64: true, reply: () => answer });
    const got = await settle(shell.invoke("rtc_recv", { id: 1 }));
    if (want.bytes) {
      assert.ok(got.ok instanceof ArrayBuffer, JSON.stringify(got));
      assert.ok(Buffer.from(got.ok).equals(want.bytes));
    } else {
      assert.deepEqual(got, want);
    }
    assert.deepEqual(posts, [{ c: "rtc_recv", a: { id: 1 }, t: TOKEN, b: 1 }]);
    assert.equal(fetches.length, 0);
  }
  // Without the decoder the page never asks for it, and such a reply is refused.
  const { shell, posts } = injected({ reply: () => ({ b64: "AQID" }) });
  assert.deepEqual(await settle(shell.invoke("rtc_recv", { id: 1 })), { rejected: "malformed reply" });
  assert.equal("b" in posts[0], false);
});

test("a failed raw call rejects with the answer's text; without a handler JSON calls use the scheme", async () => {
  const failing = injected({ answer: () => new Response("batch too large", { status: 500 }) });
  assert.deepEqual(await settle(failing.shell.invoke("rtc_send", new Uint8Array(1))), { rejected: "batch too large" });
  const bare = injected({
    handler: false,
    answer: () => new Response("null", { headers: { "content-type": "application/json" } }),
  });
  assert.equal(await bare.shell.invoke("window_action", { action: "minimize" }), null);
  const [call] = bare.fetches;
  assert.equal(call.url, "/__ipc/window_action");
  assert.equal(call.init.body, JSON.stringify({ action: "minimize" }));
  assert.equal(call.init.headers.get("x-quillo-body"), "json");
  assert.equal(call.init.headers.get("x-quillo-caller"), TOKEN);
});

test("channels are numbered references; deliveries arrive in order, then the end; unknown ones are dropped", () => {
  const { shell } = injected();
  const a = new shell.Channel();
  const b = new shell.Channel();
  assert.notEqual(a.id, b.id);
  assert.equal(JSON.stringify({ events: a }), JSON.stringify({ events: `__CHANNEL__:${a.id}` }));
  const got = [];
  a.onmessage = (d) => got.push(d);
  shell.deliver(a.id, 0, { type: "state" });
  shell.deliver(a.id, 1, "x");
  shell.deliver(999, 0, "nobody");
  shell.deliver(a.id, -1);
  shell.deliver(a.id, 2, "after the end");
  // (Objects made inside the window's realm: compared as JSON.)
  assert.equal(
    JSON.stringify(got),
    JSON.stringify([{ index: 0, message: { type: "state" } }, { index: 1, message: "x" }, { end: true }]),
  );
});

test("the page cannot replace or change the bridge", () => {
  const { shell, window } = injected();
  assert.throws(() => vm.runInContext("'use strict'; window.__QUILLO_SHELL__ = null;", window));
  assert.equal(window.__QUILLO_SHELL__, shell);
  assert.ok(Object.isFrozen(shell));
  // The token is not readable from the functions the page can see.
  for (const f of [shell.invoke, shell.deliver, shell.Channel]) assert.ok(!String(f).includes(TOKEN));
});

// A stand-in for the web-process extension's function: records each call and
// answers it with `answer(call)` -> [kind, value] (or throws it).
function fakeExtension(answer) {
  const calls = [];
  const fn = (token, command, raw, text, body, done) => {
    const call = { token, command, raw, text, body };
    calls.push(call);
    const [kind, value] = answer(call);
    queueMicrotask(() => done(kind, value));
  };
  return { fn, calls };
}

test("with the extension, every call goes through it with the caller token, and its global is gone", async () => {
  const answer = new ArrayBuffer(3);
  new Uint8Array(answer).set([7, 8, 9]);
  const ext = fakeExtension((c) => (c.command === "rtc_recv" ? ["bytes", answer] : ["ok", JSON.stringify(c.text)]));
  const { shell, window, posts, fetches } = injected({ extension: ext.fn, base64: true });
  assert.equal("__QUILLO_EXTENSION__" in window, false);
  assert.equal(shell.transport, "extension");
  assert.equal(await shell.invoke("set_unread", { count: 3 }), JSON.stringify({ count: 3 }));
  assert.equal(await shell.invoke("get_settings"), "{}");
  assert.equal(await shell.invoke("rtc_recv", { id: 1 }), answer);
  // A raw body: a view's own bytes (not its whole buffer), headers as the
  // scheme would carry them (names in lower case).
  const backing = new Uint8Array([0, 1, 2, 3, 4, 5]);
  assert.equal(await shell.invoke("rtc_send", backing.subarray(2, 5), { headers: { "X-RTC-Peer": 4 } }), "{\"x-rtc-peer\":\"4\"}");
  const [set, get, recv, send] = ext.calls;
  for (const c of ext.calls) assert.equal(c.token, TOKEN);
  assert.deepEqual([set.command, set.raw, set.body], ["set_unread", false, null]);
  assert.equal(get.text, "{}");
  assert.equal(recv.text, JSON.stringify({ id: 1 }));
  assert.equal(send.raw, true);
  assert.deepEqual([...send.body], [2, 3, 4]);
  assert.equal(posts.length + fetches.length, 0);
});

test("the extension's answers: errors, malformed ones, a throw, and refusals before anything is sent", async () => {
  const table = [
    [["err", "no such connection"], { rejected: "no such connection" }],
    [["ok", "not json"], { rejected: "malformed reply" }],
    [["ok", 3], { rejected: "malformed reply" }],
    [["bytes", "AQID"], { rejected: "malformed reply" }],
    [["what", "x"], { rejected: "malformed reply" }],
    [["err", 5], { rejected: "malformed reply" }],
  ];
  for (const [reply, want] of table) {
    const { shell } = injected({ extension: fakeExtension(() => reply).fn });
    assert.deepEqual(await settle(shell.invoke("rtc_recv", { id: 1 })), want, JSON.stringify(reply));
    assert.equal(shell.transport, "extension");
  }
  const throwing = injected({
    extension: () => {
      throw new TypeError("malformed call");
    },
  });
  assert.deepEqual(await settle(throwing.shell.invoke("x", {})), { rejected: "malformed call" });
  const ext = fakeExtension(() => ["ok", "null"]);
  const { shell } = injected({ extension: ext.fn });
  const cyclic = {};
  cyclic.self = cyclic;
  assert.match((await settle(shell.invoke("x", cyclic))).rejected, /^invalid args: /);
  const badHeader = await settle(shell.invoke("rtc_send", new Uint8Array(1), { headers: { "bad name": "1" } }));
  assert.match(badHeader.rejected, /^invalid headers: /);
  assert.equal(ext.calls.length, 0);
});

test("a call the program did not take up is made again the old way, and the extension is not used again", async () => {
  const ext = fakeExtension(() => ["unhandled", "unhandled"]);
  const { shell, posts, fetches } = injected({
    extension: ext.fn,
    reply: (m) => JSON.stringify({ ok: m.c }),
    answer: () => new Response(JSON.stringify(11), { headers: { "content-type": "application/json" } }),
  });
  assert.equal(await shell.invoke("get_settings"), "get_settings");
  assert.equal(shell.transport, "message handler");
  assert.equal(await shell.invoke("rtc_send", new Uint8Array([1]), { headers: { "x-rtc-peer": "2" } }), 11);
  assert.equal(ext.calls.length, 1);
  assert.deepEqual(posts, [{ c: "get_settings", a: {}, t: TOKEN }]);
  assert.equal(fetches[0].init.headers.get("x-rtc-peer"), "2");
  // The same for a raw call that was first.
  const ext2 = fakeExtension(() => ["unhandled", "unhandled"]);
  const second = injected({
    extension: ext2.fn,
    answer: () => new Response(JSON.stringify(5), { headers: { "content-type": "application/json" } }),
  });
  assert.equal(await second.shell.invoke("rtc_send", new Uint8Array([1])), 5);
  assert.equal(second.fetches.length, 1);
});

test("without a usable extension function the bridge takes the message handler, and the global is still removed", async () => {
  for (const extension of [undefined, "not a function", { call() {} }]) {
    const { shell, window, posts } = injected({ extension, reply: () => JSON.stringify({ ok: 1 }) });
    assert.equal(shell.transport, "message handler");
    assert.equal(await shell.invoke("get_settings"), 1);
    assert.equal(posts.length, 1);
    assert.equal("__QUILLO_EXTENSION__" in window, false);
  }
});
