// Builds a message's formatted text as elements: bold, italic,
// strike-through, code and links. Nothing is ever read as markup, and a link
// is only opened after the person confirmed it.

import { el } from "../dom.js";
import { parse } from "../format.js";
import { choose } from "./dialogs.js";

const TAGS = { bold: "strong", italic: "em", strike: "s" };

// Asks before a link leaves the chat; opens it only on confirm, in a new
// browsing context with neither opener nor referrer.
async function confirmLink(href) {
  let host = "";
  try {
    host = new URL(href).host;
  } catch {
    return;
  }
  const answer = await choose({
    title: "Open this link?",
    text: "It opens in your browser, outside the chat. The site will see your IP address. Only open links you trust.",
    detail: host,
    confirm: "Open link",
    cancel: "Stay in chat",
  });
  if (answer && answer.confirmed) window.open(href, "_blank", "noopener,noreferrer");
}

function link(segment) {
  const a = el("a", { href: segment.href, target: "_blank", rel: "noopener noreferrer", referrerPolicy: "no-referrer" }, [
    segment.text,
  ]);
  a.addEventListener("click", (event) => {
    event.preventDefault();
    confirmLink(segment.href);
  });
  // The middle button would open a tab without asking.
  a.addEventListener("auxclick", (event) => {
    if (event.button !== 1) return;
    event.preventDefault();
    confirmLink(segment.href);
  });
  a.addEventListener("mousedown", (event) => {
    if (event.button === 1) event.preventDefault();
  });
  return a;
}

function build(segments) {
  return segments.map((segment) => {
    switch (segment.type) {
      case "text":
        return segment.text;
      case "code":
        return el("code", {}, [segment.text]);
      case "pre":
        return el("pre", {}, [el("code", {}, [segment.text])]);
      case "link":
        return link(segment);
      default:
        return el(TAGS[segment.type] ?? "span", {}, build(segment.children ?? []));
    }
  });
}

// The nodes of a formatted text, to append inside a bubble.
export function richText(text) {
  return build(parse(text));
}
