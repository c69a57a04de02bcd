// Shared state of the message list: its row and file entries, the object
// addresses made for files, scrolling and background state, and the
// callbacks the list reports to. Only the list's own files use it.

export const GROUP_MS = 5 * 60 * 1000;
export const USER_SCROLL_MS = 600;
export const NEAR_BOTTOM = 80;
export const EDIT_WINDOW_MS = 15 * 60 * 1000;
export const HIGHLIGHT_MS = 1200;

export const $ = (id) => document.getElementById(id);

export const list = {
  rows: new Map(), // id → row entry
  files: new Map(), // id → file entry (file cards)
  urls: new Map(), // object address → file behind it
  pinned: true,
  userScrolledAt: -Infinity,
  missed: 0,
  unread: 0,
  background: false,
  divider: null,
  dividerSessionOpen: false,
  menuTarget: null,
  pointerHeld: false,
  features: { edit: false },
  callbacks: {},
  now: () => Date.now(),
  resizeObserver: null,
  onUnread: null,
  copyText: (text) => navigator.clipboard.writeText(text),
  choose: null,
};

export function call(name, ...args) {
  const callback = list.callbacks[name];
  return typeof callback === "function" ? callback(...args) : undefined;
}

// The element the list's rows are inserted before: the typing indicator, or
// the jump button when there is none.
export function tail() {
  return $("typingIndicator") ?? $("jumpButton") ?? null;
}

// The last element before the typing indicator, or null.
export function lastItem() {
  const container = $("messages");
  if (!container) return null;
  const anchor = tail();
  const last = anchor && anchor.parentNode === container ? anchor.previousElementSibling : container.lastElementChild;
  return last;
}

export function insertItem(node) {
  const container = $("messages");
  if (!container) return;
  const anchor = tail();
  if (anchor && anchor.parentNode === container) container.insertBefore(node, anchor);
  else container.appendChild(node);
}

// Releases the object addresses made for one row's file.
export function releaseUrls(entry) {
  for (const url of entry.urls) {
    list.urls.delete(url);
    URL.revokeObjectURL(url);
  }
  entry.urls = [];
}
