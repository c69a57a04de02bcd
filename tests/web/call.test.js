// The call's rules: ringing and its timeout at both ends, answering, busy,
// glare, hanging up, media that cannot be opened, mute, camera, screen
// sharing and the other end's sound, against fakes of everything the call
// touches.
import { test } from "node:test";
import assert from "node:assert/strict";
import { CALL_RING_TIMEOUT_MS } from "../../web/js/config.js";
import { CALL_TEXTS, formatDuration } from "../../web/js/call/session.js";
import { FakeTrack, makeCall, makePair, settle, stream } from "./support/call-fakes.js";

const HINT = "Check this site\u2019s permissions in your browser.";

// Caller `a` starts, callee `b` accepts; both are active afterwards.
async function connected(pair, { video = true, callerMedia, calleeMedia } = {}) {
  const { a, b, deliver } = pair;
  a.call.start(video);
  a.media.requests.at(-1).resolve(callerMedia ?? stream("audio", ...(video ? ["video"] : [])));
  await settle();
  deliver();
  b.call.accept();
  b.media.requests.at(-1).resolve(calleeMedia ?? stream("audio", ...(video ? ["video"] : [])));
  await settle();
  deliver();
  assert.equal(a.call.state, "active");
  assert.equal(b.call.state, "active");
}

test("an unanswered call gives up after the ring time at both ends; only the caller sends", async () => {
  const { a, b, clock, deliver } = makePair();
  a.call.start(true);
  assert.equal(a.call.state, "outgoing");
  assert.deepEqual(a.media.requests.map((r) => r.video), [true]);
  const local = stream("audio", "video");
  a.media.requests[0].resolve(local);
  await settle();
  assert.deepEqual(a.connection.sent, [{ action: "invite", video: true }]);
  assert.equal(a.ui.last("showCallScreen")[0].status, "Calling\u2026");
  deliver();
  assert.equal(b.call.state, "incoming");
  assert.deepEqual(b.ui.last("showCallBanner"), ["Incoming video call"]);
  assert.equal(b.ringing.started, 1);

  clock.advance(CALL_RING_TIMEOUT_MS - 1);
  assert.equal(a.call.state, "outgoing");
  assert.equal(b.call.state, "incoming");
  b.connection.sent.length = 0;
  clock.advance(1);
  assert.deepEqual(a.lines, ["No answer."]);
  assert.deepEqual(b.lines, ["Missed call."]);
  assert.deepEqual(a.connection.sent.at(-1), { action: "end", video: true });
  assert.deepEqual(b.connection.sent, [], "the callee's own timeout sends nothing");
  assert.equal(a.call.state, "idle");
  assert.equal(b.call.state, "idle");
  assert.ok(local.getTracks().every((t) => t.readyState === "ended"), "camera and microphone are released");
  assert.ok(b.ringing.stopped >= 1);
  assert.ok(b.ui.named("hideCallBanner").length >= 1);
  // The caller's "end" arriving after the callee's own timeout changes nothing.
  deliver();
  assert.deepEqual(b.lines, ["Missed call."]);
  assert.equal(clock.pending, 0);
});

test("a voice call invitation rings as a voice call", () => {
  const b = makeCall();
  b.call.handleMessage({ action: "invite", video: false });
  assert.deepEqual(b.ui.last("showCallBanner"), ["Incoming voice call"]);
  assert.equal(b.call.video, false);
});

