import { test } from "node:test";
import assert from "node:assert/strict";
import {
  SecureChannel,
  HandshakeError,
  prepareKeyPair,
  randomSecret,
  rehearseHandshake,
  encodeBase64Url,
  decodeBase64Url,
} from "../../web/js/secure-channel.js";

const subtle = globalThis.crypto.subtle;
const ROOM = "3f2b8c1e-9d4a-4f6b-8a2c-1e5d7f9b0a3c";
const FPS = { creator: "sha-256 AA:BB:CC", joiner: "sha-256 DD:EE:FF" };

function pair(overrides = {}) {
  const secret = overrides.secret ?? randomSecret();
  const creator = new SecureChannel({
    role: "creator",
    roomId: overrides.creatorRoom ?? ROOM,
    secret: overrides.creatorSecret ?? secret,
    fingerprints: overrides.creatorFps ?? FPS,
  });
  const joiner = new SecureChannel({
    role: "joiner",
    roomId: ROOM,
    secret,
    fingerprints: FPS,
  });
  return { creator, joiner, secret };
}

// Runs the handshake, delivering each frame to the other end in order.
async function handshake(creator, joiner) {
  const c0 = await creator.start();
  const j0 = await joiner.start();
  assert.deepEqual(j0.send, []);
  const j1 = await joiner.receive(c0.send[0]);
  const c1 = await creator.receive(j1.send[0]);
  assert.equal(c1.send.length, 2);
  const j2 = await joiner.receive(c1.send[0]);
  const j3 = await joiner.receive(c1.send[1]);
  const c2 = await creator.receive(j2.send[0]);
  return { c0, j1, c1, j2, j3, c2 };
}

async function rejectsWith(promise, text) {
  await assert.rejects(promise, (err) => {
    assert.ok(err instanceof HandshakeError, `expected HandshakeError, got ${err}`);
    assert.equal(err.message, text);
    return true;
  });
}

test("creator and joiner reach ready with the same six-digit code", async () => {
  const { creator, joiner } = pair();
  const r = await handshake(creator, joiner);
  assert.equal(r.c0.send[0].length, 35);
  assert.equal(r.j1.send[0].length, 67);
  assert.deepEqual(r.c1.send.map((f) => f.length), [67, 50]);
  assert.equal(r.j2.send[0].length, 50);
  assert.deepEqual(r.j3.send, []);
  assert.match(r.j3.ready.sas, /^\d{6}$/);
  assert.equal(r.j3.ready.sas, r.c2.ready.sas);
  assert.equal(creator.state, "ready");
  assert.equal(joiner.state, "ready");

  // Messages flow both ways.
  const out = await creator.seal(Uint8Array.of(1, 42, 43));
  assert.equal(out.length, 1 + 3 + 16);
  assert.deepEqual([...(await joiner.receive(out)).message], [1, 42, 43]);
  const back = await joiner.seal(Uint8Array.of(9));
  assert.deepEqual([...(await creator.receive(back)).message], [9]);
});

test("separate handshakes give different codes", async () => {
  const a = pair();
  const b = pair({ secret: a.secret });
  const ra = await handshake(a.creator, a.joiner);
  const rb = await handshake(b.creator, b.joiner);
  // Fresh keys each time: equal codes only by a one-in-a-million chance.
  assert.notEqual(ra.c2.ready.sas, rb.c2.ready.sas);
});

test("reveal and ready record delivered back to back are processed in order", async () => {
  const { creator, joiner } = pair();
  const c0 = await creator.start();
  await joiner.start();
  const j1 = await joiner.receive(c0.send[0]);
  const c1 = await creator.receive(j1.send[0]);
  // Not awaited one by one: the channel must queue them itself.
  const [j2, j3] = await Promise.all([joiner.receive(c1.send[0]), joiner.receive(c1.send[1])]);
  assert.equal(j2.send.length, 1);
  assert.match(j3.ready.sas, /^\d{6}$/);
});

