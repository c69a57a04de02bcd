import { test } from "node:test";
import assert from "node:assert/strict";

const ROOM = "3f2b8c1e-9d4a-4f6b-8a2c-1e5d7f9b0a3c";
const SECRET = "AbCdEfGhIjKlMnOpQrSt_-";
const SERVICE = "https://quillo.example";

let loads = 0;
// Loads a fresh copy of the module with the given page globals in place.
async function loadWith(globals) {
  const saved = {};
  for (const [k, v] of Object.entries(globals)) {
    saved[k] = Object.getOwnPropertyDescriptor(globalThis, k);
    globalThis[k] = v;
  }
  try {
    return await import(`../../web/js/platform.js?load=${++loads}`);
  } finally {
    for (const [k, d] of Object.entries(saved)) {
      if (d) Object.defineProperty(globalThis, k, d);
      else delete globalThis[k];
    }
  }
}

function fakeShell() {
  const calls = [];
  return {
    calls,
    invoke(command, args, options) {
      calls.push({ command, args, options, argc: arguments.length });
      if (command === "fail") return Promise.reject("no such connection");
      if (command === "throw") throw new Error("sync failure");
      return Promise.resolve({ ok: command });
    },
  };
}

function fakeDocument(hidden = false) {
  const doc = new EventTarget();
  doc.hidden = hidden;
  return doc;
}

test("web site: no shell bridge, nothing injected", async () => {
  const p = await loadWith({ __QUILLO_SERVER__: "https://elsewhere.example", __QUILLO_OS__: "linux" });
  assert.equal(p.isApp, false);
  assert.equal(p.appOs, null);
  assert.equal(p.appVersion, null);
  assert.equal(p.isMobileApp, false);
  assert.equal(p.isDesktopApp, false);
  assert.equal(p.usesRtcBridge, false);
  assert.equal(p.callsAvailable, true);
  assert.equal(p.mediaPermissionHint, "Check this site\u2019s permissions in your browser.");
  assert.equal(await p.appInvoke("set_unread", { count: 2 }), undefined);
  assert.equal(globalThis.quilloWindowFocused, undefined);

  let background = 0;
  p.onAppBackground(() => background++);
  assert.equal(background, 0);
  assert.equal(p.inBackground(), false);
});

test("desktop program on Linux: shell bridge, no peer connection of its own", async () => {
  const shell = fakeShell();
  const p = await loadWith({
    __QUILLO_SHELL__: shell,
    __QUILLO_OS__: "linux",
    __QUILLO_VERSION__: "4.3.1",
    __QUILLO_SERVER__: "http://localhost:3000/",
    RTCPeerConnection: undefined,
  });
  try {
    assert.equal(p.isApp, true);
    assert.equal(p.appOs, "linux");
    assert.equal(p.appVersion, "4.3.1");
    assert.equal(p.isMobileApp, false);
    assert.equal(p.isDesktopApp, true);
    assert.equal(p.usesRtcBridge, true);
    assert.equal(p.callsAvailable, false);
    assert.equal(p.offersRelay(), false);
    assert.equal(p.isMobileBrowser({ userAgent: "Android Mobile" }), false);
    assert.equal(p.mediaPermissionHint, "Check that Quillo may use them in your device\u2019s settings.");

    // Commands pass through unchanged, with {} for missing arguments.
    assert.deepEqual(await p.appInvoke("get_settings"), { ok: "get_settings" });
    assert.deepEqual(shell.calls.at(-1).args, {});
    const args = { count: 3 };
    await p.appInvoke("set_unread", args);
    assert.equal(shell.calls.at(-1).args, args);
    await assert.rejects(p.appInvoke("fail", {}), (e) => e === "no such connection");
    const thrown = p.appInvoke("throw");
    assert.ok(thrown instanceof Promise);
    await assert.rejects(thrown, /sync failure/);
    const body = new Uint8Array(4);
    await p.appInvoke("rtc_send", body, { headers: { "x-rtc-peer": "3" } });
    assert.equal(shell.calls.at(-1).args, body);
    assert.deepEqual(shell.calls.at(-1).options, { headers: { "x-rtc-peer": "3" } });
  } finally {
    delete globalThis.quilloWindowFocused;
  }
});

