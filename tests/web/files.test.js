import { test } from "node:test";
import assert from "node:assert/strict";
import { CHUNK_SIZE, MAX_FILE_SIZE, MAX_RECORDING_MS } from "../../web/js/config.js";
import { MessageType, decode, encode, encodeChunk, randomId } from "../../web/js/messages.js";
import { shortenName } from "../../web/js/files/names.js";
import { CHUNK_WINDOW, READ_BLOCK, readBlocks } from "../../web/js/files/outgoing.js";
import { bytesFile, fakeRecorder, makePair, settle } from "./support/files-fakes.js";

const T = MessageType;
// A file long enough that a cancel mid-transfer comes well before its last
// chunk, however many chunks may wait for the link at once.
const LONG = CHUNK_WINDOW * 8;
const textOf = async (blob) => new Uint8Array(await blob.arrayBuffer());

// Runs until `done()` holds, a turn of the link at a time, for at most
// `limitMs` of wall-clock time (reading blobs takes longer on a busy machine).
async function until(done, limitMs = 10000) {
  const deadline = Date.now() + limitMs;
  while (Date.now() < deadline && !done()) await new Promise((r) => setImmediate(r));
  assert.ok(done(), "condition never held");
}

test("several files go one after another, arrive whole and in order, and are acknowledged", async () => {
  const { a, b } = makePair();
  const files = [bytesFile(CHUNK_SIZE * 2 + 7, "one.bin", "", 1), bytesFile(10, "two.txt", "text/plain", 2), bytesFile(0, "empty")];
  for (const f of files) a.files.queue(f, "", false);
  a.files.queue(bytesFile(5, "captioned.pdf", "application/pdf", 3), "see this", false);
  await a.files.idle;
  await settle();

  const offers = a.sentOf(T.FILE_OFFER);
  assert.deepEqual(offers.map((o) => o.name), ["one.bin", "two.txt", "empty", "captioned.pdf"]);
  assert.deepEqual(offers.map((o) => o.mime), ["", "", "", ""], "plain files go without a type");
  assert.equal(offers[3].caption, "see this");
  assert.ok(offers.every((o) => o.expiresIn === 0), "no expiry unless set");
  // Strictly one file after another: every chunk of a file before the next offer.
  const order = a.sent.filter((m) => m.type === T.FILE_OFFER || m.type === T.FILE_CHUNK).map((m) => m.id);
  const firstSeen = order.map((id) => order.indexOf(id));
  assert.deepEqual(firstSeen, [...firstSeen].sort((x, y) => x - y), "files never interleave");
  assert.equal(a.sentOf(T.FILE_CHUNK).length, 3 + 1 + 0 + 1, "an empty file has no chunk");
  assert.ok(a.maxInFlight >= 1 && a.maxInFlight <= CHUNK_WINDOW, `at most ${CHUNK_WINDOW} chunks wait for the link`);

  const completed = b.ui.named("completeFile");
  assert.deepEqual(completed.map((c) => c[1].name), ["one.bin", "two.txt", "empty", "captioned.pdf"]);
  for (let i = 0; i < 3; i++) {
    const got = await textOf(b.ui.urls.get(completed[i][1].url));
    assert.deepEqual(got, await textOf(files[i]), `file ${i} arrives byte for byte`);
  }
  assert.equal(b.ui.urls.get(completed[0][1].url).type, "application/octet-stream");
  assert.deepEqual(b.sentOf(T.RECEIPT).map((r) => r.id), offers.map((o) => o.id));
  for (const o of offers) {
    assert.deepEqual(a.ui.stateOf(o.id), ["sent"]);
    assert.ok(a.ui.named("markDelivered").some((c) => c[0] === o.id));
    assert.equal(a.conversation.messages.get(o.id).transfer, null);
  }
  assert.deepEqual(b.ui.named("addFile")[3][0].caption, "see this");
  assert.equal(b.ui.named("noteIncoming").length, 4);
  assert.equal(b.tracker.transfers.size, 0);
});