test("frames given as ArrayBuffer or Blob are read in arrival order", async () => {
  const { creator, joiner } = pair();
  const c0 = await creator.start();
  await joiner.start();
  const j1 = await joiner.receive(c0.send[0].buffer);
  const c1 = await creator.receive(new Blob([j1.send[0]]));
  // A Blob followed at once by plain bytes: the Blob is still handled first.
  const [j2, j3] = await Promise.all([joiner.receive(new Blob([c1.send[0]])), joiner.receive(c1.send[1])]);
  assert.equal(j2.send.length, 1);
  assert.match(j3.ready.sas, /^\d{6}$/);
  // The caller may reuse its buffer right after the call.
  await creator.receive(j2.send[0]);
  const frame = await creator.seal(Uint8Array.of(1, 7));
  const pending = joiner.receive(frame);
  frame.fill(0);
  assert.deepEqual([...(await pending).message], [1, 7]);
});

test("the counter is taken at the call: unawaited seals arrive in call order", async () => {
  const { creator, joiner } = pair();
  await handshake(creator, joiner);
  const frames = await Promise.all([1, 2, 3, 4].map((n) => creator.seal(Uint8Array.of(1, n))));
  for (const [i, f] of frames.entries()) {
    assert.deepEqual([...(await joiner.receive(f)).message], [1, i + 1]);
  }
});

test("a large record's frame handed back after sending serves a later record, never one still out", async () => {
  const { creator, joiner } = pair();
  await handshake(creator, joiner);
  const big = (n) => new Uint8Array(60 * 1024).fill(n);
  const opened = [];
  const open = async (frame) => opened.push((await joiner.receive(frame)).message[0]);

  const first = await creator.seal(big(1));
  const second = await creator.seal(big(2));
  assert.notEqual(first.buffer, second.buffer, "two frames out at once never share memory");
  await open(first);
  creator.reuse(first);
  creator.reuse(first); // handed back twice: still lent once
  const third = await creator.seal(big(3));
  const fourth = await creator.seal(big(4));
  assert.equal(third.buffer, first.buffer, "the handed-back memory serves the next record");
  assert.notEqual(fourth.buffer, first.buffer, "and only that one");
  for (const f of [second, third, fourth]) await open(f);
  assert.deepEqual(opened, [1, 2, 3, 4]);

  // Small records and anything not lent by the channel are left alone.
  const small = await creator.seal(Uint8Array.of(1, 5));
  creator.reuse(small);
  creator.reuse(new Uint8Array(64 * 1024));
  creator.reuse(null);
  const fifth = await creator.seal(big(6));
  assert.notEqual(fifth.buffer, small.buffer);
  await open(small);
  await open(fifth);
  assert.deepEqual(opened, [1, 2, 3, 4, 1, 6]);
});

// Counts the decryptions on their way at once while `run` goes.
async function countingDecrypts(run) {
  const original = subtle.decrypt;
  let now = 0;
  let most = 0;
  subtle.decrypt = function (...args) {
    now++;
    most = Math.max(most, now);
    return original.apply(this, args).finally(() => now--);
  };
  try {
    await run();
  } finally {
    delete subtle.decrypt;
  }
  return most;
}

test("records arriving back to back are opened at once, handed out in order, and an altered one breaks the channel from there", async () => {
  const { creator, joiner } = pair();
  await handshake(creator, joiner);
  const frames = [];
  for (let n = 0; n < 12; n++) frames.push(await creator.seal(Uint8Array.of(1, n)));
  frames[8][5] ^= 1;
  let results;
  const most = await countingDecrypts(async () => {
    results = await Promise.allSettled(frames.map((f) => joiner.receive(f)));
  });
  assert.ok(most > 1, "later records start opening before earlier ones are done");
  assert.deepEqual(
    results.slice(0, 8).map((r) => [...r.value.message]),
    [0, 1, 2, 3, 4, 5, 6, 7].map((n) => [1, n]),
  );
  const failed = results.slice(8);
  assert.ok(failed.every((r) => r.status === "rejected" && r.reason === failed[0].reason), "the first failure, for every later frame");
  await assert.rejects(joiner.receive(await creator.seal(Uint8Array.of(1, 99))), (err) => err === failed[0].reason);
});

