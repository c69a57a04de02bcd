// The connection over a pair of linked in-memory peer connections, with the
// real secure channel, codec and transfers, and fake timers for the limits.
import { test, beforeEach, afterEach, mock } from "node:test";
import assert from "node:assert/strict";
import { Connection, GOODBYE_WAIT_MS } from "../../web/js/connection.js";
import { CHUNK_SIZE, CONNECT_TIMEOUT_MS, HANDSHAKE_TIMEOUT_MS } from "../../web/js/config.js";
import { CHUNK_HEADER, MessageType, encode, encodeChunk, decode, randomId } from "../../web/js/messages.js";

const ROOM = "1b4e28ba-2fa1-4d2b-883f-0016d3cca427";
const SECRET = new Uint8Array(16).map((_, i) => i * 3 + 1);

const fpLine = (seed) =>
  "a=fingerprint:sha-256 " + Array.from({ length: 32 }, (_, i) => ((seed * 31 + i * 7) & 255).toString(16).padStart(2, "0").toUpperCase()).join(":");
const sdpFor = (seed, type, version) => ["v=0", `o=- ${seed} ${version} IN IP4 127.0.0.1`, `s=${type}`, fpLine(seed), ""].join("\r\n");

// One data channel end; frames cross to the other end on a later turn.
class LinkedChannel extends EventTarget {
  constructor(label) {
    super();
    this.label = label;
    this.readyState = "connecting";
    this.bufferedAmount = 0;
    this.other = null;
    this.failSends = false;
    this.sentCount = 0;
  }
  send(data) {
    if (this.readyState !== "open") throw new DOMException("The data channel is not open", "InvalidStateError");
    if (this.failSends) throw new Error("send failed");
    this.sentCount++;
    const copy = new Uint8Array(ArrayBuffer.isView(data) ? data : new Uint8Array(data)).slice();
    const other = this.other;
    setImmediate(() => {
      if (other.readyState === "open") other.onmessage?.({ data: copy.buffer });
    });
  }
  open() {
    if (this.readyState !== "connecting") return;
    this.readyState = "open";
    this.onopen?.(new Event("open"));
  }
  end() {
    if (this.readyState === "closed") return;
    this.readyState = "closed";
    this.onclose?.(new Event("close"));
    this.dispatchEvent(new Event("close"));
  }
  close() {
    if (this.readyState === "closed") return;
    this.end();
    const other = this.other;
    setImmediate(() => other?.end());
  }
}

class LinkedPC {
  constructor(seed, network) {
    this.seed = seed;
    this.network = network;
    this.localDescription = null;
    this.remoteDescription = null;
    this.signalingState = "stable";
    this.connectionState = "new";
    this.version = 0;
    this.channel = null;
    this.closed = false;
    this.failLocal = false;
  }
  createDataChannel(label) {
    this.channel = new LinkedChannel(label);
    return this.channel;
  }
  async setLocalDescription() {
    if (this.failLocal) throw new Error("cannot create description");
    const type = this.signalingState === "have-remote-offer" ? "answer" : "offer";
    this.localDescription = { type, sdp: sdpFor(this.seed, type, ++this.version) };
    this.signalingState = type === "offer" ? "have-local-offer" : "stable";
    this.network.check();
  }
  async setRemoteDescription(description) {
    if (description.type === "answer" && this.signalingState !== "have-local-offer") throw new Error("no offer pending");
    // An offer while one of our own is pending rolls ours back.
    this.remoteDescription = { type: description.type, sdp: description.sdp };
    this.signalingState = description.type === "offer" ? "have-remote-offer" : "stable";
    this.network.check();
  }
  async addIceCandidate() {
    if (!this.remoteDescription) throw new Error("no remote description");
  }
  close() {
    this.closed = true;
    this.channel?.close();
  }
}

// Pairs two peer connections; once both hold both descriptions the channel
// is announced to the joiner and opens at both ends (unless held).
class Network {
  constructor() {
    this.pcs = [];
    this.holdOpen = false;
    this.opened = false;
  }
  factory() {
    return () => {
      const pc = new LinkedPC(this.pcs.length + 1, this);
      this.pcs.push(pc);
      return pc;
    };
  }
  check() {
    const [a, b] = this.pcs;
    if (this.opened || !a || !b || !a.channel) return;
    if (!a.localDescription || !a.remoteDescription || !b.localDescription || !b.remoteDescription) return;
    this.opened = true;
    setImmediate(() => this.openNow());
  }
  openNow() {
    const [a, b] = this.pcs;
    const theirs = new LinkedChannel(a.channel.label);
    a.channel.other = theirs;
    theirs.other = a.channel;
    b.channel = theirs;
    b.ondatachannel?.({ channel: theirs });
    if (this.holdOpen) return;
    a.channel.open();
    theirs.open();
  }
}