test("accepting activates both ends, turns on renegotiation and puts the tracks on; a hang-up shows the call time", async () => {
  const pair = makePair();
  const { a, b, clock, deliver } = pair;
  const callerMedia = stream("audio", "video");
  const calleeMedia = stream("audio", "video");
  await connected(pair, { callerMedia, calleeMedia });
  assert.deepEqual(b.connection.sent, [{ action: "accept", video: true }]);
  for (const [end, media] of [[a, callerMedia], [b, calleeMedia]]) {
    assert.equal(end.connection.renegotiation, 1);
    assert.deepEqual(end.connection.media, [media]);
    const shown = end.ui.last("showCallScreen")[0];
    assert.equal(shown.voice, false);
    assert.equal(shown.local, media);
    assert.equal(shown.status, "0:00");
  }
  assert.equal(b.ringing.stopped >= 1, true);
  clock.advance(65_000);
  assert.deepEqual(a.ui.last("setCallStatus"), ["1:05"]);
  b.call.hangUp();
  deliver();
  assert.deepEqual(b.lines, ["Call ended \u00b7 1:05"]);
  assert.deepEqual(a.lines, ["Call ended \u00b7 1:05"]);
  for (const [end, media] of [[a, callerMedia], [b, calleeMedia]]) {
    assert.equal(end.call.state, "idle");
    assert.equal(end.connection.media.at(-1), null, "the tracks come off the connection");
    assert.ok(media.getTracks().every((t) => t.readyState === "ended"));
    assert.ok(end.ui.named("hideCallScreen").length >= 1);
  }
  assert.equal(clock.pending, 0, "no ring timeout or call clock left behind");
});

test("busy reports follow every change of state", async () => {
  const pair = makePair();
  await connected(pair);
  pair.a.call.hangUp();
  pair.deliver();
  assert.deepEqual(pair.a.busy, [true, true, false]);
  assert.deepEqual(pair.b.busy, [true, true, false]);
});

test("an invitation during a call is answered busy with its own video flag; the call goes on", async () => {
  const pair = makePair();
  await connected(pair, { video: true });
  const { a } = pair;
  a.connection.sent.length = 0;
  a.call.handleMessage({ action: "invite", video: false });
  assert.deepEqual(a.connection.sent, [{ action: "busy", video: false }]);
  assert.equal(a.call.state, "active");
  assert.equal(a.call.video, true);
  assert.deepEqual(a.lines, []);
});

test("both calling at once: each gets busy and shows it", async () => {
  const { a, b, deliver, clock } = makePair();
  a.call.start(false);
  b.call.start(true);
  a.media.requests[0].resolve(stream("audio"));
  b.media.requests[0].resolve(stream("audio", "video"));
  await settle();
  deliver();
  assert.deepEqual(a.lines, ["They\u2019re busy right now."]);
  assert.deepEqual(b.lines, ["They\u2019re busy right now."]);
  assert.deepEqual(b.connection.sent.find((m) => m.action === "busy"), { action: "busy", video: false });
  assert.deepEqual(a.connection.sent.find((m) => m.action === "busy"), { action: "busy", video: true });
  assert.equal(a.call.state, "idle");
  assert.equal(b.call.state, "idle");
  assert.equal(clock.pending, 0);
});

test("declining: the callee says so, the caller sees the decline", async () => {
  const { a, b, deliver } = makePair();
  a.call.start(false);
  a.media.requests[0].resolve(stream("audio"));
  await settle();
  deliver();
  b.call.decline();
  deliver();
  assert.deepEqual(b.lines, ["You declined the call."]);
  assert.deepEqual(a.lines, ["Call declined."]);
  assert.equal(b.media.requests.length, 0, "the callee never opened its microphone");
});

test("the caller hanging up while it rings: cancelled here, missed there", async () => {
  const { a, b, deliver } = makePair();
  a.call.start(true);
  a.media.requests[0].resolve(stream("audio", "video"));
  await settle();
  deliver();
  a.call.hangUp();
  deliver();
  assert.deepEqual(a.lines, ["Call cancelled."]);
  assert.deepEqual(b.lines, ["Missed call."]);
  assert.equal(b.ringing.stopped >= 1, true);
});

test("hanging up while the microphone is still opening releases it when it comes", async () => {
  const a = makeCall();
  a.call.start(true);
  a.call.hangUp();
  assert.deepEqual(a.lines, ["Call cancelled."]);
  const late = stream("audio", "video");
  a.media.requests[0].resolve(late);
  await settle();
  assert.ok(late.getTracks().every((t) => t.readyState === "ended"));
  assert.deepEqual(a.connection.sent, [{ action: "end", video: true }]);
  assert.equal(a.call.state, "idle");
});

