import { test } from "node:test";
import assert from "node:assert/strict";
import {
  MessageType as T,
  ProtocolError,
  KNOWN_FEATURES,
  REACTIONS,
  PAD_BUCKETS,
  decode,
  encode,
  encodeChunk,
  encodeTyping,
  encodeVerified,
  pad,
  randomId,
} from "../../web/js/messages.js";
import { CHUNK_SIZE, MAX_FILE_SIZE } from "../../web/js/config.js";

const ID = "0123456789abcdef0123456789abcdef";
const ID2 = "fedcba9876543210fedcba9876543210";
const te = new TextEncoder();
const raw = (type, text) => {
  const body = te.encode(text);
  const out = new Uint8Array(1 + body.length);
  out[0] = type;
  out.set(body, 1);
  return out;
};

function invalid(bytes, text = "Invalid message") {
  assert.throws(
    () => decode(bytes),
    (err) => err instanceof ProtocolError && err.message === text,
    `expected ${text} for ${JSON.stringify([...bytes.slice(0, 60)])}`,
  );
}

// [type, body, expected decoded fields (without type)]
const VALID = [
  [T.TEXT, { id: ID, text: "hi" }, { id: ID, text: "hi", replyTo: null, expiresIn: 0 }],
  [T.TEXT, { id: ID, text: "x", replyTo: ID2, expiresIn: 30 }, { id: ID, text: "x", replyTo: ID2, expiresIn: 30 }],
  [T.TEXT, { id: ID, text: "a".repeat(10000) }, { id: ID, text: "a".repeat(10000), replyTo: null, expiresIn: 0 }],
  [T.TEXT, { id: ID, text: "\u{1F600}".repeat(5000) }, { id: ID, text: "\u{1F600}".repeat(5000), replyTo: null, expiresIn: 0 }],
  [T.TEXT, { id: ID, text: "y", expiresIn: 3600, extra: [1] }, { id: ID, text: "y", replyTo: null, expiresIn: 3600 }],
  [T.RECEIPT, { id: ID }, { id: ID }],
  [T.FILE_CANCEL, { id: ID }, { id: ID }],
  [T.DELETE, { id: ID }, { id: ID }],
  [T.SEEN, { id: ID }, { id: ID }],
  [T.BYE, { reason: "ended" }, { reason: "ended" }],
  [T.BYE, { reason: "mismatch" }, { reason: "mismatch" }],
  [
    T.FILE_OFFER,
    { id: ID, name: "a.png", size: 10, mime: "image/png", kind: "image", caption: "" },
    { id: ID, name: "a.png", size: 10, mime: "image/png", kind: "image", caption: "", expiresIn: 0 },
  ],
  [
    T.FILE_OFFER,
    { id: ID, name: "n".repeat(255), size: MAX_FILE_SIZE, mime: "", kind: "file", caption: "c", expiresIn: 300 },
    { id: ID, name: "n".repeat(255), size: MAX_FILE_SIZE, mime: "", kind: "file", caption: "c", expiresIn: 300 },
  ],
  [
    T.FILE_OFFER,
    { id: ID, name: "v", size: 0, mime: "m".repeat(100), kind: "audio", caption: "" },
    { id: ID, name: "v", size: 0, mime: "m".repeat(100), kind: "audio", caption: "", expiresIn: 0 },
  ],
  ...REACTIONS.map((emoji) => [T.REACTION, { id: ID, emoji, on: true }, { id: ID, emoji, on: true }]),
  [T.REACTION, { id: ID, emoji: REACTIONS[0], on: false }, { id: ID, emoji: REACTIONS[0], on: false }],
  [T.SETTINGS, { disappearAfter: 0, version: 0 }, { disappearAfter: 0, version: 0 }],
  [T.SETTINGS, { disappearAfter: 30, version: 1e9, features: [] }, { disappearAfter: 30, version: 1e9, features: [] }],
  [
    T.SETTINGS,
    { disappearAfter: 300, version: 3, features: ["pad", "x", "edit", "pad"] },
    { disappearAfter: 300, version: 3, features: ["edit", "pad"] },
  ],
  [
    T.SETTINGS,
    { disappearAfter: 0, version: 1, features: ["no-calls", "screen", "seen", "edit", "pad"] },
    { disappearAfter: 0, version: 1, features: [...KNOWN_FEATURES] },
  ],
  [
    T.SETTINGS,
    { disappearAfter: 0, version: 1, features: Array.from({ length: 32 }, (_, i) => "f".repeat((i % 32) + 1)) },
    { disappearAfter: 0, version: 1, features: [] },
  ],
  [T.CALL, { action: "invite", video: true }, { action: "invite", video: true }],
  [T.CALL, { action: "screen-off", video: false }, { action: "screen-off", video: false }],
  [
    T.RTC,
    { description: { type: "offer", sdp: "v=0", extra: 1 } },
    { description: { type: "offer", sdp: "v=0" } },
  ],
  [T.RTC, { description: { type: "answer", sdp: "s".repeat(32768) } }, { description: { type: "answer", sdp: "s".repeat(32768) } }],
  [T.EDIT, { id: ID, text: "new" }, { id: ID, text: "new" }],
  [T.PREFS, { readReceipts: false }, { readReceipts: false }],
];

