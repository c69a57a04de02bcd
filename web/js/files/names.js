// What a file is sent as: its shown name, its type and its kind, before any
// picture is re-encoded.

import { INLINE_AUDIO_TYPES, INLINE_IMAGE_TYPES } from "../config.js";

export const MAX_SENT_NAME = 255;
const MAX_EXTENSION = 16;

// A name of at most 255 characters is kept; a longer one keeps its extension
// (when it has a short one) and is cut before it to 255 characters in all.
export function shortenName(name) {
  const text = String(name ?? "");
  if (text.length <= MAX_SENT_NAME) return text;
  const dot = text.lastIndexOf(".");
  const extension = dot > 0 && text.length - dot <= MAX_EXTENSION ? text.slice(dot) : "";
  return cutCodeUnits(text.slice(0, text.length - extension.length), MAX_SENT_NAME - extension.length) + extension;
}

// The first `length` code units, never splitting a surrogate pair.
function cutCodeUnits(text, length) {
  let out = text.slice(0, length);
  const last = out.charCodeAt(out.length - 1);
  if (last >= 0xd800 && last <= 0xdbff) out = out.slice(0, -1);
  return out;
}

// A media type without its parameters.
export function baseType(type) {
  return String(type ?? "").split(";")[0].trim();
}

// The kind a file of this type is sent as.
export function kindOf(type) {
  const base = baseType(type).toLowerCase();
  if (INLINE_IMAGE_TYPES.includes(base)) return "image";
  if (INLINE_AUDIO_TYPES.includes(base)) return "audio";
  return "file";
}
