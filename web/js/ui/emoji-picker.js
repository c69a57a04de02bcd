// The emoji picker: a pop-up above the emoji button with one tab per
// category ("Recent" first), a grid of emoji, and this device's recent row.

import { el } from "../dom.js";
import { EMOJI_CATEGORIES, RECENT_CATEGORY, loadRecent, saveRecent } from "../emoji.js";

const MARGIN = 8;
const $ = (id) => document.getElementById(id);

let insert = () => {};
let current = null; // the name of the tab shown last

const categories = () => [RECENT_CATEGORY, ...EMOJI_CATEGORIES];

function picker() {
  return $("emojiPicker");
}

export function emojiPickerOpen() {
  return !!picker() && !picker().hidden;
}

export function closeEmojiPicker() {
  const p = picker();
  if (p) p.hidden = true;
}

function showTab(name) {
  current = name;
  const recent = loadRecent();
  for (const tab of $("emojiTabs").children) {
    const selected = tab.dataset.name === name;
    tab.setAttribute("aria-selected", selected ? "true" : "false");
    tab.tabIndex = selected ? 0 : -1;
  }
  const emoji = name === RECENT_CATEGORY.name ? recent : EMOJI_CATEGORIES.find((c) => c.name === name).emoji;
  const grid = $("emojiGrid");
  grid.setAttribute("role", "tabpanel");
  grid.setAttribute("aria-label", name);
  if (emoji.length === 0) {
    grid.replaceChildren(el("p", { className: "emoji-empty" }, ["Emoji you use show up here."]));
    return;
  }
  grid.replaceChildren(
    ...emoji.map((e) => {
      const b = el("button", { type: "button", className: "emoji-choice", title: e, attrs: { "aria-label": e } }, [e]);
      b.addEventListener("click", () => {
        insert(e);
        saveRecent(e);
      });
      return b;
    }),
  );
}

function place() {
  const p = picker();
  const button = $("emojiButton").getBoundingClientRect();
  p.style.position = "fixed";
  p.style.left = "0px";
  p.style.top = "0px";
  const width = p.offsetWidth;
  const height = p.offsetHeight;
  const left = Math.max(MARGIN, Math.min(button.right - width, window.innerWidth - MARGIN - width));
  const top = Math.max(MARGIN, button.top - MARGIN - height);
  p.style.left = `${Math.round(left)}px`;
  p.style.top = `${Math.round(top)}px`;
}

export function openEmojiPicker() {
  const p = picker();
  if (!p) return;
  current ??= loadRecent().length ? RECENT_CATEGORY.name : EMOJI_CATEGORIES[0].name;
  showTab(current);
  p.hidden = false;
  place();
  $("emojiGrid").querySelector("button")?.focus({ preventScroll: true });
}

function moveInGrid(event) {
  const buttons = [...$("emojiGrid").querySelectorAll("button")];
  const at = buttons.indexOf(document.activeElement);
  if (at < 0) return;
  const step = { ArrowRight: 1, ArrowLeft: -1, ArrowDown: 8, ArrowUp: -8 }[event.key];
  if (!step) return;
  event.preventDefault();
  buttons[Math.max(0, Math.min(buttons.length - 1, at + step))].focus();
}

// `insert(emoji)` puts a chosen emoji into the message box.
export function initEmojiPicker(options) {
  insert = options.insert;
  const p = picker();
  const tabs = $("emojiTabs");
  if (!p || !tabs) return;
  tabs.replaceChildren(
    ...categories().map((c) => {
      const tab = el("button", { type: "button", className: "emoji-tab", title: c.name, attrs: { role: "tab", "aria-label": c.name } }, [c.icon]);
      tab.dataset.name = c.name;
      tab.addEventListener("click", () => showTab(c.name));
      return tab;
    }),
  );
  tabs.addEventListener("keydown", (event) => {
    const all = [...tabs.children];
    const at = all.indexOf(document.activeElement);
    const delta = event.key === "ArrowRight" ? 1 : event.key === "ArrowLeft" ? -1 : 0;
    if (at < 0 || !delta) return;
    event.preventDefault();
    const next = all[(at + delta + all.length) % all.length];
    showTab(next.dataset.name);
    next.focus();
  });
  $("emojiGrid").addEventListener("keydown", moveInGrid);
  $("emojiButton")?.addEventListener("click", () => (emojiPickerOpen() ? closeEmojiPicker() : openEmojiPicker()));
  document.addEventListener(
    "pointerdown",
    (event) => {
      if (!emojiPickerOpen()) return;
      if (p.contains(event.target) || $("emojiButton")?.contains(event.target)) return;
      closeEmojiPicker();
    },
    true,
  );
  document.addEventListener("keydown", (event) => {
    if (event.key !== "Escape" || !emojiPickerOpen()) return;
    event.preventDefault();
    closeEmojiPicker();
    $("emojiButton")?.focus();
  });
  addEventListener("resize", () => emojiPickerOpen() && place());
}
