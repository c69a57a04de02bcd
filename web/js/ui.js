// The page module: the screens, dialogs, status line and settings of the chat
// page, re-exported from the small files under ui/. The controller drives the
// page only through these operations; the page reports back only through the
// callbacks handed to `init`.
//
// What the first screen needs is here from the start. The open chat's part
// (message list, composer, file cards, call screen, image viewer) comes with
// `loadChatView`, which completes with its operations (`openChat`,
// `addMessage`, `addFile`, `showCallScreen`, …; see ui/chat-view.js).

export { init, loadChatView, openSettings } from "./ui/wiring.js";
export { setStatus, setVerification } from "./ui/status.js";
export {
  ENDED,
  WARNINGS,
  composerEnabled,
  hideOverlays,
  prepareNextScreens,
  setChatControls,
  setComposerEnabled,
  showEnded,
  showInvite,
  showInvitePending,
  showJoin,
} from "./ui/screens.js";
export { ask, choose, closeTopLayer } from "./ui/dialogs.js";
// Named here as well as by the screens, so the page asks for the QR Code
// encoder one round of fetches sooner (it is the deepest file of the first
// screen).
export { drawQr } from "./ui/qr.js";
export { autoLoadPreference, readReceiptsPreference, setDisappearing } from "./ui/settings.js";
