// Keeping the newest message in view: the list follows new content while
// pinned, the person's own scrolling unpins it, the jump button counts what
// arrived meanwhile. Also the unread count and the "New messages" divider
// while the page is in the background.

import { el } from "../dom.js";
import { $, NEAR_BOTTOM, USER_SCROLL_MS, list, lastItem, removeItem, call } from "./list-state.js";
import { rowHooks } from "./message-rows.js";

const TITLE = "Quillo";

function container() {
  return $("messages");
}

// Scrolls to the end once per frame however many rows arrive in it: reading
// the list's height lays it out, which at thousands of rows costs far more
// than adding a row.
let scrollFrame = 0;
export function scrollToEnd() {
  if (scrollFrame) return;
  scrollFrame = requestAnimationFrame(() => {
    scrollFrame = 0;
    const box = container();
    if (box && list.pinned) box.scrollTop = box.scrollHeight;
  });
}

function nearEnd(box) {
  return box.scrollHeight - box.scrollTop - box.clientHeight < NEAR_BOTTOM;
}

export function updateJump() {
  const button = $("jumpButton");
  if (!button) return;
  button.hidden = list.pinned;
  const text =
    list.missed === 0 ? "Newest messages" : list.missed === 1 ? "1 new message" : `${list.missed} new messages`;
  button.textContent = text;
  button.setAttribute("aria-label", text);
  button.title = text;
}

export function pin() {
  list.pinned = true;
  list.missed = 0;
  updateJump();
  scrollToEnd();
}

function onScroll() {
  const box = container();
  if (nearEnd(box)) list.pinned = true;
  else if (performance.now() - list.userScrolledAt < USER_SCROLL_MS) list.pinned = false;
  else if (list.pinned) scrollToEnd();
  if (list.pinned) list.missed = 0;
  updateJump();
}

function noteInput() {
  list.userScrolledAt = performance.now();
}

export function observe(node) {
  list.resizeObserver?.observe(node);
}

export function unobserve(node) {
  list.resizeObserver?.unobserve(node);
}

// (Re)starts size watching on the list and the elements that always stay.
export function restartObserver() {
  list.resizeObserver?.disconnect();
  if (typeof ResizeObserver !== "function") return;
  list.resizeObserver = new ResizeObserver(() => {
    if (list.pinned) scrollToEnd();
  });
  for (const node of [container(), $("typingIndicator")]) if (node) list.resizeObserver.observe(node);
}

export function initScroll() {
  const box = container();
  if (!box) return;
  box.style.overflowAnchor = "none";
  for (const type of ["wheel", "touchmove", "keydown", "pointerdown"]) box.addEventListener(type, noteInput, { passive: true });
  box.addEventListener("scroll", onScroll, { passive: true });
  $("jumpButton")?.addEventListener("click", pin);
  rowHooks.observe = observe;
  rowHooks.unobserve = unobserve;
  rowHooks.beforeAdd = (mine) => {
    if (mine) {
      list.pinned = true;
      list.missed = 0;
    } else if (!list.pinned) {
      list.missed += 1;
    }
  };
  rowHooks.afterAdd = () => {
    if (list.pinned) scrollToEnd();
    updateJump();
  };
  restartObserver();
  updateJump();
}

// ---- background and unread ----

function showUnread() {
  document.title = list.unread > 0 ? `(${list.unread}) ${TITLE}` : TITLE;
  list.onUnread?.(list.unread);
}

// Called once for each message or file that arrives.
export function noteIncoming() {
  if (!list.background) return;
  if (!list.dividerSessionOpen) {
    const newest = lastItem();
    if (newest && newest.classList.contains("msg-row")) {
      list.divider ??= el("div", { className: "new-divider", attrs: { role: "separator" } }, [
        el("span", {}, ["New messages"]),
      ]);
      newest.before(list.divider);
      list.dividerSessionOpen = true;
    }
  }
  list.unread += 1;
  showUnread();
}

// The page went to the background (true) or came back (false).
export function setBackground(background) {
  const was = list.background;
  list.background = background === true;
  if (was && !list.background) {
    list.dividerSessionOpen = false;
    list.unread = 0;
    showUnread();
    call("onForeground");
  }
}

export function removeDivider() {
  if (list.divider?.parentNode) removeItem(list.divider);
}

// The newest message is in front of the person.
export function newestInView() {
  return list.pinned && !list.background;
}
