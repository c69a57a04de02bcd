// Rows of the message list: the line with its bubble (or file card) and "⋯"
// button, reactions, the meta line with time and delivery status, grouping
// of rows from the same side, and the emoji-only sizes.

import { el, icon } from "../dom.js";
import { emojiOnly } from "../format.js";
import { richText } from "./rich-text.js";
import { $, GROUP_MS, list, lastItem, insertItem, previousItem, nextItem, removeItem } from "./list-state.js";

export const TICK_STATES = Object.freeze(["sent", "delivered", "seen"]);
const TICK_LABELS = { sent: "Sent", delivered: "Delivered", seen: "Seen" };
const TICK_PATHS = ["M1 5.6L4.1 8.7L10.3 2.2", "M6.9 7.1L8.5 8.7L14.7 2.2"];
const DOTS = "M4 8a1.5 1.5 0 1 0 0 .01M8 8a1.5 1.5 0 1 0 0 .01M12 8a1.5 1.5 0 1 0 0 .01";

const timeFormat = () => new Intl.DateTimeFormat(undefined, { hour: "2-digit", minute: "2-digit" });
const fullFormat = () => new Intl.DateTimeFormat(undefined, { dateStyle: "medium", timeStyle: "short" });
let formats = null;
function formatTime(at, full) {
  formats ??= { short: timeFormat(), full: fullFormat() };
  return (full ? formats.full : formats.short).format(new Date(at));
}

// Hooks the row's menu openers; set by the menu module.
export const rowHooks = { openMenuAt: () => {}, openMenuBeside: () => {}, observe: () => {}, unobserve: () => {} };

function isRow(node) {
  return !!node && node.classList?.contains("msg-row");
}

// Whether `row` continues the group of the element before it.
function continuesAfter(previous, row) {
  return (
    isRow(previous) &&
    previous.classList.contains("me") === row.classList.contains("me") &&
    Number(row.dataset.at) - Number(previous.dataset.at) < GROUP_MS
  );
}

// Marks `row` as continuing its group or not, and its predecessor as followed.
export function regroup(row) {
  if (!isRow(row)) return;
  const previous = previousItem(row);
  const continues = continuesAfter(previous, row);
  row.classList.toggle("continues", continues);
  if (isRow(previous)) previous.classList.toggle("followed", continues);
}

function quoteButton(quote) {
  const button = el("button", { type: "button", className: "quote" }, [
    el("span", { className: "quote-label" }),
    el("span", { className: "quote-snippet" }),
  ]);
  button.dataset.quotes = quote.id;
  fillQuote(button, quote);
  button.addEventListener("click", () => jumpTo(button.dataset.quotes));
  return button;
}

export function fillQuote(button, quote) {
  button.querySelector(".quote-label").textContent = quote.label;
  button.querySelector(".quote-snippet").textContent = quote.snippet;
  button.disabled = !list.rows.has(quote.id);
}

// Scrolls a quoted row to the middle of the view and outlines it for a moment.
function jumpTo(id) {
  const entry = list.rows.get(id);
  if (!entry) return;
  entry.row.scrollIntoView({ block: "center", behavior: "smooth" });
  const target = entry.line.querySelector(".bubble, .file-card") ?? entry.line;
  target.classList.remove("highlight");
  void target.offsetWidth;
  target.classList.add("highlight");
  clearTimeout(target.highlightTimer);
  target.highlightTimer = setTimeout(() => target.classList.remove("highlight"), 1200);
}

// Fills a bubble with its quote (if any) and formatted text; sets the
// emoji-only size (a reply always keeps its bubble).
export function fillBubble(bubble, text, quote, edited) {
  bubble.replaceChildren();
  if (quote) bubble.append(quoteButton(quote));
  bubble.append(el("div", { className: "text" }, richText(text)));
  if (edited) bubble.append(el("span", { className: "edited" }, ["edited"]));
  const count = quote ? 0 : emojiOnly(text);
  bubble.classList.toggle("jumbo", count >= 1 && count <= 3);
  bubble.classList.toggle("jumbo-many", count >= 4 && count <= 10);
}

export function statusIcon() {
  const tick = el("span", { className: "tick", attrs: { role: "img", "aria-label": "Sending", title: "Sending" } }, [
    icon("0 0 16 11", TICK_PATHS),
  ]);
  return tick;
}

// Moves a row's status forward along TICK_STATES (never backward).
export function setTick(entry, state) {
  if (!entry || !entry.tick) return;
  const now = TICK_STATES.indexOf(entry.tick.dataset.state ?? "");
  if (TICK_STATES.indexOf(state) <= now) return;
  applyTick(entry.tick, state);
}

export function applyTick(tick, state) {
  tick.dataset.state = state;
  tick.setAttribute("aria-label", TICK_LABELS[state]);
  tick.title = TICK_LABELS[state];
}

// Adds one row (a text bubble or a file card) and its entry.
// `content` is the bubble or card; `text` what "Copy text" copies.
export function addRow({ id, mine, content, text = "", editable = false }) {
  const at = list.now();
  const row = el("div", { className: "msg-row " + (mine ? "me" : "peer") });
  row.dataset.at = String(at);
  row.dataset.id = id;
  const more = el("button", {
    type: "button",
    className: "msg-more",
    title: "Message options",
    attrs: { "aria-label": "Message options", "aria-haspopup": "menu" },
  }, [icon("0 0 16 16", DOTS)]);
  more.addEventListener("click", () => rowHooks.openMenuBeside(id, more));
  const line = el("div", { className: "msg-line", title: formatTime(at, true) }, mine ? [more, content] : [content, more]);
  line.addEventListener("contextmenu", (event) => {
    event.preventDefault();
    rowHooks.openMenuAt(id, event);
  });
  const reactions = el("div", { className: "reactions" });
  const time = el("time", { dateTime: new Date(at).toISOString() }, [formatTime(at, false)]);
  const tick = mine ? statusIcon() : null;
  const meta = el("div", { className: "meta" }, [time, tick]);
  row.append(line, reactions, meta);

  const entry = { row, line, reactions, tick, mine, text, deleted: false, urls: [], editable };
  list.rows.set(id, entry);
  rowHooks.beforeAdd?.(mine);
  const previous = lastItem();
  insertItem(row);
  regroup(row);
  if (isRow(previous) && previous.classList.contains("before-typing")) previous.classList.remove("before-typing");
  if (!$("typingIndicator")?.hidden) row.classList.add("before-typing");
  rowHooks.observe(row);
  rowHooks.afterAdd?.();
  return entry;
}

// Takes a row off the page and re-checks the grouping of the one after it.
export function dropRow(entry) {
  const next = nextItem(entry.row);
  const previous = previousItem(entry.row);
  rowHooks.unobserve(entry.row);
  removeItem(entry.row);
  if (isRow(previous)) previous.classList.remove("followed");
  if (isRow(next)) regroup(next);
}