function end(role, network, extra = {}) {
  const log = { opens: 0, messages: [], closes: [], states: [] };
  const conn = new Connection({
    role,
    roomId: ROOM,
    secret: SECRET,
    iceServers: [],
    createPeerConnection: network.factory(),
    sendSignal: (signal) => log.outbox?.(signal),
    onOpen: () => log.opens++,
    onMessage: (m) => log.messages.push(m),
    onClose: (r) => log.closes.push(r),
    onStateChange: (s) => log.states.push(s),
    ...extra,
  });
  return { conn, log, pc: network.pcs.at(-1) };
}

// Two ends relaying signals to each other as the service would.
function pair(options = {}) {
  const network = new Network();
  if (options.holdOpen) network.holdOpen = true;
  const c = end("creator", network, options.creator);
  const j = end("joiner", network, options.joiner);
  c.log.outbox = (s) => setImmediate(() => j.conn.handleSignal(s));
  j.log.outbox = (s) => setImmediate(() => c.conn.handleSignal(s));
  return { network, c, j };
}

// Runs the event loop (real crypto included) until the condition holds. The
// limit is wall-clock time, not turns of the loop: the crypto runs on other
// threads and takes longer on a busy machine.
async function until(condition, limitMs = 10000) {
  const deadline = Date.now() + limitMs;
  while (Date.now() < deadline) {
    if (condition()) return;
    await new Promise((r) => setImmediate(r));
  }
  if (condition()) return;
  assert.fail("condition not reached");
}
const spin = async (n = 200) => {
  for (let i = 0; i < n; i++) await new Promise((r) => setImmediate(r));
};

const text = (t) => encode(MessageType.TEXT, { id: randomId(), text: t });

beforeEach(() => mock.timers.enable({ apis: ["setTimeout"] }));
afterEach(() => mock.timers.reset());

async function openPair(options) {
  const p = pair(options);
  await until(() => p.c.conn.state === "open" && p.j.conn.state === "open");
  return p;
}

test("both ends open with the same six-digit code and exchange messages in order", async () => {
  const { c, j } = await openPair();
  assert.match(c.conn.sas, /^\d{6}$/);
  assert.equal(c.conn.sas, j.conn.sas);
  assert.equal(c.log.opens, 1);
  assert.equal(j.log.opens, 1);
  assert.equal(c.conn.remoteFingerprint, fpLine(2).slice("a=fingerprint:".length));
  assert.equal(j.conn.remoteFingerprint, fpLine(1).slice("a=fingerprint:".length));
  const words = ["one", "two", "three", "four", "five"];
  const handed = words.map((w) => c.conn.send(text(w)));
  j.conn.send(text("back"));
  await Promise.all(handed);
  await until(() => j.log.messages.length === 5 && c.log.messages.length === 1);
  assert.deepEqual(j.log.messages.map((m) => m.text), words);
  assert.equal(c.log.messages[0].text, "back");
  assert.equal(c.log.messages[0].type, MessageType.TEXT);
  assert.deepEqual(c.log.closes, []);
});

test("messages sent back to back are sealed while earlier ones wait for the link, and arrive in order", async () => {
  const { c, j } = await openPair();
  const channel = c.conn.channel;
  const seal = channel.seal.bind(channel);
  let sealing = 0;
  let most = 0;
  channel.seal = (plain) => {
    sealing++;
    most = Math.max(most, sealing);
    return seal(plain).finally(() => sealing--);
  };
  const words = Array.from({ length: 20 }, (_, i) => `m${i}`);
  await Promise.all(words.map((w) => c.conn.send(text(w))));
  await until(() => j.log.messages.length === words.length);
  assert.ok(most > 1, "several records are being sealed at once");
  assert.deepEqual(j.log.messages.map((m) => m.text), words);
  // A message whose turn comes after the close is dropped, sealed or not.
  const late = c.conn.send(text("late"));
  c.conn.close("you-ended");
  await late;
  await spin();
  assert.equal(j.log.messages.length, words.length);
});