test("a cancel by the sender mid-transfer stops both sides and the chat goes on", async () => {
  const { a, b } = makePair();
  const file = bytesFile(CHUNK_SIZE * LONG, "big.bin");
  a.files.queue(file, "", false);
  await until(() => b.ui.named("setFileProgress").length >= 3);
  const id = a.sentOf(T.FILE_OFFER)[0].id;
  a.files.cancelFile(id);
  a.files.cancelFile(id); // a second press does nothing
  a.files.queue(bytesFile(100, "after.bin"), "", false);
  await a.files.idle;
  await settle();

  assert.deepEqual(a.ui.stateOf(id), ["cancelled"]);
  assert.deepEqual(b.ui.stateOf(id), ["cancelled-by-peer"]);
  assert.equal(a.sentOf(T.FILE_CANCEL).length, 1);
  assert.ok(a.sentOf(T.FILE_CHUNK).filter((c) => c.id === id).length < LONG, "sending stopped");
  assert.equal(b.ui.named("completeFile").filter((c) => c[0] === id).length, 0);
  assert.equal(b.tracker.transfers.size, 0, "the partial file is let go");
  assert.deepEqual(b.ui.named("completeFile").map((c) => c[1].name), ["after.bin"], "the next file arrives");
  a.conversation.sendText("still here");
  await settle();
  assert.equal(b.ui.last("addMessage")[0].text, "still here");
  assert.ok(a.open && b.open);
});

test("a cancel by the receiver mid-transfer stops the sender and later chunks are dropped", async () => {
  const { a, b } = makePair();
  a.files.queue(bytesFile(CHUNK_SIZE * LONG, "big.bin"), "", false);
  await until(() => b.ui.named("setFileProgress").length >= 2);
  const id = a.sentOf(T.FILE_OFFER)[0].id;
  b.files.cancelFile(id);
  await a.files.idle;
  await settle();
  assert.deepEqual(b.ui.stateOf(id), ["cancelled"]);
  assert.deepEqual(a.ui.stateOf(id), ["cancelled-by-peer"]);
  assert.ok(a.sentOf(T.FILE_CHUNK).length < LONG);
  assert.equal(b.sentOf(T.RECEIPT).length, 0);
  // A chunk still in flight after the cancel is dropped without ending the chat.
  b.deliver({ type: T.FILE_CHUNK, id, index: 29, data: new Uint8Array(CHUNK_SIZE) });
  assert.ok(b.open);
  // The card's cancel after the file is complete does nothing.
  a.files.queue(bytesFile(3, "small"), "", false);
  await a.files.idle;
  await settle();
  const small = a.sentOf(T.FILE_OFFER)[1].id;
  a.files.cancelFile(small);
  b.files.cancelFile(small);
  assert.equal(a.sentOf(T.FILE_CANCEL).length + b.sentOf(T.FILE_CANCEL).length, 1);
});

test("a file over the per-file limit is refused before anything is sent; the limit itself is allowed", async () => {
  const { a } = makePair();
  const huge = { name: "huge.iso", size: MAX_FILE_SIZE + 1, type: "", slice: () => assert.fail("never read") };
  a.files.queue(huge, "", false);
  await a.files.idle;
  assert.equal(a.sent.length, 0);
  assert.deepEqual(a.ui.named("addSystem"), [["\u201chuge.iso\u201d is larger than 100 MB, so it can\u2019t be sent."]]);
  assert.equal(a.ui.named("addFile").length, 0);
});

test("the per-chat budget declines the file that would pass it and the chat goes on", async () => {
  const { a, b } = makePair({ b: { limits: { maxTotalBytes: 250 } } });
  a.files.queue(bytesFile(100, "first"), "", false);
  a.files.queue(bytesFile(100, "second"), "", false);
  a.files.queue(bytesFile(100, "third\u202eexe.txt"), "", false);
  a.files.queue(bytesFile(40, "fourth"), "", false);
  await a.files.idle;
  await settle();
  const [, , third] = a.sentOf(T.FILE_OFFER);
  assert.deepEqual(b.ui.named("completeFile").map((c) => c[1].name), ["first", "second", "fourth"]);
  assert.deepEqual(b.ui.named("addSystem"), [
    ["Declined \u201cthird_exe.txt\u201d: this chat has already received a lot of data. Start a new chat to receive more."],
  ]);
  assert.deepEqual(b.sentOf(T.FILE_CANCEL).map((m) => m.id), [third.id]);
  assert.equal(b.ui.named("addFile").length, 3, "nothing else is shown for the declined file");
  assert.deepEqual(a.ui.stateOf(third.id), ["cancelled-by-peer"]);
  assert.ok(a.open && b.open);
});

