// The desktop peer-connection adapter against a scripted shell bridge.
import { test, mock } from "node:test";
import assert from "node:assert/strict";
import { BridgePeerConnection, RECEIVE_PAUSE_MS, packBatch, receivePause, unpackBatch } from "../../web/js/rtc-bridge.js";
import { FakeShell, fakeShellForEachTest } from "./support/shell-fake.js";

let shell;
fakeShellForEachTest((fresh) => (shell = fresh));

const settle = async (rounds = 10) => {
  for (let i = 0; i < rounds; i++) await new Promise((r) => setImmediate(r));
};

// Delivers native events on the connection's channel with consecutive numbers.
function emitter(pc) {
  let index = 0;
  const channel = shell.channels[shell.channels.length - 1];
  assert.equal(channel, pc.events);
  return (message) => channel.onmessage({ index: index++, message });
}

async function openConnection({ id = 0 } = {}) {
  shell.auto.set("rtc_create", () => id);
  shell.auto.set("rtc_create_channel", () => null);
  const pc = new BridgePeerConnection({ iceServers: [{ urls: "stun:127.0.0.1:1" }] });
  await pc.ready;
  const emit = emitter(pc);
  const channel = pc.createDataChannel("quillo");
  await settle();
  emit({ type: "open" });
  await settle();
  return { pc, emit, channel };
}

test("batches round-trip frames in order and ignore a short tail", () => {
  const frames = [new Uint8Array([1, 2, 3]), new Uint8Array(0), new Uint8Array(70000).fill(9)];
  const batch = packBatch(frames);
  assert.equal(batch.byteLength, 3 * 4 + 3 + 70000);
  assert.deepEqual([...batch.subarray(0, 4)], [3, 0, 0, 0]);
  assert.deepEqual([...batch.subarray(7, 11)], [0, 0, 0, 0]);
  assert.deepEqual([...batch.subarray(11, 15)], [0x70, 0x11, 0x01, 0x00]);
  const withTail = new Uint8Array(batch.byteLength + 3);
  withTail.set(batch);
  const back = unpackBatch(withTail).map((b) => new Uint8Array(b));
  assert.equal(back.length, 3);
  assert.deepEqual([...back[0]], [1, 2, 3]);
  assert.equal(back[1].byteLength, 0);
  assert.equal(back[2].byteLength, 70000);
  assert.ok(back[2].every((v) => v === 9));
});

test("create sends the ICE servers, the relay choice and the event channel", async () => {
  for (const [policy, relayOnly] of [[undefined, false], ["all", false], ["relay", true]]) {
    shell = new FakeShell();
    globalThis.__QUILLO_SHELL__ = shell;
    shell.auto.set("rtc_create", () => 7);
    const servers = [{ urls: ["turn:127.0.0.1:3478"], username: "u", credential: "p" }];
    const pc = new BridgePeerConnection({ iceServers: servers, iceTransportPolicy: policy });
    await pc.ready;
    const call = shell.last("rtc_create");
    assert.deepEqual(JSON.parse(JSON.stringify(call.args)), {
      config: { iceServers: servers, relayOnly },
      events: "__CHANNEL__:0",
    });
    assert.equal(pc.id, 7);
  }
  shell = new FakeShell();
  globalThis.__QUILLO_SHELL__ = shell;
  shell.auto.set("rtc_create", () => 1);
  const bare = new BridgePeerConnection();
  await bare.ready;
  assert.deepEqual(shell.last("rtc_create").args.config, { iceServers: [], relayOnly: false });
});

test("events are handled in sending order whatever order they arrive in", async () => {
  shell.auto.set("rtc_create", () => 0);
  const pc = new BridgePeerConnection();
  await pc.ready;
  const seen = [];
  pc.onconnectionstatechange = () => seen.push(pc.connectionState);
  const deliver = (index, state) => pc.events.onmessage({ index, message: { type: "connectionState", state } });
  deliver(1, "connected");
  deliver(2, "disconnected");
  assert.deepEqual(seen, []);
  pc.events.onmessage({ end: true });
  deliver(0, "connecting");
  assert.deepEqual(seen, ["connecting", "connected", "disconnected"]);
  deliver(1, "failed"); // a repeat of an already handled number changes nothing
  assert.deepEqual(seen, ["connecting", "connected", "disconnected"]);
  pc.events.onmessage({ index: 3, message: { type: "signalingState", state: "have-remote-offer" } });
  assert.equal(pc.signalingState, "have-remote-offer");
  assert.deepEqual(seen, ["connecting", "connected", "disconnected"]);
});

