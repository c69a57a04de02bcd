// Files, pictures and voice messages between two chat pages in Chromium
// through the real rendezvous service, as people use them: attach, send,
// watch the cards, cancel from either end, open and save. One service and one
// browser (with a fake microphone playing a tone) for the whole file.
import { test, before, after, afterEach } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { startServer } from "./lib/chat-link-env.js";
import { openBrowserPage } from "./lib/conversation-ends.js";
import { withExif, carriesExif } from "./lib/exif.js";
import { FILE_QUERIES, MiB, jpegSize, launchWithMicrophone, randomFile, sha256File, tempFolder, toneWav } from "./lib/files-env.js";

let server;
let browser;
let folder;
const pages = [];

before(async () => {
  folder = tempFolder("browser");
  server = await startServer();
  browser = await launchWithMicrophone(toneWav(path.join(folder, "tone.wav")));
});
// Each test's two pages go when it ends, so no earlier chat (or the 100 MiB it
// kept) weighs on the next one's pairing.
afterEach(async () => {
  for (const page of pages.splice(0)) await page.close();
});
after(async () => {
  await browser?.close();
  await server?.stop();
  if (folder) fs.rmSync(folder, { recursive: true, force: true });
});

async function open(url, label) {
  const end = await openBrowserPage(browser, url, label);
  await end.run(FILE_QUERIES);
  end.cards = () => end.run("window.__files.cards()");
  end.card = async (i) => (await end.cards())[i];
  end.untilCards = (what, expression, ms) =>
    end.until(what, expression.replace(/\$cards/g, "window.__files.cards()"), ms);
  end.attach = async (files) => {
    await end.page.setInputFiles("#fileInput", files.map((f) => f.path ?? f));
    await end.click("#sendButton");
  };
  // Clicks the thing and answers the bytes of the download it starts.
  end.save = async (css) => {
    const [download] = await Promise.all([end.page.waitForEvent("download"), end.page.click(css)]);
    return { name: download.suggestedFilename(), path: await download.path() };
  };
  pages.push(end);
  return end;
}

async function pair() {
  const a = await open(server.origin + "/", "A");
  const link = await a.until("the invite link", "$.inviteLink()");
  const b = await open(link, "B");
  await b.click("#joinButton");
  await a.until("the chat to open", "$.open()", 30000);
  await b.until("the chat to open", "$.open()", 30000);
  return { a, b };
}

const nth = (i) => `#messages .msg-row:nth-child(${i + 1} of .msg-row:has(.file-card))`;

test("files arrive in order and whole, 100 MiB included; one byte more is refused before sending", { timeout: 300000 }, async () => {
  const { a, b } = await pair();
  const note = randomFile(folder, "notes.txt", 5000);
  const big = randomFile(folder, "big.bin", 100 * MiB);
  const tail = randomFile(folder, "tail.dat", MiB + 17);
  await a.attach([note, big, tail]);
  await b.untilCards("three finished cards", "$cards.length === 3 && $cards.every((c) => c.download)", 240000);
  const got = await b.cards();
  assert.deepEqual(got.map((c) => c.name), ["notes.txt", "big.bin", "tail.dat"]);
  for (const [i, file] of [note, big, tail].entries()) {
    const saved = await b.save(`${nth(i)} .file-download`);
    assert.equal(saved.name, file.name);
    assert.equal(sha256File(saved.path), file.digest, `${file.name} arrives byte for byte`);
  }
  await a.untilCards("delivered", "$cards.length === 3 && $cards.every((c) => c.tick === 'delivered' && !c.progress)");
  assert.ok((await a.cards()).every((c) => c.download === null), "own plain files have no Download");

  // Exactly the limit went; one byte more is refused at once and never sent.
  const over = path.join(folder, "over.bin");
  fs.copyFileSync(big.path, over);
  fs.appendFileSync(over, Buffer.from([1]));
  await a.page.setInputFiles("#fileInput", [over]);
  await a.until("the refusal", "$.system().some((l) => l.includes('over.bin'))");
  const lines = await a.q("system()");
  assert.ok(lines.includes("\u201cover.bin\u201d is larger than 100 MB, so it can\u2019t be sent."), lines.join("|"));
  assert.equal(await a.run("document.getElementById('attachments').hidden"), true, "nothing staged");
  await a.send("after the refusal");
  await b.until("the text", "$.rows().some((r) => r.text === 'after the refusal')");
  assert.equal((await b.cards()).length, 3);
});

test("a cancel by the sender and one by the receiver stop both sides; the chat goes on", { timeout: 180000 }, async () => {
  const { a, b } = await pair();
  const big = randomFile(folder, "cancel-me.bin", 100 * MiB);

  await a.attach([big]);
  await b.untilCards("progress", "$cards.length === 1 && /Receiving [1-9]/.test($cards[0].status || '')", 60000);
  await a.click(`${nth(0)} .file-cancel`);
  await a.untilCards("cancelled here", "$cards[0].cancelled && $cards[0].status === 'Cancelled'");
  await b.untilCards("cancelled there", "$cards[0].cancelled && $cards[0].status === 'Cancelled by them'");
  assert.equal((await a.card(0)).tick, null, "a cancelled card has no status icon");

  await a.attach([big]);
  await b.untilCards("progress", "$cards.length === 2 && /Receiving [1-9]/.test($cards[1].status || '')", 60000);
  await b.click(`${nth(1)} .file-cancel`);
  await b.untilCards("cancelled here", "$cards[1].cancelled && $cards[1].status === 'Cancelled'");
  await a.untilCards("cancelled there", "$cards[1].cancelled && $cards[1].status === 'Cancelled by them'");

  await a.send("still chatting");
  await b.until("the text", "$.rows().some((r) => r.text === 'still chatting')");
  const small = randomFile(folder, "small.txt", 1000);
  await b.attach([small]);
  await a.untilCards("the small file", "$cards.length === 3 && $cards[2].download === 'small.txt'");
  assert.equal(sha256File((await a.save(`${nth(2)} .file-download`)).path), small.digest);
  assert.equal(await a.q("ended()"), null);
});

