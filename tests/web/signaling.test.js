// The signaling client with a scripted WebSocket: the socket address, the
// send queue before open, what is dropped, and when a close is reported.
import { test, beforeEach, afterEach } from "node:test";
import assert from "node:assert/strict";
import { connectSignaling } from "../../web/js/signaling.js";

const tick = () => new Promise((r) => setTimeout(r, 0));

class FakeSocket {
  static CONNECTING = 0;
  static OPEN = 1;
  static CLOSING = 2;
  static CLOSED = 3;
  static made = [];
  static refuse = false;

  constructor(url) {
    if (FakeSocket.refuse) throw new SyntaxError("bad url");
    this.url = url;
    this.readyState = FakeSocket.CONNECTING;
    this.sent = [];
    this.closeCalls = 0;
    FakeSocket.made.push(this);
  }
  send(text) {
    if (this.readyState !== FakeSocket.OPEN) throw new Error("InvalidStateError");
    this.sent.push(text);
  }
  close() {
    this.closeCalls++;
    this.readyState = FakeSocket.CLOSING;
  }
  // What the network does:
  serverOpens() {
    this.readyState = FakeSocket.OPEN;
    this.onopen?.({});
  }
  serverSends(data) {
    this.onmessage?.({ data });
  }
  serverCloses() {
    this.readyState = FakeSocket.CLOSED;
    this.onclose?.({});
  }
}

let saved;
beforeEach(() => {
  saved = { ws: globalThis.WebSocket, server: globalThis.__QUILLO_SERVER__ };
  globalThis.WebSocket = FakeSocket;
  globalThis.__QUILLO_SERVER__ = "https://quillo.example:8443/some/path";
  FakeSocket.made = [];
  FakeSocket.refuse = false;
});
afterEach(() => {
  globalThis.WebSocket = saved.ws;
  if (saved.server === undefined) delete globalThis.__QUILLO_SERVER__;
  else globalThis.__QUILLO_SERVER__ = saved.server;
});

function open() {
  const got = { messages: [], closes: 0 };
  got.client = connectSignaling({ onMessage: (m) => got.messages.push(m), onClose: () => got.closes++ });
  got.socket = FakeSocket.made.at(-1);
  return got;
}

test("the socket opens at once at the service origin's ws address", () => {
  const { socket } = open();
  assert.equal(socket.url, "wss://quillo.example:8443/ws");
  globalThis.__QUILLO_SERVER__ = "http://localhost:3000";
  assert.equal(open().socket.url, "ws://localhost:3000/ws");
});

test("sends before open are written after it, in call order", async () => {
  const { client, socket } = open();
  client.send({ type: "create", relay: false });
  client.send({ type: "signal", signal: { sdp: { type: "offer", sdp: "x" } } });
  await tick();
  assert.deepEqual(socket.sent, []);
  socket.serverOpens();
  client.send({ type: "signal", signal: { candidate: { candidate: "c" } } });
  await tick();
  assert.deepEqual(socket.sent.map((t) => JSON.parse(t)), [
    { type: "create", relay: false },
    { type: "signal", signal: { sdp: { type: "offer", sdp: "x" } } },
    { type: "signal", signal: { candidate: { candidate: "c" } } },
  ]);
});

test("a send whose socket is no longer open by then is dropped without error", async () => {
  const { client, socket } = open();
  socket.serverOpens();
  socket.readyState = FakeSocket.CLOSING;
  client.send({ type: "create", relay: false });
  await tick();
  assert.deepEqual(socket.sent, []);
});

test("only text frames holding JSON objects (lists included) reach onMessage", () => {
  const got = open();
  got.socket.serverOpens();
  for (const data of ["null", "42", "\"text\"", "true", "not json", "{", new ArrayBuffer(4), "[1]", '{"type":"created"}']) {
    got.socket.serverSends(data);
  }
  assert.deepEqual(got.messages, [[1], { type: "created" }]);
});

test("a close by the service is reported once; the client's own close is not", () => {
  const a = open();
  a.socket.serverOpens();
  a.socket.serverCloses();
  a.socket.serverCloses();
  assert.equal(a.closes, 1);

  const b = open();
  b.socket.serverOpens();
  b.client.close();
  assert.equal(b.socket.closeCalls, 1);
  b.socket.serverCloses();
  assert.equal(b.closes, 0);
});

test("a socket that never opens reports the close, and queued sends are never written", async () => {
  const got = open();
  got.client.send({ type: "join", roomId: "r", relay: false });
  got.socket.serverCloses();
  await tick();
  assert.equal(got.closes, 1);
  assert.deepEqual(got.socket.sent, []);
});

test("an address the socket refuses counts as a socket that never opened", async () => {
  FakeSocket.refuse = true;
  const got = { closes: 0 };
  const client = connectSignaling({ onMessage: () => {}, onClose: () => got.closes++ });
  client.send({ type: "create", relay: false });
  assert.equal(got.closes, 0); // reported later, never from inside connectSignaling
  await tick();
  assert.equal(got.closes, 1);
  client.close();
});