test("call waits for the id; id 0 is valid; a failed create fails every call", async () => {
  const pc = new BridgePeerConnection();
  const pending = pc.call("rtc_set_local");
  await settle();
  assert.equal(shell.named("rtc_set_local").length, 0);
  shell.last("rtc_create").resolve(0);
  await settle();
  assert.deepEqual(shell.last("rtc_set_local").args, { id: 0 });
  shell.last("rtc_set_local").resolve({ type: "offer", sdp: "v=0" });
  assert.deepEqual(await pending, { type: "offer", sdp: "v=0" });

  shell = new FakeShell();
  globalThis.__QUILLO_SHELL__ = shell;
  const failed = new BridgePeerConnection();
  await settle(); // rtc_create leaves once the constructing task has run
  shell.last("rtc_create").reject("too many ICE servers");
  await assert.rejects(failed.call("rtc_set_local"), (e) => e === "too many ICE servers");

  shell = new FakeShell();
  globalThis.__QUILLO_SHELL__ = shell;
  const noId = new BridgePeerConnection();
  await settle();
  shell.last("rtc_create").resolve(null);
  await assert.rejects(noId.call("rtc_set_local"), (e) => {
    assert.equal(e.name, "InvalidStateError");
    assert.equal(e.message, "The connection could not be made");
    return true;
  });
});

test("descriptions set states, keep only type and sdp, and failures change nothing", async () => {
  shell.auto.set("rtc_create", () => 3);
  const pc = new BridgePeerConnection();
  shell.auto.set("rtc_set_local", () => ({ type: "offer", sdp: "local-offer" }));
  await pc.setLocalDescription();
  assert.equal(pc.signalingState, "have-local-offer");
  assert.deepEqual(pc.localDescription.toJSON(), { type: "offer", sdp: "local-offer" });
  assert.equal(JSON.stringify(pc.localDescription), '{"type":"offer","sdp":"local-offer"}');

  const remote = pc.setRemoteDescription({ type: "answer", sdp: "remote-answer", extra: 1 });
  await settle();
  assert.deepEqual(shell.last("rtc_set_remote").args, { description: { type: "answer", sdp: "remote-answer" }, id: 3 });
  shell.last("rtc_set_remote").resolve(null);
  await remote;
  assert.equal(pc.signalingState, "stable");
  assert.equal(pc.remoteDescription.sdp, "remote-answer");

  const bad = pc.setRemoteDescription({ type: "offer", sdp: "x" });
  await settle();
  shell.last("rtc_set_remote").reject("failed to parse");
  await assert.rejects(bad, (e) => e === "failed to parse");
  assert.equal(pc.signalingState, "stable");
  assert.equal(pc.remoteDescription.sdp, "remote-answer");

  shell.auto.set("rtc_set_local", () => ({ type: "answer", sdp: "a" }));
  pc.signalingState = "have-remote-offer";
  await pc.setLocalDescription();
  assert.equal(pc.signalingState, "stable");
});