test("a record right behind the one that finishes the handshake opens with the next counter", async () => {
  const { creator, joiner } = pair();
  const c0 = await creator.start();
  await joiner.start();
  const j1 = await joiner.receive(c0.send[0]);
  const c1 = await creator.receive(j1.send[0]);
  const j2 = await joiner.receive(c1.send[0]);
  await creator.receive(j2.send[0]);
  // The creator's ready record and two messages, all given at once while
  // the joiner is still awaiting the ready record.
  const m1 = await creator.seal(Uint8Array.of(1, 1));
  const m2 = await creator.seal(Uint8Array.of(1, 2));
  const [ready, r1, r2] = await Promise.all([c1.send[1], m1, m2].map((f) => joiner.receive(f)));
  assert.match(ready.ready.sas, /^\d{6}$/);
  assert.deepEqual([[...r1.message], [...r2.message]], [[1, 1], [1, 2]]);
  // And once ready, more at once.
  const more = await Promise.all([3, 4, 5].map((n) => creator.seal(Uint8Array.of(1, n))));
  const got = await Promise.all(more.map((f) => joiner.receive(f)));
  assert.deepEqual(got.map((r) => r.message[1]), [3, 4, 5]);
});

test("mismatched room secret, room id or fingerprints: neither end reaches ready", async () => {
  const cases = [
    { creatorSecret: randomSecret() },
    { creatorRoom: "3f2b8c1e-9d4a-4f6b-8a2c-1e5d7f9b0a3d" },
    { creatorFps: { creator: FPS.creator, joiner: "sha-256 00" } },
    { creatorFps: { creator: FPS.joiner, joiner: FPS.creator } },
  ];
  for (const c of cases) {
    const { creator, joiner } = pair(c);
    const c0 = await creator.start();
    await joiner.start();
    const j1 = await joiner.receive(c0.send[0]);
    const c1 = await creator.receive(j1.send[0]);
    const j2 = await joiner.receive(c1.send[0]);
    await assert.rejects(joiner.receive(c1.send[1]), (e) => e.name === "OperationError");
    await assert.rejects(creator.receive(j2.send[0]), (e) => e.name === "OperationError");
    assert.equal(creator.state, "awaiting-ready");
    assert.equal(joiner.state, "awaiting-ready");
  }
});

test("replayed, dropped, reordered and altered records fail", async () => {
  const scenarios = {
    replayed: (f) => [f[0], f[0]],
    dropped: (f) => [f[0], f[2]],
    reordered: (f) => [f[1], f[0]],
    altered: (f) => {
      const x = f[0].slice();
      x[5] ^= 1;
      return [x];
    },
  };
  for (const [name, arrange] of Object.entries(scenarios)) {
    const { creator, joiner } = pair();
    await handshake(creator, joiner);
    const frames = [];
    for (let i = 0; i < 3; i++) frames.push(await creator.seal(Uint8Array.of(1, i)));
    const order = arrange(frames);
    let failed = null;
    for (const f of order) {
      try {
        await joiner.receive(f);
      } catch (err) {
        failed = err;
        break;
      }
    }
    assert.ok(failed, `${name} record was accepted`);
    assert.equal(failed.name, "OperationError", name);
  }
});