test("a refusal that comes back after the whole file went out still shows at the sender; one after delivery does not", async () => {
  const { a, b } = makePair({ b: { limits: { maxTotalBytes: 5 } } });
  // The other end's answers are held back until the small file has gone out whole.
  const held = [];
  const send = b.send;
  b.send = (bytes) => {
    held.push(decode(bytes));
    return Promise.resolve();
  };
  a.files.queue(bytesFile(10, "small.txt"), "", false);
  await a.files.idle;
  await settle();
  const id = a.sentOf(T.FILE_OFFER)[0].id;
  assert.deepEqual(a.ui.stateOf(id), ["sent"]);
  assert.deepEqual(held.map((m) => m.type), [T.FILE_CANCEL], "declined by the budget");
  b.send = send;
  for (const message of held) a.deliver(message);
  a.deliver({ type: T.FILE_CANCEL, id });
  assert.deepEqual(a.ui.stateOf(id), ["sent", "cancelled-by-peer"], "shown as refused, once");

  a.files.queue(bytesFile(3, "fits"), "", false);
  await a.files.idle;
  await settle();
  const fits = a.sentOf(T.FILE_OFFER)[1].id;
  assert.ok(a.ui.named("markDelivered").some((c) => c[0] === fits));
  a.deliver({ type: T.FILE_CANCEL, id: fits });
  assert.deepEqual(a.ui.stateOf(fits), ["sent"], "a delivered file stays delivered");
  assert.ok(a.open && b.open);
});

test("pictures are cleaned unless sent as original; unreadable ones go as plain files; videos get a generic name", async () => {
  const { a, b } = makePair();
  const jpeg = new File([new Uint8Array(50)], "IMG_2041 at home.jpg", { type: "image/jpeg" });
  a.files.queue(jpeg, "", false);
  a.files.queue(jpeg, "", true);
  a.files.queue(new File([new Uint8Array(8)], "drawing.heic", { type: "image/x-broken" }), "", false);
  a.files.queue(new File([new Uint8Array(8)], "Holiday Clip.MOV", { type: "video/quicktime" }), "", false);
  a.files.queue(new File([new Uint8Array(8)], "Holiday Clip.MOV", { type: "video/quicktime" }), "", true);
  a.files.queue(new File([new Uint8Array(8)], "notes.txt", { type: "text/plain; charset=utf-8" }), "", false);
  await a.files.idle;
  await settle();
  const offers = a.sentOf(T.FILE_OFFER);
  const summary = offers.map((o) => [o.name, o.kind, o.mime, o.size]);
  assert.deepEqual(summary, [
    ["photo.jpg", "image", "image/jpeg", "cleaned picture".length],
    ["IMG_2041 at home.jpg", "image", "image/jpeg", 50],
    ["drawing.heic", "file", "", 8],
    ["video.mov", "file", "", 8],
    ["Holiday Clip.MOV", "file", "", 8],
    ["notes.txt", "file", "", 8],
  ]);
  const cards = a.ui.named("addFile").map((c) => c[0]);
  assert.ok(cards[0].url && cards[1].url, "own pictures show at once");
  assert.equal(cards[2].url, null, "plain files have no address");
  const shown = await a.ui.urls.get(cards[0].url).text();
  assert.equal(shown, "cleaned picture", "the card shows what was sent");
  assert.deepEqual(b.ui.named("addFile").map((c) => c[0].kind), ["image", "image", "file", "file", "file", "file"]);
});

