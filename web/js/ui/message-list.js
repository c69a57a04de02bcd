// The message list: every message, file card and system line of the chat,
// oldest first, with the typing indicator and the jump button always last.
// Built only from elements and text nodes: nothing is ever read as markup.

import { el } from "../dom.js";

function list() {
  return document.getElementById("messages");
}

// The first of the elements that always stay at the end of the list.
function tail(container) {
  return document.getElementById("typingIndicator") ?? document.getElementById("jumpButton") ?? null;
}

// addSystem(content): a system line from a text, or from a list of texts and elements.
export function addSystem(content) {
  const container = list();
  if (!container) return null;
  const parts = Array.isArray(content) ? content : [content];
  const line = el("div", { className: "system-line", attrs: { role: "note" } }, parts);
  const anchor = tail(container);
  if (anchor && anchor.parentNode === container) container.insertBefore(line, anchor);
  else container.appendChild(line);
  return line;
}

// clearMessages(): removes the whole conversation from the page, keeping the
// typing indicator and the jump button.
export function clearMessages() {
  const container = list();
  if (!container) return;
  const keep = new Set(["typingIndicator", "jumpButton"]);
  for (const child of [...container.children]) {
    if (!keep.has(child.id)) child.remove();
  }
}
