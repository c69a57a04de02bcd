// One voice or video call at a time over an open chat's connection, with
// screen sharing during it. The call's signalling travels as CALL messages
// inside the encrypted channel; the media travel on the chat's own peer
// connection, renegotiated over that channel by the connection.
//
// Everything the call touches comes in through its options, so the rules
// below run the same against the page and against test fakes:
//   connection   the chat's Connection (`send`, `enableRenegotiation`, `peer`)
//   onSystem     adds a system line to the conversation
//   onBusyChange told whether a call is ringing or running after every change
//   ui           the call screen and banner operations (ui/call-screen.js)
//   media        { getCallMedia(video), getScreenMedia() }
//   alerts       { startRinging(), stopRinging() }
//   timers       { setTimeout, clearTimeout, setInterval, clearInterval }
//   now          the clock in milliseconds
//   createStream (tracks) → a media stream holding them
//   canCaptureScreen   whether this web view can capture a screen
//   permissionHint     appended to the line about unusable devices

import { CALL_RING_TIMEOUT_MS } from "../config.js";
import { encode, MessageType } from "../messages.js";
import { remoteMedia } from "./remote.js";

export const CALL_TEXTS = Object.freeze({
  calling: "Calling\u2026",
  incomingVideo: "Incoming video call",
  incomingVoice: "Incoming voice call",
  noAnswer: "No answer.",
  missed: "Missed call.",
  declined: "Call declined.",
  youDeclined: "You declined the call.",
  busy: "They\u2019re busy right now.",
  cancelled: "Call cancelled.",
  // The other end ended a call that was still ringing here. Its own controls
  // never send that, so it is an end without a call time to show.
  endedWhileRinging: "Call ended.",
  mediaFailed: "Couldn\u2019t use your microphone or camera. ",
  noCamera: "Your camera can\u2019t be used, so they\u2019ll hear you but not see you.",
  summary: "Call ended \u00b7 ",
});

