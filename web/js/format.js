// Light formatting of message text: bold, italic, strike-through, inline code,
// code blocks and web addresses. `parse` gives a tree of segments and never
// markup; the page builds the segments as elements.

const MARKERS = [
  ["**", "bold"],
  ["~~", "strike"],
  ["*", "bold"],
  ["_", "italic"],
  ["~", "strike"],
];

const CODE_BLOCK = /```(?:\r?\n)?([\s\S]+?)(?:\r?\n)?```/g;
const INLINE_CODE = /`([^`\r\n]+)`/g;
const ADDRESS = /(?<![\p{L}\p{N}])https?:\/\/[^\s<>"']+/giu;
const TRAILING_PUNCTUATION = new Set(".,;:!?)]}'\"*~");
const WORD = /[\p{L}\p{N}]/u;
const SPACE = /\s/u;

const isWord = (ch) => ch !== undefined && WORD.test(ch);
const isSpace = (ch) => ch !== undefined && SPACE.test(ch);

function pushText(out, text) {
  if (text === "") return;
  const last = out[out.length - 1];
  if (last && last.type === "text") last.text += text;
  else out.push({ type: "text", text });
}

// Cuts out the matches of `pattern`; matches become segments via `make`, the
// text between them goes to `next`.
function layer(text, pattern, make, next, out) {
  pattern.lastIndex = 0;
  let pos = 0;
  let m;
  while ((m = pattern.exec(text)) !== null) {
    next(text.slice(pos, m.index), out);
    out.push(make(m));
    pos = m.index + m[0].length;
  }
  next(text.slice(pos), out);
}

function canOpen(text, i, marker) {
  const own = marker[0];
  const after = text[i + marker.length];
  if (after === undefined || isSpace(after) || after === own) return false;
  const before = i > 0 ? text[i - 1] : undefined;
  return before === undefined || (!isWord(before) && before !== own);
}

// The first close of `marker` opened at `i`, or -1 when there is none before
// the end of the line. A failed search also gives the end of the line it
// reached (`lineEnd`), so later openers of the same marker on that line are
// known to fail without searching again.
function findClose(text, i, marker) {
  const own = marker[0];
  const from = i + marker.length;
  for (let j = from; j < text.length; j++) {
    if (j >= from + 1 && text.startsWith(marker, j)) {
      const before = text[j - 1];
      const after = text[j + marker.length];
      if (!isSpace(before) && before !== own && (after === undefined || (!isWord(after) && after !== own))) {
        return { close: j };
      }
    }
    if (text[j] === "\n" || text[j] === "\r") return { close: -1, lineEnd: j };
  }
  return { close: -1, lineEnd: text.length };
}

function emphasis(text, open, out) {
  // Per marker, the end of the line on which its last search failed: a close
  // is never before the opener, so every later opener on that line fails too.
  // This keeps the walk linear in the text.
  const failedUntil = new Map();
  let plainFrom = 0;
  let i = 0;
  while (i < text.length) {
    let taken = null;
    for (const [marker, type] of MARKERS) {
      if (open.has(type) || !text.startsWith(marker, i)) continue;
      if (canOpen(text, i, marker)) {
        taken = [marker, type];
        break;
      }
    }
    if (taken && i >= (failedUntil.get(taken[0]) ?? -1)) {
      const [marker, type] = taken;
      const { close, lineEnd } = findClose(text, i, marker);
      if (close >= 0) {
        pushText(out, text.slice(plainFrom, i));
        const children = [];
        emphasis(text.slice(i + marker.length, close), new Set([...open, type]), children);
        out.push({ type, children });
        i = close + marker.length;
        plainFrom = i;
        continue;
      }
      failedUntil.set(marker, lineEnd);
    }
    i += 1;
  }
  pushText(out, text.slice(plainFrom));
}

// The address without its trailing sentence punctuation (a loop from the end,
// so a long run of punctuation costs no more than its length).
function trimPunctuation(address) {
  let end = address.length;
  while (end > 0 && TRAILING_PUNCTUATION.has(address[end - 1])) end -= 1;
  return address.slice(0, end);
}

function linksAndEmphasis(text, out) {
  if (text === "") return;
  ADDRESS.lastIndex = 0;
  let pending = "";
  let pos = 0;
  let m;
  while ((m = ADDRESS.exec(text)) !== null) {
    const typed = trimPunctuation(m[0]);
    let url = null;
    try {
      url = new URL(typed);
    } catch {
      url = null;
    }
    if (!url || (url.protocol !== "http:" && url.protocol !== "https:")) continue;
    pending += text.slice(pos, m.index);
    emphasis(pending, new Set(), out);
    pending = "";
    out.push({ type: "link", href: url.href, text: typed });
    pos = m.index + typed.length;
    ADDRESS.lastIndex = pos;
  }
  emphasis(pending + text.slice(pos), new Set(), out);
}

function inlineCode(text, out) {
  layer(text, INLINE_CODE, (m) => ({ type: "code", text: m[1] }), linksAndEmphasis, out);
}

export function parse(text) {
  const out = [];
  layer(String(text ?? ""), CODE_BLOCK, (m) => ({ type: "pre", text: m[1] }), inlineCode, out);
  return out;
}

function joinText(segments) {
  let s = "";
  for (const seg of segments) s += seg.children ? joinText(seg.children) : seg.text;
  return s;
}

export function plainText(text) {
  return joinText(parse(text));
}

const EMOJI_START = /^(?:\p{Extended_Pictographic}|\p{Regional_Indicator}\p{Regional_Indicator}|[#*0-9]\uFE0F?\u20E3)/u;
// Variation selectors and skin-tone modifiers are matched one by one on purpose.
const FALLBACK_CLUSTER =
  // eslint-disable-next-line no-misleading-character-class
  /\p{Regional_Indicator}\p{Regional_Indicator}|[#*0-9]\uFE0F?\u20E3|\p{Extended_Pictographic}[\uFE0F\p{Emoji_Modifier}]*(?:\u200D\p{Extended_Pictographic}[\uFE0F\p{Emoji_Modifier}]*)*|[\s\S][\p{M}\u200D\uFE0F]*/gu;

function graphemes(text) {
  if (typeof Intl !== "undefined" && typeof Intl.Segmenter === "function") {
    return Array.from(new Intl.Segmenter(undefined, { granularity: "grapheme" }).segment(text), (s) => s.segment);
  }
  return text.match(FALLBACK_CLUSTER) ?? [];
}

// How many emoji the text is made of, or 0 when it holds anything else
// (spaces do not count).
export function emojiOnly(text) {
  let count = 0;
  for (const cluster of graphemes(String(text ?? ""))) {
    if (SPACE.test(cluster)) continue;
    if (!EMOJI_START.test(cluster)) return 0;
    count += 1;
  }
  return count;
}
