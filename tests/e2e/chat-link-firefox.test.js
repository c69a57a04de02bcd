// The web site in headless Firefox chats with the desktop program through the
// real rendezvous service at the origin built into the program: each side
// creating once, both ends show the same safety number, a text each way.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer } from "./lib/chat-link-env.js";
import { openDesktopEnd, desktopAvailable, builtInOrigin } from "./lib/chat-link-desktop.js";
import { launchFirefox, firefoxMissing, openFirefoxEnd } from "./lib/firefox.js";

const missing = [...desktopAvailable(), ...firefoxMissing()];
const skip = missing.length ? `needs ${missing.join(", ")}` : false;
let server;
let origin;
let browser;
const ends = [];

before(async () => {
  if (skip) return;
  origin = builtInOrigin();
  server = await startServer({ port: Number(new URL(origin).port) || 80 });
  browser = await launchFirefox();
});
after(async () => {
  for (const end of ends.splice(0)) await end.close().catch(() => {});
  if (browser) await browser.close();
  if (server) await server.stop();
});

async function open(kind, label) {
  const end = kind === "desktop" ? await openDesktopEnd({ label }) : await openFirefoxEnd(browser, origin);
  ends.push(end);
  return end;
}

for (const [creatorKind, joinerKind] of [
  ["desktop", "firefox"],
  ["firefox", "desktop"],
]) {
  test(`${creatorKind} creates, ${joinerKind} joins: the same safety number, a text each way, goodbye`, { skip, timeout: 180000 }, async () => {
    const creator = await open(creatorKind, "creator");
    const joiner = await open(joinerKind, "joiner");
    const invite = await creator.run("chatLink.create()");
    await joiner.run(`chatLink.join(${JSON.stringify(invite.roomId)}, ${JSON.stringify(invite.secret)})`);
    const [c, j] = await Promise.all([creator.run("chatLink.waitOpen()"), joiner.run("chatLink.waitOpen()")]);
    assert.match(c.sas, /^\d{6}$/);
    assert.equal(c.sas, j.sas, "the two ends show different safety numbers");
    assert.equal(c.usesRtcBridge, creatorKind === "desktop");
    assert.equal(j.usesRtcBridge, joinerKind === "desktop");

    await creator.run('chatLink.sendText("from the creator – ünïcode ✓")');
    await joiner.run('chatLink.sendText("from the joiner – “quoted”")');
    assert.deepEqual(await joiner.run("chatLink.waitTexts(1)"), ["from the creator – ünïcode ✓"]);
    assert.deepEqual(await creator.run("chatLink.waitTexts(1)"), ["from the joiner – “quoted”"]);

    const [mine, theirs] = await Promise.all([joiner.run("chatLink.goodbye()"), creator.run("chatLink.waitClose()")]);
    assert.deepEqual(mine, ["you-ended"]);
    assert.deepEqual(theirs, ["peer-ended"]);
    for (const end of ends.splice(0)) await end.close().catch(() => {});
  });
}