const INVALID = [
  [T.TEXT, { id: ID, text: "a".repeat(10001) }],
  [T.TEXT, { id: ID, text: "" }],
  [T.TEXT, { id: ID, text: 5 }],
  [T.TEXT, { id: ID.toUpperCase(), text: "x" }],
  [T.TEXT, { id: ID + "0", text: "x" }],
  [T.TEXT, { text: "x" }],
  [T.TEXT, { id: ID, text: "x", replyTo: null }],
  [T.TEXT, { id: ID, text: "x", replyTo: "nope" }],
  [T.TEXT, { id: ID, text: "x", expiresIn: 60 }],
  [T.TEXT, { id: ID, text: "x", expiresIn: "30" }],
  [T.TEXT, { id: ID, text: "x", expiresIn: null }],
  [T.RECEIPT, {}],
  [T.SEEN, { id: 12 }],
  [T.DELETE, { id: ["x"] }],
  [T.BYE, { reason: "later" }],
  [T.BYE, {}],
  [T.FILE_OFFER, { id: ID, name: "a", size: 1, mime: "", kind: "file" }],
  [T.FILE_OFFER, { id: ID, name: "a", size: 1.5, mime: "", kind: "file", caption: "" }],
  [T.FILE_OFFER, { id: ID, name: "a", size: -1, mime: "", kind: "file", caption: "" }],
  [T.FILE_OFFER, { id: ID, name: "a", size: MAX_FILE_SIZE + 1, mime: "", kind: "file", caption: "" }],
  [T.FILE_OFFER, { id: ID, name: "a", size: "1", mime: "", kind: "file", caption: "" }],
  [T.FILE_OFFER, { id: ID, name: "", size: 1, mime: "", kind: "file", caption: "" }],
  [T.FILE_OFFER, { id: ID, name: "n".repeat(256), size: 1, mime: "", kind: "file", caption: "" }],
  [T.FILE_OFFER, { id: ID, name: "a", size: 1, mime: "m".repeat(101), kind: "file", caption: "" }],
  [T.FILE_OFFER, { id: ID, name: "a", size: 1, mime: "", kind: "video", caption: "" }],
  [T.FILE_OFFER, { id: ID, name: "a", size: 1, mime: "", kind: "file", caption: "c".repeat(10001) }],
  [T.FILE_OFFER, { id: ID, name: "a", size: 1, mime: "", kind: "file", caption: "", expiresIn: 1 }],
  [T.REACTION, { id: ID, emoji: "\u2764", on: true }],
  [T.REACTION, { id: ID, emoji: REACTIONS[0], on: 1 }],
  [T.REACTION, { id: ID, emoji: REACTIONS[0] + REACTIONS[1], on: true }],
  [T.SETTINGS, { disappearAfter: 31, version: 1 }],
  [T.SETTINGS, { disappearAfter: 0, version: 1e9 + 1 }],
  [T.SETTINGS, { disappearAfter: 0, version: -1 }],
  [T.SETTINGS, { disappearAfter: 0, version: 0.5 }],
  [T.SETTINGS, { disappearAfter: 0, version: 1, features: "edit" }],
  [T.SETTINGS, { disappearAfter: 0, version: 1, features: null }],
  [T.SETTINGS, { disappearAfter: 0, version: 1, features: [""] }],
  [T.SETTINGS, { disappearAfter: 0, version: 1, features: ["f".repeat(33)] }],
  [T.SETTINGS, { disappearAfter: 0, version: 1, features: [3] }],
  [T.SETTINGS, { disappearAfter: 0, version: 1, features: Array(33).fill("edit") }],
  [T.CALL, { action: "ring", video: false }],
  [T.CALL, { action: "invite" }],
  [T.RTC, { description: null }],
  [T.RTC, { description: { type: "pranswer", sdp: "v=0" } }],
  [T.RTC, { description: { type: "offer", sdp: "" } }],
  [T.RTC, { description: { type: "offer", sdp: "s".repeat(32769) } }],
  [T.RTC, { description: "offer" }],
  [T.EDIT, { id: ID, text: "" }],
  [T.EDIT, { id: ID }],
  [T.PREFS, { readReceipts: "true" }],
  [T.PREFS, {}],
];