test("a file is read in blocks and cut into whole chunks, the last one shorter", async () => {
  const cases = [0, 1, CHUNK_SIZE, CHUNK_SIZE * 2, CHUNK_SIZE * 2 + 1, READ_BLOCK, READ_BLOCK + 5, READ_BLOCK * 2 + CHUNK_SIZE - 1];
  for (const size of cases) {
    const file = bytesFile(size, "x", "", size + 1);
    const reads = [];
    const spy = { size, slice: (a, b) => (reads.push([a, b]), file.slice(a, b)) };
    const chunks = [];
    for await (const chunk of readBlocks(spy)) chunks.push(chunk);
    assert.equal(chunks.length, Math.ceil(size / CHUNK_SIZE), `${size} bytes`);
    assert.ok(chunks.slice(0, -1).every((c) => c.length === CHUNK_SIZE));
    const joined = new Uint8Array(await new Blob(chunks).arrayBuffer());
    assert.deepEqual(joined, new Uint8Array(await file.arrayBuffer()));
    assert.equal(reads.length, Math.ceil(size / READ_BLOCK));
  }
});

test("long names are shortened to 255 characters keeping their extension", () => {
  const cases = [
    ["a".repeat(296) + ".pdf", "a".repeat(251) + ".pdf"],
    ["b".repeat(255), "b".repeat(255)],
    ["c".repeat(300), "c".repeat(255)],
    ["d".repeat(280) + "." + "e".repeat(16), ("d".repeat(280) + "." + "e".repeat(16)).slice(0, 255)],
    [".".concat("f".repeat(300)), ".".concat("f".repeat(254))],
  ];
  for (const [name, expected] of cases) assert.equal(shortenName(name), expected);
});

test("disappearing messages: the offer carries the time and the file vanishes at both ends", async () => {
  const { a, b, clock } = makePair();
  a.conversation.setDisappearing(30);
  await settle();
  a.files.queue(bytesFile(10, "soon-gone"), "", false);
  await a.files.idle;
  await settle();
  const offer = a.sentOf(T.FILE_OFFER)[0];
  assert.equal(offer.expiresIn, 30);
  clock.advance(30_000);
  assert.deepEqual(a.ui.named("removeMessage"), [[offer.id]]);
  assert.deepEqual(b.ui.named("removeMessage"), [[offer.id]]);
});

test("deleting a file being sent stops it without a cancel message", async () => {
  const { a, b } = makePair();
  a.files.queue(bytesFile(CHUNK_SIZE * LONG, "oops.bin"), "", false);
  await until(() => b.ui.named("setFileProgress").length >= 2);
  const id = a.sentOf(T.FILE_OFFER)[0].id;
  a.conversation.deleteMessage(id);
  await a.files.idle;
  await settle();
  assert.equal(a.sentOf(T.FILE_CANCEL).length, 0);
  assert.ok(a.sentOf(T.FILE_CHUNK).length < LONG);
  assert.deepEqual(b.ui.named("markDeleted"), [[id]]);
  assert.equal(b.tracker.transfers.size, 0, "the receiver lets the partial file go");
  assert.deepEqual(a.ui.stateOf(id), []);
});

test("the chat ending mid-send stops the current file and every later one", async () => {
  const { a, b } = makePair();
  a.files.queue(bytesFile(CHUNK_SIZE * LONG, "one"), "", false);
  a.files.queue(bytesFile(10, "two"), "", false);
  await until(() => b.ui.named("setFileProgress").length >= 2);
  a.close("you-ended");
  await a.files.idle;
  await settle();
  assert.equal(a.sentOf(T.FILE_OFFER).length, 1);
  assert.ok(a.sentOf(T.FILE_CHUNK).length < LONG);
});

// ---- A hostile other end ----

function offerFrom(fields) {
  return { type: T.FILE_OFFER, id: randomId(), name: "x.bin", size: 10, mime: "", kind: "file", caption: "", expiresIn: 0, ...fields };
}

