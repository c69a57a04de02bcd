// Typing signals, delivery receipts, read receipts and "seen", and the
// features and preferences the two ends exchange.

import { MessageType, encodeTyping } from "../messages.js";
import { TYPING_DISPLAY_MS, TYPING_SEND_INTERVAL_MS } from "../config.js";
import { SEEN_DELAY_MS, PEER_NO_CALLS_LINE } from "./constants.js";

// On every change of the message box: whether its trimmed text is non-empty.
export function typingChanged(cx, hasText) {
  if (!cx.open) return;
  if (!hasText) {
    stopTyping(cx);
    return;
  }
  const now = cx.now();
  if (cx.typingSent && now - cx.typingSentAt <= TYPING_SEND_INTERVAL_MS) return;
  cx.typingSent = true;
  cx.typingSentAt = now;
  cx.sendBytes(encodeTyping(true));
}

export function stopTyping(cx) {
  if (!cx.typingSent) return;
  cx.typingSent = false;
  cx.sendBytes(encodeTyping(false));
}

export function hideTyping(cx) {
  if (cx.typingTimer !== null) cx.timers.clearTimeout(cx.typingTimer);
  cx.typingTimer = null;
  cx.ui.showTyping(false);
}

export function receiveTyping(cx, typing) {
  if (cx.typingTimer !== null) cx.timers.clearTimeout(cx.typingTimer);
  cx.typingTimer = null;
  cx.ui.showTyping(typing);
  if (typing) {
    cx.typingTimer = cx.timers.setTimeout(() => {
      cx.typingTimer = null;
      cx.ui.showTyping(false);
    }, TYPING_DISPLAY_MS);
  }
}

export const hasFeature = (cx, name) => cx.peerFeatures.includes(name);

export function bothSeeReceipts(cx) {
  return cx.readReceipts && cx.peerReadReceipts && hasFeature(cx, "seen");
}

// After either choice or the other end's features changed.
export function reevaluateSeen(cx) {
  if (!bothSeeReceipts(cx)) {
    cx.ui.clearSeen();
    cx.lastSeenSent = null;
  } else {
    sendSeen(cx);
  }
}

// Schedules a "seen" check: after SEEN_DELAY_MS of quiet, the other person's
// newest message is reported if it is really in front of this person.
export function sendSeen(cx) {
  if (!cx.open) return;
  if (cx.seenTimer !== null) cx.timers.clearTimeout(cx.seenTimer);
  cx.seenTimer = cx.timers.setTimeout(() => {
    cx.seenTimer = null;
    if (!cx.open || !bothSeeReceipts(cx) || !cx.ui.newestInView()) return;
    let newest = null;
    for (const record of cx.messages.values()) {
      if (record.from === "them" && !record.deleted) newest = record;
    }
    if (!newest || newest.id === cx.lastSeenSent) return;
    cx.lastSeenSent = newest.id;
    cx.sendJson(MessageType.SEEN, { id: newest.id });
  }, SEEN_DELAY_MS);
}

export function setReadReceipts(cx, on) {
  cx.readReceipts = on === true;
  if (cx.open && hasFeature(cx, "seen")) cx.sendJson(MessageType.PREFS, { readReceipts: cx.readReceipts });
  reevaluateSeen(cx);
}

export function receivePrefs(cx, readReceipts) {
  cx.peerReadReceipts = readReceipts;
  reevaluateSeen(cx);
}

export function receiveSeen(cx, id) {
  const record = cx.messages.get(id);
  if (!bothSeeReceipts(cx) || !record || record.from !== "me") return;
  cx.ui.markSeen(id);
}

export function receiveReceipt(cx, id) {
  const record = cx.messages.get(id);
  if (!record || record.from !== "me") return;
  record.delivered = true;
  cx.ui.markDelivered(id);
}

// For each text and file offer that arrives.
export function incoming(cx) {
  cx.ui.noteIncoming();
  cx.alert();
  sendSeen(cx);
}

// The other end's announced features (only the names the codec knows).
export function setPeerFeatures(cx, features) {
  cx.peerFeatures = features.slice();
  cx.setPadding(hasFeature(cx, "pad"));
  if (cx.callsAvailable && hasFeature(cx, "no-calls")) {
    cx.ui.addSystem(PEER_NO_CALLS_LINE);
    cx.refreshControls();
  }
  cx.ui.setFeatures({ edit: hasFeature(cx, "edit") });
  cx.call?.setScreenSharing?.(hasFeature(cx, "screen"));
  if (hasFeature(cx, "seen")) cx.sendJson(MessageType.PREFS, { readReceipts: cx.readReceipts });
  reevaluateSeen(cx);
}
