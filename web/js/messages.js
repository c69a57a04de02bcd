// Chat messages carried inside the secure channel's message records: one type
// byte and a body (UTF-8 JSON, or binary for typing, verified, file chunks and
// padding). Everything decoded here came from the other end and is checked.

import { CHUNK_SIZE, MAX_FILE_SIZE, MAX_TEXT_LENGTH } from "./config.js";
import { fromHex, toBytes as asBytes, toHex } from "./bytes.js";

export const MessageType = Object.freeze({
  TEXT: 1,
  RECEIPT: 2,
  TYPING: 3,
  VERIFIED: 4,
  BYE: 5,
  FILE_OFFER: 6,
  FILE_CHUNK: 7,
  FILE_CANCEL: 8,
  REACTION: 9,
  DELETE: 10,
  SETTINGS: 11,
  CALL: 12,
  RTC: 13,
  EDIT: 14,
  PREFS: 15,
  SEEN: 16,
  PADDED: 17,
});

export const FEATURES = Object.freeze(["edit", "seen", "screen", "pad"]);
export const NO_CALLS = "no-calls";
export const KNOWN_FEATURES = Object.freeze([...FEATURES, NO_CALLS]);
export const REACTIONS = Object.freeze([
  "\u{1F44D}",
  "\u2764\uFE0F",
  "\u{1F602}",
  "\u{1F62E}",
  "\u{1F622}",
  "\u{1F64F}",
]);
export const DISAPPEAR_OPTIONS = Object.freeze([0, 30, 300, 3600]);
export const CALL_ACTIONS = Object.freeze(["invite", "accept", "decline", "end", "busy", "screen-on", "screen-off"]);

export const MAX_NAME_LENGTH = 255;
export const MAX_MIME_LENGTH = 100;
export const MAX_FEATURES = 32;
export const MAX_FEATURE_LENGTH = 32;
export const MAX_VERSION = 1000000000;
export const MAX_SDP = 32 * 1024;
export const CHUNK_HEADER = 21;
export const PAD_HEADER = 5;
export const PAD_BUCKETS = Object.freeze([256, 1024, 4096]);

export class ProtocolError extends Error {
  constructor(message) {
    super(message);
    this.name = "ProtocolError";
  }
}

const encoder = new TextEncoder();
const strictDecoder = new TextDecoder("utf-8", { fatal: true, ignoreBOM: true });
const ID_PATTERN = /^[0-9a-f]{32}$/;

function toBytes(data) {
  const bytes = asBytes(data);
  if (!bytes) throw new ProtocolError("Malformed message");
  return bytes;
}

// ---- writing ----

export function randomId() {
  return toHex(globalThis.crypto.getRandomValues(new Uint8Array(16)));
}

export function encode(type, body) {
  const json = encoder.encode(JSON.stringify(body));
  const out = new Uint8Array(1 + json.length);
  out[0] = type;
  out.set(json, 1);
  return out;
}

export function encodeTyping(typing) {
  return Uint8Array.of(MessageType.TYPING, typing ? 1 : 0);
}

export function encodeVerified() {
  return Uint8Array.of(MessageType.VERIFIED);
}

function idToBytes(id) {
  if (typeof id !== "string" || !ID_PATTERN.test(id)) throw new TypeError("Bad message id");
  return fromHex(id);
}

function bytesToId(bytes) {
  return toHex(bytes);
}

// `into`, when given, is written over and a view of it answered: a sender
// that hands each chunk on before encoding the next reuses one buffer, since
// a fresh 60 KiB array costs a web view far more than the copy into it.
export function encodeChunk(id, index, chunk, into = null) {
  const data = toBytes(chunk);
  const length = CHUNK_HEADER + data.length;
  const out = into && into.length >= length ? into.subarray(0, length) : new Uint8Array(length);
  out[0] = MessageType.FILE_CHUNK;
  out.set(idToBytes(id), 1);
  new DataView(out.buffer, out.byteOffset, out.byteLength).setUint32(17, index >>> 0);
  out.set(data, CHUNK_HEADER);
  return out;
}

// The padded form of a message, or the message unchanged when it is already
// padded or too long for the largest size.
export function pad(message) {
  const bytes = toBytes(message);
  if (bytes.length > 0 && bytes[0] === MessageType.PADDED) return message;
  const size = PAD_BUCKETS.find((b) => b >= PAD_HEADER + bytes.length);
  if (size === undefined) return message;
  const out = new Uint8Array(size);
  out[0] = MessageType.PADDED;
  new DataView(out.buffer).setUint32(1, bytes.length);
  out.set(bytes, PAD_HEADER);
  return out;
}

// ---- reading ----

const invalid = () => new ProtocolError("Invalid message");

function check(condition) {
  if (!condition) throw invalid();
}

const has = (obj, key) => Object.prototype.hasOwnProperty.call(obj, key);
const isText = (v, min, max) => typeof v === "string" && v.length >= min && v.length <= max;
const isId = (v) => typeof v === "string" && ID_PATTERN.test(v);
const isWhole = (v, min, max) => typeof v === "number" && Number.isSafeInteger(v) && v >= min && v <= max;
const isBool = (v) => v === true || v === false;
const isDisappear = (v) => typeof v === "number" && DISAPPEAR_OPTIONS.includes(v);