test("accepting just as the caller gives up: the opened media is stopped and no accept is sent", async () => {
  const b = makeCall();
  b.call.handleMessage({ action: "invite", video: true });
  b.call.accept();
  assert.equal(b.ringing.stopped >= 1, true);
  b.call.handleMessage({ action: "end", video: true });
  assert.deepEqual(b.lines, ["Missed call."]);
  // A new invitation arrives before the first media request answers.
  b.call.handleMessage({ action: "invite", video: false });
  const late = stream("audio", "video");
  b.media.requests[0].resolve(late);
  await settle();
  assert.ok(late.getTracks().every((t) => t.readyState === "ended"));
  assert.deepEqual(b.connection.sent, []);
  assert.equal(b.call.state, "incoming", "the new invitation still rings");
});

test("a microphone that cannot be opened: no call when calling, a decline when accepting", async () => {
  const a = makeCall();
  a.call.start(false);
  a.media.requests[0].reject(new Error("NotAllowedError"));
  await settle();
  assert.deepEqual(a.lines, [CALL_TEXTS.mediaFailed + HINT]);
  assert.equal(a.lines[0], "Couldn\u2019t use your microphone or camera. " + HINT);
  assert.deepEqual(a.connection.sent, []);
  assert.equal(a.call.state, "idle");

  const b = makeCall();
  b.call.handleMessage({ action: "invite", video: true });
  b.call.accept();
  b.media.requests[0].reject(new Error("NotFoundError"));
  await settle();
  assert.deepEqual(b.connection.sent, [{ action: "decline", video: true }]);
  assert.deepEqual(b.lines, [CALL_TEXTS.mediaFailed + HINT]);
  assert.equal(b.call.state, "idle");
});

test("a video call without a camera goes on by voice from that end, with the note", async () => {
  const pair = makePair();
  await connected(pair, { video: true, callerMedia: stream("audio") });
  const { a } = pair;
  assert.deepEqual(a.lines, ["Your camera can\u2019t be used, so they\u2019ll hear you but not see you."]);
  const shown = a.ui.last("showCallScreen")[0];
  assert.equal(shown.local, null, "no camera button and no local picture");
  assert.equal(shown.voice, false);
});

// Messages that do not fit the state change nothing and send nothing.
const IGNORED = [
  ["idle", ["accept", "decline", "busy", "end", "screen-on", "screen-off"]],
  ["incoming", ["accept", "decline", "busy", "screen-on", "screen-off"]],
  ["outgoing", ["screen-on", "screen-off"]],
  ["active", ["accept", "decline", "busy"]],
];

for (const [state, actions] of IGNORED) {
  test(`in state ${state}, ${actions.join(", ")} are ignored`, async () => {
    for (const action of actions) {
      const pair = makePair();
      const { a, b, deliver } = pair;
      if (state === "active") await connected(pair);
      else if (state !== "idle") {
        a.call.start(false);
        a.media.requests[0].resolve(stream("audio"));
        await settle();
        deliver();
      }
      const end = state === "incoming" ? b : a;
      assert.equal(end.call.state, state);
      const sent = end.connection.sent.length;
      end.ui.reset();
      end.call.handleMessage({ action, video: false });
      assert.equal(end.call.state, state, action);
      assert.equal(end.connection.sent.length, sent, action);
      assert.deepEqual(end.lines.filter((l) => l.startsWith("Your camera")), end.lines, action);
      assert.deepEqual(end.ui.named("setRemoteSharing"), [], action);
    }
  });
}

test("an end for a call still ringing at the caller ends it with a line", async () => {
  const a = makeCall();
  a.call.start(false);
  a.media.requests[0].resolve(stream("audio"));
  await settle();
  a.call.handleMessage({ action: "end", video: false });
  assert.equal(a.call.state, "idle");
  assert.deepEqual(a.lines, ["Call ended."]);
});