test("each failure text comes from its own cause", async () => {
  const handshakeFrame = (type, body) => Uint8Array.of(1, type, ...body);

  // seal before ready
  {
    const { creator } = pair();
    await rejectsWith(creator.seal(Uint8Array.of(1)), "Channel is not ready");
    await creator.start();
    await rejectsWith(creator.seal(Uint8Array.of(1)), "Channel is not ready");
  }
  // frame sizes
  for (const frame of [new Uint8Array(0), Uint8Array.of(2), new Uint8Array(65537).fill(2)]) {
    const { joiner } = pair();
    await joiner.start();
    await rejectsWith(joiner.receive(frame), "Bad frame size");
  }
  // unknown frame kinds
  for (const kind of [0, 3, 255]) {
    const { joiner } = pair();
    await joiner.start();
    await rejectsWith(joiner.receive(Uint8Array.of(kind, 1, 2)), "Unknown frame");
  }
  // hello with wrong version or length
  for (const body of [[1, ...new Uint8Array(32)], [2, ...new Uint8Array(31)], [2, ...new Uint8Array(33)], []]) {
    const { joiner } = pair();
    await joiner.start();
    await rejectsWith(joiner.receive(handshakeFrame(1, body)), "Unsupported version");
  }
  // handshake types in the wrong state
  {
    const { creator, joiner } = pair();
    const c0 = await creator.start();
    await rejectsWith(creator.receive(c0.send[0]), "Unexpected handshake message");
    await joiner.start();
    await rejectsWith(joiner.receive(handshakeFrame(2, new Uint8Array(65))), "Unexpected handshake message");
  }
  {
    const { joiner } = pair();
    await rejectsWith(joiner.receive(handshakeFrame(1, [2, ...new Uint8Array(32)])), "Unexpected handshake message");
  }
  // record before keys
  {
    const { joiner } = pair();
    await joiner.start();
    await rejectsWith(joiner.receive(new Uint8Array(40).fill(2)), "Record before handshake");
  }
  // joiner key of the wrong length
  for (const len of [64, 66, 0]) {
    const { creator } = pair();
    await creator.start();
    await rejectsWith(creator.receive(handshakeFrame(2, new Uint8Array(len).fill(4))), "Bad public key");
  }
  // reveal of another key than the committed one
  {
    const a = pair();
    const b = pair();
    const c0 = await a.creator.start();
    await b.creator.start();
    await a.joiner.start();
    const j1 = await a.joiner.receive(c0.send[0]);
    const other = await b.creator.receive(j1.send[0]);
    await rejectsWith(a.joiner.receive(other.send[0]), "Key does not match its commitment");
    assert.equal(a.joiner.receiveKey, null, "no key derived after a failed commitment");
  }
  // after ready: a padding-only or empty plaintext, and any handshake frame
  for (const plaintext of [Uint8Array.of(0), new Uint8Array(0), Uint8Array.of(0, 1, 2)]) {
    const { creator, joiner } = pair();
    await handshake(creator, joiner);
    await rejectsWith(joiner.receive(await creator.seal(plaintext)), "Unexpected record");
  }
  {
    const { creator, joiner } = pair();
    const r = await handshake(creator, joiner);
    await rejectsWith(creator.receive(r.j1.send[0]), "Unexpected handshake message");
    await rejectsWith(joiner.receive(r.c0.send[0]), "Unexpected handshake message");
  }
});

test("a key that is not a curve point fails in the crypto layer and breaks the channel", async () => {
  const { creator } = pair();
  await creator.start();
  const notAPoint = new Uint8Array(67);
  notAPoint.set([1, 2, 4]);
  await assert.rejects(creator.receive(notAPoint), (e) => !(e instanceof HandshakeError));
  assert.notEqual(creator.state, "ready");
});

test("after a failure every later call fails with the same error", async () => {
  const { creator, joiner } = pair();
  const c0 = await creator.start();
  await joiner.start();
  let first;
  try {
    await joiner.receive(Uint8Array.of(9, 9));
  } catch (err) {
    first = err;
  }
  assert.equal(first.message, "Unknown frame");
  // A well-formed hello now fails too, with that very error.
  await assert.rejects(joiner.receive(c0.send[0]), (err) => err === first);
  await assert.rejects(joiner.start(), (err) => err === first);
  assert.equal(joiner.state, "awaiting-hello");
});

