// The conversation of one open chat: its message records and every rule of
// its actions on both ends. It draws nothing and holds no connection: it is
// given a way to send, the page's operations, timers and a clock, so the same
// rules run against the real page and against fakes.

import { MessageType, encode } from "../messages.js";
import { CALLS_UNAVAILABLE_LINE, ownFeatures } from "./constants.js";
import * as records from "./records.js";
import * as presence from "./presence.js";
import * as actions from "./actions.js";
import { receive } from "./receive.js";

const noop = () => {};

// options:
//   role            "creator" or "joiner"
//   send(bytes)     queues one chat message; answers a promise that settles
//                   once it was handed to the link (never rejects)
//   goodbye(reason) ends the chat politely ("mismatch")
//   setPadding(on)  whether outgoing messages are padded
//   ui              the page's operations for the list and the composer
//   onVerification({ me, peer })  the code confirmations changed
//   refreshControls()             the header controls may change
//   alert()         an incoming message while in the background may sound
//   callsAvailable  whether this end can take calls
//   call            the call controller, or null
//   files           the file operations: queue, receive, stopOutgoing, stopIncoming
//   readReceipts    this person's stored read-receipts choice
//   timers          { setTimeout, clearTimeout }; now() the clock in ms
export function createConversation(options) {
  const timers = options.timers ?? {
    setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
    clearTimeout: (t) => globalThis.clearTimeout(t),
  };
  const cx = {
    open: true,
    role: options.role,
    ui: options.ui,
    timers,
    now: options.now ?? (() => Date.now()),
    goodbye: options.goodbye ?? noop,
    setPadding: options.setPadding ?? noop,
    onVerification: options.onVerification ?? noop,
    refreshControls: options.refreshControls ?? noop,
    alert: options.alert ?? noop,
    callsAvailable: options.callsAvailable === true,
    call: options.call ?? null,
    files: options.files ?? {},
    messages: new Map(),
    settings: { disappearAfter: 0, version: 0 },
    replyTo: null,
    editing: null,
    typingSent: false,
    typingSentAt: 0,
    typingTimer: null,
    peerFeatures: [],
    readReceipts: options.readReceipts === true,
    peerReadReceipts: false,
    seenTimer: null,
    lastSeenSent: null,
    verifiedByMe: false,
    verifiedByPeer: false,
  };
  const rawSend = options.send;
  // Nothing leaves once the chat has ended.
  cx.sendBytes = (bytes) => (cx.open ? Promise.resolve(rawSend(bytes)) : Promise.resolve());
  cx.sendJson = (type, body) => cx.sendBytes(encode(type, body));

  const guard =
    (fn) =>
    (...args) =>
      fn(cx, ...args);

  return {
    // Sent once when the chat opens: this end's setting and features.
    announce() {
      if (!cx.open) return;
      cx.sendJson(MessageType.SETTINGS, {
        disappearAfter: cx.settings.disappearAfter,
        version: cx.settings.version,
        features: ownFeatures(cx.callsAvailable),
      });
      if (!cx.callsAvailable) cx.ui.addSystem(CALLS_UNAVAILABLE_LINE);
    },
    receive: guard(receive),
    send: guard(actions.send),
    sendText: guard(actions.sendText),
    typingChanged: guard(presence.typingChanged),
    stopTyping: guard(presence.stopTyping),
    verify: guard(actions.verify),
    startReply: guard(actions.startReply),
    cancelReply: guard(actions.cancelReply),
    toggleReaction: guard(actions.toggleReaction),
    deleteMessage: guard(actions.deleteMessage),
    setDisappearing: guard(actions.setDisappearing),
    startEdit: guard(actions.startEdit),
    editLast: guard(actions.editLast),
    cancelEdit: guard(actions.cancelEdit),
    setReadReceipts: guard(presence.setReadReceipts),
    sendSeen: guard(presence.sendSeen),
    // Shared with the files in the chat.
    quoteFor: guard(records.quoteFor),
    requote: guard(records.requote),
    remember: guard(records.remember),
    expireLater: guard(records.expireLater),
    forget: guard(records.forget),
    incoming: guard(presence.incoming),
    setPeerFeatures: guard(presence.setPeerFeatures),
    hasFeature: guard(presence.hasFeature),
    bothSeeReceipts: guard(presence.bothSeeReceipts),
    get messages() {
      return cx.messages;
    },
    get settings() {
      return { ...cx.settings };
    },
    get verification() {
      return { me: cx.verifiedByMe, peer: cx.verifiedByPeer };
    },
    get peerFeatures() {
      return cx.peerFeatures.slice();
    },
    get replyTo() {
      return cx.replyTo;
    },
    get editing() {
      return cx.editing;
    },
    // The chat ended: every timer stops and every record is dropped.
    dispose() {
      if (!cx.open) return;
      cx.open = false;
      for (const record of cx.messages.values()) {
        if (record.timer !== null) cx.timers.clearTimeout(record.timer);
      }
      cx.messages.clear();
      if (cx.typingTimer !== null) cx.timers.clearTimeout(cx.typingTimer);
      if (cx.seenTimer !== null) cx.timers.clearTimeout(cx.seenTimer);
      cx.typingTimer = cx.seenTimer = null;
      cx.replyTo = cx.editing = null;
    },
  };
}
