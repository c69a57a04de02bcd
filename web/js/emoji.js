// The emoji picker's hand-picked set: common emoji that every current system
// can show, grouped into categories in display order. The picker puts its
// "Recent" row (this device's recently used emoji) before them.

export const RECENT_EMOJI = 16;
export const RECENT_KEY = "recentEmoji";
export const RECENT_CATEGORY = Object.freeze({ name: "Recent", icon: "\u{1F558}" });

const category = (name, icon, list) => Object.freeze({ name, icon, emoji: Object.freeze(list.split(" ")) });

export const EMOJI_CATEGORIES = Object.freeze([
  category(
    "Smileys",
    "😀",
    "😀 😃 😄 😁 😆 😅 😂 🤣 😊 😇 🙂 🙃 😉 😌 😍 🥰 😘 😗 😙 😚 😋 😛 😝 😜 🤪 🤨 🧐 🤓 😎 🤩 🥳 😏 " +
      "😒 😞 😔 😟 😕 🙁 😣 😖 😫 😩 🥺 😢 😭 😤 😠 😡 🤯 😳 🥵 🥶 😱 😨 😰 😥 😓 🤗 🤔 🤭 🤫 😮",
  ),
  category(
    "People",
    "👍",
    "👍 👎 👌 ✌️ 🤞 🤟 🤘 🤙 👈 👉 👆 👇 ☝️ ✋ 🤚 🖐️ 🖖 👋 👏 🙌 👐 🤲 🤝 🙏 ✍️ 💪 👀 👂 👃 🧠 🤷",
  ),
  category(
    "Hearts",
    "❤️",
    "❤️ 🧡 💛 💚 💙 💜 🖤 🤍 🤎 💔 ❣️ 💕 💞 💓 💗 💖 💘 💝 💟 ♥️ 💌 💋 😻 💑 💏 🌹 💐 🥀 💍 💒",
  ),
  category(
    "Nature",
    "🐱",
    "🐶 🐱 🐭 🐰 🦊 🐻 🐼 🐨 🐯 🦁 🐮 🐷 🐸 🐵 🐔 🐧 🐦 🐤 🦆 🦉 🐝 🦋 🐢 🐍 🐙 🐬 🐳 🌵 🌲 🌸",
  ),
  category(
    "Food",
    "🍕",
    "🍎 🍌 🍉 🍓 🍒 🥑 🌶️ 🍞 🧀 🥚 🥓 🍔 🍟 🍕 🌭 🌮 🍣 🍜 🍝 🍦 🍩 🍪 🎂 🍫 ☕",
  ),
  category(
    "Things",
    "🎉",
    "🎉 🎊 🎁 🎈 🏆 ⚽ 🎮 🎧 🎵 🎸 📷 💻 📱 💡 📚 ✏️ 📌 🔑 🚗 ✈️ 🏠 ⏰ 🔔 💰 🔥 ⭐",
  ),
]);

const ALL = new Set(EMOJI_CATEGORIES.flatMap((c) => c.emoji));

// Whether `emoji` is one of the picker's set.
export function inSet(emoji) {
  return ALL.has(emoji);
}

function storage(store) {
  if (store !== undefined) return store;
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

// This device's recent emoji, newest first: only emoji of the set, each once,
// at most RECENT_EMOJI. Unreadable or malformed storage gives none.
export function loadRecent(store) {
  let list;
  try {
    list = JSON.parse(storage(store)?.getItem(RECENT_KEY) ?? "[]");
  } catch {
    return [];
  }
  if (!Array.isArray(list)) return [];
  const out = [];
  for (const emoji of list) {
    if (typeof emoji === "string" && inSet(emoji) && !out.includes(emoji)) out.push(emoji);
    if (out.length === RECENT_EMOJI) break;
  }
  return out;
}

// Puts `emoji` first in the recent list and stores it; answers the new list.
// A store that fails is ignored.
export function saveRecent(emoji, store) {
  const list = [emoji, ...loadRecent(store).filter((e) => e !== emoji)].slice(0, RECENT_EMOJI);
  try {
    storage(store)?.setItem(RECENT_KEY, JSON.stringify(list));
  } catch {
    // Storage that cannot be written leaves the list as it was.
  }
  return list;
}