// Counts the key pairs made while `run` runs.
async function countingKeyPairs(run) {
  let made = 0;
  const original = subtle.generateKey;
  subtle.generateKey = function (...args) {
    made += 1;
    return original.apply(this, args);
  };
  try {
    await run();
  } finally {
    delete subtle.generateKey;
  }
  return made;
}

test("a key pair made ahead serves one channel only, and its handshake completes", async () => {
  const first = prepareKeyPair();
  const second = prepareKeyPair(); // a second call while one is made makes no second pair
  await Promise.all([first, second]);
  const a = pair();
  const b = pair();
  let ra;
  let rb;
  // Only the first channel to start finds a pair made: the other three make their own.
  const made = await countingKeyPairs(async () => {
    ra = await handshake(a.creator, a.joiner);
    rb = await handshake(b.creator, b.joiner);
  });
  assert.equal(made, 3);
  assert.equal(ra.c2.ready.sas, ra.j3.ready.sas);
  assert.equal(rb.c2.ready.sas, rb.j3.ready.sas);
  const keys = new Set([a.creator, a.joiner, b.creator, b.joiner].map((ch) => encodeBase64Url(ch.publicKey)));
  assert.equal(keys.size, 4, "two channels shared a key pair");
});

test("a chat that starts while the pair is being made does not wait for it, and the pair is kept for the next", async () => {
  const making = prepareKeyPair();
  const early = pair();
  // Both ends start at once, before the pair can be made.
  const [c0] = await Promise.all([early.creator.start(), early.joiner.start()]);
  const j1 = await early.joiner.receive(c0.send[0]);
  const c1 = await early.creator.receive(j1.send[0]);
  const j2 = await early.joiner.receive(c1.send[0]);
  const j3 = await early.joiner.receive(c1.send[1]);
  const c2 = await early.creator.receive(j2.send[0]);
  assert.equal(c2.ready.sas, j3.ready.sas);
  await making;
  const late = pair();
  const made = await countingKeyPairs(() => handshake(late.creator, late.joiner));
  assert.equal(made, 1, "the creator took the pair made ahead, the joiner made its own");
  const keys = new Set([early.creator, early.joiner, late.creator, late.joiner].map((ch) => encodeBase64Url(ch.publicKey)));
  assert.equal(keys.size, 4);
});

test("a channel that makes its own keys never takes the pair made ahead", async () => {
  await prepareKeyPair();
  const own = new SecureChannel({ role: "creator", roomId: ROOM, secret: randomSecret(), fingerprints: FPS, ownKeys: true });
  assert.equal(await countingKeyPairs(() => own.start()), 1);
  const next = pair();
  assert.equal(await countingKeyPairs(() => next.creator.start()), 0, "the pair made ahead was still there");
});

test("the rehearsed handshake runs every step between two channels of the page and agrees on the code", async () => {
  const steps = new Map();
  const names = ["generateKey", "exportKey", "importKey", "deriveBits", "deriveKey", "digest", "encrypt", "decrypt"];
  for (const name of names) {
    const original = subtle[name];
    subtle[name] = function (...args) {
      steps.set(name, (steps.get(name) ?? 0) + 1);
      return original.apply(this, args);
    };
  }
  let codes;
  try {
    codes = await rehearseHandshake();
  } finally {
    for (const name of names) delete subtle[name];
  }
  assert.match(codes.creator, /^\d{6}$/);
  assert.equal(codes.joiner, codes.creator);
  assert.deepEqual(names.filter((name) => !steps.has(name)), []);
});

test("keys cannot be exported and each key has one use", async () => {
  const { creator, joiner } = pair();
  await handshake(creator, joiner);
  for (const ch of [creator, joiner]) {
    assert.equal(ch.sendKey.extractable, false);
    assert.equal(ch.receiveKey.extractable, false);
    assert.deepEqual(ch.sendKey.usages, ["encrypt"]);
    assert.deepEqual(ch.receiveKey.usages, ["decrypt"]);
    assert.equal(ch.keyPair, null, "key pair dropped after derivation");
  }
});

