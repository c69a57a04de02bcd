// The page module: the screens, dialogs, status line and settings of the chat
// page, re-exported from the small files under ui/. The controller drives the
// page only through these operations; the page reports back only through the
// callbacks handed to `init`.

export { init, openSettings } from "./ui/wiring.js";
export { setStatus, setVerification } from "./ui/status.js";
export {
  ENDED,
  WARNINGS,
  composerEnabled,
  hideOverlays,
  openChat,
  setChatControls,
  setComposerEnabled,
  showEnded,
  showInvite,
  showInvitePending,
  showJoin,
} from "./ui/screens.js";
export { ask, choose, closeTopLayer } from "./ui/dialogs.js";
export { autoLoadPreference, readReceiptsPreference, setDisappearing } from "./ui/settings.js";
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
} from "./ui/message-list.js";
export {
  startEdit,
  clearEdit,
  startReply,
  setReply,
  clearReply,
  showRecording,
  setRecordingTime,
} from "./ui/composer.js";
export { addFile, setFileProgress, completeFile, setFileState, setRecordingAvailable } from "./ui/file-cards.js";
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
} from "./ui/call-screen.js";
