// The chat controller's phases and end reasons, driven through fakes of the
// page module, the signaling client, the connection and the page's address;
// and what it does while the modules a chat needs are still loading.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createController } from "../../web/js/chat/controller.js";
import { parseInvite, inviteFragment } from "../../web/js/platform.js";
import { decodeBase64Url, encodeBase64Url } from "../../web/js/bytes.js";
import { later } from "../../web/js/chat/later.js";
import { openConversation } from "../../web/js/chat/conversation-link.js";
import { openFiles } from "../../web/js/chat/files-link.js";

const ORIGIN = "https://chat.example";
const ROOM = "0f8fad5b-d9cb-469f-a165-70867728950e";
const SECRET = "AAECAwQFBgcICQoLDA0ODw"; // bytes 0..15
const INVITE = `#${ROOM}.${SECRET}`;

function memoryStorage(items = {}) {
  const map = new Map(Object.entries(items));
  return {
    map,
    getItem: (k) => (map.has(k) ? map.get(k) : null),
    setItem: (k, v) => map.set(k, String(v)),
    removeItem: (k) => map.delete(k),
  };
}

// A loader whose modules are already here.
const loaded = (value) => ({ value: () => value, load: () => Promise.resolve(value) });

// A real loader (later.js) whose fetch waits until the test lets it arrive
// or fail; `fetches` counts the fetches begun.
function gated(value) {
  let gate;
  const loader = later(() => {
    loader.fetches++;
    return new Promise((resolve, reject) => (gate = { resolve, reject }));
  });
  loader.fetches = 0;
  loader.arrive = () => gate.resolve(value);
  loader.fail = () => gate.reject(new Error("offline"));
  return loader;
}

function setup({ hash = "", secure = true, rtc = true, relay = false, session = memoryStorage(), local = memoryStorage(), connectionThrows = false, answer, modules, afterPaint } = {}) {
  const calls = [];
  const record = (name) => (...args) => {
    calls.push([name, ...args]);
  };
  const ui = new Proxy(
    {
      choose: async (q) => {
        calls.push(["choose", q.title]);
        return answer ?? { confirmed: false, remember: false };
      },
      ask: async (...args) => {
        calls.push(["ask", ...args]);
        return answer?.confirmed ?? false;
      },
    },
    { get: (target, name) => target[name] ?? record(name) },
  );
  const sockets = [];
  const connections = [];
  class FakeConnection {
    constructor(options) {
      if (connectionThrows) throw new Error("no peer connection");
      this.options = options;
      this.signals = [];
      this.closed = [];
      this.goodbyes = [];
      this.sas = "123456";
      this.verifiedByMe = false;
      this.verifiedByPeer = false;
      this.peer = { close: () => calls.push(["peer.close"]) };
      connections.push(this);
    }
    handleSignal(signal) {
      this.signals.push(signal);
    }
    send(bytes) {
      (this.sent ??= []).push(bytes);
      return Promise.resolve();
    }
    async sayGoodbye(reason) {
      this.goodbyes.push(reason);
      this.close("you-ended");
    }
    close(reason) {
      if (this.closed.length) return;
      this.closed.push(reason);
      this.options.onClose(reason);
    }
  }
  const address = { hash, replaced: [], reloads: 0, navigated: [] };
  const controller = createController({
    ui,
    platform: {
      rtcAvailable: () => rtc,
      offersRelay: () => relay,
      serverOrigin: () => ORIGIN,
      parseInvite,
      inviteFragment,
    },
    page: {
      hash: () => address.hash,
      path: () => "/",
      replaceAddress: (url) => address.replaced.push(url),
      reload: () => address.reloads++,
      navigate: (url) => address.navigated.push(url),
      secure: () => secure,
      crypto: () => true,
      session: () => session,
      local: () => local,
    },
    connectSignaling: (handlers) => {
      const socket = { handlers, sent: [], closed: false, send: (m) => socket.sent.push(m), close: () => (socket.closed = true) };
      sockets.push(socket);
      return socket;
    },
    modules: {
      connection: modules?.connection?.(FakeConnection) ?? loaded({ Connection: FakeConnection }),
      chat: modules?.chat?.(ui) ?? loaded({ ui, openConversation, openFiles, Call: null }),
    },
    afterPaint,
    secrets: { random: () => new Uint8Array(16).fill(7), encode: encodeBase64Url, decode: decodeBase64Url },
  });
  const named = (name) => calls.filter((c) => c[0] === name);
  const ended = () => named("showEnded").map((c) => c[1]);
  const settle = () => new Promise((r) => setImmediate(r));
  return { controller, chat: controller.chat, calls, named, ended, sockets, connections, address, session, local, settle };
}

