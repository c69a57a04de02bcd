// The message list: every message, file card and system line of the chat,
// oldest first, with the typing indicator and the jump button always last.
// Built only from elements and text nodes: nothing is ever read as markup.
// Rows, the menu, scrolling and the typing indicator live in the files
// beside this one; this is the list's face towards the page module.

import { el } from "../dom.js";
import { $, list, insertItem, nextItem, releaseUrls } from "./list-state.js";
import { addRow, dropRow, fillBubble, fillQuote, setTick, applyTick, regroup } from "./message-rows.js";
import { closeMenu, initMenu } from "./message-menu.js";
import { initScroll, pin, restartObserver, scrollToEnd, noteIncoming, setBackground, newestInView, removeDivider } from "./list-scroll.js";
import { showTyping } from "./typing-indicator.js";
import { forgetImages, resetViewer } from "../viewer.js";

const clearHooks = [];

// Runs `hook` whenever the conversation is cleared from the page.
export function onClear(hook) {
  clearHooks.push(hook);
}

export { addRow, noteIncoming, setBackground, newestInView, removeDivider, showTyping, closeMenu };

// Sets up the list and its menu. `callbacks` are the controller's (onReact,
// onReply, onDelete, onStartEdit, onCancelFile, onForeground); `options`:
// onUnread(count) for the desktop's unread command, copyText(text) for the
// clipboard, now() for the clock.
export function initMessageList(callbacks, options = {}) {
  list.callbacks = callbacks ?? {};
  if (typeof options.onUnread === "function") list.onUnread = options.onUnread;
  if (typeof options.copyText === "function") list.copyText = options.copyText;
  if (typeof options.now === "function") list.now = options.now;
  initScroll();
  initMenu();
}

// addSystem(content): a system line from a text, or from a list of texts and elements.
export function addSystem(content) {
  const parts = Array.isArray(content) ? content : [content];
  const line = el("div", { className: "system-line", attrs: { role: "note" } }, parts);
  insertItem(line);
  const next = nextItem(line);
  if (next) regroup(next);
  if (list.pinned) scrollToEnd();
  return line;
}

// addMessage({ id, from, text, quote }): a text message.
export function addMessage({ id, from, text, quote = null }) {
  if (list.rows.has(id)) return;
  const bubble = el("div", { className: "bubble" });
  fillBubble(bubble, text, quote, false);
  addRow({ id, mine: from === "me", content: bubble, text, editable: true });
}

export function markSent(id) {
  setTick(list.rows.get(id), "sent");
}

export function markDelivered(id) {
  setTick(list.rows.get(id), "delivered");
}

// "seen" covers this message and every earlier one of this person's.
export function markSeen(id) {
  if (!list.rows.has(id)) return;
  for (const [rowId, entry] of list.rows) {
    if (entry.mine && !entry.deleted) setTick(entry, "seen");
    if (rowId === id) break;
  }
}

// Seen turned off: every "seen" goes back to "delivered".
export function clearSeen() {
  for (const entry of list.rows.values()) {
    if (entry.tick && entry.tick.dataset.state === "seen") applyTick(entry.tick, "delivered");
  }
}

export function editMessage(id, text) {
  const entry = list.rows.get(id);
  if (!entry || entry.deleted) return;
  const bubble = entry.line.querySelector(".bubble");
  if (!bubble) return;
  const quote = bubble.querySelector(":scope > .quote");
  const kept = quote ? { id: quote.dataset.quotes, label: quote.querySelector(".quote-label").textContent, snippet: quote.querySelector(".quote-snippet").textContent } : null;
  fillBubble(bubble, text, kept, true);
  entry.text = text;
}

function closeViewerFor(entry) {
  forgetImages(entry.urls);
}

export function markDeleted(id) {
  const entry = list.rows.get(id);
  if (!entry || entry.deleted) return;
  if (list.menuTarget === id) closeMenu();
  entry.deleted = true;
  entry.text = "";
  closeViewerFor(entry);
  releaseUrls(entry);
  list.files.delete(id);
  entry.line.replaceChildren(el("div", { className: "bubble deleted" }, ["This message was deleted"]));
  entry.reactions.replaceChildren();
  entry.tick?.remove();
  entry.tick = null;
}

// A disappearing message's end.
export function removeMessage(id) {
  const entry = list.rows.get(id);
  if (!entry) return;
  if (list.menuTarget === id) closeMenu();
  closeViewerFor(entry);
  releaseUrls(entry);
  list.files.delete(id);
  list.rows.delete(id);
  dropRow(entry);
}

// reactions: [{ emoji, count, mine, names }]
export function setReactions(id, reactions) {
  const entry = list.rows.get(id);
  if (!entry || entry.deleted) return;
  entry.reactions.replaceChildren(
    ...reactions.map(({ emoji, count, mine, names }) => {
      const chip = el("button", {
        type: "button",
        className: "reaction" + (mine ? " mine" : ""),
        title: names,
        attrs: { "aria-pressed": mine ? "true" : "false", "aria-label": `${emoji} ${count}: ${names}` },
      }, [`${emoji} ${count}`]);
      chip.addEventListener("click", () => list.callbacks.onReact?.(id, emoji));
      return chip;
    }),
  );
}

// Refreshes every quote of one message.
export function updateQuotes(quote) {
  if (!quote) return;
  for (const button of document.querySelectorAll("#messages .quote")) {
    if (button.dataset.quotes === quote.id) fillQuote(button, quote);
  }
}

export function setFeatures({ edit }) {
  list.features.edit = edit === true;
}

// Makes and remembers an object address for a file.
export function objectUrl(blob) {
  const url = URL.createObjectURL(blob);
  list.urls.set(url, blob);
  return url;
}

// Remembers an object address as belonging to a row (released with it).
export function attachUrl(id, url) {
  list.rows.get(id)?.urls.push(url);
}

export function formatBytes(bytes) {
  if (bytes < 1024) return `${bytes} B`;
  const units = ["KB", "MB", "GB"];
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${value < 10 ? value.toFixed(1) : Math.round(value)} ${units[unit]}`;
}

// clearMessages(): removes the whole conversation (every block of items) from
// the page, keeping the typing indicator and the jump button.
export function clearMessages() {
  closeMenu();
  showTyping(false);
  removeDivider();
  list.dividerSessionOpen = false;
  const container = $("messages");
  if (container) {
    const keep = new Set(["typingIndicator", "jumpButton"]);
    for (const child of [...container.children]) if (!keep.has(child.id)) child.remove();
  }
  for (const entry of list.rows.values()) releaseUrls(entry);
  for (const url of list.urls.keys()) URL.revokeObjectURL(url);
  list.urls.clear();
  list.rows.clear();
  list.files.clear();
  restartObserver();
  pin();
  resetViewer();
  for (const hook of clearHooks) hook();
}