test("focus reports drive background state and listeners in order", async () => {
  const p = await loadWith({ __QUILLO_SHELL__: fakeShell(), __QUILLO_OS__: "linux" });
  const doc = fakeDocument(false);
  globalThis.document = doc;
  try {
    const log = [];
    p.onAppBackground(() => log.push("bg1"));
    p.onForeground(() => log.push("fg1"));
    p.onAppBackground(() => log.push("bg2"));
    p.onForeground(() => log.push("fg2"));
    assert.equal(typeof globalThis.quilloWindowFocused, "function");
    assert.equal(p.inBackground(), false);

    globalThis.quilloWindowFocused(false);
    assert.deepEqual(log, ["bg1", "bg2"]);
    assert.equal(p.inBackground(), true, "visible but unfocused window is in the background");
    // Visibility change while unfocused: still in the background, no foreground call.
    doc.dispatchEvent(new Event("visibilitychange"));
    assert.deepEqual(log, ["bg1", "bg2"]);

    globalThis.quilloWindowFocused(true);
    assert.deepEqual(log, ["bg1", "bg2", "fg1", "fg2"]);
    assert.equal(p.inBackground(), false);
    doc.dispatchEvent(new Event("visibilitychange"));
    assert.deepEqual(log.slice(4), ["fg1", "fg2"]);

    doc.hidden = true;
    assert.equal(p.inBackground(), true);
    doc.dispatchEvent(new Event("visibilitychange"));
    assert.equal(log.length, 6, "hidden document calls no listener");
  } finally {
    delete globalThis.document;
    delete globalThis.quilloWindowFocused;
  }
});

test("web site: visibility decides, background listeners never run", async () => {
  const p = await loadWith({});
  const doc = fakeDocument(true);
  globalThis.document = doc;
  try {
    const log = [];
    p.onAppBackground(() => log.push("bg"));
    p.onForeground(() => log.push("fg"));
    assert.equal(p.inBackground(), true);
    doc.dispatchEvent(new Event("visibilitychange"));
    assert.deepEqual(log, []);
    doc.hidden = false;
    doc.dispatchEvent(new Event("visibilitychange"));
    assert.deepEqual(log, ["fg"]);
    assert.equal(p.inBackground(), false);
  } finally {
    delete globalThis.document;
  }
});

test("phone apps and empty injected values", async () => {
  const table = [
    [{ __QUILLO_OS__: "android", RTCPeerConnection: function () {} }, { appOs: "android", isMobileApp: true, isDesktopApp: false, usesRtcBridge: false, relay: true }],
    [{ __QUILLO_OS__: "ios", RTCPeerConnection: function () {} }, { appOs: "ios", isMobileApp: true, isDesktopApp: false, usesRtcBridge: false, relay: true }],
    [{ __QUILLO_OS__: "windows", RTCPeerConnection: function () {} }, { appOs: "windows", isMobileApp: false, isDesktopApp: true, usesRtcBridge: false, relay: false }],
    [{ __QUILLO_OS__: "", __QUILLO_VERSION__: "" }, { appOs: null, isMobileApp: false, isDesktopApp: true, usesRtcBridge: true, relay: false }],
    [{ __QUILLO_OS__: 7 }, { appOs: null, isMobileApp: false, isDesktopApp: true, usesRtcBridge: true, relay: false }],
  ];
  for (const [globals, want] of table) {
    const p = await loadWith({ __QUILLO_SHELL__: fakeShell(), RTCPeerConnection: undefined, ...globals });
    delete globalThis.quilloWindowFocused;
    assert.equal(p.appOs, want.appOs);
    assert.equal(p.appVersion, null);
    assert.equal(p.isMobileApp, want.isMobileApp);
    assert.equal(p.isDesktopApp, want.isDesktopApp);
    assert.equal(p.usesRtcBridge, want.usesRtcBridge);
    assert.equal(p.callsAvailable, !want.usesRtcBridge);
    assert.equal(p.offersRelay(), want.relay, JSON.stringify(globals));
  }
});

test("service origin", async () => {
  const p = await loadWith({});
  const page = "https://page.example";
  const table = [
    [undefined, page],
    [null, page],
    [42, page],
    ["https://quillo.example/path?q=1#x", "https://quillo.example"],
    ["https://quillo.example:443/", "https://quillo.example"],
    ["http://localhost:3000", "http://localhost:3000"],
    ["HTTP://LOCALHOST:80/x", "http://localhost"],
    ["ftp://files.example", page],
    ["quillo://join", page],
    ["not a url", page],
    ["", page],
  ];
  for (const [injected, want] of table) assert.equal(p.resolveServerOrigin(injected, page), want, String(injected));

  // serverOrigin reads the injected value and the page's own origin.
  globalThis.location = { origin: page };
  try {
    assert.equal(p.serverOrigin(), page);
    globalThis.__QUILLO_SERVER__ = "https://svc.example/x";
    assert.equal(p.serverOrigin(), "https://svc.example");
  } finally {
    delete globalThis.location;
    delete globalThis.__QUILLO_SERVER__;
  }
});