test("a message's bytes are taken at the call: written over at once, the other end reads what was sent", async () => {
  for (const padding of [false, true]) {
    const { c, j } = await openPair();
    const reused = [];
    const reuse = c.conn.channel.reuse.bind(c.conn.channel);
    c.conn.channel.reuse = (frame) => (reused.push(frame.buffer), reuse(frame));
    c.conn.padding = padding;
    const id = randomId();
    // Chunk-sized, so the sealed frames' memory is handed back and reused too.
    const scratch = new Uint8Array(CHUNK_HEADER + CHUNK_SIZE);
    const sent = [];
    const handed = [];
    for (let i = 0; i < 6; i++) {
      const data = new Uint8Array(i === 5 ? 100 : CHUNK_SIZE).fill(i + 1);
      handed.push(c.conn.send(encodeChunk(id, i, data, scratch)));
      scratch.fill(0xee);
      sent.push(data);
    }
    await Promise.all(handed);
    await until(() => j.log.messages.length === sent.length);
    assert.deepEqual(
      j.log.messages.map((m) => [m.type, m.id, m.index, [...m.data]]),
      sent.map((data, i) => [MessageType.FILE_CHUNK, id, i, [...data]]),
      `padding ${padding}`,
    );
    assert.equal(reused.length, sent.length, "every frame is handed back once sent");
  }
});

test("padding applies when set and the other end still reads the message", async () => {
  const { c, j } = await openPair();
  c.conn.padding = true;
  const sent = [];
  const channel = c.conn.peer.channel;
  const original = channel.send.bind(channel);
  channel.send = (data) => {
    sent.push(data.byteLength);
    original(data);
  };
  await c.conn.send(text("hi"));
  await until(() => j.log.messages.length === 1);
  assert.equal(j.log.messages[0].text, "hi");
  assert.deepEqual(sent, [1 + 256 + 16]);
});

test("a message sent before the chat opens is never sent, not even later", async () => {
  const p = pair();
  const early = p.c.conn.send(text("too early"));
  await early; // settles without rejecting
  await until(() => p.c.conn.state === "open" && p.j.conn.state === "open");
  await p.c.conn.send(text("after"));
  await until(() => p.j.log.messages.length === 1);
  await spin();
  assert.deepEqual(p.j.log.messages.map((m) => m.text), ["after"]);
});

test("goodbye: the other end reads peer-ended, this end you-ended once the channel closes", async () => {
  const { c, j } = await openPair();
  const bye = c.conn.sayGoodbye("ended");
  assert.equal(c.conn.goodbye, "ended");
  // The other end hangs up on reading the goodbye, as the controller does.
  await until(() => j.log.closes.length === 1);
  assert.deepEqual(j.log.closes, ["peer-ended"]);
  await bye;
  assert.deepEqual(c.log.closes, ["you-ended"]);
  assert.equal(c.conn.state, "closed");
});

test("goodbye mismatch gives mismatch here and peer-mismatch there", async () => {
  const { c, j } = await openPair();
  const bye = j.conn.sayGoodbye("mismatch");
  await until(() => c.log.closes.length === 1);
  await bye;
  assert.deepEqual(c.log.closes, ["peer-mismatch"]);
  assert.deepEqual(j.log.closes, ["mismatch"]);
});

test("goodbye with an end that never hangs up closes after 1500 ms", async () => {
  for (const [reason, expected] of [["ended", "you-ended"], ["mismatch", "mismatch"]]) {
    const { c, j } = await openPair();
    // Keep the other end's channel open: it reads the goodbye but does not close.
    j.conn.close = () => {};
    let done = false;
    const bye = c.conn.sayGoodbye(reason).then(() => (done = true));
    await spin();
    assert.equal(done, false);
    mock.timers.tick(GOODBYE_WAIT_MS - 1);
    await spin(20);
    assert.equal(done, false);
    mock.timers.tick(1);
    await bye;
    assert.deepEqual(c.log.closes, [expected]);
  }
});

test("goodbye while not open ends at once with you-ended", async () => {
  const p = pair();
  await p.c.conn.sayGoodbye("mismatch");
  assert.deepEqual(p.c.log.closes, ["you-ended"]);
});