test("mute and camera disable the local tracks and mark the buttons; the tracks stay on", async () => {
  const pair = makePair();
  const local = stream("audio", "video");
  await connected(pair, { callerMedia: local });
  const { a } = pair;
  a.call.control("mute");
  assert.equal(local.getAudioTracks()[0].enabled, false);
  assert.equal(local.getVideoTracks()[0].enabled, true);
  assert.deepEqual(a.ui.last("setCallToggle"), ["mute", true]);
  a.call.control("camera");
  assert.equal(local.getVideoTracks()[0].enabled, false);
  assert.deepEqual(a.ui.last("setCallToggle"), ["camera", true]);
  a.call.control("mute");
  assert.equal(local.getAudioTracks()[0].enabled, true);
  assert.deepEqual(a.ui.last("setCallToggle"), ["mute", false]);
  assert.deepEqual(a.connection.media, [local], "nothing taken off the connection");
  // No call: the buttons do nothing.
  a.call.hangUp();
  a.ui.reset();
  a.call.control("mute");
  assert.deepEqual(a.ui.named("setCallToggle"), []);
});

test("muting while it rings stays muted, and shown so, once the call is answered", async () => {
  const { a, b, deliver } = makePair();
  const local = stream("audio");
  a.call.start(false);
  a.media.requests[0].resolve(local);
  await settle();
  a.call.control("mute");
  deliver();
  b.call.accept();
  b.media.requests[0].resolve(stream("audio"));
  await settle();
  deliver();
  assert.equal(local.getAudioTracks()[0].enabled, false);
  assert.equal(a.ui.last("showCallScreen")[0].muted, true);
});

test("screen sharing: offered only when both can, swaps the sent video and back", async () => {
  const pair = makePair();
  const local = stream("audio", "video");
  await connected(pair, { callerMedia: local });
  const { a, b, deliver } = pair;
  a.call.control("share");
  assert.equal(a.media.screenRequests.length, 0, "not offered before the other end said it can");
  a.call.setScreenSharing(true);
  assert.deepEqual(a.ui.last("setShareButton"), [true]);
  a.call.control("share");
  const screen = stream("video");
  a.media.screenRequests[0].resolve(screen);
  await settle();
  assert.equal(a.connection.videoTracks.at(-1).track, screen.getVideoTracks()[0]);
  assert.deepEqual(a.connection.sent.at(-1), { action: "screen-on", video: true });
  assert.deepEqual(a.ui.last("setCallSharing"), [true]);
  assert.deepEqual(a.ui.last("setCallToggle"), ["share", true]);
  deliver();
  assert.deepEqual(b.ui.last("setRemoteSharing"), [true]);
  // The web view's own stop control ends the capture like the button.
  screen.getVideoTracks()[0].end();
  assert.equal(a.connection.videoTracks.at(-1).track, local.getVideoTracks()[0], "the camera is back");
  assert.deepEqual(a.connection.sent.at(-1), { action: "screen-off", video: true });
  assert.deepEqual(a.ui.last("setCallSharing"), [false]);
  deliver();
  assert.deepEqual(b.ui.last("setRemoteSharing"), [false]);
});

test("screen sharing in a voice call sends no video after it stops", async () => {
  const pair = makePair();
  await connected(pair, { video: false });
  const { a } = pair;
  a.call.setScreenSharing(true);
  a.call.control("share");
  const screen = stream("video");
  a.media.screenRequests[0].resolve(screen);
  await settle();
  a.call.control("share");
  assert.equal(a.connection.videoTracks.at(-1).track, null);
  assert.equal(screen.getTracks()[0].readyState, "ended");
});