test("socket address", async () => {
  const p = await loadWith({});
  assert.equal(p.socketUrl("https://quillo.example"), "wss://quillo.example/ws");
  assert.equal(p.socketUrl("http://localhost:3000"), "ws://localhost:3000/ws");
  assert.equal(p.socketUrl("https://host.example:8443"), "wss://host.example:8443/ws");
});

test("invite fragments of pasted and handed-over links", async () => {
  const p = await loadWith({});
  const pair = `${ROOM}.${SECRET}`;
  const table = [
    [`  ${pair}  `, `#${pair}`],
    [`#${pair}`, `#${pair}`],
    [`\n#${pair}\t`, `#${pair}`],
    [`${SERVICE}/#${pair}`, `#${pair}`],
    [` ${SERVICE}/#${pair} `, `#${pair}`],
    [`${SERVICE}/some/path?x=1#${pair}`, `#${pair}`],
    [`https://other.example/#${pair}`, null],
    [`http://quillo.example/#${pair}`, null],
    [`${SERVICE}/#${ROOM}.${SECRET.slice(1)}`, null],
    [`${SERVICE}/#${ROOM}.${SECRET}A`, null],
    [`${SERVICE}/#${ROOM.toUpperCase()}.${SECRET}`, null],
    [`${ROOM.toUpperCase()}.${SECRET}`, null],
    [`${SERVICE}/`, null],
    [`${SERVICE}/#`, null],
    [`${SERVICE}/#${pair}x`, null],
    [`quillo://join#${pair}`, null],
    ["hello there", null],
    ["", null],
    [`${"-".repeat(36)}.${SECRET}`, `#${"-".repeat(36)}.${SECRET}`],
  ];
  for (const [link, want] of table) assert.equal(p.inviteFragment(link, SERVICE), want, JSON.stringify(link));
  // An opaque origin never matches, even if the caller's origin is "null".
  assert.equal(p.inviteFragment(`quillo://join#${pair}`, "null"), null);
});

test("strict check of a starting page's fragment", async () => {
  const p = await loadWith({});
  assert.deepEqual(p.parseInvite(`#${ROOM}.${SECRET}`), { roomId: ROOM, secret: SECRET });
  const bad = [
    `#${"-".repeat(36)}.${SECRET}`,
    `${ROOM}.${SECRET}`,
    `#${ROOM.replace("-4", "-5")}.${SECRET}`,
    `#${ROOM}.${SECRET.slice(1)}`,
    `#${ROOM}.${SECRET}=`,
    "",
  ];
  for (const fragment of bad) assert.equal(p.parseInvite(fragment), null, fragment);
});

test("mobile-browser test", async () => {
  const p = await loadWith({});
  const table = [
    [undefined, false],
    [null, false],
    [{}, false],
    [{ userAgent: "Mozilla/5.0 (X11; Linux x86_64) Chrome/120" }, false],
    [{ userAgent: "Mozilla/5.0 (Linux; Android 14) Chrome/120" }, true],
    [{ userAgent: "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0)" }, true],
    [{ userAgent: "mozilla/5.0 (ipad)" }, true],
    [{ userAgent: "something MOBILE something" }, true],
    [{ userAgent: "Desktop", userAgentData: { mobile: true } }, true],
    [{ userAgent: "Chrome Mobile", userAgentData: { mobile: false } }, true],
    [{ userAgent: "Desktop", userAgentData: { mobile: "yes" } }, false],
    [{ userAgent: "Mozilla/5.0 (Macintosh; Intel Mac OS X)", maxTouchPoints: 5 }, true],
    [{ userAgent: "Mozilla/5.0 (Macintosh; Intel Mac OS X)", maxTouchPoints: 1 }, false],
    [{ userAgent: "Mozilla/5.0 (macintosh)", maxTouchPoints: 5 }, false],
  ];
  for (const [nav, want] of table) {
    // undefined means "the page's navigator", which Node may not have.
    if (nav === undefined && globalThis.navigator) continue;
    assert.equal(p.isMobileBrowser(nav), want, JSON.stringify(nav));
  }
});

test("relay offer on the web site follows the mobile-browser test", async () => {
  for (const [ua, want] of [["Mozilla/5.0 (Linux; Android 14)", true], ["Mozilla/5.0 (X11; Linux x86_64)", false]]) {
    const saved = Object.getOwnPropertyDescriptor(globalThis, "navigator");
    Object.defineProperty(globalThis, "navigator", { value: { userAgent: ua }, configurable: true, writable: true });
    try {
      const p = await loadWith({});
      assert.equal(p.offersRelay(), want, ua);
    } finally {
      if (saved) Object.defineProperty(globalThis, "navigator", saved);
      else delete globalThis.navigator;
    }
  }
});
