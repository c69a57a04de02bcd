// The message menu: reactions, Reply, Edit, Copy text and Delete for
// everyone, opened by the "⋯" button, a right click or a long press, and
// worked by pointer or keyboard.

import { el } from "../dom.js";
import { REACTIONS } from "../messages.js";
import { $, EDIT_WINDOW_MS, list, call } from "./list-state.js";
import { rowHooks } from "./message-rows.js";

const MARGIN = 8;
const GAP = 4;
let opener = null;

function menu() {
  return $("messageMenu");
}

export function closeMenu() {
  const m = menu();
  if (!m || m.hidden) return;
  m.hidden = true;
  list.menuTarget = null;
  if (opener && document.contains(opener)) opener.focus({ preventScroll: true });
  opener = null;
}

// The newest of this person's editable rows that is not deleted (the one the Up key edits).
function newestEditable() {
  let newest = null;
  for (const [id, entry] of list.rows) if (entry.mine && entry.editable && !entry.deleted) newest = id;
  return newest;
}

function fill(id, entry) {
  const age = list.now() - Number(entry.row.dataset.at);
  const canEdit = list.features.edit && entry.mine && entry.editable && age < EDIT_WINDOW_MS;
  $("menuCopy").hidden = entry.text === "";
  $("menuDelete").hidden = !entry.mine;
  $("menuEdit").hidden = !canEdit;
  const shortcut = $("menuEditShortcut");
  if (shortcut) shortcut.hidden = !(canEdit && newestEditable() === id);
}

// Places the open menu at a point or beside an anchor rectangle.
function place(m, anchor, alignRight) {
  m.style.position = "fixed";
  m.style.left = "0px";
  m.style.top = "0px";
  const width = m.offsetWidth;
  const height = m.offsetHeight;
  let left = alignRight ? anchor.right - width : anchor.left;
  left = Math.max(MARGIN, Math.min(left, window.innerWidth - MARGIN - width));
  let top = anchor.bottom + GAP;
  if (top + height > window.innerHeight - MARGIN) top = anchor.top - GAP - height;
  top = Math.max(MARGIN, top);
  m.style.left = `${Math.round(left)}px`;
  m.style.top = `${Math.round(top)}px`;
}

function open(id, anchor, alignRight, focusFirst) {
  const entry = list.rows.get(id);
  if (!entry || entry.deleted) return;
  const m = menu();
  if (!m) return;
  closeMenu();
  list.menuTarget = id;
  fill(id, entry);
  m.hidden = false;
  place(m, anchor, alignRight);
  if (focusFirst) m.querySelector("button:not([hidden])")?.focus({ preventScroll: true });
}

export function openMenuBeside(id, button) {
  const entry = list.rows.get(id);
  if (!entry) return;
  opener = button;
  open(id, button.getBoundingClientRect(), entry.mine, true);
}

// A right click or long press: at the pointer, but only once the press is
// over (the release would otherwise close the menu at once).
export function openMenuAt(id, event) {
  const keyboard = event.button === -1 || (event.clientX === 0 && event.clientY === 0);
  const target = event.currentTarget;
  const point = keyboard
    ? target.getBoundingClientRect()
    : { left: event.clientX, right: event.clientX, top: event.clientY, bottom: event.clientY };
  const show = () => {
    opener = keyboard ? document.activeElement : null;
    open(id, point, false, keyboard);
  };
  if (!list.pointerHeld) {
    show();
    return;
  }
  // WebKitGTK reports the release after a context menu only as "mouseup".
  const ends = ["pointerup", "pointercancel", "mouseup", "touchend"];
  const release = () => {
    for (const type of ends) removeEventListener(type, release, true);
    setTimeout(show, 0);
  };
  for (const type of ends) addEventListener(type, release, true);
}

function choose(action) {
  const id = list.menuTarget;
  closeMenu();
  const entry = list.rows.get(id);
  if (!entry || entry.deleted) return;
  action(id, entry);
}

function moveFocus(m, delta) {
  const items = [...m.querySelectorAll("button")].filter((b) => !b.hidden && !b.closest("[hidden]"));
  if (!items.length) return;
  const at = items.indexOf(document.activeElement);
  const next = at < 0 ? (delta > 0 ? 0 : items.length - 1) : (at + delta + items.length) % items.length;
  items[next].focus();
}

export function initMenu() {
  const m = menu();
  if (!m) return;
  const reactions = $("menuReactions");
  reactions.replaceChildren(
    ...REACTIONS.map((emoji) => {
      const b = el("button", { type: "button", title: "React with " + emoji, attrs: { role: "menuitem", "aria-label": "React with " + emoji } }, [emoji]);
      b.addEventListener("click", () => choose((id) => call("onReact", id, emoji)));
      return b;
    }),
  );
  $("menuReply").addEventListener("click", () => choose((id) => call("onReply", id)));
  $("menuEdit").addEventListener("click", () => choose((id) => call("onStartEdit", id)));
  $("menuDelete").addEventListener("click", () => choose((id) => call("onDelete", id)));
  $("menuCopy").addEventListener("click", () =>
    choose((id, entry) => {
      try {
        Promise.resolve(list.copyText(entry.text)).catch(() => {});
      } catch {
        // A failed copy does nothing visible.
      }
    }),
  );
  m.addEventListener("keydown", (event) => {
    if (event.key === "Escape") {
      event.preventDefault();
      closeMenu();
    } else if (event.key === "ArrowDown" || event.key === "ArrowRight") {
      event.preventDefault();
      moveFocus(m, 1);
    } else if (event.key === "ArrowUp" || event.key === "ArrowLeft") {
      event.preventDefault();
      moveFocus(m, -1);
    } else if (event.key === "Tab") {
      closeMenu();
    }
  });
  // A press anywhere else closes it; so does resizing the window.
  document.addEventListener("pointerdown", (event) => {
    list.pointerHeld = true;
    if (!m.hidden && !m.contains(event.target)) closeMenu();
  }, true);
  const released = () => {
    list.pointerHeld = false;
  };
  for (const type of ["pointerup", "pointercancel", "mouseup", "touchend"]) document.addEventListener(type, released, true);
  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape" && !m.hidden) closeMenu();
  });
  addEventListener("resize", closeMenu);
  rowHooks.openMenuAt = openMenuAt;
  rowHooks.openMenuBeside = openMenuBeside;
}
