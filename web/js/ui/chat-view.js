// The open chat's part of the page: the message list and its menu, the
// composer and emoji picker, file cards, the call screen and the image
// viewer. The first screen (invite, join or end) is drawn without them; the
// page module loads this once that screen is up (`loadChatView`), so it is
// ready before the other end joins.

import { el } from "../dom.js";
import { initViewer } from "../viewer.js";
import { addSystem, clearMessages, initMessageList } from "./message-list.js";
import { initComposer } from "./composer.js";
import { wireCallScreen } from "./call-screen.js";
import { openDialog } from "./dialogs.js";
import { hideOverlays, setComposerEnabled, setConversationClear } from "./screens.js";

export {
  addSystem,
  clearMessages,
  addMessage,
  markSent,
  markDelivered,
  markSeen,
  clearSeen,
  editMessage,
  markDeleted,
  removeMessage,
  setReactions,
  updateQuotes,
  showTyping,
  setFeatures,
  noteIncoming,
  newestInView,
  setBackground,
  objectUrl,
  formatBytes,
} from "./message-list.js";
export {
  startEdit,
  clearEdit,
  startReply,
  setReply,
  clearReply,
  showRecording,
  setRecordingTime,
} from "./composer.js";
export { addFile, setFileProgress, completeFile, setFileState, setRecordingAvailable } from "./file-cards.js";
export {
  hideCallBanner,
  hideCallScreen,
  playRemote,
  setCallSharing,
  setCallStatus,
  setCallToggle,
  setRemoteSharing,
  setShareButton,
  showCallBanner,
  showCallScreen,
} from "./call-screen.js";

// Wires the chat's controls to the controller's callbacks (`call(name, …)`
// runs one of them). `options`: onUnread(count), copyText(text).
export function initChatView(call, callbacks, { onUnread, copyText } = {}) {
  initMessageList(callbacks, { onUnread, copyText });
  initComposer(callbacks);
  initViewer();
  wireCallScreen(call);
  setConversationClear(clearMessages);
}

// The chat is open: the screens go, the composer takes input, and the first
// line invites the two to compare the code.
export function openChat() {
  hideOverlays();
  setComposerEnabled(true);
  const compare = el("button", { type: "button", className: "link-button", textContent: "Compare the code" });
  compare.addEventListener("click", () => openDialog("verifyDialog"));
  addSystem([
    "Connected and encrypted end to end. ",
    compare,
    " with the other person to make sure nobody is in the middle.",
  ]);
  document.getElementById("messageInput").focus();
  globalThis.performance?.mark?.("chat-open");
}