test("candidates before the first local description are held until after the caller's next step", async () => {
  mock.timers.enable({ apis: ["setTimeout"] });
  shell.auto.set("rtc_create", () => 0);
  const pc = new BridgePeerConnection();
  await pc.ready;
  const emit = emitter(pc);
  const order = [];
  pc.onicecandidate = (event) => order.push(event.candidate.toJSON().candidate);
  const line = (n) => ({ candidate: `candidate:${n} 1 udp 1 127.0.0.1 ${n} typ host`, sdpMid: "0", sdpMLineIndex: 0, usernameFragment: "uf" });
  emit({ type: "candidate", candidate: line(1) });
  const local = pc.setLocalDescription();
  await settle();
  emit({ type: "candidate", candidate: line(2) });
  shell.last("rtc_set_local").resolve({ type: "offer", sdp: "o" });
  await local;
  order.push("caller");
  await settle();
  assert.deepEqual(order, ["caller"]);
  mock.timers.tick(0);
  assert.deepEqual(order, ["caller", line(1).candidate, line(2).candidate]);
  let event;
  pc.onicecandidate = (e) => (event = e);
  emit({ type: "candidate", candidate: line(3) });
  assert.equal(event.candidate.candidate, line(3).candidate);
  assert.equal(event.candidate.sdpMid, "0");
  assert.equal(event.candidate.sdpMLineIndex, 0);
  assert.equal(event.candidate.usernameFragment, "uf");
  assert.deepEqual(JSON.parse(JSON.stringify(event.candidate)), line(3));
  assert.equal(pc.heldCandidates, null);
});

test("addIceCandidate sends only the three fields and skips empty candidates", async () => {
  shell.auto.set("rtc_create", () => 0);
  shell.auto.set("rtc_add_candidate", () => null);
  const pc = new BridgePeerConnection();
  await pc.addIceCandidate(null);
  await pc.addIceCandidate({ candidate: "" });
  await pc.addIceCandidate(undefined);
  assert.equal(shell.named("rtc_add_candidate").length, 0);
  await pc.addIceCandidate({ candidate: "candidate:1 1 udp 1 127.0.0.1 9 typ host", usernameFragment: "u" });
  await pc.addIceCandidate({ candidate: "candidate:2", sdpMid: "0", sdpMLineIndex: 0 });
  assert.deepEqual(
    shell.named("rtc_add_candidate").map((c) => c.args),
    [
      { candidate: { candidate: "candidate:1 1 udp 1 127.0.0.1 9 typ host", sdpMid: null, sdpMLineIndex: null }, id: 0 },
      { candidate: { candidate: "candidate:2", sdpMid: "0", sdpMLineIndex: 0 }, id: 0 },
    ],
  );
  shell.auto.set("rtc_add_candidate", () => {
    throw "candidate too long";
  });
  await assert.rejects(pc.addIceCandidate({ candidate: "x" }), (e) => e === "candidate too long");
});

test("send refuses until open, then batches with one call in flight and keeps order", async () => {
  shell.auto.set("rtc_create", () => 5);
  shell.auto.set("rtc_create_channel", () => null);
  const pc = new BridgePeerConnection();
  await pc.ready;
  const emit = emitter(pc);
  const channel = pc.createDataChannel("quillo");
  assert.equal(channel.readyState, "connecting");
  assert.throws(() => channel.send(new Uint8Array(1)), (e) => e.name === "InvalidStateError" && e.message === "The data channel is not open");
  let opened = 0;
  channel.onopen = () => opened++;
  emit({ type: "open" });
  assert.equal(opened, 1);
  assert.equal(channel.readyState, "open");

  channel.send(new Uint8Array([1]));
  assert.equal(shell.named("rtc_send").length, 1);
  channel.send(new Uint8Array([2, 2]));
  channel.send(new Uint16Array([0x0303]));
  channel.send(new Uint8Array([9, 4, 4, 4, 4]).subarray(1));
  assert.equal(shell.named("rtc_send").length, 1);
  assert.equal(channel.bufferedAmount, 1 + 2 + 2 + 4);
  const first = shell.named("rtc_send")[0];
  assert.deepEqual(first.options, { headers: { "x-rtc-peer": "5" } });
  assert.deepEqual(unpackBatch(first.args).map((f) => [...new Uint8Array(f)]), [[1]]);
  first.resolve(1);
  await settle();
  const sends = shell.named("rtc_send");
  assert.equal(sends.length, 2);
  assert.deepEqual(unpackBatch(sends[1].args).map((f) => [...new Uint8Array(f)]), [[2, 2], [3, 3], [4, 4, 4, 4]]);
  assert.equal(channel.flushing, true);
  sends[1].resolve(9);
  await settle();
  assert.equal(channel.flushing, false);
  assert.equal(channel.bufferedAmount, 0);
  assert.equal(shell.named("rtc_send").length, 2);
});