// The creator up to "peer-joined"; answers the setup.
async function creatorConnecting(options) {
  const s = setup(options);
  s.controller.start();
  await s.settle();
  s.controller.handleSignaling({ type: "created", roomId: ROOM, iceServers: [{ urls: "stun:a" }] });
  s.controller.handleSignaling({ type: "peer-joined" });
  return s;
}

test("a page without an invite creates a room and shows its link once the service answers", async () => {
  const s = setup();
  s.controller.start();
  assert.equal(s.chat.phase, "inviting");
  assert.ok(s.named("showInvitePending").length);
  await s.settle();
  assert.deepEqual(s.sockets[0].sent, [{ type: "create", relay: false }]);
  s.controller.handleSignaling({ type: "created", roomId: ROOM.toUpperCase() });
  s.controller.handleSignaling({ type: "created", roomId: ROOM.replace("-469f", "-369f") });
  assert.equal(s.named("showInvite").length, 0, "malformed room ids are ignored");
  s.controller.handleSignaling({ type: "created", roomId: ROOM, iceServers: "nope" });
  assert.deepEqual(s.named("showInvite"), [["showInvite", `${ORIGIN}/#${ROOM}.BwcHBwcHBwcHBwcHBwcHBw`]]);
  assert.deepEqual(s.chat.iceServers, []);
  s.controller.handleSignaling({ type: "created", roomId: "1f8fad5b-d9cb-469f-a165-70867728950e" });
  assert.equal(s.chat.roomId, ROOM, "a link on screen never changes");
  assert.equal(s.controller.chatBusy(), true);
});

test("fragments that are not a whole invite end with invalid-link and leave the address bar", () => {
  const bad = [
    "#hello",
    `#${ROOM.toUpperCase()}.${SECRET}`,
    `#${ROOM.replace("-469f", "-369f")}.${SECRET}`,
    `#${ROOM}.${SECRET.slice(1)}`,
    `#${ROOM}.${SECRET}A`,
    `#${"-".repeat(36)}.${SECRET}`,
    `#${ROOM}.${SECRET}<img src=x>`,
  ];
  for (const hash of bad) {
    const s = setup({ hash });
    s.controller.start();
    assert.deepEqual(s.ended(), ["invalid-link"], hash);
    assert.deepEqual(s.address.replaced, ["/"], hash);
    assert.equal(s.sockets.length, 0, "a bad link never reaches the service");
  }
});

test("a page that cannot run a chat shows unsupported, and the invite still leaves the address", () => {
  for (const options of [{ secure: false }, { rtc: false }]) {
    const s = setup({ hash: INVITE, ...options });
    s.controller.start();
    assert.deepEqual(s.ended(), ["unsupported"]);
    assert.deepEqual(s.address.replaced, ["/"]);
  }
});

test("the joiner: join screen, Join, joined, connect as joiner; a stored invite wins and is read once", async () => {
  const session = memoryStorage({ pendingInvite: INVITE });
  const s = setup({ session });
  s.controller.start();
  assert.equal(session.getItem("pendingInvite"), null);
  assert.equal(s.chat.phase, "invited");
  assert.deepEqual(s.named("showJoin"), [["showJoin", "quillo://join" + INVITE]]);
  assert.deepEqual([...s.chat.secret], [...Array(16).keys()]);
  s.controller.handleSignaling({ type: "joined" });
  assert.equal(s.connections.length, 0, "joined while not joining changes nothing");
  await s.controller.join();
  assert.equal(s.chat.phase, "joining");
  assert.deepEqual(s.sockets[0].sent, [{ type: "join", roomId: ROOM, relay: false }]);
  s.controller.handleSignaling({ type: "joined", iceServers: [{ urls: "stun:b" }] });
  assert.equal(s.chat.phase, "connecting");
  assert.equal(s.connections[0].options.role, "joiner");
  assert.deepEqual(s.connections[0].options.iceServers, [{ urls: "stun:b" }]);
});

