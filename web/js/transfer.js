// File transfer pieces that do not depend on the screen: reading an outgoing
// file chunk by chunk, tracking incoming files within hard limits and a
// per-chat budget, safe and generic file names, speed and time left.

import {
  CHUNK_SIZE,
  INLINE_AUDIO_TYPES,
  INLINE_IMAGE_TYPES,
  MAX_FILE_SIZE,
  MAX_INCOMING_TOTAL,
  MAX_INCOMING_TRANSFERS,
} from "./config.js";
import { ProtocolError } from "./messages.js";

// Received chunks are gathered into one file part this many at a time, so the
// web view takes the bytes over while the rest is still arriving and the
// last step joins a few parts rather than thousands of chunks.
export const PART_CHUNKS = 64;

// The file's bytes in order, CHUNK_SIZE at a time, each read only when asked for.
export async function* readChunks(file) {
  const size = file.size;
  for (let offset = 0; offset < size; offset += CHUNK_SIZE) {
    const end = Math.min(offset + CHUNK_SIZE, size);
    yield new Uint8Array(await file.slice(offset, end).arrayBuffer());
  }
}

export class IncomingTransfers {
  constructor({
    maxConcurrent = MAX_INCOMING_TRANSFERS,
    maxFileSize = MAX_FILE_SIZE,
    maxTotalBytes = MAX_INCOMING_TOTAL,
  } = {}) {
    this.maxConcurrent = maxConcurrent;
    this.maxFileSize = maxFileSize;
    this.maxTotalBytes = maxTotalBytes;
    this.accepted = 0;
    this.transfers = new Map();
  }

  offer({ id, name, size, mime = "", kind, caption = "", expiresIn = 0 }) {
    if (this.transfers.has(id)) throw new ProtocolError("Duplicate transfer");
    if (this.transfers.size >= this.maxConcurrent) throw new ProtocolError("Too many transfers at once");
    if (!(size <= this.maxFileSize)) throw new ProtocolError("File too large");
    if (this.accepted + size > this.maxTotalBytes) return { declined: true };
    this.accepted += size;

    const mediaType = String(mime ?? "").split(";")[0].trim().toLowerCase();
    let shown = "file";
    if (kind === "image" && INLINE_IMAGE_TYPES.includes(mediaType)) shown = "image";
    else if (kind === "audio" && INLINE_AUDIO_TYPES.includes(mediaType)) shown = "audio";

    const record = {
      id,
      name: safeFileName(name),
      size,
      caption: caption ?? "",
      expiresIn: expiresIn ?? 0,
      kind: shown,
      type: shown === "file" ? "application/octet-stream" : mediaType,
      parts: [],
      chunks: 0,
      loose: 0,
      received: 0,
      total: Math.ceil(size / CHUNK_SIZE),
    };
    this.transfers.set(id, record);
    return this.progress(record);
  }

  chunk(id, index, bytes) {
    const record = this.transfers.get(id);
    if (!record) return null;
    if (index !== record.chunks) throw new ProtocolError("Chunk out of order");
    const expected = Math.min(CHUNK_SIZE, record.size - record.received);
    if (bytes.length !== expected) throw new ProtocolError("Wrong chunk size");
    record.parts.push(bytes);
    record.chunks += 1;
    record.loose += 1;
    record.received += bytes.length;
    if (record.loose >= PART_CHUNKS && record.chunks < record.total) {
      record.parts.push(new Blob(record.parts.splice(record.parts.length - record.loose)));
      record.loose = 0;
    }
    return this.progress(record);
  }

  progress(record) {
    if (record.chunks < record.total) return { transfer: record, done: false };
    this.transfers.delete(record.id);
    const blob = new Blob(record.parts, { type: record.type });
    record.parts = [];
    return { transfer: record, done: true, blob };
  }

  cancel(id) {
    return this.transfers.delete(id);
  }

