// `init`: keeps the controller's callbacks and wires every control of the
// screens, the header and the dialogs to them. `loadChatView` brings in the
// open chat's part of the page (message list, composer, file cards, call
// screen, image viewer) and wires it to the same callbacks.

import { copyInvite, useClipboardWriter } from "./copy.js";
import { closeAllDialogs, closeDialog, openDialog, wireChoice, wireClosers } from "./dialogs.js";
import { initSettings, refreshSettings } from "./settings.js";
import { composerEnabled } from "./screens.js";

const $ = (id) => document.getElementById(id);

let callbacks = {};
let chatOptions = {};
let chatView = null;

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

// Files dragged onto the page while the composer is off are refused, so the
// browser never opens one in place of the page; from the first moment, not
// only once the composer (which takes them while it is on) has loaded.
function refuseDrops() {
  const carriesFiles = (event) => Array.from(event.dataTransfer?.types ?? []).includes("Files");
  for (const type of ["dragenter", "dragover", "drop"]) {
    document.addEventListener(type, (event) => {
      if (!carriesFiles(event) || composerEnabled()) return;
      event.preventDefault();
      if (event.dataTransfer) event.dataTransfer.dropEffect = "none";
    });
  }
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
  refuseDrops();
  chatOptions = { onUnread, copyText };
  if (app) wireApp(origin);
}

// The open chat's part of the page, loaded once and wired on arrival;
// completes with its operations. A failed load may be tried again.
export function loadChatView() {
  chatView ??= import("./chat-view.js").then(
    (view) => {
      view.initChatView(call, callbacks, chatOptions);
      return view;
    },
    (error) => {
      chatView = null;
      throw error;
    },
  );
  return chatView;
}
