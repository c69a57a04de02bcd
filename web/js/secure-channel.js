// One end of the chat's end-to-end encrypted channel: a three-message handshake
// with commitment over P-256 ECDH, HKDF-SHA-256 key derivation bound to the
// room and both DTLS fingerprints, a six-digit verification code, and
// AES-256-GCM records numbered by a per-direction counter.

import { concatBytes as concat, decodeBase64Url, encodeBase64Url, toBytes as asBytes } from "./bytes.js";

export { encodeBase64Url, decodeBase64Url };

export const VERSION = 2;
export const FRAME_HANDSHAKE = 1;
export const FRAME_RECORD = 2;
export const HELLO = 1;
export const KEY = 2;
export const REVEAL = 3;
export const READY = 0;
export const PUBLIC_KEY_LENGTH = 65;
export const MAX_FRAME_SIZE = 64 * 1024;
export const RECORD_AAD = Uint8Array.of(FRAME_RECORD, VERSION);
// Private copy, so a caller that writes into the exported bytes changes nothing.
const AAD = Uint8Array.of(FRAME_RECORD, VERSION);
// Record frames at least this long are made in reusable memory, and at most
// this many such memories are kept for reuse.
const SPARE_FRAME_MIN = 16 * 1024;
const SPARE_FRAMES = 32;

const TRANSCRIPT_LABEL = "quillo/v2";
const LABEL_C2J = "creator to joiner";
const LABEL_J2C = "joiner to creator";
const LABEL_CODE = "verification code";
const TWO_POW_32 = 2 ** 32;

export class HandshakeError extends Error {
  constructor(message) {
    super(message);
    this.name = "HandshakeError";
  }
}

function toBytes(data) {
  const bytes = asBytes(data);
  if (!bytes) throw new TypeError("Expected bytes");
  return bytes;
}

const subtle = () => globalThis.crypto.subtle;
const utf8 = new TextEncoder();

// Equality in time independent of where the inputs differ.
function constantTimeEqual(a, b) {
  if (a.length !== b.length) return false;
  let diff = 0;
  for (let i = 0; i < a.length; i++) diff |= a[i] ^ b[i];
  return diff === 0;
}

function nonceFor(counter) {
  const iv = new Uint8Array(12);
  const view = new DataView(iv.buffer);
  view.setUint32(4, Math.floor(counter / TWO_POW_32));
  view.setUint32(8, counter >>> 0);
  return iv;
}

function encodeTranscript(fields) {
  const parts = [];
  for (const field of fields) {
    const len = new Uint8Array(4);
    new DataView(len.buffer).setUint32(0, field.length);
    parts.push(len, field);
  }
  return concat(parts);
}

async function sha256(bytes) {
  return new Uint8Array(await subtle().digest("SHA-256", bytes));
}

// ---- room secret ----

export function randomSecret() {
  return globalThis.crypto.getRandomValues(new Uint8Array(16));
}

// ---- ahead of the first channel ----

// Key generation is the slow step of a handshake in WebKitGTK (6 ms on a
// quiet machine, 20–45 ms on a loaded one, with nothing else running in the
// page meanwhile: it does not leave the page's thread), and a page's first
// use of each cryptographic step costs more again (the first shared secret
// about 25 ms of set-up). The next channel's key pair can be made ahead, at
// a quiet moment, with its exported public key and that key's hash (each
// another trip through the facility's work queue, 1-10 ms); `start` takes
// them (one channel only) once they are made, and makes its own when there
// are none or they are still being made. Before the first pair, the page
// rehearses one whole handshake between two channels of its own, so the
// first real one finds every step it takes set up.
let spare = null; // promise of { keyPair, publicKey, commitment }, or null
let spareMade = false; // `spare` has settled
let rehearsed = false;

const generatePair = () => subtle().generateKey({ name: "ECDH", namedCurve: "P-256" }, false, ["deriveBits"]);

// The commitment only where it is wanted (ahead, the role is not known yet).
async function makeKeys(withCommitment) {
  const keyPair = await generatePair();
  const publicKey = new Uint8Array(await subtle().exportKey("raw", keyPair.publicKey));
  return { keyPair, publicKey, commitment: withCommitment ? await sha256(publicKey) : null };
}

