import { test } from "node:test";
import assert from "node:assert/strict";
import { audioLength } from "../../web/js/audio-length.js";

// ---- WebM building blocks ----
const cat = (...parts) => Uint8Array.from(parts.flatMap((p) => [...p]));
const UNKNOWN = [0x01, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff];
function vsize(n) {
  if (n < 0x7f) return [0x80 | n];
  if (n < 0x3fff) return [0x40 | (n >> 8), n & 255];
  return [0x10, (n >>> 16) & 255, (n >>> 8) & 255, n & 255];
}
const el = (id, content, size = vsize(content.length)) => cat(id, size, content);
const uint = (n, bytes) => Array.from({ length: bytes }, (_, i) => Math.floor(n / 256 ** (bytes - 1 - i)) & 255);
const f64 = (x) => {
  const b = new Uint8Array(8);
  new DataView(b.buffer).setFloat64(0, x);
  return b;
};
const f32 = (x) => {
  const b = new Uint8Array(4);
  new DataView(b.buffer).setFloat32(0, x);
  return b;
};

const ID = {
  EBML: [0x1a, 0x45, 0xdf, 0xa3],
  DOCTYPE: [0x42, 0x82],
  SEGMENT: [0x18, 0x53, 0x80, 0x67],
  INFO: [0x15, 0x49, 0xa9, 0x66],
  SCALE: [0x2a, 0xd7, 0xb1],
  DURATION: [0x44, 0x89],
  TRACKS: [0x16, 0x54, 0xae, 0x6b],
  CLUSTER: [0x1f, 0x43, 0xb6, 0x75],
  TIMECODE: [0xe7],
  SIMPLE: [0xa3],
  GROUP: [0xa0],
  BLOCK: [0xa1],
};
const header = el(ID.EBML, el(ID.DOCTYPE, new TextEncoder().encode("webm")));
const block = (rel, id = ID.SIMPLE, payload = 40) => el(id, [0x81, ...uint(rel & 0xffff, 2), 0x80, ...new Uint8Array(payload).fill(0xfc)]);
const cluster = (time, blocks, size) => el(ID.CLUSTER, cat(el(ID.TIMECODE, uint(time, 2)), ...blocks), size);

const webm = ({ scale, duration, clusters = [], unknown = false }) => {
  const info = [];
  if (scale !== undefined) info.push(el(ID.SCALE, uint(scale, 3)));
  if (duration !== undefined) info.push(el(ID.DURATION, duration));
  const body = cat(el(ID.INFO, cat(...info)), el(ID.TRACKS, [0xae, 0x80]), ...clusters);
  return cat(header, el(ID.SEGMENT, body, unknown ? UNKNOWN : vsize(body.length)));
};

const blocksOnly = (unknown) =>
  webm({
    unknown,
    clusters: [
      cluster(0, [block(0), block(20), block(980)], unknown ? [0xff] : undefined),
      cluster(4000, [block(0), block(980)], unknown ? UNKNOWN : undefined),
    ],
  });

const close = (actual, expected) => assert.ok(actual !== null && Math.abs(actual - expected) < 1e-9, `${actual} ≠ ${expected}`);

test("WebM with a stated duration", () => {
  close(audioLength(webm({ duration: f64(5000) })), 5);
  close(audioLength(webm({ duration: f32(5000) })), 5);
  close(audioLength(webm({ scale: 2000000, duration: f64(2500) })), 5);
  // The stated duration wins over the blocks.
  close(audioLength(webm({ duration: f64(1234.5), clusters: [cluster(9000, [block(0)])] })), 1.2345);
  // A duration of another size is ignored; the blocks decide.
  close(audioLength(webm({ duration: [0x13, 0x88], clusters: [cluster(2000, [block(0)])] })), 2.02);
  // A stated 0 falls back on the blocks.
  close(audioLength(webm({ duration: f64(0), clusters: [cluster(1000, [block(500)])] })), 1.52);
});

test("WebM without duration: last block time plus one frame", () => {
  close(audioLength(blocksOnly(false)), 5);
  close(audioLength(blocksOnly(true)), 5, "unknown-size segment and clusters are walked");
  // Blocks inside block groups count too; negative relative times are signed.
  const grouped = webm({
    clusters: [cluster(3000, [el(ID.GROUP, block(-500, ID.BLOCK)), el(ID.GROUP, block(700, ID.BLOCK))])],
  });
  close(audioLength(grouped), 3.72);
  const negative = webm({ clusters: [cluster(1000, [block(-200)])] });
  close(audioLength(negative), 0.82);
  close(audioLength(webm({ scale: 500000, clusters: [cluster(4000, [block(0)])] })), 2.02);
});

test("a cut-off WebM gives the length up to its last complete block", () => {
  const full = webm({
    clusters: [cluster(0, [block(100)]), cluster(4000, [block(980), block(1500, ID.SIMPLE, 200)])],
  });
  close(audioLength(full), 5.52);
  const cut = full.subarray(0, full.length - 100);
  close(audioLength(cut), 5);
});

