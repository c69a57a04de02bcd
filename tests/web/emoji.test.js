// The emoji picker's set and this device's recent emoji.
import { test } from "node:test";
import assert from "node:assert/strict";
import { EMOJI_CATEGORIES, RECENT_EMOJI, inSet, loadRecent, saveRecent } from "../../web/js/emoji.js";
import { REACTIONS } from "../../web/js/messages.js";

function store(initial = null, { readFails = false, writeFails = false } = {}) {
  let value = initial;
  return {
    getItem: (key) => {
      if (readFails) throw new Error("denied");
      return key === "recentEmoji" ? value : null;
    },
    setItem: (key, v) => {
      if (writeFails) throw new Error("quota");
      if (key === "recentEmoji") value = v;
    },
    get value() {
      return value;
    },
  };
}

test("the set: the categories in order with their counts, each emoji once, the reactions among them", () => {
  assert.deepEqual(
    EMOJI_CATEGORIES.map((c) => [c.name, c.icon, c.emoji.length]),
    [["Smileys", "😀", 62], ["People", "👍", 31], ["Hearts", "❤️", 30], ["Nature", "🐱", 30], ["Food", "🍕", 25], ["Things", "🎉", 26]],
  );
  assert.deepEqual(EMOJI_CATEGORIES[1].emoji.slice(0, 4), ["👍", "👎", "👌", "✌️"]);
  const all = EMOJI_CATEGORIES.flatMap((c) => c.emoji);
  assert.equal(new Set(all).size, all.length);
  for (const reaction of REACTIONS) assert.ok(inSet(reaction), reaction);
});

test("recent emoji: newest first, each once, only from the set, at most 16", () => {
  const s = store();
  assert.deepEqual(loadRecent(s), []);
  saveRecent("😀", s);
  saveRecent("🍕", s);
  assert.deepEqual(saveRecent("😀", s), ["😀", "🍕"]);
  for (const e of EMOJI_CATEGORIES[0].emoji.slice(0, 20)) saveRecent(e, s);
  assert.equal(loadRecent(s).length, RECENT_EMOJI);
  assert.equal(loadRecent(s)[0], EMOJI_CATEGORIES[0].emoji[19]);
  assert.deepEqual(loadRecent(store(JSON.stringify(["🦄", "😀", "😀", 5, "🍕"]))), ["😀", "🍕"]);
});

test("recent emoji: storage that is malformed, unreadable or full never fails", () => {
  for (const bad of ["{", '"😀"', "{}", "null"]) assert.deepEqual(loadRecent(store(bad)), [], bad);
  assert.deepEqual(loadRecent(store('["😀"]', { readFails: true })), []);
  const full = store('["🍕"]', { writeFails: true });
  assert.deepEqual(saveRecent("😀", full), ["😀", "🍕"]);
  assert.equal(full.value, '["🍕"]');
  assert.deepEqual(saveRecent("😀", null), ["😀"]);
});
