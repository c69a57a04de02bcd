// The page's desktop integration in the real program (WebKitWebDriver under
// Xvfb) with a real rendezvous service on the built-in origin and headless
// Chromium as the other end: window buttons, app toggles saved natively (and
// put back after a failed save), the first-run welcome, the privacy blur, the
// keyboard shortcuts, the context menu, the update bar's question with a chat
// open, and quitting with a chat open.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { startServer } from "./lib/chat-link-env.js";
import { builtInOrigin, missingForDesktop, sleep, startDesktop } from "./lib/shell-driver.js";
import { SET_WELCOME_ASIDE } from "./lib/common.js";
import { ENDED, launchChromium, newPage, waitForEnded, waitForStatus } from "./lib/chat-page.js";

const missing = missingForDesktop();
const skip = missing.length ? `needs ${missing.join(", ")}` : false;
const APP_ID = "chat.quillo.Quillo";
const CTRL = "\uE009";
const SHIFT = "\uE008";
const ESCAPE = "\uE00C";

let server;
let browser;
before(async () => {
  if (skip) return;
  server = await startServer({ port: Number(new URL(builtInOrigin()).port) || 80 });
  browser = await launchChromium();
});
after(async () => {
  await browser?.close().catch(() => {});
  await server?.stop();
});

