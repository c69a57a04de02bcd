import { test } from "node:test";
import assert from "node:assert/strict";
import {
  IncomingTransfers,
  LatestEvery,
  TransferMeter,
  genericName,
  readChunks,
  safeFileName,
  timeLeft,
} from "../../web/js/transfer.js";
import { ProtocolError } from "../../web/js/messages.js";
import { CHUNK_SIZE, MAX_FILE_SIZE, MAX_INCOMING_TOTAL, MAX_INCOMING_TRANSFERS } from "../../web/js/config.js";

const MiB = 1024 * 1024;
const id = (n) => n.toString(16).padStart(32, "0");
const offer = (n, size, extra = {}) => ({ id: id(n), name: `f${n}.bin`, size, mime: "", kind: "file", caption: "", ...extra });
const protocolError = (text) => (err) => err instanceof ProtocolError && err.message === text;

test("readChunks yields CHUNK_SIZE pieces in order, reading lazily", async () => {
  const cases = [
    [0, []],
    [1, [1]],
    [CHUNK_SIZE, [CHUNK_SIZE]],
    [2 * CHUNK_SIZE, [CHUNK_SIZE, CHUNK_SIZE]],
    [2 * CHUNK_SIZE + 1, [CHUNK_SIZE, CHUNK_SIZE, 1]],
  ];
  for (const [size, lengths] of cases) {
    const bytes = Uint8Array.from({ length: size }, (_, i) => (i * 7) & 255);
    const got = [];
    for await (const chunk of readChunks(new Blob([bytes]))) got.push(chunk);
    assert.deepEqual(got.map((c) => c.length), lengths, `size ${size}`);
    const joined = new Uint8Array(size);
    let o = 0;
    for (const c of got) {
      joined.set(c, o);
      o += c.length;
    }
    assert.deepEqual(joined, bytes);
  }
  // Each slice is read only when the consumer asks for it.
  let reads = 0;
  const file = {
    size: 3 * CHUNK_SIZE,
    slice(a, b) {
      reads++;
      return new Blob([new Uint8Array(b - a)]);
    },
  };
  const it = readChunks(file);
  assert.equal(reads, 0);
  await it.next();
  assert.equal(reads, 1);
  await it.return();
  assert.equal(reads, 1);
});

test("defaults come from the shared configuration", () => {
  const t = new IncomingTransfers();
  assert.equal(t.maxConcurrent, MAX_INCOMING_TRANSFERS);
  assert.equal(t.maxFileSize, MAX_FILE_SIZE);
  assert.equal(t.maxTotalBytes, MAX_INCOMING_TOTAL);
});

test("a file arrives in chunks and is assembled once complete", async () => {
  const t = new IncomingTransfers();
  const size = 2 * CHUNK_SIZE + 10;
  const data = Uint8Array.from({ length: size }, (_, i) => (i * 31) & 255);
  const first = t.offer(offer(1, size, { name: "../x.pdf", caption: "hey", expiresIn: 30 }));
  assert.equal(first.done, false);
  assert.equal(first.transfer.total, 3);
  assert.equal(first.transfer.name, "_x.pdf");
  assert.equal(first.transfer.caption, "hey");
  assert.equal(first.transfer.expiresIn, 30);
  assert.equal(t.accepted, size);
  let r = t.chunk(id(1), 0, data.subarray(0, CHUNK_SIZE));
  assert.equal(r.done, false);
  assert.equal(r.transfer.received, CHUNK_SIZE);
  r = t.chunk(id(1), 1, data.subarray(CHUNK_SIZE, 2 * CHUNK_SIZE));
  assert.equal(r.done, false);
  r = t.chunk(id(1), 2, data.subarray(2 * CHUNK_SIZE));
  assert.equal(r.done, true);
  assert.equal(r.blob.type, "application/octet-stream");
  assert.deepEqual(new Uint8Array(await r.blob.arrayBuffer()), data);
  assert.deepEqual(r.transfer.parts, []);
  assert.equal(t.transfers.size, 0);
  // Later chunks for it are dropped.
  assert.equal(t.chunk(id(1), 3, Uint8Array.of(1)), null);
});

test("an empty file is complete at once", async () => {
  const t = new IncomingTransfers();
  const r = t.offer(offer(1, 0));
  assert.equal(r.done, true);
  assert.equal(r.transfer.total, 0);
  assert.equal(r.blob.size, 0);
  assert.equal(t.chunk(id(1), 0, Uint8Array.of(1)), null);
});