// A handshake and one record each way between a creator and a joiner of this
// page, nothing sent anywhere: the key agreement, key import, HKDF, the
// digests and AES-GCM both ways run once, and so does this file's own code.
// Completes with the pair's verification codes (equal when all went well);
// channels made here make their own key pairs.
export async function rehearseHandshake() {
  const options = {
    roomId: "rehearsal",
    secret: randomSecret(),
    fingerprints: { creator: "sha-256 00", joiner: "sha-256 01" },
    ownKeys: true,
  };
  const creator = new SecureChannel({ ...options, role: "creator" });
  const joiner = new SecureChannel({ ...options, role: "joiner" });
  // Hands `to` every frame of `result`; what `to` answers, all frames together.
  const deliver = async (result, to) => {
    const answer = { send: [], ready: null };
    for (const frame of result.send) {
      const out = await to.receive(frame);
      answer.send.push(...out.send);
      answer.ready = out.ready ?? answer.ready;
    }
    return answer;
  };
  const hello = await creator.start();
  await joiner.start();
  const key = await deliver(hello, joiner);
  const revealAndReady = await deliver(key, creator);
  const joinerReady = await deliver(revealAndReady, joiner);
  const creatorReady = await deliver(joinerReady, creator);
  await deliver({ send: [await creator.seal(Uint8Array.of(1))] }, joiner);
  await deliver({ send: [await joiner.seal(Uint8Array.of(1))] }, creator);
  return { creator: creatorReady.ready?.sas ?? null, joiner: joinerReady.ready?.sas ?? null };
}

// Completes (never fails) once the key pair is made or could not be.
export function prepareKeyPair() {
  if (!spare) {
    spareMade = false;
    const making = (async () => {
      if (!rehearsed) {
        rehearsed = true;
        // A failed rehearsal only means the first handshake pays its set-up.
        await rehearseHandshake().catch(() => {});
      }
      return makeKeys(true);
    })();
    spare = making;
    const settled = () => {
      if (spare === making) spareMade = true;
    };
    making.then(settled, settled);
  }
  return spare.then(
    () => {},
    () => {},
  );
}

// The key pair made ahead, if it is made, taken so no other channel can
// have it. One still being made is left for a later channel: this one does
// not wait for it (nor for the rehearsal before it).
function takeSpare() {
  if (!spare || !spareMade) return Promise.resolve(null);
  const taken = spare;
  spare = null;
  return taken.catch(() => null);
}

// ---- the channel ----

export class SecureChannel {
  // new SecureChannel({ role, roomId, secret, fingerprints }) or
  // new SecureChannel(role, roomId, secret, fingerprints).
  // `ownKeys: true` (object form only): never take the key pair made ahead.
  constructor(role, roomId, secret, fingerprints) {
    let ownKeys = false;
    if (role !== null && typeof role === "object") {
      ({ role, roomId, secret, fingerprints, ownKeys = false } = role);
    }
    if (role !== "creator" && role !== "joiner") throw new TypeError("role must be creator or joiner");
    if (typeof secret === "string") {
      const decoded = decodeBase64Url(secret);
      if (!decoded) throw new TypeError("secret is not base64url");
      secret = decoded;
    }
    this.role = role;
    this.roomId = String(roomId);
    this.secret = toBytes(secret).slice();
    this.fingerprints = {
      creator: String(fingerprints?.creator ?? ""),
      joiner: String(fingerprints?.joiner ?? ""),
    };
    this.ownKeys = ownKeys === true;
    this.state = "new";
    this.sendCounter = 0;
    this.receiveCounter = 0;
    this.keyPair = null;
    this.publicKey = null;
    this.commitment = null;
    this.transcript = null;
    this.sendKey = null;
    this.receiveKey = null;
    this.sas = null;
    this.failure = null;
    this.queue = Promise.resolve();
    // Frames queued whose record counter is not taken yet.
    this.waiting = 0;
    // Memory for large record frames: handed back with `reuse` once sent and
    // taken again for a later record, since a fresh 60 KiB array costs a web
    // view far more than the copy into it. `lent` holds what is out now.
    this.spare = [];
    this.lent = new WeakSet();
  }

  start() {
    return this.enqueue(() => this.doStart());
  }