test("a failed batch closes the channel and drops what was queued", async () => {
  const { channel } = await openConnection();
  let closes = 0;
  channel.onclose = () => closes++;
  channel.addEventListener("close", () => closes++);
  channel.send(new Uint8Array([1]));
  channel.send(new Uint8Array([2]));
  shell.named("rtc_send")[0].reject("the connection is stuck");
  await settle();
  assert.equal(channel.readyState, "closed");
  assert.equal(closes, 2);
  assert.equal(shell.named("rtc_send").length, 1);
  assert.throws(() => channel.send(new Uint8Array(1)), /not open/);
});

test("drained reports only ever grow, never pass handed, and fire low-buffer on the crossing", async () => {
  const { channel, emit } = await openConnection();
  shell.auto.set("rtc_send", () => 0);
  let lows = 0;
  channel.addEventListener("bufferedamountlow", () => lows++);
  channel.bufferedAmountLowThreshold = 100;
  channel.send(new Uint8Array(300));
  await settle();
  assert.equal(channel.bufferedAmount, 300);
  emit({ type: "drained", total: 150 });
  assert.equal(channel.bufferedAmount, 150);
  assert.equal(lows, 0);
  emit({ type: "drained", total: 120 }); // late smaller report
  assert.equal(channel.drained, 150);
  emit({ type: "drained", total: 200 });
  assert.equal(channel.bufferedAmount, 100);
  assert.equal(lows, 1);
  emit({ type: "drained", total: 250 }); // already at or below: no second event
  assert.equal(lows, 1);
  emit({ type: "drained", total: 10000 });
  assert.equal(channel.drained, 300);
  assert.equal(channel.bufferedAmount, 0);
  assert.equal(lows, 1);

  channel.bufferedAmountLowThreshold = 0;
  channel.send(new Uint8Array(50));
  await settle();
  emit({ type: "drained", total: 340 });
  assert.equal(lows, 1);
  emit({ type: "drained", total: 350 });
  assert.equal(lows, 2);
});

test("the send answer is a drained report too", async () => {
  const { channel } = await openConnection();
  let lows = 0;
  channel.addEventListener("bufferedamountlow", () => lows++);
  channel.send(new Uint8Array(10));
  shell.named("rtc_send")[0].resolve(10);
  await settle();
  assert.equal(channel.bufferedAmount, 0);
  assert.equal(lows, 1);
});

test("the receive loop delivers frames in order, one call waiting, and closes on the empty batch", async () => {
  const { channel, emit } = await openConnection({ id: 2 });
  const got = [];
  channel.onmessage = (event) => got.push([...new Uint8Array(event.data)]);
  let closes = 0;
  channel.onclose = () => closes++;
  assert.equal(shell.named("rtc_recv").length, 1);
  assert.deepEqual(shell.last("rtc_recv").args, { id: 2 });
  shell.last("rtc_recv").resolve(packBatch([new Uint8Array([1]), new Uint8Array([2])]).buffer);
  await settle();
  assert.equal(shell.named("rtc_recv").length, 2);
  emit({ type: "close" }); // after open: ignored until the loop ends
  assert.equal(channel.readyState, "open");
  shell.last("rtc_recv").resolve(packBatch([new Uint8Array([3])]).buffer);
  await settle();
  assert.equal(channel.readyState, "open");
  shell.last("rtc_recv").resolve(new ArrayBuffer(0));
  await settle();
  assert.deepEqual(got, [[1], [2], [3]]);
  assert.equal(channel.readyState, "closed");
  assert.equal(closes, 1);
  assert.equal(shell.named("rtc_recv").length, 3);
});