test("offer checks: duplicate, too many, too large, budget", () => {
  const t = new IncomingTransfers();
  for (let n = 1; n <= 3; n++) t.offer(offer(n, 10));
  assert.throws(() => t.offer(offer(2, 10)), protocolError("Duplicate transfer"));
  assert.throws(() => t.offer(offer(4, 10)), protocolError("Too many transfers at once"));
  // One completes: a new offer fits again.
  assert.equal(t.chunk(id(1), 0, new Uint8Array(10)).done, true);
  assert.equal(t.offer(offer(4, 10)).done, false);

  const u = new IncomingTransfers();
  assert.throws(() => u.offer(offer(1, MAX_FILE_SIZE + 1)), protocolError("File too large"));
  assert.equal(u.accepted, 0);
  assert.equal(u.offer(offer(1, MAX_FILE_SIZE)).done, false);

  // Duplicate is checked before the concurrency limit.
  const v = new IncomingTransfers({ maxConcurrent: 1 });
  v.offer(offer(1, 5));
  assert.throws(() => v.offer(offer(1, 5)), protocolError("Duplicate transfer"));
});

test("the budget declines without changing anything, and only clear refunds it", () => {
  const t = new IncomingTransfers({ maxConcurrent: 100 });
  for (let n = 0; n < 9; n++) t.offer(offer(n, 50 * MiB));
  assert.equal(t.accepted, 450 * MiB);
  assert.deepEqual(t.offer(offer(20, 100 * MiB)), { declined: true });
  assert.equal(t.accepted, 450 * MiB);
  assert.equal(t.transfers.has(id(20)), false);
  assert.equal(t.offer(offer(21, 40 * MiB)).done, false);
  assert.equal(t.accepted, 490 * MiB);
  // Exactly at the budget is still accepted.
  assert.equal(t.offer(offer(22, 10 * MiB)).done, false);
  assert.deepEqual(t.offer(offer(23, 1)), { declined: true });

  assert.equal(t.cancel(id(21)), true);
  assert.equal(t.cancel(id(21)), false);
  assert.equal(t.accepted, 500 * MiB, "cancel does not refund");
  assert.equal(t.chunk(id(21), 0, new Uint8Array(CHUNK_SIZE)), null, "chunks after cancel are dropped");
  t.clear();
  assert.equal(t.accepted, 0);
  assert.equal(t.transfers.size, 0);
  assert.equal(t.offer(offer(30, 100 * MiB)).done, false);
});

test("chunk checks: order and size", () => {
  const t = new IncomingTransfers();
  t.offer(offer(1, CHUNK_SIZE + 5));
  assert.throws(() => t.chunk(id(1), 1, new Uint8Array(CHUNK_SIZE)), protocolError("Chunk out of order"));
  const u = new IncomingTransfers();
  u.offer(offer(1, CHUNK_SIZE + 5));
  assert.throws(() => u.chunk(id(1), 0, new Uint8Array(CHUNK_SIZE - 1)), protocolError("Wrong chunk size"));
  const w = new IncomingTransfers();
  w.offer(offer(1, CHUNK_SIZE + 5));
  w.chunk(id(1), 0, new Uint8Array(CHUNK_SIZE));
  assert.throws(() => w.chunk(id(1), 1, new Uint8Array(4)), protocolError("Wrong chunk size"));
  assert.throws(() => w.chunk(id(1), 1, new Uint8Array(6)), protocolError("Wrong chunk size"));
  assert.throws(() => w.chunk(id(1), 0, new Uint8Array(5)), protocolError("Chunk out of order"));
  assert.equal(w.chunk(id(1), 1, new Uint8Array(5)).done, true);
});

test("shown kind and file type from the offered kind and media type", () => {
  const table = [
    ["image", "IMAGE/PNG; q=1", "image", "image/png"],
    ["image", " image/jpeg ", "image", "image/jpeg"],
    ["image", "image/svg+xml", "file", "application/octet-stream"],
    ["file", "image/png", "file", "application/octet-stream"],
    ["audio", "audio/webm;codecs=opus", "audio", "audio/webm"],
    ["audio", "audio/mpeg", "file", "application/octet-stream"],
    ["image", "audio/ogg", "file", "application/octet-stream"],
    ["file", "", "file", "application/octet-stream"],
  ];
  for (const [kind, mime, shown, type] of table) {
    const t = new IncomingTransfers();
    const r = t.offer(offer(1, 1, { kind, mime }));
    assert.equal(r.transfer.kind, shown, `${kind} ${mime}`);
    assert.equal(r.transfer.type, type, `${kind} ${mime}`);
  }
});