test("screen sharing: a closed picker does nothing; a capture for an ended call is stopped", async () => {
  const pair = makePair();
  await connected(pair);
  const { a } = pair;
  a.call.setScreenSharing(true);
  a.call.control("share");
  a.call.control("share");
  assert.equal(a.media.screenRequests.length, 1, "one picker at a time");
  const sent = a.connection.sent.length;
  a.media.screenRequests[0].reject(new Error("NotAllowedError"));
  await settle();
  assert.equal(a.connection.sent.length, sent);
  assert.deepEqual(a.lines, []);

  a.call.control("share");
  a.call.hangUp();
  const late = stream("video");
  a.media.screenRequests[1].resolve(late);
  await settle();
  assert.equal(late.getTracks()[0].readyState, "ended");
  assert.ok(!a.connection.sent.some((m) => m.action === "screen-on"));
});

test("screen sharing is never offered where this end cannot capture", async () => {
  const a = makeCall({ canCaptureScreen: false });
  a.call.setScreenSharing(true);
  assert.equal(a.call.screenAllowed, false);
});

// The other end's sound must not depend on its picture: after a video call
// or a share, the old video track stays but carries no frames.
test("the other end's sound plays apart from its picture, whatever tracks earlier calls left", async () => {
  const pair = makePair();
  const { a, b, deliver } = pair;
  const remoteAudio = new FakeTrack("audio");
  const remoteVideo = new FakeTrack("video");
  await connected(pair, { video: true });
  a.call.handleTrack({ track: remoteAudio });
  a.call.handleTrack({ track: remoteVideo });
  a.call.handleTrack({ track: remoteVideo });
  assert.deepEqual(a.call.remote.getTracks(), [remoteAudio, remoteVideo]);
  let [audio, video] = a.ui.last("playRemote");
  assert.deepEqual(audio.getTracks(), [remoteAudio]);
  assert.deepEqual(video.getTracks(), [remoteVideo]);

  a.call.hangUp();
  deliver();
  // A voice call on the same connection: no new track events.
  await connected(pair, { video: false });
  [audio, video] = a.ui.last("playRemote");
  assert.deepEqual(audio.getTracks(), [remoteAudio], "the sound has its own stream");
  assert.equal(video, null, "no frameless video beside it");

  // The other end shares its screen: now the picture shows too.
  b.call.setScreenSharing(true);
  a.call.handleMessage({ action: "screen-on", video: false });
  [audio, video] = a.ui.last("playRemote");
  assert.deepEqual(audio.getTracks(), [remoteAudio]);
  assert.deepEqual(video.getTracks(), [remoteVideo]);
  a.call.handleMessage({ action: "screen-off", video: false });
  [audio, video] = a.ui.last("playRemote");
  assert.equal(video, null);
});

test("tracks arriving before the call is active are kept and played once it is", async () => {
  const pair = makePair();
  const { a } = pair;
  const track = new FakeTrack("audio");
  a.call.handleTrack({ track });
  assert.deepEqual(a.ui.named("playRemote"), []);
  await connected(pair, { video: false });
  assert.deepEqual(a.ui.last("playRemote")[0].getTracks(), [track]);
  a.call.handleTrack({});
  a.call.handleTrack(null);
  assert.deepEqual(a.call.remote.getTracks(), [track]);
});

test("dispose stops everything and tells the other end nothing", async () => {
  const pair = makePair();
  const local = stream("audio", "video");
  await connected(pair, { callerMedia: local });
  const { a, b, clock } = pair;
  b.call.dispose();
  const sent = a.connection.sent.length;
  a.call.dispose();
  assert.equal(a.connection.sent.length, sent);
  assert.equal(a.call.state, "idle");
  assert.ok(local.getTracks().every((t) => t.readyState === "ended"));
  assert.equal(clock.pending, 0);
  a.call.handleMessage({ action: "invite", video: false });
  a.call.start(false);
  assert.equal(a.call.state, "idle", "a disposed call takes no more calls");
});

test("call time is minutes and two-digit seconds", () => {
  for (const [ms, text] of [[0, "0:00"], [999, "0:00"], [65_000, "1:05"], [600_000, "10:00"], [3_723_000, "62:03"]]) {
    assert.equal(formatDuration(ms), text);
  }
});

