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

// The list's items (rows, system lines, the divider) sit in blocks of up to
// BLOCK_SIZE, in order: a block out of view is skipped whole, so the page
// lays out and checks a few dozen blocks instead of thousands of rows.
export const BLOCK_SIZE = 100;

function isRow(node) {
  return !!node && node.classList?.contains("msg-row");
}

function isBlock(node) {
  return !!node && node.classList?.contains("msg-block");
}

// The newest block, or null.
function lastBlock(container) {
  const anchor = tail();
  const last = anchor && anchor.parentNode === container ? anchor.previousElementSibling : container.lastElementChild;
  return isBlock(last) ? last : null;
}

// The last item before the typing indicator, or null.
export function lastItem() {
  const container = $("messages");
  if (!container) return null;
  return lastBlock(container)?.lastElementChild ?? null;
}

// The item before or after `node` in the list, across blocks.
export function previousItem(node) {
  if (node.previousElementSibling) return node.previousElementSibling;
  const block = node.parentNode?.previousElementSibling;
  return isBlock(block) ? block.lastElementChild : null;
}

export function nextItem(node) {
  if (node.nextElementSibling) return node.nextElementSibling;
  const block = node.parentNode?.nextElementSibling;
  return isBlock(block) ? block.firstElementChild : null;
}

// Adds `node` as the newest item.
export function insertItem(node) {
  const container = $("messages");
  if (!container) return;
  let block = lastBlock(container);
  // A full block ends only between two rows: neither has a bottom margin, so
  // the gap between the blocks is the row's own, as it is inside a block.
  const full = block && block.childElementCount >= BLOCK_SIZE && isRow(node) && isRow(block.lastElementChild);
  if (!block || full) {
    block = document.createElement("div");
    block.className = "msg-block";
    const anchor = tail();
    if (anchor && anchor.parentNode === container) container.insertBefore(block, anchor);
    else container.appendChild(block);
  }
  block.appendChild(node);
}

// Takes an item off the list, and its block with it once empty.
export function removeItem(node) {
  const block = node.parentNode;
  node.remove();
  if (isBlock(block) && !block.firstElementChild) block.remove();
}

// Releases the object addresses made for one row's file.
export function releaseUrls(entry) {
  for (const url of entry.urls) {
    list.urls.delete(url);
    URL.revokeObjectURL(url);
  }
  entry.urls = [];
}