test("a goodbye followed at once by the channel's close reads peer-ended, not peer-left", async () => {
  const { c, j } = await openPair();
  await c.conn.send(encode(MessageType.BYE, { reason: "ended" }));
  c.conn.peer.channel.close(); // the close follows the goodbye's frame
  await until(() => j.log.closes.length === 1);
  await spin();
  assert.deepEqual(j.log.closes, ["peer-ended"]);
});

test("the channel closing without goodbye: peer-left once open or securing, connect-failed while connecting", async () => {
  {
    const { c, j } = await openPair();
    c.conn.peer.channel.close();
    await until(() => j.log.closes.length === 1);
    assert.deepEqual(j.log.closes, ["peer-left"]);
  }
  {
    const p = pair({ holdOpen: true });
    await until(() => p.network.pcs[1].channel?.other);
    // The joiner's channel opens (securing); the creator's side goes away.
    p.network.pcs[1].channel.open();
    assert.equal(p.j.conn.state, "securing");
    p.network.pcs[1].channel.end();
    await until(() => p.j.log.closes.length === 1);
    assert.deepEqual(p.j.log.closes, ["peer-left"]);
    // The creator's channel never opened: its close is a failed connection.
    p.network.pcs[0].channel.end();
    await until(() => p.c.log.closes.length === 1);
    assert.deepEqual(p.c.log.closes, ["connect-failed"]);
  }
});

test("time limits: connect, then handshake; at most one pending", async () => {
  {
    const network = new Network();
    const { conn, log } = end("creator", network);
    mock.timers.tick(CONNECT_TIMEOUT_MS - 1);
    assert.equal(conn.state, "connecting");
    mock.timers.tick(1);
    assert.deepEqual(log.closes, ["connect-failed"]);
  }
  {
    const p = pair({ holdOpen: true });
    await until(() => p.network.pcs[1].channel?.other);
    mock.timers.tick(CONNECT_TIMEOUT_MS - 5);
    // Only the joiner's channel opens; the creator never answers the handshake.
    p.network.pcs[1].channel.open();
    assert.equal(p.j.conn.state, "securing");
    mock.timers.tick(10); // the connect limit was cancelled
    assert.equal(p.j.conn.state, "securing");
    mock.timers.tick(HANDSHAKE_TIMEOUT_MS - 11);
    assert.equal(p.j.conn.state, "securing");
    mock.timers.tick(1);
    assert.deepEqual(p.j.log.closes, ["handshake-failed"]);
  }
  {
    const { c } = await openPair();
    mock.timers.tick(CONNECT_TIMEOUT_MS + HANDSHAKE_TIMEOUT_MS);
    assert.equal(c.conn.state, "open");
    assert.deepEqual(c.log.closes, []);
  }
});

test("incoming failures: tampered once open, handshake-failed before", async () => {
  const garbage = Uint8Array.of(2, ...new Uint8Array(40).fill(7));
  {
    const { c, j } = await openPair();
    c.conn.peer.channel.send(garbage);
    await until(() => j.log.closes.length === 1);
    assert.deepEqual(j.log.closes, ["tampered"]);
  }
  {
    // A malformed text message (not JSON) inside a valid record.
    const { c, j } = await openPair();
    await c.conn.send(Uint8Array.of(MessageType.TEXT, 0x7b));
    await until(() => j.log.closes.length === 1);
    assert.deepEqual(j.log.closes, ["tampered"]);
  }
  {
    // The controller's handler failing.
    const { c, j } = await openPair({
      joiner: {
        onMessage: () => {
          throw new Error("handler failed");
        },
      },
    });
    await c.conn.send(text("boom"));
    await until(() => j.log.closes.length === 1);
    assert.deepEqual(j.log.closes, ["tampered"]);
  }
  {
    const p = pair({ holdOpen: true });
    await until(() => p.network.pcs[1].channel?.other);
    const joinerChannel = p.network.pcs[1].channel;
    // A frame before the secure channel exists.
    joinerChannel.readyState = "open";
    joinerChannel.onmessage({ data: new ArrayBuffer(4) });
    assert.deepEqual(p.j.log.closes, ["handshake-failed"]);
  }
  {
    const p = pair({ holdOpen: true });
    await until(() => p.network.pcs[1].channel?.other);
    p.network.pcs[1].channel.open();
    p.network.pcs[1].channel.onmessage({ data: Uint8Array.of(9, 9, 9).buffer });
    await until(() => p.j.log.closes.length === 1);
    assert.deepEqual(p.j.log.closes, ["handshake-failed"]);
  }
});

