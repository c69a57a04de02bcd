// What this person does to the conversation: send, reply, react, delete,
// edit, verify the code and change disappearing messages.

import { MessageType, REACTIONS, DISAPPEAR_OPTIONS, MAX_VERSION, randomId, encodeVerified } from "../messages.js";
import { MAX_TEXT_LENGTH } from "../config.js";
import { EDIT_WINDOW_MS, disappearingLine } from "./constants.js";
import { remember, quoteFor, react, forget, expireLater, requote } from "./records.js";
import { stopTyping, hasFeature } from "./presence.js";

// The composer's Send: `text` trimmed, `files` the staged list, `original`
// the choice to send pictures as they are.
export function send(cx, text, files = [], original = false) {
  if (!cx.open) return;
  if (cx.editing !== null) {
    saveEdit(cx, text);
    return;
  }
  stopTyping(cx);
  const replyTo = cx.replyTo;
  cx.replyTo = null;
  if (files.length === 1 && text && !replyTo) {
    cx.files.queue?.(files[0], text, original);
    return;
  }
  if (text) sendText(cx, text, replyTo);
  for (const file of files) cx.files.queue?.(file, "", original);
}

export function sendText(cx, text, replyTo = null) {
  // The box holds at most MAX_TEXT_LENGTH characters; a longer text would be
  // refused by the other end and end the chat.
  if (typeof text !== "string" || text === "" || text.length > MAX_TEXT_LENGTH) return null;
  const id = randomId();
  const expiresIn = cx.settings.disappearAfter;
  const target = replyTo && cx.messages.has(replyTo) ? replyTo : null;
  remember(cx, id, { from: "me", kind: "text", text });
  cx.ui.addMessage({ id, from: "me", text, quote: quoteFor(cx, target) });
  expireLater(cx, id, expiresIn);
  const body = { id, text };
  if (target) body.replyTo = target;
  if (expiresIn) body.expiresIn = expiresIn;
  cx.sendJson(MessageType.TEXT, body).then(() => {
    if (cx.open && cx.messages.has(id)) cx.ui.markSent(id);
  });
  return id;
}

// "Codes match" (true) or "They don’t match" (false).
export function verify(cx, match) {
  if (!cx.open) return;
  if (match !== true) {
    cx.goodbye("mismatch");
    return;
  }
  if (cx.verifiedByMe) return;
  cx.verifiedByMe = true;
  cx.sendBytes(encodeVerified());
  cx.onVerification({ me: cx.verifiedByMe, peer: cx.verifiedByPeer });
}

export function startReply(cx, id) {
  const record = cx.messages.get(id);
  if (!cx.open || !record || record.deleted) return;
  cx.replyTo = id;
  cx.ui.startReply(quoteFor(cx, id));
}

export function cancelReply(cx) {
  cx.replyTo = null;
}

export function toggleReaction(cx, id, emoji) {
  const record = cx.messages.get(id);
  if (!cx.open || !record || record.deleted || !REACTIONS.includes(emoji)) return;
  const on = !record.reactions.get(emoji)?.has("me");
  react(cx, id, "me", emoji, on);
  cx.sendJson(MessageType.REACTION, { id, emoji, on });
}

// "Delete for everyone": only this person's own, not yet deleted messages.
export function deleteMessage(cx, id) {
  const record = cx.messages.get(id);
  if (!cx.open || !record || record.from !== "me" || record.deleted) return;
  cx.files.stopOutgoing?.(id);
  forget(cx, id, true);
  cx.sendJson(MessageType.DELETE, { id });
}

export function setDisappearing(cx, seconds) {
  if (!cx.open || !DISAPPEAR_OPTIONS.includes(seconds) || seconds === cx.settings.disappearAfter) return;
  if (cx.settings.version >= MAX_VERSION) return;
  cx.settings = { disappearAfter: seconds, version: cx.settings.version + 1 };
  cx.sendJson(MessageType.SETTINGS, { disappearAfter: seconds, version: cx.settings.version });
  cx.ui.setDisappearing(seconds);
  cx.ui.addSystem(disappearingLine("You", seconds));
}

export function canEdit(cx, record) {
  return (
    !!record &&
    hasFeature(cx, "edit") &&
    record.from === "me" &&
    record.kind === "text" &&
    !record.deleted &&
    cx.now() - record.at < EDIT_WINDOW_MS
  );
}

export function startEdit(cx, id) {
  const record = cx.messages.get(id);
  if (!cx.open || !canEdit(cx, record)) return;
  cx.editing = id;
  cx.replyTo = null;
  cx.ui.startEdit(record.text);
}

// The Up key in an empty box: this person's newest text that is not deleted.
export function editLast(cx) {
  let newest = null;
  for (const record of cx.messages.values()) {
    if (record.from === "me" && record.kind === "text" && !record.deleted) newest = record;
  }
  if (newest) startEdit(cx, newest.id);
}

export function cancelEdit(cx) {
  cx.editing = null;
  cx.ui.clearEdit();
}

function saveEdit(cx, text) {
  const id = cx.editing;
  cx.editing = null;
  cx.ui.clearEdit();
  const record = cx.messages.get(id);
  if (!text || text.length > MAX_TEXT_LENGTH || !canEdit(cx, record) || text === record.text) return;
  record.text = text;
  cx.ui.editMessage(id, text);
  requote(cx, id);
  cx.sendJson(MessageType.EDIT, { id, text });
}