test("the shared secret's raw bytes are zeroed once imported", async () => {
  const seen = [];
  const original = subtle.importKey;
  subtle.importKey = function (format, data, algorithm, ...rest) {
    if (algorithm === "HKDF" || algorithm?.name === "HKDF") seen.push(data);
    return original.call(this, format, data, algorithm, ...rest);
  };
  try {
    const { creator, joiner } = pair();
    await handshake(creator, joiner);
  } finally {
    delete subtle.importKey;
  }
  assert.equal(seen.length, 2);
  for (const data of seen) {
    const bytes = data instanceof Uint8Array ? data : new Uint8Array(data);
    assert.equal(bytes.length, 32);
    assert.ok(bytes.every((b) => b === 0), "shared secret still readable");
  }
});

test("base64url: room secrets, padding and foreign characters", () => {
  const secret = randomSecret();
  assert.equal(secret.length, 16);
  const text = encodeBase64Url(secret);
  assert.equal(text.length, 22);
  assert.doesNotMatch(text, /[=+/]/);
  assert.deepEqual(decodeBase64Url(text), secret);

  const table = [
    ["", []],
    ["AA", [0]],
    ["AAA", [0, 0]],
    ["_-8", [0xff, 0xef]],
    ["AB", [0]], // unused low bits ignored
    ["AAAA", [0, 0, 0]],
  ];
  for (const [input, bytes] of table) assert.deepEqual([...decodeBase64Url(input)], bytes, input);
  for (const bad of ["AA==", "a+b/", "A", "AAAAA", "ab cd", "é", "AA=", null]) {
    assert.equal(decodeBase64Url(bad), null, String(bad));
  }
  for (let n = 0; n < 40; n++) {
    const bytes = globalThis.crypto.getRandomValues(new Uint8Array(n));
    const enc = encodeBase64Url(bytes);
    assert.equal(enc, Buffer.from(bytes).toString("base64url"));
    assert.deepEqual(decodeBase64Url(enc), bytes);
  }
});

// ---- An independent end, written from the protocol description with plain
// WebCrypto (no code shared with the module), played against the module. ----

const te = new TextEncoder();
const cat = (...parts) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let o = 0;
  for (const p of parts) {
    out.set(p, o);
    o += p.length;
  }
  return out;
};
const u32 = (n) => Uint8Array.of(n >>> 24, (n >>> 16) & 255, (n >>> 8) & 255, n & 255);
const field = (bytes) => cat(u32(bytes.length), bytes);
const sha = async (b) => new Uint8Array(await subtle.digest("SHA-256", b));
const iv = (hi, lo) => cat(new Uint8Array(4), u32(hi), u32(lo));
const AAD = Uint8Array.of(2, 2);

async function referenceKeys({ shared, secret, creatorPub, joinerPub, roomId, fps }) {
  const transcript = await sha(
    cat(
      field(te.encode("quillo/v2")),
      field(te.encode(roomId)),
      field(creatorPub),
      field(joinerPub),
      field(te.encode(fps.creator)),
      field(te.encode(fps.joiner)),
    ),
  );
  const ikm = await subtle.importKey("raw", shared, "HKDF", false, ["deriveBits"]);
  const bits = async (label, n) =>
    new Uint8Array(
      await subtle.deriveBits(
        { name: "HKDF", hash: "SHA-256", salt: secret, info: cat(te.encode(label), transcript) },
        ikm,
        n * 8,
      ),
    );
  const aes = async (raw) => subtle.importKey("raw", raw, "AES-GCM", false, ["encrypt", "decrypt"]);
  const c2j = await aes(await bits("creator to joiner", 32));
  const j2c = await aes(await bits("joiner to creator", 32));
  const codeBytes = await bits("verification code", 4);
  const code = ((codeBytes[0] << 24) | (codeBytes[1] << 16) | (codeBytes[2] << 8) | codeBytes[3]) >>> 0;
  return { transcript, c2j, j2c, sas: String(code % 1000000).padStart(6, "0") };
}