test("every prefix of a WebM file answers null or a positive length, never throws", () => {
  for (const file of [blocksOnly(false), blocksOnly(true), webm({ duration: f64(5000) })]) {
    for (let n = 0; n <= file.length; n++) {
      const r = audioLength(file.subarray(0, n));
      assert.ok(r === null || (Number.isFinite(r) && r > 0), `prefix ${n}: ${r}`);
    }
  }
});

test("WebM without any usable timing gives null", () => {
  assert.equal(audioLength(webm({})), null);
  assert.equal(audioLength(header), null);
  assert.equal(audioLength(Uint8Array.of(0x1a, 0x45, 0xdf, 0xa3)), null);
  // An element whose size runs past the end stops the walk before the blocks.
  const broken = cat(header, el(ID.SEGMENT, cat(el(ID.TRACKS, [], [0x88]), cluster(4000, [block(0)])), UNKNOWN));
  assert.equal(audioLength(broken), null);
  // Identifier longer than 4 bytes ends the walk.
  assert.equal(audioLength(cat(header, [0x08, 1, 2, 3, 4, 0x81, 0])), null);
  // Infinite stated duration is not an answer.
  assert.equal(audioLength(webm({ duration: f64(Infinity) })), null);
  assert.equal(audioLength(webm({ duration: f64(NaN) })), null);
});

// ---- Ogg building blocks ----
function oggPage({ granule = [0, 0], payload, version = 0 }) {
  const segments = [];
  let left = payload.length;
  while (left >= 255) {
    segments.push(255);
    left -= 255;
  }
  segments.push(left);
  const head = new Uint8Array(27);
  head.set([0x4f, 0x67, 0x67, 0x53, version, 0]);
  const v = new DataView(head.buffer);
  v.setUint32(6, granule[0], true);
  v.setUint32(10, granule[1], true);
  v.setUint32(14, 0x1234, true);
  head[26] = segments.length;
  return cat(head, segments, payload);
}
const opusHead = (preSkip) => {
  const p = new Uint8Array(19);
  p.set(new TextEncoder().encode("OpusHead"));
  p[8] = 1;
  p[9] = 1;
  new DataView(p.buffer).setUint16(10, preSkip, true);
  new DataView(p.buffer).setUint32(12, 48000, true);
  return p;
};
const tags = oggPage({ payload: new TextEncoder().encode("OpusTags\0\0\0\0\0\0\0\0") });
const audio = (granule) => oggPage({ granule, payload: new Uint8Array(300).fill(0x55) });

test("Ogg Opus: last page's granule position minus pre-skip", () => {
  const file = cat(oggPage({ payload: opusHead(312) }), tags, audio([48312, 0]), audio([240312, 0]));
  close(audioLength(file), 5);
  // A final page with no packet end (granule all ones) is skipped.
  const withOpenPage = cat(file, audio([0xffffffff, 0xffffffff]));
  close(audioLength(withOpenPage), 5);
  // The high half counts.
  const long = cat(oggPage({ payload: opusHead(0) }), audio([0, 1]));
  close(audioLength(long), 2 ** 32 / 48000);
});

test("Ogg without an answer", () => {
  const head = oggPage({ payload: opusHead(312) });
  assert.equal(audioLength(head), null, "only the first page");
  assert.equal(audioLength(cat(head, audio([100, 0]))), null, "before the pre-skip ends");
  assert.equal(audioLength(cat(head, audio([312, 0]))), null, "exactly zero");
  const vorbis = oggPage({ payload: new TextEncoder().encode("\x01vorbis-not-opus-xx") });
  assert.equal(audioLength(cat(vorbis, audio([240312, 0]))), null);
  assert.equal(audioLength(cat(head, oggPage({ granule: [240312, 0], payload: [1, 2], version: 1 }))), null);
  assert.equal(audioLength(Uint8Array.of(0x4f, 0x67, 0x67, 0x53)), null);
  // Every prefix answers without throwing.
  const file = cat(head, tags, audio([240312, 0]));
  for (let n = 0; n <= file.length; n++) {
    const r = audioLength(file.subarray(0, n));
    assert.ok(r === null || r > 0);
  }
});

test("other formats and inputs give null", () => {
  const mp4 = cat([0, 0, 0, 0x18], new TextEncoder().encode("ftypisom"), new Uint8Array(12));
  assert.equal(audioLength(mp4), null);
  assert.equal(audioLength(new Uint8Array(0)), null);
  assert.equal(audioLength(new TextEncoder().encode("RIFF....WAVE")), null);
  assert.equal(audioLength(null), null);
  // An ArrayBuffer works like its bytes.
  close(audioLength(webm({ duration: f64(5000) }).buffer), 5);
});
