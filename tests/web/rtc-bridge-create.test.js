// The desktop peer-connection adapter's first command: what the page asks for
// in the task that makes the connection (a creator's channel and offer) goes
// with rtc_create; anything asked later, or out of that order, goes as its own
// command; a program whose rtc_create answers only the id gets the steps as
// commands of their own.
import { test, mock } from "node:test";
import assert from "node:assert/strict";
import { BridgePeerConnection } from "../../web/js/rtc-bridge.js";
import { Peer } from "../../web/js/peer.js";
import { FakeShell, fakeShellForEachTest } from "./support/shell-fake.js";

let shell;
fakeShellForEachTest((fresh) => (shell = fresh));

const settle = async (rounds = 10) => {
  for (let i = 0; i < rounds; i++) await new Promise((r) => setImmediate(r));
};
const OFFER = { type: "offer", sdp: "v=0\r\na=offer\r\n" };
// The commands sent so far, each with its arguments as they cross the shell.
const sent = () => shell.calls.map((c) => [c.command, JSON.parse(JSON.stringify(c.args))]);
const created = (extra = {}) => ["rtc_create", { config: { iceServers: [], relayOnly: false }, events: "__CHANNEL__:0", ...extra }];

test("a creator's peer link makes its connection, channel and offer in one command", async () => {
  mock.timers.enable({ apis: ["setTimeout"] });
  const signals = [];
  const peer = new Peer({ role: "creator", onSignal: (s) => signals.push(s), createPeerConnection: (o) => new BridgePeerConnection(o) });
  const offered = peer.offer();
  const candidate = { candidate: "candidate:1 1 udp 1 127.0.0.1 9 typ host", sdpMid: "0", sdpMLineIndex: 0, usernameFragment: null };
  await settle();
  assert.deepEqual(sent(), [created({ channel: { label: "quillo" }, offer: true })]);
  // A candidate gathered before the answer is held until the offer is out.
  shell.channels[0].onmessage({ index: 0, message: { type: "candidate", candidate } });
  shell.last("rtc_create").resolve({ id: 3, description: OFFER });
  await offered;
  assert.deepEqual(signals, [{ sdp: OFFER }]);
  mock.timers.tick(0);
  assert.deepEqual(signals, [{ sdp: OFFER }, { candidate }]);
  assert.equal(peer.pc.id, 3);
  assert.equal(peer.pc.signalingState, "have-local-offer");
  assert.deepEqual(peer.pc.localDescription.toJSON(), OFFER);
  assert.equal(shell.calls.length, 1);
  // The channel made with it is the connection's: it opens and reads.
  shell.channels[0].onmessage({ index: 1, message: { type: "open" } });
  assert.equal(peer.channel.readyState, "open");
  await settle();
  assert.deepEqual(sent().at(-1), ["rtc_recv", { id: 3 }]);
});

test("a joiner's connection is made alone, and its answer follows the offer", async () => {
  shell.auto.set("rtc_create", () => 5);
  shell.auto.set("rtc_set_remote", () => null);
  shell.auto.set("rtc_set_local", () => ({ type: "answer", sdp: "v=0\r\na=answer\r\n" }));
  const signals = [];
  const peer = new Peer({ role: "joiner", onSignal: (s) => signals.push(s), createPeerConnection: (o) => new BridgePeerConnection(o) });
  await peer.handleSignal({ sdp: OFFER });
  assert.deepEqual(sent(), [created(), ["rtc_set_remote", { description: OFFER, id: 5 }], ["rtc_set_local", { id: 5 }]]);
  assert.deepEqual(signals, [{ sdp: { type: "answer", sdp: "v=0\r\na=answer\r\n" } }]);
});

test("steps asked after the create has left, or out of order, go as their own commands", async () => {
  const cases = [
    {
      name: "channel and offer after the create has left",
      steps: async (pc) => {
        await pc.ready;
        pc.createDataChannel("quillo");
        await pc.setLocalDescription();
      },
      commands: [created(), ["rtc_create_channel", { label: "quillo", id: 0 }], ["rtc_set_local", { id: 0 }]],
    },
    {
      name: "the offer before the channel",
      steps: async (pc) => {
        const local = pc.setLocalDescription();
        pc.createDataChannel("quillo");
        await local;
      },
      commands: [created({ offer: true }), ["rtc_create_channel", { label: "quillo", id: 0 }]],
    },
    {
      name: "a remote description before the local one",
      steps: async (pc) => {
        const remote = pc.setRemoteDescription(OFFER);
        const local = pc.setLocalDescription();
        await Promise.all([remote, local]);
      },
      commands: [created(), ["rtc_set_remote", { description: OFFER, id: 0 }], ["rtc_set_local", { id: 0 }]],
    },
    {
      name: "a second channel",
      steps: async (pc) => {
        pc.createDataChannel("a");
        pc.createDataChannel("b");
        await settle();
      },
      commands: [created({ channel: { label: "a" } }), ["rtc_create_channel", { label: "b", id: 0 }]],
    },
  ];
  for (const { name, steps, commands } of cases) {
    shell = new FakeShell();
    globalThis.__QUILLO_SHELL__ = shell;
    shell.auto.set("rtc_create", (args) => (args.channel || args.offer !== undefined ? { id: 0, description: OFFER } : 0));
    for (const command of ["rtc_create_channel", "rtc_set_remote"]) shell.auto.set(command, () => null);
    shell.auto.set("rtc_set_local", () => OFFER);
    await steps(new BridgePeerConnection());
    assert.deepEqual(sent(), commands, name);
  }
});

test("a create that fails with the channel and offer closes the channel and fails the offer", async () => {
  const cases = [
    { answer: () => Promise.reject("cannot make a description"), error: (e) => e === "cannot make a description", channel: "closed" },
    { answer: () => ({ id: null, description: OFFER }), error: (e) => e.message === "The connection could not be made", channel: "closed" },
    // Made, but with no description in the answer: the offer fails alone.
    { answer: () => ({ id: 2 }), error: (e) => e.name === "InvalidStateError" && e.message === "No local description", channel: "connecting" },
  ];
  for (const { answer, error, channel: state } of cases) {
    shell = new FakeShell();
    globalThis.__QUILLO_SHELL__ = shell;
    shell.auto.set("rtc_create", answer);
    const pc = new BridgePeerConnection();
    const channel = pc.createDataChannel("quillo");
    await assert.rejects(pc.setLocalDescription(), error);
    await settle();
    assert.equal(pc.localDescription, null);
    assert.equal(pc.signalingState, "stable");
    assert.equal(channel.readyState, state);
    assert.deepEqual(shell.calls.map((c) => c.command), ["rtc_create"]);
  }
});

test("a program whose create answers only the id gets the channel and the offer as commands", async () => {
  shell.auto.set("rtc_create", () => 6);
  shell.auto.set("rtc_create_channel", () => null);
  shell.auto.set("rtc_set_local", () => OFFER);
  const pc = new BridgePeerConnection();
  const channel = pc.createDataChannel("quillo");
  await pc.setLocalDescription();
  assert.deepEqual(sent(), [
    created({ channel: { label: "quillo" }, offer: true }),
    ["rtc_create_channel", { label: "quillo", id: 6 }],
    ["rtc_set_local", { id: 6 }],
  ]);
  assert.deepEqual(pc.localDescription.toJSON(), OFFER);
  assert.equal(channel.readyState, "connecting");
  // (A refused rtc_create_channel on that path closes the channel: the
  // adapter's own tests, "a failed create_channel closes it".)
});