const gcmSeal = async (key, hi, lo, plain) =>
  cat(Uint8Array.of(2), new Uint8Array(await subtle.encrypt({ name: "AES-GCM", iv: iv(hi, lo), additionalData: AAD }, key, plain)));
const gcmOpen = async (key, hi, lo, frame) =>
  new Uint8Array(await subtle.decrypt({ name: "AES-GCM", iv: iv(hi, lo), additionalData: AAD }, key, frame.subarray(1)));

async function ecdh() {
  const kp = await subtle.generateKey({ name: "ECDH", namedCurve: "P-256" }, false, ["deriveBits"]);
  return { kp, pub: new Uint8Array(await subtle.exportKey("raw", kp.publicKey)) };
}
async function sharedX(kp, peerRaw) {
  const peer = await subtle.importKey("raw", peerRaw, { name: "ECDH", namedCurve: "P-256" }, false, []);
  return new Uint8Array(await subtle.deriveBits({ name: "ECDH", public: peer }, kp.privateKey, 256));
}

// Reference creator against the module's joiner. Returns everything for checks.
async function referenceCreatorRun(roomId = ROOM) {
  const secret = randomSecret();
  const joiner = new SecureChannel("joiner", roomId, secret, FPS);
  const me = await ecdh();
  assert.equal(me.pub.length, 65);
  assert.equal(me.pub[0], 4);

  const hello = cat(Uint8Array.of(1, 1, 2), await sha(me.pub));
  assert.equal(hello.length, 35);
  await joiner.start();
  const keyMsg = (await joiner.receive(hello)).send;
  assert.equal(keyMsg.length, 1);
  assert.equal(keyMsg[0].length, 67);
  assert.deepEqual([...keyMsg[0].subarray(0, 3)], [1, 2, 4]);
  const joinerPub = keyMsg[0].slice(2);

  const keys = await referenceKeys({
    shared: await sharedX(me.kp, joinerPub),
    secret,
    creatorPub: me.pub,
    joinerPub,
    roomId,
    fps: FPS,
  });
  const reveal = cat(Uint8Array.of(1, 3), me.pub);
  const ready = await gcmSeal(keys.c2j, 0, 0, cat(Uint8Array.of(0), keys.transcript));
  assert.equal(reveal.length, 67);
  assert.equal(ready.length, 50);
  const afterReveal = await joiner.receive(reveal);
  assert.equal(afterReveal.send.length, 1);
  const joinerReady = afterReveal.send[0];
  assert.equal(joinerReady.length, 50);
  assert.deepEqual(await gcmOpen(keys.j2c, 0, 0, joinerReady), cat(Uint8Array.of(0), keys.transcript));
  const done = await joiner.receive(ready);
  return { joiner, keys, done };
}

test("wire format: an independent creator completes the handshake with the module's joiner", async () => {
  const { joiner, keys, done } = await referenceCreatorRun();
  assert.equal(done.ready.sas, keys.sas);
  assert.equal(joiner.sas, keys.sas);

  // Records after the handshake: counter 1 in each direction.
  const fromMe = await gcmSeal(keys.c2j, 0, 1, te.encode("\u0001hello"));
  assert.deepEqual((await joiner.receive(fromMe)).message, te.encode("\u0001hello"));
  const fromModule = await joiner.seal(Uint8Array.of(3, 1));
  assert.equal(fromModule.length, 1 + 2 + 16);
  assert.equal(fromModule[0], 2);
  assert.deepEqual([...(await gcmOpen(keys.j2c, 0, 1, fromModule))], [3, 1]);

  // Nonce layout for a counter above 2^32: high half at bytes 4..7.
  joiner.sendCounter = 2 ** 32 + 7;
  const far = await joiner.seal(Uint8Array.of(5));
  assert.deepEqual([...(await gcmOpen(keys.j2c, 1, 7, far))], [5]);
  joiner.receiveCounter = 3 * 2 ** 32 + 1;
  assert.deepEqual([...(await joiner.receive(await gcmSeal(keys.c2j, 3, 1, Uint8Array.of(8)))).message], [8]);
});

