// The conversation's record of every message on screen, quotes of messages
// and reactions. Works on the shared conversation context `cx`.

import { plainText } from "../format.js";
import { QUOTE_LENGTH, UNAVAILABLE_SNIPPET } from "./constants.js";

// Keeps a record for a message being shown; `fields` gives from, kind, text, name.
export function remember(cx, id, fields) {
  const record = {
    id,
    from: fields.from,
    kind: fields.kind ?? "text",
    text: fields.text ?? "",
    name: fields.name ?? "",
    at: cx.now(),
    reactions: new Map(),
    timer: null,
    deleted: false,
    transfer: fields.transfer ?? null,
  };
  cx.messages.set(id, record);
  return record;
}

function snippetOf(record) {
  switch (record.kind) {
    case "text":
      return plainText(record.text);
    case "audio":
      return "Voice message";
    case "image":
      return record.text ? "Photo: " + plainText(record.text) : "Photo";
    default:
      return "File: " + record.name;
  }
}

// The quote shown for a reply to `id`: null without an id.
export function quoteFor(cx, id) {
  if (!id) return null;
  const record = cx.messages.get(id);
  if (!record || record.deleted) return { id, label: "", snippet: UNAVAILABLE_SNIPPET };
  const text = snippetOf(record);
  const snippet = text.length > QUOTE_LENGTH ? cutTo(text) : text;
  return { id, label: record.from === "me" ? "You" : "Them", snippet };
}

// The first QUOTE_LENGTH characters, never cutting a surrogate pair in two.
function cutTo(text) {
  let out = text.slice(0, QUOTE_LENGTH);
  const last = out.charCodeAt(out.length - 1);
  if (last >= 0xd800 && last <= 0xdbff) out = out.slice(0, -1);
  return out;
}

// Refreshes every quote of `id` after it changed, and the reply bar when it
// is the reply target (called off when the message is gone).
export function requote(cx, id) {
  const quote = quoteFor(cx, id);
  cx.ui.updateQuotes(quote);
  if (cx.replyTo !== id) return;
  const record = cx.messages.get(id);
  if (record && !record.deleted) {
    cx.ui.setReply(quote);
  } else {
    cx.replyTo = null;
    cx.ui.clearReply();
  }
}

// Adds or removes `who` ("me" or "them") in the set of `emoji` on message
// `id`, then hands the list the reactions still in use.
export function react(cx, id, who, emoji, on) {
  const record = cx.messages.get(id);
  if (!record || record.deleted) return false;
  let set = record.reactions.get(emoji);
  if (!set) {
    if (!on) return false;
    set = new Set();
    record.reactions.set(emoji, set);
  }
  if (on) set.add(who);
  else set.delete(who);
  cx.ui.setReactions(id, reactionList(record));
  return true;
}

export function reactionList(record) {
  const out = [];
  for (const [emoji, set] of record.reactions) {
    if (set.size === 0) continue;
    const me = set.has("me");
    const them = set.has("them");
    out.push({ emoji, count: set.size, mine: me, names: me && them ? "You and them" : me ? "You" : "Them" });
  }
  return out;
}

// Ends a message: as a "deleted" placeholder, or removed entirely when it
// vanishes. Its timer stops either way and its quotes are refreshed.
export function forget(cx, id, placeholder) {
  const record = cx.messages.get(id);
  if (!record) return;
  if (record.timer !== null) cx.timers.clearTimeout(record.timer);
  record.timer = null;
  if (placeholder) {
    record.deleted = true;
    record.text = "";
    record.reactions.clear();
    cx.ui.markDeleted(id);
  } else {
    cx.messages.delete(id);
    cx.ui.removeMessage(id);
  }
  requote(cx, id);
}

// Starts the disappearing timer of a shown message.
export function expireLater(cx, id, seconds) {
  const record = cx.messages.get(id);
  if (!record || !seconds) return;
  record.timer = cx.timers.setTimeout(() => {
    record.timer = null;
    if (cx.messages.get(id) !== record) return;
    if (record.from === "me") cx.files.stopOutgoing?.(id);
    else cx.files.stopIncoming?.(id);
    forget(cx, id, false);
  }, seconds * 1000);
}