test("each delivered frame is its own buffer", async () => {
  const { channel } = await openConnection();
  const got = [];
  channel.onmessage = (event) => got.push(event.data);
  shell.last("rtc_recv").resolve(packBatch([new Uint8Array([1, 2]), new Uint8Array([3])]));
  await settle();
  assert.ok(got[0] instanceof ArrayBuffer);
  assert.notEqual(got[0], got[1]);
  assert.equal(got[0].byteLength, 2);
  assert.equal(got[1].byteLength, 1);
});

test("the pause before the next receive call follows the size of the batch just taken", () => {
  const KiB = 1024;
  const cases = [
    [0, 0],
    [5, 0], // a text or a handshake frame
    [48 * KiB - 1, 0],
    [48 * KiB, RECEIVE_PAUSE_MS],
    [60 * KiB + 4, RECEIVE_PAUSE_MS], // one file record
    [256 * KiB - 1, RECEIVE_PAUSE_MS],
    [256 * KiB, 0], // the page is behind: records have gathered already
    [4 * 1024 * KiB, 0],
  ];
  for (const [bytes, pause] of cases) assert.equal(receivePause(bytes), pause, `${bytes} bytes`);
  assert.ok(RECEIVE_PAUSE_MS > 0);
});

test("the receive loop waits the pause after a file-sized batch and goes on at once after others", async () => {
  const record = new Uint8Array(60 * 1024).fill(7);
  const cases = [
    { name: "a small message", frames: [new Uint8Array([1, 2, 3])], waits: false },
    { name: "one file record", frames: [record], waits: true },
    { name: "several records: the page is behind", frames: [record, record, record, record, record], waits: false },
  ];
  for (const { name, frames, waits } of cases) {
    shell = new FakeShell();
    globalThis.__QUILLO_SHELL__ = shell;
    mock.timers.reset();
    const { channel } = await openConnection();
    mock.timers.enable({ apis: ["setTimeout"] });
    const got = [];
    channel.onmessage = (event) => got.push(new Uint8Array(event.data).byteLength);
    shell.last("rtc_recv").resolve(packBatch(frames).buffer);
    await settle();
    assert.deepEqual(got, frames.map((f) => f.byteLength), name);
    assert.equal(shell.named("rtc_recv").length, waits ? 1 : 2, name);
    mock.timers.tick(RECEIVE_PAUSE_MS - 1);
    await settle();
    assert.equal(shell.named("rtc_recv").length, waits ? 1 : 2, name);
    mock.timers.tick(1);
    await settle();
    assert.equal(shell.named("rtc_recv").length, 2, name);
    assert.equal(channel.readyState, "open", name);
  }
});

test("a channel closed during the pause asks for nothing more", async () => {
  const { channel, pc } = await openConnection();
  mock.timers.enable({ apis: ["setTimeout"] });
  let closes = 0;
  channel.onclose = () => closes++;
  shell.last("rtc_recv").resolve(packBatch([new Uint8Array(60 * 1024)]).buffer);
  await settle();
  pc.close();
  assert.equal(channel.readyState, "closed");
  mock.timers.tick(RECEIVE_PAUSE_MS);
  await settle();
  assert.equal(shell.named("rtc_recv").length, 1);
  assert.equal(closes, 1);
});

test("a failed receive ends the loop and closes the channel", async () => {
  const { channel } = await openConnection();
  shell.last("rtc_recv").reject("no such connection");
  await settle();
  assert.equal(channel.readyState, "closed");
  assert.equal(shell.named("rtc_recv").length, 1);
});

test("a close before open closes the channel; a failed create_channel closes it", async () => {
  shell.auto.set("rtc_create", () => 0);
  shell.auto.set("rtc_create_channel", () => null);
  const pc = new BridgePeerConnection();
  await pc.ready;
  const emit = emitter(pc);
  const channel = pc.createDataChannel("quillo");
  emit({ type: "close" });
  assert.equal(channel.readyState, "closed");
  emit({ type: "open" }); // nothing leaves closed
  assert.equal(channel.readyState, "closed");

  shell = new FakeShell();
  globalThis.__QUILLO_SHELL__ = shell;
  shell.auto.set("rtc_create", () => 0);
  shell.auto.set("rtc_create_channel", () => {
    throw "already has a channel";
  });
  const other = new BridgePeerConnection();
  const failed = other.createDataChannel("quillo");
  assert.equal(failed.readyState, "connecting");
  await settle();
  assert.equal(failed.readyState, "closed");
  assert.equal(other.isClosed, false);
});