test("a message of unknown type is skipped and the chat stays open", async () => {
  const { c, j } = await openPair();
  await c.conn.send(Uint8Array.of(200, 1, 2));
  await c.conn.send(text("still here"));
  await until(() => j.log.messages.length === 1);
  assert.equal(j.log.messages[0].text, "still here");
  assert.equal(j.conn.state, "open");
});

test("peer connection states: failed ends the chat, others are reported", async () => {
  {
    const network = new Network();
    const { conn, log, pc } = end("joiner", network);
    pc.connectionState = "connecting";
    pc.onconnectionstatechange();
    pc.connectionState = "failed";
    pc.onconnectionstatechange();
    assert.deepEqual(log.states, ["connecting"]);
    assert.deepEqual(log.closes, ["connect-failed"]);
    assert.equal(conn.state, "closed");
  }
  {
    const { c, network } = await openPair();
    const pc = network.pcs[0];
    pc.connectionState = "disconnected";
    pc.onconnectionstatechange();
    pc.connectionState = "connected";
    pc.onconnectionstatechange();
    pc.connectionState = "failed";
    pc.onconnectionstatechange();
    assert.deepEqual(c.log.states, ["disconnected", "connected"]);
    assert.deepEqual(c.log.closes, ["network-lost"]);
  }
});

test("signal and offer failures end with connect-failed", async () => {
  {
    const network = new Network();
    const { conn, log } = end("joiner", network);
    await conn.handleSignal({ sdp: { type: "answer", sdp: "v=0" } });
    assert.deepEqual(log.closes, ["connect-failed"]);
  }
  {
    const network = new Network();
    const original = network.factory();
    const failing = () => {
      const pc = original();
      pc.failLocal = true;
      return pc;
    };
    const log = [];
    new Connection({ role: "creator", roomId: ROOM, secret: SECRET, iceServers: [], createPeerConnection: failing, onClose: (r) => log.push(r) });
    await spin(5);
    assert.deepEqual(log, ["connect-failed"]);
  }
});

test("a failed queued send ends with network-lost and later sends do nothing", async () => {
  const { c, j } = await openPair();
  const channel = c.conn.peer.channel;
  const before = channel.sentCount;
  channel.failSends = true;
  const first = c.conn.send(text("lost"));
  const second = c.conn.send(text("after"));
  await first;
  await second;
  assert.deepEqual(c.log.closes, ["network-lost"]);
  assert.equal(channel.sentCount, before);
  await until(() => j.log.closes.length === 1);
  assert.deepEqual(j.log.closes, ["peer-left"]);
  assert.deepEqual(j.log.messages, []);
});

test("close reports once; after a goodbye began, it reports the goodbye's reason", async () => {
  const { c, j } = await openPair();
  c.conn.close("you-ended");
  c.conn.close("network-lost");
  assert.deepEqual(c.log.closes, ["you-ended"]);
  assert.equal(c.conn.channel, null);
  await until(() => j.log.closes.length === 1);

  const second = await openPair();
  const bye = second.j.conn.sayGoodbye("mismatch");
  second.j.conn.close("network-lost");
  await bye;
  assert.deepEqual(second.j.log.closes, ["mismatch"]);
});

test("close drops partial incoming files", async () => {
  const { c, j } = await openPair();
  const id = randomId();
  j.conn.incoming.offer({ id, name: "a.bin", size: 200000, mime: "", kind: "file", caption: "", expiresIn: 0 });
  assert.equal(j.conn.incoming.transfers.size, 1);
  j.conn.close("you-ended");
  assert.equal(j.conn.incoming.transfers.size, 0);
  assert.equal(j.conn.incoming.accepted, 0);
  await until(() => c.log.closes.length === 1);
});

test("renegotiation: a description with another DTLS fingerprint ends as tampered and never reaches the controller", async () => {
  const { c, j } = await openPair();
  const forged = ["v=0", "o=- 9 9 IN IP4 127.0.0.1", fpLine(77), ""].join("\r\n");
  await c.conn.send(encode(MessageType.RTC, { description: { type: "offer", sdp: forged } }));
  await until(() => j.log.closes.length === 1);
  assert.deepEqual(j.log.closes, ["tampered"]);
  assert.deepEqual(j.log.messages, []);
});