  clear() {
    this.transfers.clear();
    this.accepted = 0;
  }
}

// A name for media whose own name may carry personal details: the base and
// the file's own extension (lower case, letters and digits), or the fallback.
export function genericName(base, fileName, fallbackExtension) {
  const name = fileName == null ? "" : String(fileName);
  const dot = name.lastIndexOf(".");
  let extension = "";
  if (dot > 0 && name.length - dot <= 16) {
    extension = name.slice(dot + 1).toLowerCase().replace(/[^a-z0-9]/g, "");
  }
  return `${base}.${extension || fallbackExtension}`;
}

// Control characters are among what it replaces.
// eslint-disable-next-line no-control-regex
const UNSAFE = /[\u0000-\u001f\u007f-\u009f<>:"/\\|?*\u061c\u200b-\u200f\u202a-\u202e\u2066-\u2069]/g;
const EDGE_CHARS = "[ .\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000\ufeff]+";
const LEADING = new RegExp("^" + EDGE_CHARS);
const MAX_NAME_UNITS = 120;
const isHighSurrogate = (unit) => unit >= 0xd800 && unit <= 0xdbff;
const isLowSurrogate = (unit) => unit >= 0xdc00 && unit <= 0xdfff;
const TRAILING = new RegExp(EDGE_CHARS + "$");

// A download name for a name that came from the other end: nothing in it can
// act as a path or hide the real extension.
export function safeFileName(name) {
  const trim = (text) => text.replace(LEADING, "").replace(TRAILING, "");
  let out = trim(String(name ?? "").replace(UNSAFE, "_"));
  if (out.length > MAX_NAME_UNITS) {
    // Cut at a whole character: never between the halves of a surrogate pair.
    let end = MAX_NAME_UNITS;
    if (isHighSurrogate(out.charCodeAt(end - 1)) && isLowSurrogate(out.charCodeAt(end))) end -= 1;
    out = trim(out.slice(0, end));
  }
  return out === "" ? "file" : out;
}

const now = () => (globalThis.performance ? globalThis.performance.now() : Date.now());

// Passes on the latest of many quick values at most once per `ms`: a value
// held back is passed on when its time is up, a final value (`done`) at once.
// A transfer reports every chunk and each shown value costs a repaint.
export class LatestEvery {
  constructor(ms, show, { clock = () => performance.now(), timers = globalThis } = {}) {
    Object.assign(this, { ms, show, clock, timers, shownAt: -Infinity, timer: null, value: undefined });
  }

  set(value, done = false) {
    this.value = value;
    const since = this.clock() - this.shownAt;
    if (done || since >= this.ms) this.flush();
    else this.timer ??= this.timers.setTimeout(() => this.flush(), this.ms - since);
  }

  flush() {
    this.stop();
    this.shownAt = this.clock();
    this.show(this.value);
  }

  // Nothing held back is shown any more.
  stop() {
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.timer = null;
  }
}

export class TransferMeter {
  constructor(total, start = now(), window = 3000) {
    this.total = total;
    this.window = window;
    this.samples = [{ time: start, bytes: 0 }];
  }

  update(bytes, time = now()) {
    const samples = this.samples;
    samples.push({ time, bytes });
    while (samples.length > 2 && samples[1].time <= time - this.window) samples.shift();
    const first = samples[0];
    const elapsed = (time - first.time) / 1000;
    const rate = elapsed > 0 ? (bytes - first.bytes) / elapsed : 0;
    const secondsLeft = rate > 0 ? Math.max(0, this.total - bytes) / rate : Infinity;
    return { rate, secondsLeft };
  }
}

export function timeLeft(seconds) {
  const s = Math.max(1, Math.ceil(seconds));
  if (s < 60) return `${s} s left`;
  const minutes = Math.ceil(s / 60);
  if (minutes < 90) return `${minutes} min left`;
  return `${Math.floor(s / 3600 + 0.5)} h left`;
}
