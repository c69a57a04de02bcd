// Calls between two people on the real chat page, each in headless Chromium
// with fake camera, microphone and screen, through the real rendezvous
// service: video and voice calls with media flowing both ways, mute and
// camera seen at the other end, screen sharing, hanging up from either end,
// declining, a call nobody answers, the other end's sound after a video call
// and after a share, a video call without a camera, and the chat going on
// after every call.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import {
  attr,
  audioEnergyOver,
  chatGoesOn,
  classes,
  inbound,
  launchBrowser,
  openChat,
  packetsRise,
  remoteBrightness,
  remoteSoundPlays,
  sentVideo,
  sleep,
  startServer,
  visible,
  waitFor,
  waitForLine,
  waitVisible,
  watchPeerConnections,
} from "./lib/call-env.js";

let server;
let withCamera;
let withCamera2;
let noCamera;
let a;
let b;

before(async () => {
  server = await startServer();
  [withCamera, withCamera2, noCamera] = await Promise.all([
    launchBrowser(),
    launchBrowser(),
    launchBrowser({ noCamera: true }),
  ]);
  ({ a, b } = await openChat(server.origin, withCamera, withCamera2, {
    prepare: async (context) => {
      await watchPeerConnections(context);
      // The ring timeout runs on the page's clock, which the test can move on.
      await context.clock.install();
    },
  }));
});

after(async () => {
  await Promise.all([withCamera, withCamera2, noCamera].map((browser) => browser?.close().catch(() => {})));
  await server?.stop();
});

// Retries an asynchronous check for a while; fails with `what`.
async function until(check, what, timeout = 20000) {
  const deadline = Date.now() + timeout;
  while (!(await check())) {
    if (Date.now() > deadline) assert.fail(what);
    await sleep(200);
  }
}

// `caller` presses a call button; `callee` sees the banner and accepts.
async function callAndAccept(caller, callee, video) {
  await caller.click(video ? "#videoCallButton" : "#voiceCallButton");
  await waitVisible(callee, "callBanner");
  assert.equal(
    await callee.textContent("#callBannerText"),
    video ? "Incoming video call" : "Incoming voice call",
  );
  assert.equal(await visible(caller, "voiceCallButton"), false, "no call buttons during a call");
  await callee.click("#callAccept");
  for (const page of [caller, callee]) {
    await waitVisible(page, "callScreen");
    await waitFor(page, () => /^\d+:\d\d$/.test(document.getElementById("callStatus").textContent));
  }
  assert.equal(await visible(callee, "callBanner"), false);
}

async function hangUp(from, other) {
  await from.click("#hangUpButton");
  for (const page of [from, other]) {
    await waitVisible(page, "callScreen", false);
    await waitForLine(page, "Call ended \u00b7 ");
    await waitVisible(page, "voiceCallButton");
  }
}

test("a video call: media both ways, mute and camera off seen at the other end, a shared screen, hang-up", async () => {
  await callAndAccept(a, b, true);
  for (const [page, kind] of [[a, "audio"], [a, "video"], [b, "audio"], [b, "video"]]) {
    await packetsRise(page, kind);
  }
  await remoteSoundPlays(a);
  await remoteSoundPlays(b);
  assert.ok(!(await classes(a, "callScreen")).includes("voice"));
  assert.equal(await visible(a, "localVideo"), true);

  // Mute: the other end hears silence; unmute: sound again.
  const loud = await audioEnergyOver(b, 2000);
  assert.ok(loud > 0, "sound reaches the other end");
  await a.click("#muteButton");
  assert.equal(await attr(a, "muteButton", "aria-pressed"), "true");
  assert.equal(await attr(a, "muteButton", "aria-label"), "Unmute");
  await until(async () => (await audioEnergyOver(b, 2000)) < loud / 20, "muted: (almost) nothing heard");
  await a.click("#muteButton");
  assert.equal(await attr(a, "muteButton", "aria-label"), "Mute");
  await until(async () => (await audioEnergyOver(b, 2000)) > loud / 4, "unmuted: heard again");

  // Camera off: the other end's picture goes black; on: it comes back.
  await waitFor(b, () => document.getElementById("remoteVideo").videoWidth > 0);
  assert.ok((await remoteBrightness(b)) > 20, "the fake camera's picture shows");
  await a.click("#cameraButton");
  assert.equal(await attr(a, "cameraButton", "aria-label"), "Turn camera on");
  await until(async () => {
    const level = await remoteBrightness(b);
    return level >= 0 && level < 5;
  }, "camera off: the picture goes black");
  await a.click("#cameraButton");
  await until(async () => (await remoteBrightness(b)) > 20, "camera on: the picture is back");

  // Screen sharing on and off.
  assert.equal(await visible(a, "shareButton"), true);
  const cameraWidth = await b.evaluate(() => document.getElementById("remoteVideo").videoWidth);
  const cameraLabel = await sentVideo(a);
  assert.ok(cameraLabel && !cameraLabel.startsWith("screen"), cameraLabel);
  await a.click("#shareButton");
  await waitFor(b, () => document.getElementById("callScreen").classList.contains("remote-sharing"));
  assert.ok((await classes(a, "callScreen")).includes("sharing"));
  assert.equal(await visible(a, "sharingNote"), true);
  assert.equal(await attr(a, "shareButton", "aria-label"), "Stop sharing your screen");
  assert.match(await sentVideo(a), /^screen/, "the screen goes out instead of the camera");
  await waitFor(b, (w) => document.getElementById("remoteVideo").videoWidth !== w, cameraWidth);
  await packetsRise(b, "video");
  await a.click("#shareButton");
  await waitFor(b, () => !document.getElementById("callScreen").classList.contains("remote-sharing"));
  assert.equal(await visible(a, "sharingNote"), false);
  assert.equal(await sentVideo(a), cameraLabel, "the camera goes out again");
  await packetsRise(b, "video");

  await hangUp(b, a);
  await chatGoesOn(a, b, "still here after the video call");
});

