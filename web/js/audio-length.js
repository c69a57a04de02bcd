// Reads a voice recording's length from its own bytes, for WebM and for Ogg
// with Opus. The bytes come from the other end: nothing outside them is ever
// read, and anything that makes no sense gives no answer (null).

import { toBytes } from "./bytes.js";

export const SEGMENT = 0x18538067;
export const INFO = 0x1549a966;
export const CLUSTER = 0x1f43b675;
export const BLOCK_GROUP = 0xa0;
export const TIMECODE_SCALE = 0x2ad7b1;
export const DURATION = 0x4489;
export const TIMECODE = 0xe7;
export const SIMPLE_BLOCK = 0xa3;
export const BLOCK = 0xa1;
export const CONTAINERS = Object.freeze([SEGMENT, INFO, CLUSTER, BLOCK_GROUP]);
export const LAST_FRAME = 0.02;
export const OPUS_RATE = 48000;


// Length of a variable-size number from its first byte: leading zero bits + 1
// (a zero byte counts as 9).
function vintLength(first) {
  if (first === 0) return 9;
  return Math.clz32(first) - 24 + 1;
}

// An element identifier: up to 4 bytes, marker bit kept.
function readId(b, offset) {
  if (offset >= b.length) return null;
  const len = vintLength(b[offset]);
  if (len > 4 || offset + len > b.length) return null;
  let value = 0;
  for (let i = 0; i < len; i++) value = value * 256 + b[offset + i];
  return { value, length: len };
}

// An element size (or track number): up to 8 bytes, marker bit removed;
// all value bits set means unknown.
function readSize(b, offset) {
  if (offset >= b.length) return null;
  const len = vintLength(b[offset]);
  if (len > 8 || offset + len > b.length) return null;
  const firstBits = b[offset] & (0xff >> len);
  let allOnes = firstBits === 0xff >> len;
  let value = firstBits;
  for (let i = 1; i < len; i++) {
    value = value * 256 + b[offset + i];
    if (b[offset + i] !== 0xff) allOnes = false;
  }
  return { value, length: len, unknown: allOnes };
}

function readUnsigned(b, offset, size) {
  let value = 0;
  for (let i = 0; i < size; i++) value = value * 256 + b[offset + i];
  return value;
}

function webmLength(b) {
  const view = new DataView(b.buffer, b.byteOffset, b.byteLength);
  let scale = 1000000;
  let duration = 0;
  let clusterTime = 0;
  let lastBlock = -1;
  let offset = 0;
  while (offset < b.length) {
    const id = readId(b, offset);
    if (!id) break;
    const size = readSize(b, offset + id.length);
    if (!size) break;
    const start = offset + id.length + size.length;
    if (CONTAINERS.includes(id.value)) {
      offset = start;
      continue;
    }
    if (size.unknown || start + size.value > b.length) break;
    const n = size.value;
    switch (id.value) {
      case TIMECODE_SCALE:
        scale = readUnsigned(b, start, n);
        break;
      case DURATION:
        if (n === 4) duration = view.getFloat32(start);
        else if (n === 8) duration = view.getFloat64(start);
        break;
      case TIMECODE:
        clusterTime = readUnsigned(b, start, n);
        break;
      case SIMPLE_BLOCK:
      case BLOCK: {
        const track = readSize(b, start);
        if (track && track.length + 2 <= n) {
          const time = clusterTime + view.getInt16(start + track.length);
          if (time > lastBlock) lastBlock = time;
        }
        break;
      }
      default:
        break;
    }
    offset = start + n;
  }
  let seconds = 0;
  if (duration > 0) seconds = (duration * scale) / 1e9;
  else if (lastBlock >= 0) seconds = (lastBlock * scale) / 1e9 + LAST_FRAME;
  return Number.isFinite(seconds) && seconds > 0 ? seconds : null;
}

const OGGS = [0x4f, 0x67, 0x67, 0x53];
const OPUS_HEAD = [0x4f, 0x70, 0x75, 0x73, 0x48, 0x65, 0x61, 0x64];

function startsWith(b, offset, sig) {
  if (offset < 0 || offset + sig.length > b.length) return false;
  for (let i = 0; i < sig.length; i++) if (b[offset + i] !== sig[i]) return false;
  return true;
}

function oggLength(b) {
  if (b.length < 27) return null;
  const payload = 27 + b[26];
  if (!startsWith(b, payload, OPUS_HEAD) || payload + 12 > b.length) return null;
  const view = new DataView(b.buffer, b.byteOffset, b.byteLength);
  const preSkip = view.getUint16(payload + 10, true);
  for (let offset = b.length - 27; offset >= 1; offset--) {
    if (!startsWith(b, offset, OGGS) || b[offset + 4] !== 0) continue;
    const low = view.getUint32(offset + 6, true);
    const high = view.getUint32(offset + 10, true);
    if (low === 0xffffffff && high === 0xffffffff) continue;
    const seconds = (high * 2 ** 32 + low - preSkip) / OPUS_RATE;
    return seconds > 0 ? seconds : null;
  }
  return null;
}

// The recording's length in seconds (above 0), or null.
export function audioLength(bytes) {
  const b = toBytes(bytes);
  if (!b) return null;
  if (startsWith(b, 0, [0x1a, 0x45, 0xdf, 0xa3])) return webmLength(b);
  if (startsWith(b, 0, OGGS)) return oggLength(b);
  return null;
}
