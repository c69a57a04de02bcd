// The desktop program (its page driving the native peer connection through
// the bridge) chats with headless Chromium and with a second desktop program,
// each with its own configuration folder and session bus, through the real
// rendezvous service at the origin built into the program.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer, openBrowserEnd } from "./lib/chat-link-env.js";
import { openDesktopEnd, desktopAvailable, builtInOrigin } from "./lib/chat-link-desktop.js";

const MiB = 1024 * 1024;
const missing = desktopAvailable();
const skip = missing.length ? `needs ${missing.join(", ")}` : false;
let server;
let origin;
const ends = [];

before(async () => {
  if (skip) return;
  origin = builtInOrigin();
  server = await startServer({ port: Number(new URL(origin).port) || 80 });
});
after(async () => {
  for (const end of ends.splice(0)) await end.close().catch(() => {});
  if (server) await server.stop();
});

async function open(kind, label) {
  const end = kind === "desktop" ? await openDesktopEnd({ label }) : await openBrowserEnd(origin);
  ends.push(end);
  return end;
}

async function pair(creatorKind, joinerKind) {
  const creator = await open(creatorKind, "creator");
  const joiner = await open(joinerKind, "joiner");
  const invite = await creator.run("chatLink.create()");
  await joiner.run(`chatLink.join(${JSON.stringify(invite.roomId)}, ${JSON.stringify(invite.secret)})`);
  const [c, j] = await Promise.all([creator.run("chatLink.waitOpen()"), joiner.run("chatLink.waitOpen()")]);
  assert.match(c.sas, /^\d{6}$/);
  assert.equal(c.sas, j.sas);
  assert.equal(c.usesRtcBridge, creatorKind === "desktop");
  assert.equal(j.usesRtcBridge, joinerKind === "desktop");
  return { creator, joiner };
}

async function texts(a, b) {
  await a.run('chatLink.sendText("from the creator ✓")');
  await a.run('chatLink.sendText("twice")');
  await b.run('chatLink.sendText("from the joiner – “quoted”")');
  assert.deepEqual(await b.run("chatLink.waitTexts(2)"), ["from the creator ✓", "twice"]);
  assert.deepEqual(await a.run("chatLink.waitTexts(1)"), ["from the joiner – “quoted”"]);
}

async function file(from, to, size, name) {
  const sent = await from.run(`chatLink.sendFile(${size}, ${JSON.stringify(name)})`);
  const got = await to.run(`chatLink.waitFile(${JSON.stringify(sent.id)}, 600000)`);
  assert.equal(got.size, size);
  assert.equal(got.digest, sent.digest);
  assert.equal(got.name, name);
}

async function goodbye(sayer, other) {
  const [mine, theirs] = await Promise.all([sayer.run("chatLink.goodbye()"), other.run("chatLink.waitClose()")]);
  assert.deepEqual(mine, ["you-ended"]);
  assert.deepEqual(theirs, ["peer-ended"]);
}

async function closeAll() {
  for (const end of ends.splice(0)) await end.close().catch(() => {});
}

test("desktop creates, browser joins: texts, 100 MiB desktop to browser, a file back, goodbye", { skip, timeout: 600000 }, async () => {
  const { creator, joiner } = await pair("desktop", "browser");
  await texts(creator, joiner);
  await file(creator, joiner, 100 * MiB, "desktop-to-browser.bin");
  await file(joiner, creator, 5 * MiB + 3, "browser-to-desktop.bin");
  await goodbye(creator, joiner);
  await closeAll();
});

test("browser creates, desktop joins: texts, a file each way, the browser's goodbye", { skip, timeout: 600000 }, async () => {
  const { creator, joiner } = await pair("browser", "desktop");
  await texts(creator, joiner);
  await file(creator, joiner, 5 * MiB + 1, "browser-to-desktop.bin");
  await file(joiner, creator, 3 * MiB + 7, "desktop-to-browser.bin");
  await goodbye(creator, joiner);
  await closeAll();
});

test("desktop and desktop: texts, 100 MiB, goodbye from the joiner", { skip, timeout: 600000 }, async () => {
  const { creator, joiner } = await pair("desktop", "desktop");
  await texts(creator, joiner);
  await file(creator, joiner, 100 * MiB, "desktop-to-desktop.bin");
  await file(joiner, creator, 2 * MiB + 5, "back.bin");
  await goodbye(joiner, creator);
  await closeAll();
});

test("the browser's page going away gives peer-left at the desktop", { skip, timeout: 120000 }, async () => {
  const { creator, joiner } = await pair("desktop", "browser");
  await joiner.leave();
  assert.deepEqual(await creator.run("chatLink.waitClose(20000)"), ["peer-left"]);
  await closeAll();
});

test("the desktop closing its end gives peer-left at the other desktop", { skip, timeout: 120000 }, async () => {
  const { creator, joiner } = await pair("desktop", "desktop");
  await creator.run('chatLink.closeNow("you-ended")');
  assert.deepEqual(await joiner.run("chatLink.waitClose(20000)"), ["peer-left"]);
  await closeAll();
});

test("the desktop program quitting gives peer-left at the browser", { skip, timeout: 120000 }, async () => {
  const { creator, joiner } = await pair("desktop", "browser");
  await creator.close();
  assert.deepEqual(await joiner.run("chatLink.waitClose(20000)"), ["peer-left"]);
  await closeAll();
});
