// The peer link against a small scripted peer connection.
import { test, afterEach, mock } from "node:test";
import assert from "node:assert/strict";
import { Peer, fingerprint, HIGH_WATER_MARK, LOW_WATER_MARK, MAX_REMOTE_CANDIDATES } from "../../web/js/peer.js";
import { BRIDGE_HIGH_WATER_MARK, BRIDGE_LOW_WATER_MARK } from "../../web/js/rtc-bridge.js";

const FP_A = "sha-256 " + Array.from({ length: 32 }, (_, i) => (i * 7 + 1).toString(16).padStart(2, "0").toUpperCase()).join(":");
const sdpWith = (...lines) => ["v=0", "o=- 1 2 IN IP4 127.0.0.1", ...lines, "m=application 9 UDP/DTLS/SCTP webrtc-datachannel", ""].join("\r\n");

class FakeChannel extends EventTarget {
  constructor(label) {
    super();
    this.label = label;
    this.readyState = "connecting";
    this.bufferedAmount = 0;
    this.sent = [];
    this.closeCalls = 0;
  }
  send(data) {
    if (this.readyState !== "open") throw new DOMException("The data channel is not open", "InvalidStateError");
    this.sent.push(data);
  }
  open() {
    this.readyState = "open";
    this.onopen?.(new Event("open"));
  }
  remoteClose() {
    this.readyState = "closed";
    this.onclose?.(new Event("close"));
    this.dispatchEvent(new Event("close"));
  }
  close() {
    this.closeCalls++;
    this.readyState = "closed";
  }
}

class FakePC {
  constructor(config) {
    this.config = config;
    this.localDescription = null;
    this.remoteDescription = null;
    this.signalingState = "stable";
    this.connectionState = "new";
    this.channels = [];
    this.added = [];
    this.closeCalls = 0;
    this.localSdp = sdpWith("a=fingerprint:sha-256 " + FP_A.slice(8));
    this.gate = null; // when set, setRemoteDescription waits for it
  }
  createDataChannel(label) {
    const channel = new FakeChannel(label);
    this.channels.push(channel);
    return channel;
  }
  async setLocalDescription() {
    const type = this.signalingState === "have-remote-offer" ? "answer" : "offer";
    this.localDescription = { type, sdp: this.localSdp };
    this.signalingState = type === "offer" ? "have-local-offer" : "stable";
  }
  async setRemoteDescription(description) {
    if (this.gate) await this.gate;
    this.remoteDescription = description;
    this.signalingState = description.type === "offer" ? "have-remote-offer" : "stable";
  }
  async addIceCandidate(candidate) {
    if (!this.remoteDescription) throw new DOMException("No remote description", "InvalidStateError");
    this.added.push(candidate);
  }
  close() {
    this.closeCalls++;
  }
}

function makePeer(role, overrides = {}) {
  const log = [];
  let pc;
  const peer = new Peer({
    role,
    iceServers: [{ urls: "stun:127.0.0.1:3478" }],
    onSignal: (s) => log.push(["signal", s]),
    onOpen: () => log.push(["open"]),
    onFrame: (f) => log.push(["frame", f]),
    onClose: () => log.push(["close"]),
    onStateChange: (s) => log.push(["state", s]),
    createPeerConnection: (config) => (pc = new FakePC(config)),
    ...overrides,
  });
  return { peer, pc, log };
}

afterEach(() => mock.timers.reset());
const settle = async (n = 10) => {
  for (let i = 0; i < n; i++) await new Promise((r) => setImmediate(r));
};

test("fingerprint reading", () => {
  const value = FP_A.slice(8);
  const cases = [
    ["no fingerprint lines", sdpWith(), ""],
    ["one line", sdpWith(`a=fingerprint:sha-256 ${value}`), `sha-256 ${value}`],
    ["the same line twice", sdpWith(`a=fingerprint:sha-256 ${value}`, `a=fingerprint:sha-256 ${value}`), `sha-256 ${value}`],
    ["case of name and value", sdpWith(`a=fingerprint:SHA-256 ${value.toLowerCase()}`), `sha-256 ${value}`],
    ["extra white space, LF only", `v=0\na=fingerprint:  sha-1\t\tab:cd  \n`, "sha-1 AB:CD"],
    ["two lines sorted", sdpWith("a=fingerprint:sha-512 01:02", "a=fingerprint:sha-256 FF:EE"), "sha-256 FF:EE,sha-512 01:02"],
    ["same line in two cases", sdpWith("a=fingerprint:SHA-256 ab", "a=fingerprint:sha-256 AB"), "sha-256 AB"],
    ["other attributes ignored", sdpWith("a=fingerprints:x y", " a=fingerprint:sha-1 00"), ""],
  ];
  for (const [name, sdp, expected] of cases) assert.equal(fingerprint(sdp), expected, name);
  assert.throws(() => fingerprint(sdpWith("a=fingerprint:sha-256")));
  assert.throws(() => fingerprint(sdpWith("a=fingerprint:   ")));
});

