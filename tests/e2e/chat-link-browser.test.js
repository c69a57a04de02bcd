// Two headless Chromium pages chat through the real rendezvous service with
// the real front-end modules: open with the same code, texts both ways, a
// 100 MiB file byte for byte, goodbye, and one end going away.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer, openBrowserEnd } from "./lib/chat-link-env.js";

const MiB = 1024 * 1024;
let server;
const ends = [];

before(async () => {
  server = await startServer();
});
after(async () => {
  for (const end of ends) await end.close();
  if (server) await server.stop();
});

async function openPair() {
  const a = await openBrowserEnd(server.origin);
  const b = await openBrowserEnd(server.origin);
  ends.push(a, b);
  const invite = await a.run("chatLink.create()");
  assert.match(invite.roomId, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  await b.run(`chatLink.join(${JSON.stringify(invite.roomId)}, ${JSON.stringify(invite.secret)})`);
  const [openA, openB] = await Promise.all([a.run("chatLink.waitOpen()"), b.run("chatLink.waitOpen()")]);
  return { a, b, openA, openB };
}

test("browser and browser: open, texts, a 100 MiB file, goodbye", { timeout: 240000 }, async () => {
  const { a, b, openA, openB } = await openPair();
  assert.match(openA.sas, /^\d{6}$/);
  assert.equal(openA.sas, openB.sas);
  assert.equal(openA.usesRtcBridge, false);

  await a.run('chatLink.sendText("hello from the creator")');
  await b.run('chatLink.sendText("hello from the joiner – ünïcode ✓")');
  await a.run('chatLink.sendText("second")');
  assert.deepEqual(await b.run("chatLink.waitTexts(2)"), ["hello from the creator", "second"]);
  assert.deepEqual(await a.run("chatLink.waitTexts(1)"), ["hello from the joiner – ünïcode ✓"]);

  const big = await a.run(`chatLink.sendFile(${100 * MiB})`);
  const gotBig = await b.run(`chatLink.waitFile(${JSON.stringify(big.id)})`);
  assert.equal(gotBig.size, 100 * MiB);
  assert.equal(gotBig.digest, big.digest);

  const odd = 3 * MiB + 17;
  const small = await b.run(`chatLink.sendFile(${odd}, "odd.bin")`);
  const gotSmall = await a.run(`chatLink.waitFile(${JSON.stringify(small.id)})`);
  assert.equal(gotSmall.size, odd);
  assert.equal(gotSmall.digest, small.digest);
  assert.equal(gotSmall.name, "odd.bin");

  const [mine, theirs] = await Promise.all([a.run("chatLink.goodbye()"), b.run("chatLink.waitClose()")]);
  assert.deepEqual(mine, ["you-ended"]);
  assert.deepEqual(theirs, ["peer-ended"]);
});

test("browser and browser: the joiner says goodbye with mismatch", { timeout: 60000 }, async () => {
  const { a, b } = await openPair();
  const [mine, theirs] = await Promise.all([b.run('chatLink.goodbye("mismatch")'), a.run("chatLink.waitClose()")]);
  assert.deepEqual(mine, ["mismatch"]);
  assert.deepEqual(theirs, ["peer-mismatch"]);
});

test("browser and browser: closing one end gives peer-left at the other", { timeout: 60000 }, async () => {
  const { a, b } = await openPair();
  await a.leave();
  assert.deepEqual(await b.run("chatLink.waitClose(20000)"), ["peer-left"]);
});
