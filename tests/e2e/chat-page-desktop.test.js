// The real chat page in the desktop program (under Xvfb, driven by
// WebKitWebDriver) with headless Chromium at the other end, both ways, through
// the rendezvous service at the origin built into the program: the invite and
// its QR code, copying through the web view's clipboard (read back from the X
// clipboard), the app-only paste row, a deep link handed to the running
// program, and the open chat with the same code on both screens.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { startServer } from "./lib/chat-link-env.js";
import { QUILLO, builtInOrigin, missingForDesktop, sleep, startDesktop } from "./lib/shell-driver.js";
import { ENDED, INVITE_LINK, decodeQr, inviteLink, launchChromium, newPage, waitForEnded, waitForStatus } from "./lib/chat-page.js";

const missing = missingForDesktop();
const skip = missing.length ? `needs ${missing.join(", ")}` : false;
let server;
let browser;
let app;
let origin;

before(async () => {
  if (skip) return;
  origin = builtInOrigin();
  server = await startServer({ port: Number(new URL(origin).port) || 80 });
  browser = await launchChromium();
  app = await startDesktop();
});
after(async () => {
  await app?.close();
  await browser?.close().catch(() => {});
  await server?.stop();
});

// Polls a script in the desktop page until it answers something truthy (a
// reload in between only costs a retry).
async function desktopWait(what, script, ms = 60000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await app.sync(script).catch(() => null);
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`the desktop page: timed out waiting for ${what}`);
    await sleep(100);
  }
}

const desktopStatus = (text) =>
  desktopWait(`status ${text}`, `return document.getElementById('statusText').textContent === ${JSON.stringify(text)}`);
const desktopEnded = async () => {
  await desktopWait("the end screen", "return !document.getElementById('endedScreen').hidden");
  return app.sync("return [document.getElementById('endedTitle').textContent, document.getElementById('endedText').textContent]");
};
const desktopCode = () => app.sync("return document.getElementById('verifyCode').textContent");

test("desktop creates, Chromium joins: link, QR code, copy to the X clipboard, same code, end", { skip }, async () => {
  const link = await desktopWait("the invite link", "const t = document.getElementById('inviteLink').textContent; return t.includes('/#') && t");
  const m = INVITE_LINK.exec(link);
  assert.ok(m, link);
  assert.equal(m[1], origin);
  assert.equal(decodeQr(await app.screenshot()), link, "the QR code in the window reads back as the link");

  await app.click("#inviteLink");
  await desktopWait("the copied notice", "return document.getElementById('inviteLink').textContent === 'Copied to clipboard!'", 5000);
  assert.equal(execFileSync("xclip", ["-o", "-selection", "clipboard"], { encoding: "utf8", timeout: 5000 }), link);

  // Only in the app: the paste row, and no "Get the app" link.
  const app_only = await app.sync(
    "return [document.getElementById('pasteRow').hidden, !!document.getElementById('downloadLink'), document.getElementById('aboutLink').href]",
  );
  assert.deepEqual(app_only, [false, false, origin + "/about"]);
  await app.sync("const i = document.getElementById('pasteInput'); i.value = 'https://elsewhere.example/#nope'; return true");
  await app.click("#pasteButton");
  assert.equal(await app.sync("return document.getElementById('pasteError').hidden"), false);

  const page = await newPage(browser);
  await page.goto(link);
  await page.click("#joinButton");
  await Promise.all([waitForStatus(page, "Not verified"), desktopStatus("Not verified")]);
  await app.click("#statusChip");
  const code = await desktopCode();
  assert.match(code, /^\d{3} \d{3}$/);
  assert.equal(await page.evaluate(() => document.getElementById("verifyCode").textContent), code);
  await app.click("#verifyDialog [data-close]");

  await app.click("#endButton");
  await app.click("#confirmEndButton");
  assert.deepEqual(await desktopEnded(), ENDED["you-ended"]);
  assert.deepEqual((await waitForEnded(page)).ended, ENDED["peer-ended"]);
  await page.context().close();
});

test("Chromium creates, a deep link handed to the running program joins; the page closing: peer-left", { skip }, async () => {
  // Start over: the desktop shows its own new link, so the deep link asks first.
  await app.click("#newChatButton");
  await desktopWait("a new link", "return document.getElementById('inviteLink').textContent.includes('/#')");
  const page = await newPage(browser);
  await page.goto(origin + "/");
  const link = await inviteLink(page);
  const fragment = link.slice(link.indexOf("#"));
  const handed = spawnSync(QUILLO, [`quillo://join${fragment}`], { env: app.env, timeout: 15000 });
  assert.equal(handed.status, 0, String(handed.stderr));
  await desktopWait("the question", "return document.getElementById('appConfirmDialog').open");
  assert.deepEqual(
    await app.sync("return ['appConfirmTitle', 'appConfirmText', 'appConfirmButton'].map((id) => document.getElementById(id).textContent)"),
    ["Leave this chat?", "Opening the new invite ends this chat for both of you.", "Leave and open invite"],
  );
  await app.click("#appConfirmButton");
  await desktopWait("the join screen", "return document.readyState === 'complete' && !document.getElementById('joinScreen').hidden");
  assert.equal(await app.sync("return location.hash"), "");
  assert.equal(await app.sync("return document.getElementById('appLinkRow').hidden"), true, "no app link inside the app");
  await app.click("#joinButton");
  await Promise.all([waitForStatus(page, "Not verified"), desktopStatus("Not verified")]);
  await app.click("#statusChip");
  assert.equal(await desktopCode(), await page.evaluate(() => document.getElementById("verifyCode").textContent));
  await page.context().close();
  assert.deepEqual(await desktopEnded(), ENDED["peer-left"]);
});