test("pairing: peer-joined before created is ignored; with ICE servers they replace the kept list", async () => {
  const s = setup();
  s.controller.start();
  await s.settle();
  s.controller.handleSignaling({ type: "peer-joined" });
  assert.equal(s.connections.length, 0);
  s.controller.handleSignaling({ type: "created", roomId: ROOM, iceServers: [{ urls: "stun:a" }] });
  s.controller.handleSignaling({ type: "peer-joined", iceServers: [{ urls: "turn:r", username: "u", credential: "c" }] });
  assert.equal(s.connections[0].options.role, "creator");
  assert.equal(s.connections[0].options.iceServers[0].urls, "turn:r");
  s.connections[0].options.sendSignal({ candidate: "x" });
  assert.deepEqual(s.sockets[0].sent.at(-1), { type: "signal", signal: { candidate: "x" } });
  for (const signal of [null, "text", 5]) s.controller.handleSignaling({ type: "signal", signal });
  s.controller.handleSignaling({ type: "signal", signal: { sdp: { type: "answer", sdp: "v=0" } } });
  assert.equal(s.connections[0].signals.length, 1);
  const kept = await creatorConnecting();
  assert.deepEqual(kept.connections[0].options.iceServers, [{ urls: "stun:a" }]);
});

test("the service's errors, peer-left and a lost socket end the chat before it opens", async () => {
  const cases = [
    [{ type: "error", code: "expired" }, "expired"],
    [{ type: "error", code: "unavailable" }, "unavailable"],
    [{ type: "error", code: "rate-limited" }, "rate-limited"],
    [{ type: "error", code: "busy" }, "busy"],
    [{ type: "error", code: "toString" }, "server-lost"],
    [{ type: "error" }, "server-lost"],
    [{ type: "peer-left" }, "peer-left"],
    ["close", "server-lost"],
  ];
  for (const [message, reason] of cases) {
    const s = await creatorConnecting();
    if (message === "close") s.sockets[0].handlers.onClose();
    else s.controller.handleSignaling(message);
    assert.deepEqual(s.ended(), [reason], JSON.stringify(message));
    assert.deepEqual(s.connections[0].closed, ["you-ended"], "the connection is closed");
    assert.equal(s.chat.secret, null);
    s.controller.handleSignaling({ type: "error", code: "busy" });
    assert.equal(s.ended().length, 1, "ended is final");
  }
});

test("open: the chat view, the code status, and nothing from the service matters any more", async () => {
  const s = await creatorConnecting();
  s.connections[0].options.onOpen();
  assert.equal(s.chat.phase, "open");
  assert.ok(s.named("openChat").length);
  assert.deepEqual(s.named("setStatus").at(-1), ["setStatus", "Not verified", "warning", true]);
  assert.deepEqual(s.named("setVerification").at(-1), ["setVerification", { sas: "123456", me: false, peer: false }]);
  assert.deepEqual(s.named("setChatControls").at(-1), ["setChatControls", { end: true, call: false }]);
  for (const m of [{ type: "peer-left" }, { type: "error", code: "busy" }, { type: "signal", signal: {} }]) s.controller.handleSignaling(m);
  s.sockets[0].handlers.onClose();
  assert.deepEqual(s.ended(), []);
  assert.equal(s.connections[0].signals.length, 0);
  s.connections[0].options.onStateChange("disconnected");
  assert.deepEqual(s.named("setStatus").at(-1), ["setStatus", "Reconnecting…", "warning", false]);
  s.connections[0].verifiedByPeer = true;
  s.connections[0].options.onStateChange("connected");
  assert.deepEqual(s.named("setStatus").at(-1), ["setStatus", "They confirmed: check the code", "warning", true]);
  s.connections[0].options.onClose("tampered");
  assert.deepEqual(s.ended(), ["tampered"]);
});

test("End chat: at once while connecting, after the goodbye while open", async () => {
  const connecting = await creatorConnecting();
  await connecting.controller.endChat();
  assert.deepEqual(connecting.connections[0].goodbyes, []);
  assert.deepEqual(connecting.ended(), ["you-ended"]);
  const open = await creatorConnecting();
  open.connections[0].options.onOpen();
  await open.controller.endChat();
  assert.deepEqual(open.connections[0].goodbyes, ["ended"]);
  assert.deepEqual(open.ended(), ["you-ended"]);
  assert.equal(open.sockets[0].closed, true);
});

test("a connection that cannot be made ends with connect-failed", async () => {
  const s = await creatorConnecting({ connectionThrows: true });
  assert.deepEqual(s.ended(), ["connect-failed"]);
});