test("the per-chat budget declines the file that would pass it", { timeout: 180000 }, async () => {
  const { a, b } = await pair();
  const big = randomFile(folder, "budget.bin", 100 * MiB);
  const copies = [];
  for (let i = 0; i < 5; i++) {
    const p = path.join(folder, `part${i}.bin`);
    fs.linkSync(big.path, p);
    copies.push(p);
  }
  // Five offers of 100 MiB fill the 500 MiB budget; each is stopped at once.
  await a.attach(copies);
  for (let i = 0; i < 5; i++) {
    await a.untilCards(`card ${i}`, `$cards.length > ${i}`, 60000);
    await a.click(`${nth(i)} .file-cancel`);
  }
  await b.untilCards("five cancelled", "$cards.length === 5 && $cards.every((c) => c.cancelled)", 60000);
  const one = randomFile(folder, "one more.txt", 10);
  await a.attach([one]);
  await b.until("the declined line", "$.system().some((l) => l.startsWith('Declined'))");
  const lines = await b.q("system()");
  assert.ok(
    lines.includes("Declined \u201cone more.txt\u201d: this chat has already received a lot of data. Start a new chat to receive more."),
    lines.join("|"),
  );
  assert.equal((await b.cards()).length, 5, "nothing else is shown for it");
  await a.untilCards("declined at the sender", "$cards.length === 6 && $cards[5].status === 'Cancelled by them'");
  await b.send("fine");
  await a.until("the chat goes on", "$.rows().some((r) => r.text === 'fine')");
});

test("a photo arrives without its Exif location, shrunk, and saves from the viewer", { timeout: 120000 }, async () => {
  const { a, b } = await pair();
  const jpeg = await a.page.evaluate(async () => {
    const c = document.createElement("canvas");
    c.width = 4000;
    c.height = 3000;
    const g = c.getContext("2d");
    g.fillStyle = "#48a";
    g.fillRect(0, 0, 4000, 3000);
    g.fillStyle = "#e82";
    g.fillRect(500, 500, 2000, 1000);
    const blob = await new Promise((r) => c.toBlob(r, "image/jpeg", 0.9));
    return [...new Uint8Array(await blob.arrayBuffer())];
  });
  const file = path.join(folder, "IMG_20260612_Home.jpg");
  fs.writeFileSync(file, withExif(jpeg, 1));
  assert.ok(carriesExif(fs.readFileSync(file)));
  await a.attach([file]);
  await a.untilCards("the own picture at once", "$cards.length === 1 && $cards[0].image");
  await b.untilCards("the tap-to-load button", "$cards.length === 1 && $cards[0].load && $cards[0].load.startsWith('Show image (')", 60000);
  await b.click(`${nth(0)} .file-load`);
  await b.untilCards("the picture", "$cards[0].image");
  await b.click(`${nth(0)} .file-thumb`);
  await b.until("the viewer", "document.getElementById('viewer').open && document.getElementById('viewerImage').complete");
  assert.equal(await b.run("document.getElementById('viewerName').textContent"), "photo.jpg");
  const saved = await b.save("#viewerDownload");
  assert.equal(saved.name, "photo.jpg");
  const bytes = fs.readFileSync(saved.path);
  assert.equal(carriesExif(bytes), false, "no Exif block");
  assert.equal(bytes.includes(Buffer.from("IMG_20260612")), false);
  assert.deepEqual(jpegSize(bytes), { width: 2560, height: 1920 });
  await b.page.keyboard.press("Escape");
  assert.equal(await b.run("document.getElementById('viewer').open"), false);
});

test("a voice message recorded from the microphone plays at the other end with its length", { timeout: 120000 }, async () => {
  const { a, b } = await pair();
  await a.click("#micButton");
  await a.until("the recording bar", "!document.getElementById('recordingBar').hidden");
  await a.until("three seconds", "document.getElementById('recordingTime').textContent === '0:03'", 10000);
  await a.page.waitForTimeout(400);
  await a.click("#recordSend");
  await a.untilCards("the own voice message", "$cards.length === 1 && $cards[0].voice && $cards[0].voice.time === '0:03'", 20000);
  await b.untilCards("the load button", "$cards.length === 1 && $cards[0].load === 'Load voice message'", 30000);
  await b.click(`${nth(0)} .file-load`);
  await b.untilCards("its length", "$cards[0].voice && $cards[0].voice.time === '0:03'", 15000);
  await b.click(`${nth(0)} .voice-play`);
  await b.untilCards("playing", "$cards[0].voice.playing");
  await b.untilCards("played to the end", "!$cards[0].voice.playing && $cards[0].voice.time === '0:03'", 15000);
  const offered = await b.run("document.querySelector('#messages .voice-player audio').src.startsWith('blob:')");
  assert.equal(offered, true);
});