test("a voice call after a video call and a share: the other end's sound plays; sharing in a voice call", async () => {
  await callAndAccept(b, a, false);
  assert.ok((await classes(a, "callScreen")).includes("voice"));
  assert.equal(await visible(a, "cameraButton"), false);
  await packetsRise(a, "audio");
  await packetsRise(b, "audio");
  await remoteSoundPlays(a);
  await remoteSoundPlays(b);

  // A share in a voice call shows full size at the other end.
  await b.click("#shareButton");
  await waitFor(a, () => document.getElementById("callScreen").classList.contains("remote-sharing"));
  await waitFor(a, () => document.getElementById("remoteVideo").videoWidth > 0);
  assert.equal(await visible(a, "remoteVideo"), true);
  await b.click("#shareButton");
  await waitFor(a, () => !document.getElementById("callScreen").classList.contains("remote-sharing"));
  assert.equal(await visible(a, "remoteVideo"), false);
  await hangUp(a, b);
  await chatGoesOn(b, a, "still here after the voice call");

  // Once more by voice, now that the other end's video carries no frames.
  await callAndAccept(a, b, false);
  await remoteSoundPlays(a);
  await remoteSoundPlays(b);
  await hangUp(a, b);
});

test("declining, cancelling, and a call nobody answers", async () => {
  await a.click("#voiceCallButton");
  await waitVisible(b, "callBanner");
  await b.click("#callDecline");
  await waitForLine(a, "Call declined.");
  await waitForLine(b, "You declined the call.");
  await waitVisible(a, "callScreen", false);
  await chatGoesOn(b, a, "declined, still chatting");

  await a.click("#videoCallButton");
  await waitVisible(b, "callBanner");
  await waitVisible(a, "callScreen");
  await a.click("#hangUpButton");
  await waitForLine(a, "Call cancelled.");
  await waitForLine(b, "Missed call.");
  await waitVisible(b, "callBanner", false);

  // Nobody answers: the callee's own timer gives up first, then the caller's.
  const missedBefore = (await b.$$eval("#messages .system-line", (n) => n.filter((x) => x.textContent === "Missed call.").length));
  await a.click("#voiceCallButton");
  await waitVisible(b, "callBanner");
  await b.clock.fastForward(46_000);
  await waitVisible(b, "callBanner", false);
  await waitFor(
    b,
    (n) => [...document.querySelectorAll("#messages .system-line")].filter((x) => x.textContent === "Missed call.").length === n + 1,
    missedBefore,
  );
  assert.equal(await visible(a, "callScreen"), true, "the caller still rings");
  await a.clock.fastForward(46_000);
  await waitForLine(a, "No answer.");
  await waitVisible(a, "callScreen", false);
  await waitVisible(a, "voiceCallButton");
  await chatGoesOn(a, b, "nobody answered, still chatting");
});

test("a first video sent as a shared screen in a voice call; a video call from a computer without a camera goes on by voice", async () => {
  const { a: c, b: d } = await openChat(server.origin, noCamera, withCamera, {
    prepare: (context) => watchPeerConnections(context),
  });
  // A voice call in which the first video either end ever sends is a shared
  // screen: it needs a renegotiation over the chat.
  await callAndAccept(c, d, false);
  await remoteSoundPlays(c);
  await remoteSoundPlays(d);
  await d.click("#shareButton");
  await waitFor(c, () => document.getElementById("callScreen").classList.contains("remote-sharing"));
  await packetsRise(c, "video");
  await waitFor(c, () => document.getElementById("remoteVideo").videoWidth > 0);
  await d.click("#shareButton");
  await waitFor(c, () => !document.getElementById("callScreen").classList.contains("remote-sharing"));
  await remoteSoundPlays(c);
  await hangUp(d, c);

  await callAndAccept(c, d, true);
  await waitForLine(c, "Your camera can\u2019t be used, so they\u2019ll hear you but not see you.");
  assert.equal(await visible(c, "cameraButton"), false);
  assert.equal(await visible(c, "localVideo"), false);
  await packetsRise(c, "video");
  await packetsRise(d, "audio");
  await remoteSoundPlays(c);
  await remoteSoundPlays(d);
  assert.equal((await inbound(d)).video, 0, "nothing came from a camera that is not there");
  await hangUp(d, c);
  await chatGoesOn(c, d, "no camera, still chatting");
});