test("opening another invite asks only while this chat is busy", async () => {
  const other = `https://chat.example/#${ROOM}.${SECRET}`;
  // Join screen: replaced without asking.
  const idle = setup({ hash: INVITE });
  idle.controller.start();
  assert.equal(idle.controller.pasteInvite(other), true);
  await idle.settle();
  assert.equal(idle.named("ask").length, 0);
  assert.equal(idle.session.getItem("pendingInvite"), INVITE);
  assert.equal(idle.address.reloads, 1);
  // The own link on screen: asked; declining keeps the page.
  const busy = await creatorConnecting();
  busy.connections[0].options.onOpen();
  busy.controller.pasteInvite(other);
  await busy.settle();
  assert.deepEqual(busy.named("ask")[0], ["ask", "Leave this chat?", "Opening the new invite ends this chat for both of you.", "Leave and open invite"]);
  assert.equal(busy.address.reloads, 0);
  const leaving = await creatorConnecting({ answer: { confirmed: true } });
  leaving.connections[0].options.onOpen();
  leaving.controller.pasteInvite(other);
  await leaving.settle();
  assert.deepEqual(leaving.connections[0].goodbyes, ["ended"]);
  assert.equal(leaving.address.reloads, 1);
  // Another service's link is refused.
  assert.equal(idle.controller.pasteInvite(`https://evil.example/#${ROOM}.${SECRET}`), false);
  // No session storage: the invite travels in the address.
  const noStore = setup({ hash: INVITE, session: null });
  noStore.controller.start();
  noStore.controller.pasteInvite(other);
  await noStore.settle();
  assert.deepEqual(noStore.address.replaced.at(-1), "/" + INVITE);
});

test("the relay question: only where offered, remembered when asked to", async () => {
  const stored = setup({ relay: true, local: memoryStorage({ relayChoice: "direct" }) });
  stored.controller.start();
  await stored.settle();
  assert.equal(stored.named("choose").length, 0);
  assert.deepEqual(stored.sockets[0].sent, [{ type: "create", relay: false }]);
  const asked = setup({ relay: true, answer: { confirmed: true, remember: true } });
  asked.controller.start();
  await asked.settle();
  assert.deepEqual(asked.named("choose"), [["choose", "Connect through our relay?"]]);
  assert.deepEqual(asked.sockets[0].sent, [{ type: "create", relay: true }]);
  assert.equal(asked.local.getItem("relayChoice"), "relay");
});

test("chatBusy by phase", async () => {
  const s = setup({ hash: INVITE });
  s.controller.start();
  assert.equal(s.controller.chatBusy(), false, "invited");
  const creating = setup();
  creating.controller.start();
  assert.equal(creating.controller.chatBusy(), false, "inviting without a room id");
  const connecting = await creatorConnecting();
  assert.equal(connecting.controller.chatBusy(), true);
});

test("the chat's modules are asked for, and the page lays out what it shows next, only once the first screen is drawn, and not for a page that ended at start", async () => {
  for (const hash of ["", INVITE]) {
    const paints = [];
    const connection = gated({});
    const chat = gated({});
    const s = setup({ hash, afterPaint: (run) => paints.push(run), modules: { connection: () => connection, chat: () => chat } });
    s.controller.start();
    await s.settle();
    if (!hash) {
      assert.ok(s.named("showInvitePending").length);
      assert.equal(paints.length, 0, "nothing asked for while the room is being made");
      s.controller.handleSignaling({ type: "created", roomId: ROOM });
    }
    assert.ok(s.named(hash ? "showJoin" : "showInvite").length, "the first screen is complete");
    await s.settle();
    assert.deepEqual([connection.fetches, chat.fetches], [0, 0], "nothing fetched before the screen is drawn");
    assert.equal(s.named("prepareNextScreens").length, 0, "laid out before the screen is drawn");
    assert.equal(paints.length, 1);
    paints[0]();
    await s.settle();
    assert.deepEqual([connection.fetches, chat.fetches], [1, 1], hash);
    assert.equal(s.named("prepareNextScreens").length, 1, hash);
  }
  const paints = [];
  const s = setup({ hash: "#hello", afterPaint: (run) => paints.push(run) });
  s.controller.start();
  assert.deepEqual(s.ended(), ["invalid-link"]);
  for (const run of paints) run();
  assert.equal(paints.length, 0, "an ended page loads nothing more");
  assert.equal(s.named("prepareNextScreens").length, 0);
});

