// The incoming-call banner and the call screen: drawing operations for the
// call, and the wiring of their controls to the page's callbacks.
//
// The other end's sound plays from an audio element of its own, never from
// the picture: a video element whose stream holds a video track without
// frames never starts playing, and would take the sound down with it.

import { el } from "../dom.js";

const $ = (id) => document.getElementById(id);

const TOGGLES = Object.freeze({
  mute: { id: "muteButton", off: "Mute", on: "Unmute" },
  camera: { id: "cameraButton", off: "Turn camera off", on: "Turn camera on" },
  share: { id: "shareButton", off: "Share your screen", on: "Stop sharing your screen" },
});

// The callback named `onCallControl` gets the control's action.
const CONTROLS = Object.freeze({
  callAccept: "accept",
  callDecline: "decline",
  hangUpButton: "hang-up",
  muteButton: "mute",
  cameraButton: "camera",
  shareButton: "share",
});

let remoteAudio = null;

function audioElement() {
  if (remoteAudio && remoteAudio.isConnected) return remoteAudio;
  remoteAudio = el("audio", { id: "remoteAudio", autoplay: true, hidden: true });
  $("callScreen").append(remoteAudio);
  return remoteAudio;
}

// call(name, ...args): the page's callback dispatcher.
export function wireCallScreen(call) {
  for (const [id, action] of Object.entries(CONTROLS)) {
    $(id).addEventListener("click", () => call("onCallControl", action));
  }
  // The picture never carries sound (the audio element does).
  $("remoteVideo").muted = true;
}

export function showCallBanner(text) {
  $("callBannerText").textContent = text;
  $("callBanner").hidden = false;
}

export function hideCallBanner() {
  $("callBanner").hidden = true;
}

export function setCallToggle(name, pressed) {
  const toggle = TOGGLES[name];
  if (!toggle) return;
  const button = $(toggle.id);
  const label = pressed ? toggle.on : toggle.off;
  button.setAttribute("aria-pressed", pressed ? "true" : "false");
  button.setAttribute("aria-label", label);
  button.title = label;
}

export function setCallStatus(text) {
  $("callStatus").textContent = text;
}

export function setShareButton(visible) {
  $("shareButton").hidden = !visible;
}

// This end shares its screen: its own picture gives way to the note.
export function setCallSharing(on) {
  $("callScreen").classList.toggle("sharing", on);
  $("sharingNote").hidden = !on;
}

export function setRemoteSharing(on) {
  $("callScreen").classList.toggle("remote-sharing", on);
}

// showCallScreen({ voice, local, share, status, muted, cameraOff }): `local`
// is this end's stream when it has a camera (the camera button and the
// picture show only then), `share` whether the share button shows.
export function showCallScreen({ voice, local, share, status, muted = false, cameraOff = false }) {
  const screen = $("callScreen");
  screen.classList.toggle("voice", voice);
  const localVideo = $("localVideo");
  $("cameraButton").hidden = !local;
  localVideo.hidden = !local;
  if (local) {
    if (localVideo.srcObject !== local) localVideo.srcObject = local;
    localVideo.play().catch(() => {});
  } else {
    localVideo.srcObject = null;
  }
  setShareButton(share);
  setCallStatus(status);
  setCallToggle("mute", muted);
  setCallToggle("camera", cameraOff);
  setCallToggle("share", screen.classList.contains("sharing"));
  screen.hidden = false;
}

const sameTracks = (element, stream) => {
  const current = element.srcObject;
  if (!current || !stream) return current === stream;
  const a = current.getTracks();
  const b = stream.getTracks();
  return a.length === b.length && a.every((t) => b.includes(t));
};

function play(element, stream) {
  if (!sameTracks(element, stream)) element.srcObject = stream;
  if (stream && element.paused) element.play().catch(() => {});
}

// The other end's sound and picture (either may be null).
export function playRemote(audio, video) {
  play(audioElement(), audio);
  play($("remoteVideo"), video);
}

export function hideCallScreen() {
  const screen = $("callScreen");
  screen.hidden = true;
  screen.classList.remove("voice", "sharing", "remote-sharing");
  $("sharingNote").hidden = true;
  $("remoteVideo").srcObject = null;
  $("localVideo").srcObject = null;
  if (remoteAudio) remoteAudio.srcObject = null;
}