test("safeFileName", () => {
  const table = [
    ["../a/b", "_a_b"],
    [". . .. ", "file"],
    ["", "file"],
    ["report\u202Efdp.exe", "report_fdp.exe"],
    ["a<b>c:d\"e|f?g*h\\i", "a_b_c_d_e_f_g_h_i"],
    ["tab\there\u0000\u007f\u0085", "tab_here___"],
    ["x\u200By\u2066z\u2069", "x_y_z_"],
    ["\u00a0\u3000 name.txt .\ufeff", "name.txt"],
    ["\u2003.hidden", "hidden"],
    ["in side.txt", "in side.txt"],
    ["\u00e9t\u00e9.png", "\u00e9t\u00e9.png"],
  ];
  for (const [input, out] of table) assert.equal(safeFileName(input), out, JSON.stringify(input));
  assert.equal(safeFileName("a".repeat(300)).length, 120);
  // Cut at 120 code units after trimming.
  assert.equal(safeFileName("  " + "b".repeat(200)), "b".repeat(120));
  // The cut keeps whole characters and is trimmed again; the Arabic letter
  // mark is a direction mark like the others.
  const cuts = [
    ["x".repeat(119) + "\u{1F600}", "x".repeat(119)],
    ["x".repeat(118) + "\u{1F600}", "x".repeat(118) + "\u{1F600}"],
    ["x".repeat(118) + ". " + "y".repeat(10), "x".repeat(118)],
    ["x".repeat(117) + "\u00a0.\u{1F600}", "x".repeat(117)],
    ["report\u061Cfdp.exe", "report_fdp.exe"],
  ];
  for (const [input, out] of cuts) assert.equal(safeFileName(input), out, JSON.stringify(input));
});

test("genericName", () => {
  const table = [
    ["Clip.MOV", "video.mov"],
    ["clip", "video.mp4"],
    [".hidden", "video.mp4"],
    ["a.tar.gz", "video.gz"],
    ["x." + "a".repeat(15), "video." + "a".repeat(15)],
    ["x." + "a".repeat(16), "video.mp4"],
    ["name.M-P_4", "video.mp4"],
    ["name.!!", "video.mp4"],
    ["name.", "video.mp4"],
    [undefined, "video.mp4"],
  ];
  for (const [name, out] of table) assert.equal(genericName("video", name, "mp4"), out, String(name));
  assert.equal(genericName("photo", "IMG_1.HEIC", "jpg"), "photo.heic");
});

test("timeLeft", () => {
  const table = [
    [0.2, "1 s left"],
    [0, "1 s left"],
    [20, "20 s left"],
    [59, "59 s left"],
    [59.2, "1 min left"],
    [61, "2 min left"],
    [180, "3 min left"],
    [5340, "89 min left"],
    [5341, "1 h left"],
    [5400, "2 h left"],
    [7200, "2 h left"],
    [9000, "3 h left"],
  ];
  for (const [s, text] of table) assert.equal(timeLeft(s), text, String(s));
});

test("TransferMeter keeps one sample from before its window", () => {
  const m = new TransferMeter(1000, 0, 3000);
  let r = m.update(0, 0);
  assert.equal(r.rate, 0);
  assert.equal(r.secondsLeft, Infinity);
  r = m.update(100, 1000);
  assert.equal(r.rate, 100);
  assert.equal(r.secondsLeft, 9);
  r = m.update(200, 2000);
  assert.equal(r.rate, 100);
  // Speed rises to 400 B/s; the window spans the last 3 s plus one older sample.
  m.update(600, 3000);
  r = m.update(1000, 4000);
  // Samples at 0 and 1000 are old: the one at 1000 stays as the window's start.
  assert.equal(m.samples[0].time, 1000);
  assert.equal(r.rate, (1000 - 100) / 3);
  assert.equal(r.secondsLeft, 0);
  // Never fewer than two samples, however old.
  const n = new TransferMeter(10, 0, 3000);
  r = n.update(5, 100000);
  assert.equal(n.samples.length, 2);
  assert.equal(r.rate, 5 / 100);
});

test("LatestEvery shows at most one value per interval, the latest held-back one when its time is up", () => {
  let now = 0;
  const due = [];
  const timers = {
    setTimeout: (fn, ms) => due.push({ at: now + ms, fn }) - 1,
    clearTimeout: (i) => (due[i].fn = null),
  };
  const tick = (ms) => {
    now += ms;
    for (const t of due) if (t.fn && t.at <= now) [t.fn, t.fn = null][0]();
  };
  const shown = [];
  const bar = new LatestEvery(100, (v) => shown.push([now, v]), { clock: () => now, timers });

  bar.set(0.1); // the first value goes at once
  tick(10); bar.set(0.2);
  tick(10); bar.set(0.3); // held back, replacing 0.2
  assert.deepEqual(shown, [[0, 0.1]]);
  tick(80); // 100 ms after the first: the latest held-back value
  assert.deepEqual(shown, [[0, 0.1], [100, 0.3]]);
  tick(150); bar.set(0.5); // quiet for longer than the interval: at once
  assert.deepEqual(shown.at(-1), [250, 0.5]);
  tick(1); bar.set(1, true); // a final value never waits
  assert.deepEqual(shown.at(-1), [251, 1]);
  tick(500);
  assert.equal(shown.length, 4, "nothing is shown twice or late");

  tick(1000); bar.set(0.6); tick(1); bar.set(0.7);
  bar.stop(); // the card finished: what was held back stays unshown
  tick(500);
  assert.deepEqual(shown.at(-1), [1751, 0.6]);
});