test("renegotiation: an offer is answered over the secure channel; no RTC reaches the controller", async () => {
  const { c, j, network } = await openPair();
  c.conn.enableRenegotiation();
  j.conn.enableRenegotiation();
  const [cpc, jpc] = network.pcs;
  cpc.onnegotiationneeded();
  await until(() => cpc.signalingState === "stable" && cpc.remoteDescription.sdp.includes(" 2 IN IP4") && jpc.version === 2);
  assert.equal(jpc.remoteDescription.type, "offer");
  assert.equal(cpc.remoteDescription.type, "answer");
  await spin();
  assert.deepEqual(c.log.messages, []);
  assert.deepEqual(j.log.messages, []);
  assert.equal(c.conn.state, "open");
  assert.equal(j.conn.state, "open");
});

test("renegotiation collision: the joiner answers the creator's offer, the creator ignores the joiner's", async () => {
  const { c, j, network } = await openPair();
  c.conn.enableRenegotiation();
  j.conn.enableRenegotiation();
  const [cpc, jpc] = network.pcs;
  const creatorOfferVersion = cpc.version + 1;
  cpc.onnegotiationneeded();
  jpc.onnegotiationneeded();
  await until(() => cpc.signalingState === "stable" && cpc.remoteDescription.type === "answer");
  await spin();
  // The joiner's own offer was rolled back by the creator's, which it answered.
  assert.equal(jpc.remoteDescription.type, "offer");
  assert.ok(jpc.remoteDescription.sdp.includes(` ${creatorOfferVersion} IN IP4`));
  assert.equal(jpc.localDescription.type, "answer");
  assert.equal(jpc.signalingState, "stable");
  // The creator never took the joiner's offer.
  assert.equal(cpc.remoteDescription.type, "answer");
  assert.equal(c.conn.state, "open");
  assert.equal(j.conn.state, "open");
  assert.deepEqual([...c.log.closes, ...j.log.closes], []);
});

test("decoded messages reach the controller with their fields", async () => {
  const { c, j } = await openPair();
  const id = randomId();
  await c.conn.send(encode(MessageType.FILE_OFFER, { id, name: "x.txt", size: 3, mime: "text/plain", kind: "file", caption: "" }));
  await until(() => j.log.messages.length === 1);
  const got = j.log.messages[0];
  assert.equal(got.type, MessageType.FILE_OFFER);
  assert.equal(got.id, id);
  assert.deepEqual(decode(encode(MessageType.RECEIPT, { id })), { type: MessageType.RECEIPT, id });
});

test("a renegotiation offer that cannot be made ends with network-lost", async () => {
  const { c, j, network } = await openPair();
  c.conn.enableRenegotiation();
  network.pcs[0].failLocal = true;
  network.pcs[0].onnegotiationneeded();
  await until(() => c.log.closes.length === 1);
  assert.deepEqual(c.log.closes, ["network-lost"]);
  assert.equal(c.conn.makingOffer, false);
  await until(() => j.log.closes.length === 1);
  assert.deepEqual(j.log.closes, ["peer-left"]);
});

test("fingerprints that cannot be read when the channel opens end with handshake-failed", async () => {
  const network = new Network();
  const original = network.factory();
  network.factory = () => () => {
    const pc = original();
    const set = pc.setLocalDescription.bind(pc);
    // This end's description carries a fingerprint line without a value.
    pc.setLocalDescription = async () => {
      await set();
      pc.localDescription = { ...pc.localDescription, sdp: pc.localDescription.sdp + "a=fingerprint:sha-256\r\n" };
    };
    return pc;
  };
  const c = end("creator", network);
  const j = end("joiner", network);
  c.log.outbox = (s) => setImmediate(() => j.conn.handleSignal(s));
  j.log.outbox = (s) => setImmediate(() => c.conn.handleSignal(s));
  await until(() => c.log.closes.length === 1 && j.log.closes.length === 1);
  assert.deepEqual(c.log.closes, ["handshake-failed"]);
  assert.deepEqual(j.log.closes, ["handshake-failed"]);
});