test("signals wait for a Connection still loading and reach it in order; a failed load ends with connect-failed", async () => {
  let connection;
  const s = await creatorConnecting({ modules: { connection: (Connection) => (connection = gated({ Connection })) } });
  assert.equal(s.chat.phase, "connecting");
  assert.equal(s.connections.length, 0, "no Connection before its module is here");
  for (const signal of [{ sdp: 1 }, null, { candidate: 2 }, { candidate: 3 }]) s.controller.handleSignaling({ type: "signal", signal });
  connection.arrive();
  await s.settle();
  assert.equal(s.connections.length, 1);
  assert.equal(s.connections[0].options.role, "creator");
  assert.deepEqual(s.connections[0].signals, [{ sdp: 1 }, { candidate: 2 }, { candidate: 3 }]);
  s.controller.handleSignaling({ type: "signal", signal: { candidate: 4 } });
  assert.deepEqual(s.connections[0].signals.at(-1), { candidate: 4 }, "later signals go straight on");

  let failing;
  const f = await creatorConnecting({ modules: { connection: (Connection) => (failing = gated({ Connection })) } });
  failing.fail();
  await f.settle();
  assert.deepEqual(f.ended(), ["connect-failed"]);
  assert.equal(f.connections.length, 0);

  // Ended while loading: no Connection is made when the module arrives.
  let late;
  const e = await creatorConnecting({ modules: { connection: (Connection) => (late = gated({ Connection })) } });
  e.controller.handleSignaling({ type: "peer-left" });
  late.arrive();
  await e.settle();
  assert.deepEqual(e.ended(), ["peer-left"]);
  assert.equal(e.connections.length, 0);
});

// A conversation that records what it was handed.
function recordingChat(ui, received, { throwsOn } = {}) {
  return gated({
    ui,
    Call: null,
    openFiles: () => ({ dispose() {} }),
    openConversation: () => ({
      receive(message) {
        if (message === throwsOn) throw new Error("malformed");
        received.push(message);
      },
      dispose() {},
    }),
  });
}

test("messages that arrive while the conversation is still loading are handled in order once it is", async () => {
  const received = [];
  let chat;
  const s = await creatorConnecting({ modules: { chat: (ui) => (chat = recordingChat(ui, received)) } });
  s.connections[0].options.onOpen();
  assert.equal(s.chat.phase, "connecting", "not open before the chat's modules are here");
  assert.equal(s.named("openChat").length, 0);
  const answers = ["first", "second", "third"].map((m) => s.connections[0].options.onMessage(m));
  assert.ok(answers.every((a) => a instanceof Promise), "the Connection is told to wait");
  let settled = 0;
  for (const a of answers) a.then(() => settled++);
  await s.settle();
  assert.deepEqual([received, settled], [[], 0], "held while loading");
  chat.arrive();
  await Promise.all(answers);
  assert.equal(s.chat.phase, "open");
  assert.equal(s.named("openChat").length, 1);
  assert.deepEqual(received, ["first", "second", "third"]);
  assert.equal(s.connections[0].options.onMessage("fourth"), undefined, "after the queue drained, straight through");
  assert.deepEqual(received, ["first", "second", "third", "fourth"]);
  assert.deepEqual(s.named("setStatus").at(-1), ["setStatus", "Not verified", "warning", true]);
});

test("while the conversation loads: a bad message still fails its turn, an end drops the rest, a failed load ends the chat", async () => {
  const received = [];
  let chat;
  const bad = await creatorConnecting({ modules: { chat: (ui) => (chat = recordingChat(ui, received, { throwsOn: "bad" })) } });
  bad.connections[0].options.onOpen();
  const answers = ["one", "bad"].map((m) => bad.connections[0].options.onMessage(m));
  chat.arrive();
  await answers[0];
  await assert.rejects(answers[1], /malformed/, "the Connection learns the message was bad");
  assert.deepEqual(received, ["one"]);

  const dropped = [];
  let ending;
  const e = await creatorConnecting({ modules: { chat: (ui) => (ending = recordingChat(ui, dropped)) } });
  e.connections[0].options.onOpen();
  const pending = e.connections[0].options.onMessage("late");
  e.connections[0].options.onClose("peer-ended");
  ending.arrive();
  await pending;
  assert.deepEqual(e.ended(), ["peer-ended"]);
  assert.equal(e.named("openChat").length, 0, "an ended chat never opens");
  assert.deepEqual(dropped, []);

  let failing;
  const f = await creatorConnecting({ modules: { chat: (ui) => (failing = recordingChat(ui, [])) } });
  f.connections[0].options.onOpen();
  failing.fail();
  await f.settle();
  assert.deepEqual(f.ended(), ["connect-failed"]);
  assert.deepEqual(f.connections[0].closed, ["you-ended"]);
});

test("later: one fetch for every caller, its value once arrived, and a failed fetch tried again", async () => {
  let fetches = 0;
  let fail = true;
  const loader = later(async () => {
    fetches++;
    if (fail) throw new Error("offline");
    return { ok: fetches };
  });
  const [a, b] = [loader.load(), loader.load()];
  assert.equal(a, b);
  await assert.rejects(a, /offline/);
  assert.equal(loader.value(), null);
  fail = false;
  assert.deepEqual(await loader.load(), { ok: 2 });
  assert.deepEqual(loader.value(), { ok: 2 });
  await loader.load();
  assert.equal(fetches, 2);
});
