// The three full-card screens (invite, join, end), the header controls and
// the composer's enabled state: everything the first screen needs.

import { drawQr } from "./qr.js";
import { setInviteLink } from "./copy.js";
import { closeAllDialogs, closeMessageMenu } from "./dialogs.js";
import { disappearRadios } from "./settings.js";
import { setStatus } from "./status.js";

const $ = (id) => document.getElementById(id);

export const ENDED = Object.freeze({
  "you-ended": ["Chat ended", "You ended the chat. Its messages are gone from this page."],
  "peer-ended": ["Chat ended", "The other person ended the chat. Its messages are gone from this page."],
  "peer-left": [
    "They left",
    "The other person closed the chat or lost their connection. Its messages are gone from this page.",
  ],
  mismatch: [
    "Chat closed: the codes didn’t match",
    "Someone may have been listening in. Start a new chat and send the link a different way.",
  ],
  "peer-mismatch": [
    "Chat closed: the codes didn’t match",
    "The other person saw a different code, so someone may have been listening in. Start a new chat and send the link a different way.",
  ],
  expired: ["Invite expired", "Nobody joined in time. Start a new chat to get a fresh link."],
  unavailable: [
    "This link can’t be used",
    "It was already used, it expired, or the person who made it closed their tab. Ask them for a new link.",
  ],
  "invalid-link": [
    "This link is incomplete",
    "Part of the invite link is missing. Ask for the full link and open it again.",
  ],
  "connect-failed": [
    "Couldn’t connect",
    "A direct connection couldn’t be made. A firewall or a strict network may be blocking it. Try another network, like the same Wi-Fi for both of you.",
  ],
  "handshake-failed": [
    "Couldn’t secure the chat",
    "The secure connection couldn’t be set up. The link may be wrong, or something is interfering. Start a new chat.",
  ],
  tampered: [
    "Chat closed for safety",
    "Something unexpected arrived over the secure connection, so the chat was closed. Start a new chat.",
  ],
  "network-lost": ["Connection lost", "The connection dropped and couldn’t recover."],
  "server-lost": ["Couldn’t reach the server", "The connection to the server was lost before the chat started."],
  "rate-limited": ["Too many new chats", "Too many chats were started from your network. Wait a minute and try again."],
  busy: ["The server is busy", "Too many chats are open right now. Try again in a little while."],
  unsupported: [
    "This browser isn’t supported",
    "Quillo needs a current browser with WebRTC and Web Crypto, opened over HTTPS.",
  ],
});
export const WARNINGS = Object.freeze(["mismatch", "peer-mismatch", "handshake-failed", "tampered"]);

const OVERLAYS = ["inviteScreen", "joinScreen", "endedScreen"];
const COMPOSER_CONTROLS = ["messageInput", "sendButton", "attachButton", "micButton", "emojiButton", "fileInput"];

let composerOn = false;

function showOverlay(id) {
  for (const other of OVERLAYS) $(other).hidden = other !== id;
}

export function hideOverlays() {
  showOverlay(null);
}

// Lays out, out of sight, a copy of the header's "End chat" button, which
// the page shows once the other end is there: the first layout of its text
// looks its font up, 10–30 ms of the page's thread in WebKitGTK, better
// spent while the invite is on screen than as the chat starts connecting.
export function prepareNextScreens() {
  const end = $("endButton");
  if (!end?.parentNode) return;
  const copy = end.cloneNode(true);
  copy.removeAttribute("id");
  copy.hidden = false;
  copy.tabIndex = -1;
  copy.setAttribute("aria-hidden", "true");
  Object.assign(copy.style, { position: "fixed", top: "0", left: "-10000px", visibility: "hidden" });
  end.parentNode.append(copy);
  copy.getBoundingClientRect();
  copy.remove();
}

export function setChatControls({ end, call }) {
  $("endButton").hidden = !end;
  $("voiceCallButton").hidden = !call;
  $("videoCallButton").hidden = !call;
}

export function setComposerEnabled(enabled) {
  composerOn = Boolean(enabled);
  for (const id of COMPOSER_CONTROLS) {
    const control = $(id);
    if (control) control.disabled = !composerOn;
  }
  for (const radio of disappearRadios()) radio.disabled = !composerOn;
}

// Whether the composer (and paste and drop) take input now.
export function composerEnabled() {
  return composerOn;
}

export function showInvitePending() {
  setInviteLink("");
  $("qrCode").hidden = true;
  showOverlay("inviteScreen");
}

export function showInvite(link) {
  setInviteLink(link);
  const canvas = $("qrCode");
  drawQr(canvas, link);
  canvas.hidden = false;
  // For the benchmarks: the moment a usable invite is on screen.
  globalThis.performance?.mark?.("invite-shown");
}

export function showJoin(appLink) {
  $("ipNotice").textContent = "The other person will be able to see your IP address.";
  const inApp = document.documentElement.classList.contains("app");
  $("appLinkRow").hidden = inApp;
  $("appLink").href = appLink;
  showOverlay("joinScreen");
  $("joinButton").focus();
}

// How the end screen clears the conversation from the page: set by the
// chat's part of the page once it is loaded (before that there is nothing
// to clear).
let clearConversation = () => {};

export function setConversationClear(clear) {
  clearConversation = typeof clear === "function" ? clear : () => {};
}

export function showEnded(reason) {
  const [title, text] = ENDED[reason] ?? ENDED["network-lost"];
  closeAllDialogs();
  closeMessageMenu();
  clearConversation();
  setComposerEnabled(false);
  $("recordingBar").hidden = true;
  $("replyBar").hidden = true;
  $("typingIndicator").hidden = true;
  setChatControls({ end: false, call: false });
  setStatus("Ended", "neutral", false);
  const screen = $("endedScreen");
  $("endedTitle").textContent = title;
  $("endedText").textContent = text;
  screen.dataset.tone = WARNINGS.includes(reason) ? "warning" : "neutral";
  showOverlay("endedScreen");
  $("newChatButton").focus();
}