test("valid bodies of every JSON type decode to their fields", () => {
  for (const [type, body, fields] of VALID) {
    assert.deepEqual(decode(encode(type, body)), { type, ...fields }, JSON.stringify(body).slice(0, 80));
  }
});

test("invalid bodies raise \u201cInvalid message\u201d", () => {
  for (const [type, body] of INVALID) invalid(encode(type, body));
});

test("bodies that are not objects, not JSON or not UTF-8", () => {
  for (const text of ["null", "[]", "5", '"s"', "true"]) invalid(raw(T.TEXT, text));
  for (const text of ["", "{", "{'id':1}", "\uFEFF{}"]) invalid(raw(T.RECEIPT, text), "Malformed message");
  invalid(Uint8Array.of(T.BYE, 0x7b, 0xff, 0x7d), "Malformed message");
  invalid(Uint8Array.of(T.BYE, 0x22, 0xed, 0xa0, 0x80, 0x22), "Malformed message"); // encoded surrogate
  // Whole numbers written with a fraction or exponent still count as whole.
  assert.equal(decode(raw(T.SETTINGS, '{"disappearAfter":3e1,"version":1.0}')).version, 1);
  invalid(raw(T.SETTINGS, '{"disappearAfter":0,"version":9007199254740992}'));
});

test("binary messages", () => {
  assert.deepEqual(decode(encodeTyping(true)), { type: T.TYPING, typing: true });
  assert.deepEqual(decode(encodeTyping(false)), { type: T.TYPING, typing: false });
  assert.deepEqual([...encodeTyping(true)], [3, 1]);
  assert.deepEqual([...encodeVerified()], [4]);
  assert.deepEqual(decode(encodeVerified()), { type: T.VERIFIED });
  invalid(Uint8Array.of(3, 2));
  invalid(Uint8Array.of(3, 1, 0));
  invalid(Uint8Array.of(3));
  invalid(Uint8Array.of(4, 0));
  invalid(new Uint8Array(0));
});

test("file chunks: layout and size limits", () => {
  const data = Uint8Array.from({ length: CHUNK_SIZE }, (_, i) => i & 255);
  const msg = encodeChunk(ID2, 0x01020304, data);
  assert.equal(msg.length, 21 + CHUNK_SIZE);
  assert.deepEqual([...msg.subarray(0, 21)], [7, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10, 1, 2, 3, 4]);
  const d = decode(msg);
  assert.equal(d.type, T.FILE_CHUNK);
  assert.equal(d.id, ID2);
  assert.equal(d.index, 0x01020304);
  assert.deepEqual(d.data, data);
  assert.deepEqual(decode(encodeChunk(ID, 7, Uint8Array.of(9))).data, Uint8Array.of(9));
  invalid(msg.slice(0, 21));
  const over = new Uint8Array(22 + CHUNK_SIZE);
  over[0] = 7;
  invalid(over);
});

test("file chunks encoded into a given buffer are the same bytes, whatever the buffer", () => {
  const data = Uint8Array.from({ length: 300 }, (_, i) => (i * 7) & 255);
  const expected = [...encodeChunk(ID2, 0x01020304, data)];
  const backing = new Uint8Array(400).fill(0xaa);
  const cases = [
    ["a buffer of the size", new Uint8Array(321), true],
    ["a larger buffer", new Uint8Array(500), true],
    ["a view that starts inside its memory", backing.subarray(50, 380), true],
    ["a buffer too small (a new array instead)", new Uint8Array(100), false],
  ];
  for (const [label, into, used] of cases) {
    const out = encodeChunk(ID2, 0x01020304, data, into);
    assert.deepEqual([...out], expected, label);
    assert.equal(out.buffer === into.buffer, used, label);
  }
  assert.ok(backing.subarray(0, 50).every((b) => b === 0xaa) && backing.subarray(371).every((b) => b === 0xaa), "nothing outside the view is written");
});

test("pad picks the smallest bucket and decode unwraps it", () => {
  const sized = (n) => {
    const m = new Uint8Array(n).fill(0x41);
    m[0] = 99;
    return m;
  };
  const table = [
    [1, 256],
    [251, 256],
    [252, 1024],
    [1019, 1024],
    [1020, 4096],
    [4091, 4096],
    [4092, 4092],
    [60000, 60000],
  ];
  for (const [n, size] of table) {
    const p = pad(sized(n));
    assert.equal(p.length, size, `message of ${n}`);
    if (size !== n) {
      assert.equal(p[0], 17);
      assert.equal(new DataView(p.buffer).getUint32(1), n);
      assert.deepEqual(p.subarray(5, 5 + n), sized(n));
      assert.ok(p.subarray(5 + n).every((b) => b === 0));
      assert.ok(PAD_BUCKETS.includes(p.length));
    }
  }
  const alreadyPadded = pad(sized(10));
  assert.equal(pad(alreadyPadded), alreadyPadded);

  const text = encode(T.TEXT, { id: ID, text: "secret length" });
  assert.deepEqual(decode(pad(text)), decode(text));
  assert.equal(decode(pad(Uint8Array.of(200, 1, 2))), null, "unknown inner type is ignored");
});