test("the creator opens the channel at once and signals its offer and candidates", async () => {
  const { peer, pc, log } = makePeer("creator");
  assert.deepEqual(pc.config, { iceServers: [{ urls: "stun:127.0.0.1:3478" }], iceTransportPolicy: "all" });
  assert.equal(pc.channels.length, 1);
  const channel = pc.channels[0];
  assert.equal(channel.label, "quillo");
  assert.equal(peer.channel, channel);
  assert.equal(channel.binaryType, "arraybuffer");
  assert.equal(channel.bufferedAmountLowThreshold, LOW_WATER_MARK);
  await peer.offer();
  assert.deepEqual(log, [["signal", { sdp: { type: "offer", sdp: pc.localSdp } }]]);
  const candidate = { candidate: "candidate:1 1 udp 2122260223 127.0.0.1 5000 typ host", sdpMid: "0", sdpMLineIndex: 0, usernameFragment: "abcd" };
  pc.onicecandidate({ candidate: { ...candidate, toJSON: () => candidate } });
  pc.onicecandidate({ candidate: null });
  assert.deepEqual(log.slice(1), [["signal", { candidate }]]);
  pc.connectionState = "connecting";
  pc.onconnectionstatechange();
  assert.deepEqual(log.at(-1), ["state", "connecting"]);
});

test("the joiner answers the offer and attaches the announced channel; a second one is closed", async () => {
  const { peer, pc, log } = makePeer("joiner");
  assert.equal(pc.channels.length, 0);
  await peer.handleSignal({ sdp: { type: "offer", sdp: "remote-offer" } });
  assert.deepEqual(pc.remoteDescription, { type: "offer", sdp: "remote-offer" });
  assert.deepEqual(log, [["signal", { sdp: { type: "answer", sdp: pc.localSdp } }]]);
  const first = new FakeChannel("quillo");
  const second = new FakeChannel("extra");
  pc.ondatachannel({ channel: first });
  pc.ondatachannel({ channel: second });
  assert.equal(peer.channel, first);
  assert.equal(first.bufferedAmountLowThreshold, LOW_WATER_MARK);
  assert.equal(second.closeCalls, 1);
  assert.equal(first.closeCalls, 0);
});

test("descriptions: the first of the wrong type fails everything after; later ones are ignored", async () => {
  for (const [role, wrong] of [["creator", "offer"], ["joiner", "answer"]]) {
    const { peer, pc } = makePeer(role);
    await assert.rejects(peer.handleSignal({ sdp: { type: wrong, sdp: "x" } }), /Unexpected description/);
    await assert.rejects(peer.handleSignal({ candidate: { candidate: "candidate:1" } }), /Unexpected description/);
    assert.equal(pc.remoteDescription, null);
  }
  for (const role of ["creator", "joiner"]) {
    const { peer, pc, log } = makePeer(role);
    const right = role === "creator" ? "answer" : "offer";
    await peer.handleSignal({ sdp: { type: right, sdp: "first" } });
    const signals = log.length;
    await peer.handleSignal({ sdp: { type: "offer", sdp: "second" } });
    await peer.handleSignal({ sdp: { type: "answer", sdp: "third" } });
    assert.equal(pc.remoteDescription.sdp, "first");
    assert.equal(log.length, signals);
  }
});

test("signals without a present description or candidate are ignored", async () => {
  const { peer, pc } = makePeer("creator");
  for (const signal of [{}, { sdp: null }, { sdp: "" }, { sdp: 0 }, { sdp: false }, { candidate: "" }, { candidate: null }, null, { other: 1 }]) {
    await peer.handleSignal(signal);
  }
  assert.equal(pc.remoteDescription, null);
  assert.equal(pc.added.length, 0);
  assert.equal(peer.remoteCandidates, 0);
});

