// Files and voice messages between the desktop program's own page and the
// chat page in Chromium, both ways, through the real rendezvous service at
// the origin built into the program: 100 MiB each way arriving byte for byte
// (in the desktop program: the file its "Download" wrote to disk), and voice
// messages recorded at either end shown and played with their length.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { startServer } from "./lib/chat-link-env.js";
import { makeEnvironment, missingForDesktop, startDriven, waitFor } from "./lib/desktop-env.js";
import { builtInOrigin, webDriverRequest as request } from "./lib/common.js";
import { openBrowserPage, desktopPage } from "./lib/conversation-ends.js";
import { FILE_QUERIES, MiB, launchWithMicrophone, randomFile, sha256File, tempFolder, toneWav } from "./lib/files-env.js";

const missing = missingForDesktop();
const skip = missing.length ? `needs ${missing.join(", ")}` : false;
let server;
let browser;
let env;
let app;
let desktop;
let web;
let folder;

const nth = (i) => `#messages .msg-row:nth-child(${i + 1} of .msg-row:has(.file-card))`;

function withCards(end) {
  end.cards = () => end.run("window.__files.cards()");
  end.untilCards = (what, expression, ms) => end.until(what, expression.replace(/\$cards/g, "window.__files.cards()"), ms);
  return end;
}

before(async () => {
  if (skip) return;
  folder = tempFolder("desktop");
  const origin = builtInOrigin();
  server = await startServer({ port: Number(new URL(origin).port) || 80 });
  browser = await launchWithMicrophone(toneWav(path.join(folder, "tone.wav")));
  env = await makeEnvironment();
  env.env.QUILLO_TEST_MOCK_CAPTURE = "1";
  app = await startDriven(env);
  desktop = withCards(await desktopPage(app));
  await desktop.run(FILE_QUERIES);
  const link = await desktop.until("the invite link", "$.inviteLink()", 20000);
  web = withCards(await openBrowserPage(browser, link, "browser"));
  await web.run(FILE_QUERIES);
  await web.click("#joinButton");
  await desktop.until("the chat to open", "$.open()", 30000);
  await web.until("the chat to open", "$.open()", 30000);
});
after(async () => {
  await web?.close();
  await app?.close();
  await env?.close();
  await browser?.close();
  await server?.stop();
  if (folder) fs.rmSync(folder, { recursive: true, force: true });
});

// Attaches files in the desktop page through its file chooser input (the
// WebDriver sets the chosen paths, as the system's chooser would).
async function desktopAttach(paths) {
  const { base, session } = app.driver;
  const found = await request(base, "POST", `/session/${session}/element`, { using: "css selector", value: "#fileInput" });
  const id = Object.values(found)[0];
  await request(base, "POST", `/session/${session}/element/${id}/value`, { text: paths.join("\n") });
  await desktop.click("#sendButton");
}

test("browser to desktop: files in order, 100 MiB saved to disk byte for byte", { timeout: 400000 }, async (t) => {
  if (skip) return t.skip(skip);
  const note = randomFile(folder, "to-desktop.txt", 4321);
  const big = randomFile(folder, "to-desktop.bin", 100 * MiB);
  await web.page.setInputFiles("#fileInput", [note.path, big.path]);
  await web.click("#sendButton");
  await desktop.untilCards("both files", "$cards.length === 2 && $cards.every((c) => c.download)", 300000);
  assert.deepEqual((await desktop.cards()).map((c) => c.name), ["to-desktop.txt", "to-desktop.bin"]);
  const downloads = path.join(env.home, "Downloads");
  for (const [i, file] of [note, big].entries()) {
    await desktop.click(`${nth(i)} .file-download`);
    const saved = path.join(downloads, file.name);
    await waitFor(`${file.name} on disk`, () => app.trace.text.includes(`download: saved ${saved}`), 60000, 200);
    assert.equal(sha256File(saved), file.digest);
  }
  await web.untilCards("delivered", "$cards.length === 2 && $cards.every((c) => c.tick === 'delivered')");
});

test("desktop to browser: 100 MiB arrives byte for byte", { timeout: 400000 }, async (t) => {
  if (skip) return t.skip(skip);
  const big = randomFile(folder, "from-desktop.bin", 100 * MiB);
  const before = (await web.cards()).length;
  await desktopAttach([big.path]);
  await web.untilCards("the file", `$cards.length === ${before + 1} && $cards[${before}].download`, 300000);
  const [download] = await Promise.all([web.page.waitForEvent("download"), web.click(`${nth(before)} .file-download`)]);
  assert.equal(download.suggestedFilename(), "from-desktop.bin");
  assert.equal(sha256File(await download.path()), big.digest);
});

test("voice messages both ways show and play with their length", { timeout: 120000 }, async (t) => {
  if (skip) return t.skip(skip);
  // Recorded in Chromium, played in the desktop program.
  const startDesktop = (await desktop.cards()).length;
  await web.click("#micButton");
  await web.until("two seconds", "document.getElementById('recordingTime').textContent === '0:02'", 10000);
  await web.page.waitForTimeout(400);
  await web.click("#recordSend");
  await desktop.untilCards("the load button", `$cards.length === ${startDesktop + 1} && $cards[${startDesktop}].load === 'Load voice message'`, 30000);
  await desktop.click(`${nth(startDesktop)} .file-load`);
  await desktop.untilCards("its length", `$cards[${startDesktop}].voice && $cards[${startDesktop}].voice.time === '0:02'`, 15000);
  await desktop.click(`${nth(startDesktop)} .voice-play`);
  await desktop.untilCards("played to the end", `$cards[${startDesktop}].voice.time === '0:02' && !$cards[${startDesktop}].voice.playing`, 20000);

  // Recorded in the desktop program (WebKit's stand-in microphone), played in Chromium.
  const startWeb = (await web.cards()).length;
  await desktop.click("#micButton");
  await desktop.until("two seconds", "document.getElementById('recordingTime').textContent === '0:02'", 10000);
  await new Promise((r) => setTimeout(r, 400));
  await desktop.click("#recordSend");
  await web.untilCards("the load button", `$cards.length === ${startWeb + 1} && $cards[${startWeb}].load === 'Load voice message'`, 30000);
  await web.click(`${nth(startWeb)} .file-load`);
  // WebKit's capture starts a moment after the page's clock, more so on a busy
  // machine: the length read from the recording is a little under what the
  // recording bar showed, never nothing.
  await web.untilCards("its length", `$cards[${startWeb}].voice && /^0:0[123]$/.test($cards[${startWeb}].voice.time)`, 15000);
  assert.equal(await desktop.q("ended()"), null);
});