  receive(frame) {
    const isBlob = typeof Blob === "function" && frame instanceof Blob;
    let bytes;
    try {
      bytes = isBlob ? null : toBytes(frame);
    } catch (err) {
      bytes = err;
    }
    // Once ready, a record is opened at once, its counter taken now, while the
    // records before it are still being opened; results are still handed out
    // one at a time in arrival order and the first failure still breaks the
    // channel. Only when nothing earlier still waits for its counter.
    if (
      bytes instanceof Uint8Array &&
      this.state === "ready" &&
      this.waiting === 0 &&
      this.failure === null &&
      bytes.length >= 2 &&
      bytes.length <= MAX_FRAME_SIZE &&
      bytes[0] === FRAME_RECORD
    ) {
      // The cryptography facility copies the bytes at the call.
      const opened = this.openRecord(bytes.subarray(1));
      opened.catch(() => {}); // reported in turn below
      return this.enqueue(async () => this.afterOpen(await opened));
    }
    // Copy now: the caller may reuse its buffer before our turn comes. A Blob
    // (a data channel's default binary type) is read in turn, keeping order.
    if (bytes instanceof Uint8Array) bytes = bytes.slice();
    this.waiting += 1;
    return this.enqueue(async () => {
      try {
        if (bytes instanceof Error) throw bytes;
        if (isBlob) bytes = new Uint8Array(await frame.arrayBuffer());
      } finally {
        this.waiting -= 1;
      }
      return this.doReceive(bytes);
    });
  }

  async seal(plaintext) {
    if (this.state !== "ready") throw new HandshakeError("Channel is not ready");
    return this.sealRecord(toBytes(plaintext));
  }

  // start and receive run strictly one at a time; the first failure breaks the
  // channel for good and every later call fails with that same error.
  enqueue(task) {
    const run = async () => {
      if (this.failure) throw this.failure;
      try {
        return await task();
      } catch (err) {
        if (!this.failure) this.failure = err;
        this.keyPair = null;
        throw this.failure;
      }
    };
    const result = this.queue.then(run);
    this.queue = result.catch(() => {});
    return result;
  }

  // Takes the counter at the call, so nonces follow the order of the calls.
  async sealRecord(plaintext) {
    const counter = this.sendCounter++;
    const key = this.sendKey;
    const sealed = await subtle().encrypt(
      { name: "AES-GCM", iv: nonceFor(counter), additionalData: AAD, tagLength: 128 },
      key,
      plaintext,
    );
    const frame = this.frameOf(1 + sealed.byteLength);
    frame[0] = FRAME_RECORD;
    frame.set(new Uint8Array(sealed), 1);
    return frame;
  }

  // A frame of `length` bytes: from spare memory when large.
  frameOf(length) {
    if (length < SPARE_FRAME_MIN) return new Uint8Array(length);
    const memory = this.spare.pop() ?? new ArrayBuffer(MAX_FRAME_SIZE);
    this.lent.add(memory);
    return new Uint8Array(memory, 0, length);
  }

  // A record frame from `seal` whose bytes were handed over (the link copies
  // them at the call) and are no longer read: its memory serves a later
  // record. Anything else, or a frame handed back twice, is left alone.
  reuse(frame) {
    const memory = frame?.buffer;
    if (!this.lent.delete(memory)) return;
    if (this.spare.length < SPARE_FRAMES) this.spare.push(memory);
  }

  async doStart() {
    if (this.state !== "new") throw new HandshakeError("Unexpected handshake message");
    const keys = (this.ownKeys ? null : await takeSpare()) ?? (await makeKeys(this.role === "creator"));
    this.keyPair = keys.keyPair;
    this.publicKey = keys.publicKey;
    if (this.role === "joiner") {
      this.state = "awaiting-hello";
      return { send: [] };
    }
    const commitment = keys.commitment;
    const hello = new Uint8Array(35);
    hello[0] = FRAME_HANDSHAKE;
    hello[1] = HELLO;
    hello[2] = VERSION;
    hello.set(commitment, 3);
    this.state = "awaiting-key";
    return { send: [hello] };
  }

  async doReceive(frame) {
    if (frame.length < 2 || frame.length > MAX_FRAME_SIZE) throw new HandshakeError("Bad frame size");
    const kind = frame[0];
    if (kind === FRAME_HANDSHAKE) return this.onHandshake(frame[1], frame.subarray(2));
    if (kind === FRAME_RECORD) return this.onRecord(frame.subarray(1));
    throw new HandshakeError("Unknown frame");
  }

