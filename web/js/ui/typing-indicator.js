// The other person's typing indicator: a bubble of re-rolling hexadecimal
// pairs (decoration only), announced as "They’re typing".

import { el } from "../dom.js";
import { $, list, lastItem } from "./list-state.js";
import { scrollToEnd } from "./list-scroll.js";

const HEX = "0123456789abcdef";
const CIPHER_PAIRS = 3;
const CIPHER_STEP_MS = 85;

let timer = null;
let pairs = [];

const pair = () => HEX[(Math.random() * 16) | 0] + HEX[(Math.random() * 16) | 0];

function reducedMotion() {
  return typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches;
}

function build(indicator) {
  pairs = [];
  const glyphs = el("span", { className: "cipher", attrs: { "aria-hidden": "true" } });
  for (let i = 0; i < CIPHER_PAIRS; i++) {
    if (i > 0) glyphs.append(el("span", { className: "cipher-dot" }, ["·"]));
    const span = el("span", { className: "cipher-pair" }, [pair()]);
    pairs.push(span);
    glyphs.append(span);
  }
  indicator.replaceChildren(
    el("div", { className: "typing-bubble" }, [glyphs, el("span", { className: "visually-hidden" }, ["They\u2019re typing"])]),
  );
}

function step() {
  const span = pairs[(Math.random() * pairs.length) | 0];
  if (!span) return;
  span.textContent = pair();
  // Two names for the same flash restart it without laying the page out.
  const next = span.classList.contains("flash-a") ? "flash-b" : "flash-a";
  span.classList.remove("flash-a", "flash-b");
  span.classList.add(next);
}

function stop() {
  clearInterval(timer);
  timer = null;
}

export function showTyping(typing) {
  const indicator = $("typingIndicator");
  if (!indicator) return;
  const on = typing === true;
  if (indicator.hidden === !on) return;
  const newest = lastItem();
  if (on) {
    build(indicator);
    indicator.hidden = false;
    indicator.setAttribute("aria-label", "They\u2019re typing");
    if (newest?.classList.contains("msg-row")) newest.classList.add("before-typing");
    if (!reducedMotion()) timer = setInterval(step, CIPHER_STEP_MS);
    if (list.pinned) scrollToEnd();
  } else {
    stop();
    indicator.hidden = true;
    for (const row of document.querySelectorAll("#messages .before-typing")) row.classList.remove("before-typing");
  }
}