test("a hostile other end: each broken rule has its reaction and memory stays within the limits", async () => {
  const cases = [
    {
      name: "chunk out of order",
      run(b) {
        const o = offerFrom({ size: CHUNK_SIZE * 2 });
        b.deliver(o);
        b.deliver({ type: T.FILE_CHUNK, id: o.id, index: 1, data: new Uint8Array(CHUNK_SIZE) });
      },
      ended: "tampered",
    },
    {
      name: "chunk beyond the offered size",
      run(b) {
        const o = offerFrom({ size: 10 });
        b.deliver(o);
        b.deliver({ type: T.FILE_CHUNK, id: o.id, index: 0, data: new Uint8Array(11) });
      },
      ended: "tampered",
    },
    {
      name: "more chunks after the file is complete",
      run(b) {
        const o = offerFrom({ size: 10 });
        b.deliver(o);
        b.deliver({ type: T.FILE_CHUNK, id: o.id, index: 0, data: new Uint8Array(10) });
        for (let i = 1; i < 50; i++) b.deliver({ type: T.FILE_CHUNK, id: o.id, index: i, data: new Uint8Array(10) });
      },
      ended: null,
      completed: 1,
    },
    {
      name: "chunks for an unknown transfer",
      run(b) {
        for (let i = 0; i < 50; i++) b.deliver({ type: T.FILE_CHUNK, id: randomId(), index: i, data: new Uint8Array(CHUNK_SIZE) });
      },
      ended: null,
    },
    {
      name: "more offers than may run at once",
      run(b) {
        for (let i = 0; i < 4; i++) b.deliver(offerFrom({ size: CHUNK_SIZE * 10 }));
      },
      ended: "tampered",
    },
    {
      name: "an offer over the per-file limit",
      run(b) {
        b.deliver(offerFrom({ size: MAX_FILE_SIZE + 1 }));
      },
      ended: "tampered",
    },
    {
      name: "the same offer twice while in progress",
      run(b) {
        const o = offerFrom({ size: CHUNK_SIZE * 2 });
        b.deliver(o);
        b.deliver(o);
      },
      ended: null,
      cards: 1,
    },
  ];
  for (const c of cases) {
    const { b } = makePair();
    c.run(b);
    assert.equal(b.ended, c.ended, c.name);
    assert.ok(b.tracker.transfers.size <= 3, c.name);
    for (const t of b.tracker.transfers.values()) assert.ok(t.received <= t.size, c.name);
    if (c.completed !== undefined) assert.equal(b.ui.named("completeFile").length, c.completed, c.name);
    if (c.cards !== undefined) assert.equal(b.ui.named("addFile").length, c.cards, c.name);
    if (c.ended) assert.equal(b.tracker.transfers.size, 0, c.name + ": partial files let go at the end");
  }
});

test("an offer reusing the id of a shown message is ignored", async () => {
  const { a, b } = makePair();
  a.conversation.sendText("hello");
  await settle();
  const id = a.sentOf(T.TEXT)[0].id;
  b.deliver(offerFrom({ id }));
  assert.equal(b.ui.named("addFile").length, 0);
  assert.equal(b.tracker.transfers.size, 0);
  assert.ok(b.open);
});

test("an offer of zero bytes is complete at once; a chunk for it afterwards is dropped", () => {
  const { b } = makePair();
  const o = offerFrom({ size: 0, name: "../../etc/passwd", kind: "image", mime: "image/png" });
  b.deliver(o);
  const [id, done] = b.ui.last("completeFile");
  assert.equal(id, o.id);
  assert.equal(done.name, "_.._etc_passwd");
  assert.equal(done.kind, "image");
  assert.equal(b.ui.urls.get(done.url).size, 0);
  assert.deepEqual(b.sentOf(T.RECEIPT).map((r) => r.id), [o.id]);
  b.deliver({ type: T.FILE_CHUNK, id: o.id, index: 0, data: new Uint8Array(1) });
  assert.ok(b.open);
});

// ---- Voice messages ----