async function until(app, what, script, ms = 30000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await app.sync(script).catch(() => null);
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

const settingsFile = (app) => path.join(app.dirs.config, APP_ID, "settings.json");
const stored = (app) => (fs.existsSync(settingsFile(app)) ? JSON.parse(fs.readFileSync(settingsFile(app), "utf8")) : null);
const isOpen = (app, id) => app.sync(`return document.getElementById(${JSON.stringify(id)}).open`);
const isHidden = (app, id) => app.sync(`return document.getElementById(${JSON.stringify(id)}).hidden`);
const text = (app, id) => app.sync(`return document.getElementById(${JSON.stringify(id)}).textContent`);
// An open chat: the desktop's invite joined from Chromium.
async function openChat(app) {
  const link = await until(app, "the invite link", "const t = document.getElementById('inviteLink').textContent; return t.includes('/#') && t");
  const page = await newPage(browser);
  await page.goto(link);
  await page.click("#joinButton");
  await Promise.all([waitForStatus(page, "Not verified"), until(app, "the open chat", "return document.getElementById('statusText').textContent === 'Not verified'", 60000)]);
  return page;
}

test("first start: the welcome, Linux wording, Escape records it once", { skip, timeout: 120000 }, async () => {
  const app = await startDesktop({ welcome: true });
  try {
    await until(app, "the welcome", "return document.getElementById('welcomeDialog').open");
    assert.equal(await text(app, "welcomeTitle"), "Welcome to Quillo");
    // On Linux: no screenshot toggle, and start at login reads so.
    const labels = await app.sync(
      "return [...document.querySelectorAll('#welcomeDialog [data-app-setting], #appSettings [data-app-setting]')]" +
        ".map((b) => [b.dataset.appSetting, b.closest('label').hidden, b.closest('label').textContent.trim()])",
    );
    for (const [field, hidden, label] of labels) {
      assert.equal(hidden, field === "blockScreenshots", field);
      if (field === "launchAtStartup") assert.equal(label, "Start when you log in (waits quietly in the tray)");
    }
    assert.equal(await text(app, "backgroundLegend"), "When the window is in the background");
    assert.equal(await isHidden(app, "windowControls"), false);
    assert.equal(await isHidden(app, "appSettings"), false);
    // The toggles show the stored defaults.
    assert.deepEqual(
      await app.sync("return [...document.querySelectorAll('#welcomeDialog [data-app-setting]')].map((b) => b.checked)"),
      [true, false, true, false],
    );
    await app.press([ESCAPE]);
    await until(app, "welcomed saved", "return !document.getElementById('welcomeDialog').open");
    for (let i = 0; i < 50 && stored(app)?.welcomed !== true; i++) await sleep(100);
    assert.equal(stored(app).welcomed, true);
    await app.sync("location.reload(); return true");
    await sleep(500);
    await until(app, "the page again", "return document.documentElement.dataset.desktop === 'ready'");
    assert.equal(await isOpen(app, "welcomeDialog"), false);
  } finally {
    await app.close();
  }
});

test("toggles save natively, survive a restart, and a failed save puts the toggle back", { skip, timeout: 120000 }, async () => {
  let saved;
  const first = await startDesktop();
  try {
    await first.press([CTRL, ","]);
    await until(first, "the settings", "return document.getElementById('settingsDialog').open");
    await first.click("#appSettings [data-app-setting='privacyBlur']");
    for (let i = 0; i < 50 && stored(first)?.privacyBlur !== true; i++) await sleep(100);
    assert.equal(stored(first).privacyBlur, true);
    await first.click("#appSettings [data-app-setting='closeToTray']");
    for (let i = 0; i < 50 && stored(first)?.closeToTray !== false; i++) await sleep(100);
    saved = fs.readFileSync(settingsFile(first), "utf8");

    // A save that cannot be written: the toggle shows the stored value again.
    fs.mkdirSync(settingsFile(first) + ".tmp");
    await first.click("#appSettings [data-app-setting='privacyBlur']");
    await until(first, "the toggle to show the stored value again", "return document.querySelector(\"#appSettings [data-app-setting='privacyBlur']\").checked");
    assert.equal(fs.readFileSync(settingsFile(first), "utf8"), saved);
  } finally {
    await first.close();
  }
  const again = await startDesktop({
    prepare: ({ config }) => {
      fs.mkdirSync(path.join(config, APP_ID), { recursive: true });
      fs.writeFileSync(path.join(config, APP_ID, "settings.json"), saved);
    },
  });
  try {
    await until(again, "the toggles", "return document.documentElement.dataset.desktop === 'ready'");
    assert.deepEqual(
      await again.sync("return ['privacyBlur', 'closeToTray'].map((f) => document.querySelector(`#appSettings [data-app-setting='${f}']`).checked)"),
      [true, false],
    );
  } finally {
    await again.close();
  }
});

test("window buttons, the privacy blur, shortcuts, the context menu and the update question", { skip, timeout: 240000 }, async () => {
  const app = await startDesktop();
  let page;
  try {
    // Each window button names its action (the close button's round trip
    // through the native close handling is at the end).
    assert.deepEqual(
      await app.sync("return [...document.querySelectorAll('#windowControls [data-window-action]')].map((b) => b.dataset.windowAction)"),
      ["minimize", "toggle-maximize", "close"],
    );

    // Context menu: suppressed on empty space, the web view's own in text fields and over a selection.
    const menu = await app.sync(
      "const fire = (node) => { const e = new MouseEvent('contextmenu', { bubbles: true, cancelable: true }); node.dispatchEvent(e); return e.defaultPrevented; };" +
        " const field = document.createElement('textarea'); document.body.append(field);" +
        " const blank = fire(document.querySelector('main') || document.body); const inField = fire(field); field.remove();" +
        " const p = document.createElement('p'); p.textContent = 'some words'; document.body.append(p); const r = document.createRange(); r.selectNodeContents(p);" +
        " getSelection().removeAllRanges(); getSelection().addRange(r); const selected = fire(p); getSelection().removeAllRanges(); p.remove();" +
        " return [blank, inField, selected]",
    );
    assert.deepEqual(menu, [true, false, false]);

    // Ctrl+Shift+N does nothing; Ctrl+N with a chat starting asks first.
    await until(app, "the invite", "return document.getElementById('inviteLink').textContent.includes('/#')");
    const firstLink = await text(app, "inviteLink");
    await app.press([CTRL, SHIFT, "n"]);
    await sleep(300);
    assert.equal(await isOpen(app, "appConfirmDialog"), false);
    await app.press([CTRL, "n"]);
    await until(app, "the question", "return document.getElementById('appConfirmDialog').open");
    assert.equal(await text(app, "appConfirmTitle"), "Start a new chat?");
    assert.equal(await text(app, "appConfirmButton"), "End chat and start new");
    await app.click("#appConfirmDialog [data-close]");
    assert.equal(await isOpen(app, "appConfirmDialog"), false);
    assert.equal(await text(app, "inviteLink"), firstLink);

    // The privacy blur (on) covers when the window goes to the background;
    // coming back leaves it; the first click only uncovers.
    await app.sync("return window.__QUILLO_SHELL__.invoke('set_settings', { settings: { privacyBlur: true } }).then(() => true)");
    await app.sync("location.reload(); return true");
    await sleep(500);
    // Still not welcomed in this test: the welcome is set aside again.
    await until(app, "the page again", SET_WELCOME_ASIDE);
    await app.sync("window.quilloWindowFocused(false); window.quilloWindowFocused(true); return true");
    assert.equal(await isHidden(app, "privacyShield"), false);
    assert.equal(await app.sync("return document.documentElement.classList.contains('shielded')"), true);
    await app.sync("window.__clicks = 0; document.addEventListener('click', () => window.__clicks++); return true");
    await app.click("#privacyShield");
    assert.equal(await isHidden(app, "privacyShield"), true);
    assert.equal(await app.sync("return document.documentElement.classList.contains('shielded')"), false);
    assert.equal(await app.sync("return window.__clicks"), 0, "the uncovering click reached nothing else");
    await app.click("#settingsButton");
    assert.equal(await isOpen(app, "settingsDialog"), true);
    await app.sync("document.getElementById('settingsDialog').close(); return true");

    // With a chat open, the update bar's button asks; cancelling keeps the chat.
    page = await openChat(app);
    await app.sync("window.quilloUpdateAvailable({ version: '9.8.7', notes: null }); return true");
    assert.equal(await isHidden(app, "updateBar"), false);
    assert.equal(await text(app, "updateText"), "Version 9.8.7 of Quillo is ready.");
    await app.click("#updateInstall");
    await until(app, "the update question", "return document.getElementById('appConfirmDialog').open");
    assert.equal(await text(app, "appConfirmTitle"), "Update now?");
    assert.equal(await text(app, "appConfirmButton"), "End chat and update");
    await app.click("#appConfirmDialog [data-close]");
    assert.equal(await text(app, "updateText"), "Version 9.8.7 of Quillo is ready.");
    assert.equal(await text(app, "statusText"), "Not verified");
    // "Remind me later" hides the bar.
    await app.click("#updateLater");
    assert.equal(await isHidden(app, "updateBar"), true);

    // Quitting with the chat open asks; "End chat and quit" says goodbye first.
    await app.sync("return window.__QUILLO_SHELL__.invoke('set_settings', { settings: { closeToTray: false, privacyBlur: true } }).then(() => true)");
    await app.click("[data-window-action='close']");
    await until(app, "the quit question", "return document.getElementById('appConfirmDialog').open");
    assert.equal(await text(app, "appConfirmTitle"), "End this chat and quit?");
    assert.equal(await text(app, "appConfirmText"), "The chat ends for both of you and its messages are cleared.");
    await app.click("#appConfirmButton").catch(() => {});
    assert.deepEqual((await waitForEnded(page)).ended, ENDED["peer-ended"]);
  } finally {
    await page?.context().close();
    await app.close();
  }
});