test("a channel event announces and replaces the channel", async () => {
  shell.auto.set("rtc_create", () => 0);
  shell.auto.set("rtc_create_channel", () => null);
  const pc = new BridgePeerConnection();
  await pc.ready;
  const emit = emitter(pc);
  const own = pc.createDataChannel("mine");
  let announced;
  pc.ondatachannel = (event) => (announced = event.channel);
  emit({ type: "channel", label: "quillo" });
  assert.equal(announced.label, "quillo");
  assert.equal(pc.channel, announced);
  assert.notEqual(own, announced);
  emit({ type: "open" });
  assert.equal(announced.readyState, "open");
  assert.equal(own.readyState, "connecting");
});

test("close before the id arrives closes natively once the id is known", async () => {
  const pc = new BridgePeerConnection();
  const channel = pc.createDataChannel("quillo");
  let states = 0;
  pc.onconnectionstatechange = () => states++;
  pc.close();
  assert.equal(pc.isClosed, true);
  assert.equal(pc.connectionState, "closed");
  assert.equal(pc.signalingState, "closed");
  assert.equal(channel.readyState, "closed");
  assert.equal(shell.named("rtc_close").length, 0);
  assert.equal(pc.events.closed, true);
  await settle();
  shell.last("rtc_create").resolve(0);
  await settle();
  assert.deepEqual(shell.named("rtc_close").map((c) => c.args), [{ id: 0 }]);
  assert.equal(states, 0);
  pc.close();
  await settle();
  assert.equal(shell.named("rtc_close").length, 1);
});

test("close of an identified connection, through its channel, ignores a failing rtc_close", async () => {
  const { pc, channel } = await openConnection({ id: 4 });
  shell.auto.set("rtc_close", () => {
    throw "no such connection";
  });
  let closes = 0;
  channel.addEventListener("close", () => closes++);
  channel.close();
  await settle();
  assert.equal(pc.isClosed, true);
  assert.deepEqual(shell.named("rtc_close").map((c) => c.args), [{ id: 4 }]);
  assert.equal(channel.readyState, "closed");
  assert.equal(closes, 1);
});

test("the platform hands out the bridge in the desktop program and the web view's own elsewhere", async () => {
  shell.auto.set("rtc_create", () => 11);
  const desktop = await import("../../web/js/platform.js?desktop-home");
  assert.equal(desktop.usesRtcBridge, true);
  assert.equal(desktop.rtcAvailable(), true);
  const pc = desktop.createPeerConnection({ iceServers: [{ urls: "turn:127.0.0.1" }], iceTransportPolicy: "relay" });
  assert.ok(pc instanceof BridgePeerConnection);
  await pc.ready;
  assert.equal(pc.id, 11);
  assert.deepEqual(shell.last("rtc_create").args.config, { iceServers: [{ urls: "turn:127.0.0.1" }], relayOnly: true });

  delete globalThis.__QUILLO_SHELL__;
  const plain = await import("../../web/js/platform.js?site-without-rtc");
  assert.equal(plain.usesRtcBridge, false);
  assert.equal(plain.rtcAvailable(), false);

  class OwnPeerConnection {
    constructor(config) {
      this.config = config;
    }
  }
  globalThis.RTCPeerConnection = OwnPeerConnection;
  try {
    const site = await import("../../web/js/platform.js?site-with-rtc");
    assert.equal(site.rtcAvailable(), true);
    const own = site.createPeerConnection({ iceServers: [], iceTransportPolicy: "all" });
    assert.ok(own instanceof OwnPeerConnection);
    assert.deepEqual(own.config, { iceServers: [], iceTransportPolicy: "all" });
  } finally {
    delete globalThis.RTCPeerConnection;
  }
});