test("a candidate before the remote description fails; the 51st candidate is ignored", async () => {
  {
    const { peer } = makePeer("creator");
    await assert.rejects(peer.handleSignal({ candidate: { candidate: "candidate:0" } }));
  }
  const { peer, pc } = makePeer("creator");
  await peer.handleSignal({ sdp: { type: "answer", sdp: "a" } });
  for (let i = 0; i < MAX_REMOTE_CANDIDATES + 5; i++) {
    await peer.handleSignal({ candidate: { candidate: `candidate:${i}`, sdpMid: "0", sdpMLineIndex: 0 } });
  }
  assert.equal(pc.added.length, MAX_REMOTE_CANDIDATES);
  assert.equal(pc.added.at(-1).candidate, `candidate:${MAX_REMOTE_CANDIDATES - 1}`);
  assert.equal(peer.remoteCandidates, MAX_REMOTE_CANDIDATES);
});

test("signals apply one at a time in arrival order", async () => {
  const { peer, pc } = makePeer("creator");
  let open;
  pc.gate = new Promise((r) => (open = r));
  const description = peer.handleSignal({ sdp: { type: "answer", sdp: "a" } });
  const candidate = peer.handleSignal({ candidate: { candidate: "candidate:1" } });
  await settle();
  assert.equal(pc.added.length, 0);
  open();
  await description;
  await candidate;
  assert.equal(pc.added.length, 1);
});

test("channel events wait, in order, for a remote description still being applied; with it applied they run at once", async () => {
  const { peer, pc, log } = makePeer("creator", { onOpen: () => log.push(["open", peer.fingerprints().joiner]) });
  await peer.offer();
  log.length = 0;
  let apply;
  pc.gate = new Promise((r) => (apply = r));
  const answered = peer.handleSignal({ sdp: { type: "answer", sdp: sdpWith("a=fingerprint:sha-256 01:02") } });
  const channel = pc.channels[0];
  // The browser reports the channel open (and a first frame, and its close)
  // before the answer's setRemoteDescription has settled.
  channel.open();
  channel.onmessage({ data: new Uint8Array([5]).buffer });
  channel.remoteClose();
  await settle();
  assert.deepEqual(log, []);
  apply();
  await answered;
  await settle();
  assert.deepEqual(
    log.map(([what, value]) => [what, value instanceof Uint8Array ? [...value] : value]),
    [["open", "sha-256 01:02"], ["frame", [5]], ["close", undefined]],
  );

  const ready = makePeer("creator");
  await ready.peer.offer();
  await ready.peer.handleSignal({ sdp: { type: "answer", sdp: sdpWith("a=fingerprint:sha-256 01:02") } });
  ready.log.length = 0;
  ready.pc.channels[0].open();
  ready.pc.channels[0].onmessage({ data: new Uint8Array([6]).buffer });
  assert.deepEqual(ready.log.map(([what]) => what), ["open", "frame"]);
});

test("frames: binary messages as bytes, text dropped; close fulfils closed before onClose", async () => {
  const { peer, pc, log } = makePeer("creator");
  const channel = pc.channels[0];
  channel.open();
  channel.onmessage({ data: new Uint8Array([1, 2, 3]).buffer });
  channel.onmessage({ data: "text" });
  channel.onmessage({ data: new Uint8Array([9, 8, 7, 6]).subarray(1, 3) });
  let closedFirst = false;
  peer.closed.then(() => (closedFirst = true));
  peer.handlers.onClose = () => log.push(["close", closedFirst]);
  // Resolution callbacks run as microtasks; fulfilment itself is synchronous.
  channel.remoteClose();
  await settle();
  assert.equal(log[0][0], "open");
  assert.ok(log[1][1] instanceof Uint8Array);
  assert.deepEqual([...log[1][1]], [1, 2, 3]);
  assert.deepEqual([...log[2][1]], [8, 7]);
  assert.equal(log.length, 4);
  assert.equal(log[3][0], "close");
  let resolved = false;
  await Promise.race([peer.closed.then(() => (resolved = true)), settle()]);
  assert.equal(resolved, true);
});