test("malformed padding is rejected", () => {
  const padded = (len, inner, total = 256) => {
    const out = new Uint8Array(total);
    out[0] = 17;
    new DataView(out.buffer).setUint32(1, len);
    out.set(inner, 5);
    return out;
  };
  invalid(padded(0, []));
  invalid(padded(252, encodeVerified()));
  invalid(padded(2 ** 32 - 1, encodeVerified()));
  invalid(padded(6, pad(encodeVerified()).subarray(0, 6)));
  invalid(Uint8Array.of(17, 0, 0));
  invalid(padded(2, Uint8Array.of(4, 0)), "Invalid message"); // inner checked too
  // Exactly filling the buffer is fine.
  assert.deepEqual(decode(padded(251, new Uint8Array(251).fill(200))), null);
  assert.deepEqual(decode(padded(1, encodeVerified(), 6)), { type: T.VERIFIED });
});

test("unknown type bytes decode to null", () => {
  for (const type of [0, 18, 19, 100, 255]) {
    assert.equal(decode(Uint8Array.of(type)), null);
    assert.equal(decode(raw(type, "not json at all")), null);
  }
});

test("round trips and decoding from other views", () => {
  const id = randomId();
  assert.match(id, /^[0-9a-f]{32}$/);
  assert.notEqual(randomId(), id);
  const bytes = encode(T.EDIT, { id, text: "\u00e9t\u00e9 \u{1F600}" });
  const buffer = new ArrayBuffer(bytes.length + 8);
  const view = new Uint8Array(buffer, 8);
  view.set(bytes);
  assert.deepEqual(decode(view), { type: T.EDIT, id, text: "\u00e9t\u00e9 \u{1F600}" });
  assert.deepEqual(decode(bytes.buffer), { type: T.EDIT, id, text: "\u00e9t\u00e9 \u{1F600}" });
  // A chunk inside a larger buffer at an odd offset.
  const chunk = encodeChunk(id, 3, Uint8Array.of(1, 2, 3));
  const big = new Uint8Array(chunk.length + 3);
  big.set(chunk, 3);
  const d = decode(big.subarray(3));
  assert.equal(d.index, 3);
  assert.equal(d.id, id);
});

test("random bytes decode to a message, null, or a ProtocolError, never anything else", () => {
  // Deterministic generator so a failure can be replayed.
  let seed = 0x9e3779b9;
  const next = () => {
    seed ^= seed << 13;
    seed ^= seed >>> 17;
    seed ^= seed << 5;
    return seed >>> 0;
  };
  const templates = [
    encode(T.TEXT, { id: ID, text: "hello", replyTo: ID2, expiresIn: 30 }),
    encode(T.SETTINGS, { disappearAfter: 0, version: 1, features: ["edit"] }),
    encode(T.RTC, { description: { type: "offer", sdp: "v=0" } }),
    pad(encode(T.REACTION, { id: ID, emoji: REACTIONS[1], on: true })),
    encodeChunk(ID, 1, Uint8Array.of(1, 2, 3)),
  ];
  const outcomes = { message: 0, null: 0, error: 0 };
  for (let i = 0; i < 5000; i++) {
    let bytes;
    if (i % 2 === 0) {
      bytes = new Uint8Array(next() % 300);
      for (let j = 0; j < bytes.length; j++) bytes[j] = next() & 255;
      if (bytes.length && i % 4 === 0) bytes[0] = (next() % 18) + 1;
    } else {
      // Mutate a valid message: flip, cut or extend a few bytes.
      bytes = templates[next() % templates.length].slice(0, 5 + (next() % 400));
      for (let k = next() % 4; k >= 0; k--) if (bytes.length > 1) bytes[1 + (next() % (bytes.length - 1))] = next() & 255;
    }
    let result;
    try {
      result = decode(bytes);
    } catch (err) {
      assert.ok(err instanceof ProtocolError, `non-protocol error ${err} for ${[...bytes]}`);
      outcomes.error++;
      continue;
    }
    if (result === null) outcomes.null++;
    else {
      assert.equal(typeof result, "object");
      assert.ok(Number.isInteger(result.type) && result.type >= 1 && result.type <= 16);
      outcomes.message++;
    }
  }
  // All three outcomes must actually have been exercised.
  assert.ok(outcomes.message > 0 && outcomes.null > 0 && outcomes.error > 0, JSON.stringify(outcomes));
});
