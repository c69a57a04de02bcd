// What the conversation does with each chat message the other end sends.
// Every message is already checked by the codec; here messages about unknown
// or deleted messages, or about the wrong sender's messages, are ignored.

import { MessageType } from "../messages.js";
import { EDIT_ACCEPT_MS, DECLINED_CALL_LINE, disappearingLine } from "./constants.js";
import { remember, quoteFor, react, forget, expireLater, requote } from "./records.js";
import {
  hideTyping,
  receiveTyping,
  incoming,
  receivePrefs,
  receiveSeen,
  receiveReceipt,
  setPeerFeatures,
} from "./presence.js";

export function receive(cx, message) {
  if (!cx.open || !message) return;
  switch (message.type) {
    case MessageType.TEXT:
      return receiveText(cx, message);
    case MessageType.RECEIPT:
      return receiveReceipt(cx, message.id);
    case MessageType.TYPING:
      return receiveTyping(cx, message.typing === true);
    case MessageType.VERIFIED:
      if (!cx.verifiedByPeer) {
        cx.verifiedByPeer = true;
        cx.onVerification({ me: cx.verifiedByMe, peer: cx.verifiedByPeer });
      }
      return;
    case MessageType.FILE_OFFER:
    case MessageType.FILE_CHUNK:
    case MessageType.FILE_CANCEL:
      return cx.files.receive?.(message);
    case MessageType.REACTION: {
      const record = cx.messages.get(message.id);
      if (record && !record.deleted) react(cx, message.id, "them", message.emoji, message.on);
      return;
    }
    case MessageType.DELETE:
      return receiveDelete(cx, message.id);
    case MessageType.SETTINGS:
      return receiveSettings(cx, message);
    case MessageType.CALL:
      return receiveCall(cx, message);
    case MessageType.EDIT:
      return receiveEdit(cx, message);
    case MessageType.PREFS:
      return receivePrefs(cx, message.readReceipts === true);
    case MessageType.SEEN:
      return receiveSeen(cx, message.id);
    default:
      // Types handled by the connection itself, or unknown ones.
      return;
  }
}

function receiveText(cx, message) {
  if (cx.messages.has(message.id)) return;
  hideTyping(cx);
  remember(cx, message.id, { from: "them", kind: "text", text: message.text });
  cx.ui.addMessage({ id: message.id, from: "them", text: message.text, quote: quoteFor(cx, message.replyTo) });
  expireLater(cx, message.id, message.expiresIn);
  incoming(cx);
  cx.sendJson(MessageType.RECEIPT, { id: message.id });
}

// Only the sender of a message can delete it.
function receiveDelete(cx, id) {
  const record = cx.messages.get(id);
  if (!record || record.from !== "them" || record.deleted) return;
  cx.files.stopIncoming?.(id);
  forget(cx, id, true);
}

function receiveEdit(cx, message) {
  const record = cx.messages.get(message.id);
  if (!record || record.from !== "them" || record.kind !== "text" || record.deleted) return;
  if (cx.now() - record.at > EDIT_ACCEPT_MS) return;
  record.text = message.text;
  cx.ui.editMessage(message.id, message.text);
  requote(cx, message.id);
}

// The newest change of the disappearing time wins; on a tie the room maker's.
function receiveSettings(cx, message) {
  if (Array.isArray(message.features)) setPeerFeatures(cx, message.features);
  const { disappearAfter, version } = message;
  if (version < cx.settings.version || (version === cx.settings.version && cx.role === "creator")) return;
  const before = cx.settings.disappearAfter;
  cx.settings = { disappearAfter, version };
  cx.ui.setDisappearing(disappearAfter);
  if (disappearAfter !== before) cx.ui.addSystem(disappearingLine("They", disappearAfter));
}

function receiveCall(cx, message) {
  if (cx.call) {
    cx.call.handleMessage(message);
    return;
  }
  if (message.action !== "invite") return;
  cx.sendJson(MessageType.CALL, { action: "decline", video: message.video === true });
  cx.ui.addSystem(DECLINED_CALL_LINE);
}

