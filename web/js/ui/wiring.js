// `init`: keeps the controller's callbacks and wires every control of the
// screens, the header and the dialogs to them.

import { copyInvite, useClipboardWriter } from "./copy.js";
import { closeAllDialogs, closeDialog, openDialog, wireChoice, wireClosers } from "./dialogs.js";
import { initSettings, refreshSettings } from "./settings.js";
import { initMessageList } from "./message-list.js";
import { initComposer } from "./composer.js";
import { wireCallScreen } from "./call-screen.js";
import { initViewer } from "../viewer.js";

const $ = (id) => document.getElementById(id);

let callbacks = {};

function call(name, ...args) {
  const callback = callbacks[name];
  return typeof callback === "function" ? callback(...args) : undefined;
}

export function openSettings() {
  closeAllDialogs();
  refreshSettings();
  openDialog("settingsDialog");
}

function wireHeader() {
  $("statusChip").addEventListener("click", () => openDialog("verifyDialog"));
  $("infoButton").addEventListener("click", () => openDialog("infoDialog"));
  $("settingsButton").addEventListener("click", openSettings);
  $("voiceCallButton").addEventListener("click", () => call("onCall", false));
  $("videoCallButton").addEventListener("click", () => call("onCall", true));
  $("endButton").addEventListener("click", () => openDialog("confirmEndDialog"));
}

function wireDialogs() {
  wireClosers();
  wireChoice();
  $("confirmEndButton").addEventListener("click", () => {
    closeDialog($("confirmEndDialog"));
    call("onEnd");
  });
  $("verifyMatch").addEventListener("click", () => call("onVerify", true));
  $("verifyMismatch").addEventListener("click", () => {
    closeDialog($("verifyDialog"));
    call("onVerify", false);
  });
}

function wireScreens() {
  $("joinButton").addEventListener("click", () => call("onJoin"));
  $("newRoomButton").addEventListener("click", () => call("onNewRoom"));
  $("newChatButton").addEventListener("click", () => call("onNewChat"));
  const box = $("inviteLink");
  box.addEventListener("click", () => copyInvite());
  box.addEventListener("keydown", (event) => {
    if (event.key !== "Enter" && event.key !== " ") return;
    event.preventDefault();
    copyInvite();
  });
}

// Inside an app: the paste row, and the site's own pages named by origin.
function wireApp(origin) {
  const about = $("aboutLink");
  if (origin) about.href = origin + "/about";
  $("linkSeparator").remove();
  $("downloadLink").remove();
  const row = $("pasteRow");
  const input = $("pasteInput");
  const error = $("pasteError");
  row.hidden = false;
  const take = () => {
    if (input.value.trim() === "") {
      error.hidden = true;
      return;
    }
    error.hidden = call("onPasteInvite", input.value) !== false;
  };
  $("pasteButton").addEventListener("click", take);
  input.addEventListener("keydown", (event) => {
    if (event.key !== "Enter") return;
    event.preventDefault();
    take();
  });
  input.addEventListener("input", () => {
    error.hidden = true;
  });
}

// init(callbacks, { app, origin, copyText, onUnread }): `app` is whether the
// page runs inside an app, `origin` the service's origin, `copyText` a
// clipboard writer replacing the web view's own, `onUnread(count)` told the
// unread count while the page is in the background.
export function init(given, { app = false, origin = "", copyText, onUnread } = {}) {
  callbacks = given ?? {};
  useClipboardWriter(copyText);
  wireHeader();
  wireDialogs();
  wireScreens();
  initSettings(callbacks);
  initMessageList(callbacks, { onUnread, copyText });
  initComposer(callbacks);
  initViewer();
  wireCallScreen(call);
  if (app) wireApp(origin);
}