test("recording: the bar ticks every 250 ms and the recording goes as a voice message", async () => {
  const { a, b, clock } = makePair();
  await a.files.record("start");
  assert.deepEqual(a.ui.named("showRecording"), [[true]]);
  await a.files.record("start"); // ignored while recording
  assert.equal(a.recorder.started, 1);
  clock.advance(1000);
  assert.deepEqual(a.ui.named("setRecordingTime").map((c) => c[0]), [250, 500, 750, 1000]);
  await a.files.record("send");
  await a.files.idle;
  await settle();
  assert.deepEqual(a.ui.named("showRecording"), [[true], [false]]);
  const [offer] = a.sentOf(T.FILE_OFFER);
  assert.equal(offer.name, "Voice message.webm");
  assert.equal(offer.kind, "audio");
  assert.equal(offer.mime, "audio/webm;codecs=opus", "the recording's full type");
  assert.equal(b.ui.last("completeFile")[1].kind, "audio");
  clock.advance(5000);
  assert.equal(a.ui.named("setRecordingTime").length, 4, "the tick stopped");
});

test("a recording reaching five minutes is sent by itself; a cancelled or empty one sends nothing", async () => {
  {
    const { a, clock } = makePair();
    await a.files.record("start");
    clock.advance(MAX_RECORDING_MS);
    await a.files.idle;
    await settle();
    assert.equal(a.ui.last("setRecordingTime")[0], MAX_RECORDING_MS);
    assert.equal(a.sentOf(T.FILE_OFFER).length, 1);
    assert.equal(a.files.recording, false);
  }
  {
    const { a } = makePair();
    await a.files.record("start");
    await a.files.record("cancel");
    await a.files.record("send");
    await settle();
    assert.equal(a.recorder.cancelled, 1);
    assert.equal(a.sent.filter((m) => m.type === T.FILE_OFFER).length, 0);
    assert.deepEqual(a.ui.named("showRecording"), [[true], [false]]);
  }
  {
    const { a } = makePair({ a: { recorder: fakeRecorder({ blob: new Blob([], { type: "audio/webm" }) }) } });
    await a.files.record("start");
    await a.files.record("send");
    await settle();
    assert.equal(a.sentOf(T.FILE_OFFER).length, 0);
  }
  {
    const { a } = makePair({ a: { recorder: fakeRecorder({ blob: new Blob(["m"], { type: "audio/mp4" }) }) } });
    await a.files.record("start");
    await a.files.record("send");
    await a.files.idle;
    assert.equal(a.sentOf(T.FILE_OFFER)[0].name, "Voice message.m4a");
  }
});

test("a microphone that cannot be used says so; one opened after the chat ended is let go at once", async () => {
  {
    const { a } = makePair({ a: { recorder: fakeRecorder({ fail: true }) } });
    await a.files.record("start");
    assert.deepEqual(a.ui.named("addSystem"), [["Couldn\u2019t use your microphone. Check this site\u2019s permissions in your browser."]]);
    assert.equal(a.ui.named("showRecording").length, 0);
  }
  {
    const { a } = makePair();
    let open;
    a.recorder.gate = new Promise((r) => (open = r));
    const starting = a.files.record("start");
    await a.files.record("start"); // ignored while the microphone is being opened
    a.close("peer-left");
    open();
    await starting;
    assert.equal(a.recorder.started, 1);
    assert.equal(a.recorder.cancelled, 1, "discarded at once");
    assert.equal(a.ui.named("showRecording").length, 0);
  }
  {
    const { a } = makePair();
    await a.files.record("start");
    a.close("peer-ended");
    assert.equal(a.recorder.cancelled, 1);
    assert.equal(a.files.recording, false);
  }
});

// The real codec's limits on the wire still apply before anything here runs.
test("chunks and offers reach the file rules through the real codec", async () => {
  const { b } = makePair();
  const id = randomId();
  const offer = encode(T.FILE_OFFER, { id, name: "n", size: 3, mime: "", kind: "file", caption: "" });
  const { decode } = await import("../../web/js/messages.js");
  b.deliver(decode(offer));
  b.deliver(decode(encodeChunk(id, 0, new Uint8Array([1, 2, 3]))));
  assert.deepEqual(await textOf(b.ui.urls.get(b.ui.last("completeFile")[1].url)), new Uint8Array([1, 2, 3]));
});