test("wire format: an independent joiner completes the handshake with the module's creator", async () => {
  const secret = randomSecret();
  const creator = new SecureChannel("creator", ROOM, encodeBase64Url(secret), FPS);
  const hello = (await creator.start()).send[0];
  assert.equal(hello.length, 35);
  assert.deepEqual([...hello.subarray(0, 3)], [1, 1, 2]);
  const me = await ecdh();
  const [reveal, ready] = (await creator.receive(cat(Uint8Array.of(1, 2), me.pub))).send;
  assert.equal(reveal.length, 67);
  assert.equal(ready.length, 50);
  const creatorPub = reveal.slice(2);
  assert.deepEqual(await sha(creatorPub), hello.slice(3), "hello commits to the revealed key");
  const keys = await referenceKeys({
    shared: await sharedX(me.kp, creatorPub),
    secret,
    creatorPub,
    joinerPub: me.pub,
    roomId: ROOM,
    fps: FPS,
  });
  assert.deepEqual(await gcmOpen(keys.c2j, 0, 0, ready), cat(Uint8Array.of(0), keys.transcript));
  const done = await creator.receive(await gcmSeal(keys.j2c, 0, 0, cat(Uint8Array.of(0), keys.transcript)));
  assert.equal(done.ready.sas, keys.sas);
});

test("wire format: a ready record with another transcript fails with \u201cTranscripts differ\u201d", async () => {
  const secret = randomSecret();
  const joiner = new SecureChannel("joiner", ROOM, secret, FPS);
  const me = await ecdh();
  await joiner.start();
  const joinerPub = (await joiner.receive(cat(Uint8Array.of(1, 1, 2), await sha(me.pub)))).send[0].slice(2);
  const keys = await referenceKeys({ shared: await sharedX(me.kp, joinerPub), secret, creatorPub: me.pub, joinerPub, roomId: ROOM, fps: FPS });
  await joiner.receive(cat(Uint8Array.of(1, 3), me.pub));
  const wrong = keys.transcript.slice();
  wrong[31] ^= 1;
  await rejectsWith(joiner.receive(await gcmSeal(keys.c2j, 0, 0, cat(Uint8Array.of(0), wrong))), "Transcripts differ");
});

test("wire format: a chat message instead of the ready record fails with \u201cTranscripts differ\u201d", async () => {
  const secret = randomSecret();
  const creator = new SecureChannel("creator", ROOM, secret, FPS);
  const hello = (await creator.start()).send[0];
  const me = await ecdh();
  const [reveal] = (await creator.receive(cat(Uint8Array.of(1, 2), me.pub))).send;
  const creatorPub = reveal.slice(2);
  const keys = await referenceKeys({ shared: await sharedX(me.kp, creatorPub), secret, creatorPub, joinerPub: me.pub, roomId: ROOM, fps: FPS });
  assert.ok(hello);
  await rejectsWith(creator.receive(await gcmSeal(keys.j2c, 0, 0, Uint8Array.of(1, 65))), "Transcripts differ");
});

test("codes below 100000 keep their leading zeros", async () => {
  // About one handshake in ten gives such a code; bounded search.
  let found = null;
  for (let i = 0; i < 400 && !found; i++) {
    const { keys, done } = await referenceCreatorRun();
    assert.equal(done.ready.sas, keys.sas);
    if (keys.sas.startsWith("0")) found = done.ready.sas;
  }
  assert.ok(found, "no code below 100000 in 400 handshakes");
  assert.equal(found.length, 6);
});