  async onHandshake(type, body) {
    if (type === HELLO && this.state === "awaiting-hello") {
      if (body.length !== 33 || body[0] !== VERSION) throw new HandshakeError("Unsupported version");
      this.commitment = body.slice(1);
      this.state = "awaiting-reveal";
      return { send: [handshakeFrame(KEY, this.publicKey)] };
    }
    if (type === KEY && this.state === "awaiting-key") {
      await this.deriveKeys(body);
      const ready = await this.sealRecord(concat([Uint8Array.of(READY), this.transcript]));
      this.state = "awaiting-ready";
      return { send: [handshakeFrame(REVEAL, this.publicKey), ready] };
    }
    if (type === REVEAL && this.state === "awaiting-reveal") {
      const hash = await sha256(body);
      if (!constantTimeEqual(hash, this.commitment)) {
        throw new HandshakeError("Key does not match its commitment");
      }
      await this.deriveKeys(body);
      const ready = await this.sealRecord(concat([Uint8Array.of(READY), this.transcript]));
      this.state = "awaiting-ready";
      return { send: [ready] };
    }
    throw new HandshakeError("Unexpected handshake message");
  }

  async onRecord(sealed) {
    if (!this.receiveKey) throw new HandshakeError("Record before handshake");
    return this.afterOpen(await this.openRecord(sealed));
  }

  // Takes the receive counter at the call, so records open in arrival order.
  async openRecord(sealed) {
    const counter = this.receiveCounter++;
    return new Uint8Array(
      await subtle().decrypt(
        { name: "AES-GCM", iv: nonceFor(counter), additionalData: AAD, tagLength: 128 },
        this.receiveKey,
        sealed,
      ),
    );
  }

  afterOpen(plain) {
    if (this.state === "awaiting-ready") {
      const expected = concat([Uint8Array.of(READY), this.transcript]);
      if (!constantTimeEqual(plain, expected)) throw new HandshakeError("Transcripts differ");
      this.state = "ready";
      return { send: [], ready: { sas: this.sas } };
    }
    if (plain.length < 1 || plain[0] === READY) throw new HandshakeError("Unexpected record");
    return { send: [], message: plain };
  }

  async deriveKeys(peerKey) {
    if (peerKey.length !== PUBLIC_KEY_LENGTH) throw new HandshakeError("Bad public key");
    const peerPublic = await subtle().importKey(
      "raw",
      peerKey,
      { name: "ECDH", namedCurve: "P-256" },
      true,
      [],
    );
    const shared = new Uint8Array(
      await subtle().deriveBits({ name: "ECDH", public: peerPublic }, this.keyPair.privateKey, 256),
    );
    this.keyPair = null;

    const creatorKey = this.role === "creator" ? this.publicKey : peerKey.slice();
    const joinerKey = this.role === "creator" ? peerKey.slice() : this.publicKey;
    this.transcript = await sha256(
      encodeTranscript([
        utf8.encode(TRANSCRIPT_LABEL),
        utf8.encode(this.roomId),
        creatorKey,
        joinerKey,
        utf8.encode(this.fingerprints.creator),
        utf8.encode(this.fingerprints.joiner),
      ]),
    );

    let material;
    try {
      material = await subtle().importKey("raw", shared, "HKDF", false, ["deriveKey", "deriveBits"]);
    } finally {
      shared.fill(0);
    }

    const hkdf = (label) => ({
      name: "HKDF",
      hash: "SHA-256",
      salt: this.secret,
      info: concat([utf8.encode(label), this.transcript]),
    });
    const sendLabel = this.role === "creator" ? LABEL_C2J : LABEL_J2C;
    const receiveLabel = this.role === "creator" ? LABEL_J2C : LABEL_C2J;
    const aes = { name: "AES-GCM", length: 256 };
    this.sendKey = await subtle().deriveKey(hkdf(sendLabel), material, aes, false, ["encrypt"]);
    this.receiveKey = await subtle().deriveKey(hkdf(receiveLabel), material, aes, false, ["decrypt"]);
    const code = new DataView(await subtle().deriveBits(hkdf(LABEL_CODE), material, 32)).getUint32(0);
    this.sas = String(code % 1000000).padStart(6, "0");
  }
}

function handshakeFrame(type, body) {
  const frame = new Uint8Array(2 + body.length);
  frame[0] = FRAME_HANDSHAKE;
  frame[1] = type;
  frame.set(body, 2);
  return frame;
}