test("send waits above the high-water mark until the buffer drains or the channel closes", async () => {
  const { peer, pc } = makePeer("creator");
  const channel = pc.channels[0];
  channel.open();
  channel.bufferedAmount = HIGH_WATER_MARK;
  await peer.send(new Uint8Array([1])); // at the mark: no wait
  assert.equal(channel.sent.length, 1);
  channel.bufferedAmount = HIGH_WATER_MARK + 1;
  let done = false;
  const waiting = peer.send(new Uint8Array([2])).then(() => (done = true));
  await settle();
  assert.equal(done, false);
  assert.equal(channel.sent.length, 1);
  channel.bufferedAmount = LOW_WATER_MARK;
  channel.dispatchEvent(new Event("bufferedamountlow"));
  await waiting;
  assert.equal(channel.sent.length, 2);

  channel.bufferedAmount = HIGH_WATER_MARK + 100;
  const failing = peer.send(new Uint8Array([3]));
  await settle();
  assert.equal(channel.sent.length, 2);
  channel.remoteClose();
  await assert.rejects(failing, (e) => e.name === "InvalidStateError");
  await assert.rejects(peer.send(new Uint8Array([4])));
});

test("a channel that names its own back-pressure marks (the native bridge's) is held to them", async () => {
  const marks = { high: BRIDGE_HIGH_WATER_MARK, low: BRIDGE_LOW_WATER_MARK };
  assert.ok(marks.high > HIGH_WATER_MARK && marks.low > LOW_WATER_MARK && marks.low < marks.high);
  const { peer } = makePeer("creator", {
    createPeerConnection: (config) => {
      const pc = new FakePC(config);
      const make = pc.createDataChannel.bind(pc);
      pc.createDataChannel = (label) => Object.assign(make(label), { waterMarks: marks });
      return pc;
    },
  });
  const channel = peer.channel;
  channel.open();
  assert.equal(channel.bufferedAmountLowThreshold, marks.low);
  channel.bufferedAmount = marks.high;
  await peer.send(new Uint8Array([1])); // well above the usual mark, at its own: no wait
  assert.equal(channel.sent.length, 1);
  channel.bufferedAmount = marks.high + 1;
  let done = false;
  const waiting = peer.send(new Uint8Array([2])).then(() => (done = true));
  await settle();
  assert.equal(done, false);
  channel.bufferedAmount = marks.low;
  channel.dispatchEvent(new Event("bufferedamountlow"));
  await waiting;
  assert.equal(channel.sent.length, 2);
});

test("fingerprints map local and remote to the roles", async () => {
  const remoteSdp = sdpWith("a=fingerprint:sha-256 01:02");
  const creator = makePeer("creator");
  await creator.peer.offer();
  await creator.peer.handleSignal({ sdp: { type: "answer", sdp: remoteSdp } });
  assert.deepEqual(creator.peer.fingerprints(), { creator: FP_A, joiner: "sha-256 01:02" });
  const joiner = makePeer("joiner");
  assert.throws(() => joiner.peer.fingerprints());
  await joiner.peer.handleSignal({ sdp: { type: "offer", sdp: remoteSdp } });
  assert.deepEqual(joiner.peer.fingerprints(), { creator: "sha-256 01:02", joiner: FP_A });
});

test("after close no callback is called, even for a later channel close", async () => {
  const { peer, pc, log } = makePeer("creator");
  const channel = pc.channels[0];
  peer.close();
  assert.equal(channel.closeCalls, 1);
  assert.equal(pc.closeCalls, 1);
  channel.open();
  channel.onmessage({ data: new ArrayBuffer(3) });
  channel.remoteClose();
  pc.connectionState = "closed";
  pc.onconnectionstatechange();
  pc.onicecandidate({ candidate: { candidate: "candidate:1", toJSON: () => ({ candidate: "candidate:1" }) } });
  assert.deepEqual(log, []);
  peer.close();
  assert.equal(pc.closeCalls, 1);
});

test("call media: first track of a kind is added, later ones replace it", async () => {
  const { peer, pc } = makePeer("creator");
  const senders = [];
  pc.addTrack = (track, stream) => {
    const sender = { track, stream, replaceTrack: async (t) => (sender.track = t) };
    senders.push(sender);
    return sender;
  };
  const audio = { kind: "audio" };
  const video = { kind: "video" };
  const stream = { getTracks: () => [audio, video] };
  peer.setLocalMedia(stream);
  assert.equal(senders.length, 2);
  peer.setLocalMedia(null);
  await settle();
  assert.equal(senders[0].track, null);
  assert.equal(senders[1].track, null);
  const screen = { kind: "video" };
  await peer.setVideoTrack(screen, stream);
  assert.equal(senders[1].track, screen);
  assert.equal(senders.length, 2);
});