function readJson(bytes) {
  let value;
  try {
    value = JSON.parse(strictDecoder.decode(bytes.subarray(1)));
  } catch {
    throw new ProtocolError("Malformed message");
  }
  check(value !== null && typeof value === "object" && !Array.isArray(value));
  return value;
}

function optionalExpiry(body) {
  if (!has(body, "expiresIn")) return 0;
  check(isDisappear(body.expiresIn));
  return body.expiresIn;
}

const JSON_READERS = {
  [MessageType.TEXT](b) {
    check(isId(b.id) && isText(b.text, 1, MAX_TEXT_LENGTH));
    let replyTo = null;
    if (has(b, "replyTo")) {
      check(isId(b.replyTo));
      replyTo = b.replyTo;
    }
    return { id: b.id, text: b.text, replyTo, expiresIn: optionalExpiry(b) };
  },
  [MessageType.RECEIPT]: idOnly,
  [MessageType.FILE_CANCEL]: idOnly,
  [MessageType.DELETE]: idOnly,
  [MessageType.SEEN]: idOnly,
  [MessageType.BYE](b) {
    check(b.reason === "ended" || b.reason === "mismatch");
    return { reason: b.reason };
  },
  [MessageType.FILE_OFFER](b) {
    check(isId(b.id));
    check(isText(b.name, 1, MAX_NAME_LENGTH));
    check(isText(b.mime, 0, MAX_MIME_LENGTH));
    check(isText(b.caption, 0, MAX_TEXT_LENGTH));
    check(isWhole(b.size, 0, MAX_FILE_SIZE));
    check(b.kind === "image" || b.kind === "file" || b.kind === "audio");
    return {
      id: b.id,
      name: b.name,
      size: b.size,
      mime: b.mime,
      kind: b.kind,
      caption: b.caption,
      expiresIn: optionalExpiry(b),
    };
  },
  [MessageType.REACTION](b) {
    check(isId(b.id) && typeof b.emoji === "string" && REACTIONS.includes(b.emoji) && isBool(b.on));
    return { id: b.id, emoji: b.emoji, on: b.on };
  },
  [MessageType.SETTINGS](b) {
    check(isDisappear(b.disappearAfter));
    check(isWhole(b.version, 0, MAX_VERSION));
    const out = { disappearAfter: b.disappearAfter, version: b.version };
    if (has(b, "features")) {
      const list = b.features;
      check(Array.isArray(list) && list.length <= MAX_FEATURES);
      for (const name of list) check(isText(name, 1, MAX_FEATURE_LENGTH));
      out.features = KNOWN_FEATURES.filter((name) => list.includes(name));
    }
    return out;
  },
  [MessageType.CALL](b) {
    check(typeof b.action === "string" && CALL_ACTIONS.includes(b.action) && isBool(b.video));
    return { action: b.action, video: b.video };
  },
  [MessageType.RTC](b) {
    const d = b.description;
    check(d !== null && typeof d === "object" && !Array.isArray(d));
    check(d.type === "offer" || d.type === "answer");
    check(isText(d.sdp, 1, MAX_SDP));
    return { description: { type: d.type, sdp: d.sdp } };
  },
  [MessageType.EDIT](b) {
    check(isId(b.id) && isText(b.text, 1, MAX_TEXT_LENGTH));
    return { id: b.id, text: b.text };
  },
  [MessageType.PREFS](b) {
    check(isBool(b.readReceipts));
    return { readReceipts: b.readReceipts };
  },
};

function idOnly(b) {
  check(isId(b.id));
  return { id: b.id };
}

// A decoded message, or null for a type this version does not know. Throws
// ProtocolError ("Malformed message" or "Invalid message") on a failed check.
export function decode(message) {
  const bytes = toBytes(message);
  check(bytes.length >= 1);
  const type = bytes[0];
  switch (type) {
    case MessageType.PADDED: {
      check(bytes.length >= PAD_HEADER);
      const length = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength).getUint32(1);
      check(length >= 1 && length <= bytes.length - PAD_HEADER);
      const inner = bytes.subarray(PAD_HEADER, PAD_HEADER + length);
      check(inner[0] !== MessageType.PADDED);
      return decode(inner);
    }
    case MessageType.TYPING:
      check(bytes.length === 2 && (bytes[1] === 0 || bytes[1] === 1));
      return { type, typing: bytes[1] === 1 };
    case MessageType.VERIFIED:
      check(bytes.length === 1);
      return { type };
    case MessageType.FILE_CHUNK: {
      check(bytes.length > CHUNK_HEADER && bytes.length <= CHUNK_HEADER + CHUNK_SIZE);
      const index = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength).getUint32(17);
      return {
        type,
        id: bytesToId(bytes.subarray(1, 17)),
        index,
        data: bytes.subarray(CHUNK_HEADER),
      };
    }
    default: {
      const reader = JSON_READERS[type];
      if (!reader) return null;
      return { type, ...reader(readJson(bytes)) };
    }
  }
}