// Whole seconds as minutes, a colon and two-digit seconds.
export function formatDuration(ms) {
  const seconds = Math.max(0, Math.floor(ms / 1000));
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, "0")}`;
}

const noop = () => {};

function stopTracks(stream) {
  if (!stream) return;
  for (const track of stream.getTracks()) {
    try {
      track.stop();
    } catch {
      // Already stopped.
    }
  }
}

// A promise-returning media operation that may also throw at once.
function quietly(operation) {
  try {
    Promise.resolve(operation()).catch(noop);
  } catch {
    // Ignored like an asynchronous failure.
  }
}

export class Call {
  constructor(options) {
    this.connection = options.connection;
    this.onSystem = options.onSystem ?? noop;
    this.onBusyChange = options.onBusyChange ?? noop;
    this.ui = options.ui;
    this.media = options.media;
    this.alerts = options.alerts ?? { startRinging: noop, stopRinging: noop };
    this.timers = options.timers ?? {
      setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
      clearTimeout: (id) => globalThis.clearTimeout(id),
      setInterval: (fn, ms) => globalThis.setInterval(fn, ms),
      clearInterval: (id) => globalThis.clearInterval(id),
    };
    this.now = options.now ?? (() => Date.now());
    this.createStream = options.createStream ?? ((tracks) => new globalThis.MediaStream(tracks));
    this.canCaptureScreen = options.canCaptureScreen === true;
    this.permissionHint = options.permissionHint ?? "";

    this.state = "idle";
    this.video = false;
    this.local = null;
    this.remote = this.createStream([]);
    this.timer = null;
    this.clock = null;
    this.startedAt = 0;
    this.screen = null;
    this.screenAllowed = false;
    this.remoteSharing = false;
    this.muted = false;
    this.cameraOff = false;
    // Which call a pending wait (opening media, a screen picker) belongs to:
    // every reset starts a new one, so a late answer for an ended call is
    // recognised even when another call has begun meanwhile.
    this.serial = 0;
    this.capturing = false;
    this.disposed = false;
  }

  get busy() {
    return this.state !== "idle";
  }

  setState(state) {
    this.state = state;
    this.onBusyChange(state !== "idle");
  }

  send(action, video = this.video) {
    this.connection.send(encode(MessageType.CALL, { action, video: video === true }));
  }

  duration() {
    return formatDuration(this.now() - this.startedAt);
  }

  summary() {
    return CALL_TEXTS.summary + this.duration();
  }

  startRingTimeout(expire) {
    this.cancelRingTimeout();
    this.timer = this.timers.setTimeout(() => {
      this.timer = null;
      expire();
    }, CALL_RING_TIMEOUT_MS);
  }

  cancelRingTimeout() {
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.timer = null;
  }

  // Opens the camera and microphone for the call in `state`. False when they
  // cannot be had (the call ends, after `onFail`) or the call moved on while
  // they opened (they are stopped again).
  async openLocalMedia(state, onFail = () => {}) {
    const serial = this.serial;
    let stream;
    try {
      stream = await this.media.getCallMedia(this.video);
    } catch {
      if (serial !== this.serial) return false;
      onFail();
      this.reset();
      this.onSystem(CALL_TEXTS.mediaFailed + this.permissionHint);
      return false;
    }
    if (serial !== this.serial || this.state !== state) {
      stopTracks(stream);
      return false;
    }
    this.local = stream;
    this.noteMissingCamera();
    return true;
  }

  // The header's call buttons.
  async start(video) {
    if (this.disposed || this.state !== "idle") return;
    this.video = video === true;
    this.setState("outgoing");
    if (!(await this.openLocalMedia("outgoing"))) return;
    this.showScreen(CALL_TEXTS.calling);
    this.send("invite");
    this.startRingTimeout(() => {
      this.send("end");
      this.reset();
      this.onSystem(CALL_TEXTS.noAnswer);
    });
  }

  // Every CALL message from the other end; one that does not fit the current
  // state is ignored.
  handleMessage(message) {
    if (this.disposed || !message) return;
    const { action } = message;
    const state = this.state;
    if (action === "invite") {
      if (state !== "idle") {
        this.send("busy", message.video === true);
        return;
      }
      this.video = message.video === true;
      this.setState("incoming");
      this.ui.showCallBanner(this.video ? CALL_TEXTS.incomingVideo : CALL_TEXTS.incomingVoice);
      this.alerts.startRinging();
      this.startRingTimeout(() => {
        this.reset();
        this.onSystem(CALL_TEXTS.missed);
      });
      return;
    }
    if (state === "outgoing") {
      if (action === "accept") this.activate();
      else if (action === "decline") this.finish(CALL_TEXTS.declined);
      else if (action === "busy") this.finish(CALL_TEXTS.busy);
      else if (action === "end") this.finish(CALL_TEXTS.endedWhileRinging);
    } else if (state === "incoming") {
      if (action === "end") this.finish(CALL_TEXTS.missed);
    } else if (state === "active") {
      if (action === "screen-on") this.setRemoteSharing(true);
      else if (action === "screen-off") this.setRemoteSharing(false);
      else if (action === "end") this.finish(this.summary());
    }
  }

  // Every media track the peer connection receives.
  handleTrack(event) {
    const track = event?.track;
    if (!track) return;
    if (!this.remote.getTracks().includes(track)) this.remote.addTrack(track);
    if (this.state === "active") this.playRemote();
  }

  setScreenSharing(allowed) {
    this.screenAllowed = allowed === true && this.canCaptureScreen;
    this.ui.setShareButton(this.screenAllowed && this.state === "active");
  }

  // The banner's "Accept".
  async accept() {
    if (this.disposed || this.state !== "incoming") return;
    this.cancelRingTimeout();
    this.alerts.stopRinging();
    this.ui.hideCallBanner();
    if (!(await this.openLocalMedia("incoming", () => this.send("decline")))) return;
    this.send("accept");
    this.activate();
  }

  // The banner's "Decline".
  decline() {
    if (this.state !== "incoming") return;
    this.send("decline");
    this.finish(CALL_TEXTS.youDeclined);
  }

  hangUp() {
    if (this.state === "idle") return;
    this.send("end");
    this.finish(this.state === "active" ? this.summary() : CALL_TEXTS.cancelled);
  }

  // The call screen's and banner's controls, by name.
  control(action) {
    if (action === "accept") return this.accept();
    if (action === "decline") return this.decline();
    if (action === "hang-up") return this.hangUp();
    if (action === "mute") return this.toggle("audio");
    if (action === "camera") return this.toggle("video");
    if (action === "share") return this.screen ? this.stopSharing() : this.startSharing();
    return undefined;
  }

  // Mute and camera: the tracks stay on the connection; only their content
  // stops while the button is pressed.
  toggle(kind) {
    if (!this.local) return;
    const pressed = kind === "audio" ? !this.muted : !this.cameraOff;
    if (kind === "audio") this.muted = pressed;
    else this.cameraOff = pressed;
    for (const track of this.local.getTracks()) if (track.kind === kind) track.enabled = !pressed;
    this.ui.setCallToggle(kind === "audio" ? "mute" : "camera", pressed);
  }

  async startSharing() {
    if (this.state !== "active" || !this.screenAllowed || this.screen || this.capturing) return;
    const serial = this.serial;
    this.capturing = true;
    let stream;
    try {
      stream = await this.media.getScreenMedia();
    } catch {
      // The picker was closed or capture refused: nothing to say.
      return;
    } finally {
      this.capturing = false;
    }
    if (serial !== this.serial || this.state !== "active") {
      stopTracks(stream);
      return;
    }
    this.screen = stream;
    const track = stream.getVideoTracks()[0] ?? null;
    if (track) {
      // The web view's own "Stop sharing" control ends the track.
      track.addEventListener("ended", () => {
        if (this.screen === stream) this.stopSharing();
      });
    }
    quietly(() => this.connection.peer.setVideoTrack(track, stream));
    this.send("screen-on");
    this.ui.setCallSharing(true);
    this.ui.setCallToggle("share", true);
  }

  stopSharing() {
    if (!this.screen) return;
    stopTracks(this.screen);
    this.screen = null;
    this.ui.setCallSharing(false);
    this.ui.setCallToggle("share", false);
    if (this.state !== "active") return;
    const camera = this.video && this.local ? (this.local.getVideoTracks()[0] ?? null) : null;
    quietly(() => this.connection.peer.setVideoTrack(camera, this.local));
    this.send("screen-off");
  }

  // Stops everything without telling the other end: the chat has ended.
  dispose() {
    this.disposed = true;
    this.reset();
  }

  // Both ends, when the call is answered.
  activate() {
    this.cancelRingTimeout();
    this.setState("active");
    this.startedAt = this.now();
    this.connection.enableRenegotiation();
    quietly(() => this.connection.peer.setLocalMedia(this.local));
    this.showScreen(this.duration());
    this.playRemote();
    this.clock = this.timers.setInterval(() => {
      if (this.state === "active") this.ui.setCallStatus(this.duration());
    }, 1000);
  }

  showScreen(status) {
    const camera = this.hasCamera();
    this.ui.showCallScreen({
      voice: !this.video,
      local: camera ? this.local : null,
      share: this.screenAllowed && this.state === "active",
      status,
      muted: this.muted,
      cameraOff: this.cameraOff,
    });
  }

  hasCamera() {
    return Boolean(this.local && this.local.getVideoTracks().length > 0);
  }

  noteMissingCamera() {
    if (this.video && !this.hasCamera()) this.onSystem(CALL_TEXTS.noCamera);
  }

  setRemoteSharing(on) {
    this.remoteSharing = on;
    this.ui.setRemoteSharing(on);
    this.playRemote();
  }

  // Sound on its own element, the picture only when this call shows one;
  // both rebuilt from the tracks that are there now.
  playRemote() {
    const { audio, video } = remoteMedia(this.remote.getTracks(), {
      video: this.video,
      remoteSharing: this.remoteSharing,
    });
    this.ui.playRemote(
      audio.length ? this.createStream(audio) : null,
      video.length ? this.createStream(video) : null,
    );
  }

  finish(line) {
    this.reset();
    this.onSystem(line);
  }

  reset() {
    this.serial += 1;
    this.cancelRingTimeout();
    if (this.clock !== null) this.timers.clearInterval(this.clock);
    this.clock = null;
    this.alerts.stopRinging();

    if (this.screen) stopTracks(this.screen);
    this.screen = null;
    this.remoteSharing = false;
    this.ui.setCallSharing(false);
    this.ui.setRemoteSharing(false);
    this.ui.setShareButton(false);

    const hadLocal = this.local !== null;
    stopTracks(this.local);
    this.local = null;
    this.muted = false;
    this.cameraOff = false;
    if (hadLocal || this.state === "active") quietly(() => this.connection.peer.setLocalMedia(null));

    this.ui.hideCallBanner();
    this.ui.hideCallScreen();
    if (this.state !== "idle") this.setState("idle");
  }
}
