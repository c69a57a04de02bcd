// The desktop program's own page chatting with the chat page in headless
// Chromium through the real rendezvous service (at the origin built into the
// program): each action on one end seen on the other, the Linux app's call
// lines, the code check, and the unread count in the title, the tray and the
// window's attention request while the window is unfocused.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { startServer } from "./lib/chat-link-env.js";
import { makeEnvironment, missingForDesktop, startAgain, startDriven, waitFor } from "./lib/desktop-env.js";
import { builtInOrigin } from "./lib/common.js";
import { launchChromium, openBrowserPage, desktopPage } from "./lib/conversation-ends.js";

const missing = missingForDesktop();
const skip = missing.length ? `needs ${missing.join(", ")}` : false;
let server;
let browser;
let env;
let app;
let desktop;
const pages = [];

before(async () => {
  if (skip) return;
  const origin = builtInOrigin();
  server = await startServer({ port: Number(new URL(origin).port) || 80 });
  browser = await launchChromium();
  env = await makeEnvironment({ watcher: true });
  app = await startDriven(env);
  desktop = await desktopPage(app);
});
after(async () => {
  for (const page of pages) await page.close();
  await app?.close();
  await env?.close();
  await browser?.close();
  await server?.stop();
});

async function joinFromBrowser() {
  const link = await desktop.until("the invite link", "$.inviteLink()", 20000);
  const page = await openBrowserPage(browser, link, "browser");
  pages.push(page);
  await page.click("#joinButton");
  await desktop.until("the chat to open", "$.open()", 30000);
  await page.until("the chat to open", "$.open()", 30000);
  return page;
}

// Whether the window "Quillo" carries the X11 urgency hint (the attention request).
const urgent = () =>
  /urgency hint bit is set/i.test(execFileSync("xprop", ["-name", "Quillo", "WM_HINTS"], { encoding: "utf8", env: env.env }));

// Another window that takes the keyboard focus while it lives.
async function focusThief() {
  const source = [
    "import gi",
    "gi.require_version('Gtk', '3.0')",
    "from gi.repository import Gtk",
    "w = Gtk.Window(title='other')",
    "w.show_all()",
    "w.present()",
    "print('up', flush=True)",
    "Gtk.main()",
  ].join("\n");
  const child = spawn("/usr/bin/python3", ["-c", source], { env: env.env, stdio: ["ignore", "pipe", "ignore"] });
  await new Promise((resolve, reject) => {
    child.stdout.once("data", resolve);
    child.once("exit", () => reject(new Error("the other window did not open")));
  });
  return { close: () => child.kill("SIGKILL") };
}

async function trayTitle() {
  const registered = await waitFor("the tray item", () => env.records(env.watcherLog)[0]);
  return (await env.fakes.ask({ item: [registered.sender, registered.service] })).item.Title;
}

test("desktop and browser: text, receipts, seen, typing, codes, reaction, edit, reply, delete, disappearing, unread", { skip, timeout: 300000 }, async () => {
  const b = await joinFromBrowser();
  const d = desktop;
  assert.ok((await d.q("system()")).includes("Calls aren\u2019t in the Linux app yet. For calls, open Quillo in a browser."));
  await b.until("the Linux line", `$.system().includes("They\u2019re using the Linux app, which can\u2019t take calls yet.")`);

  for (const end of [d, b]) {
    await end.openSettings();
    await end.click("#receiptsToggle");
    await end.closeSettings();
  }

  await b.send("**hi** from the browser <i>not italic</i>");
  const [got] = await d.until("the browser's text", "$.rows().length === 1 && $.rows()");
  assert.equal(got.text, "hi from the browser <i>not italic</i>");
  assert.deepEqual(got.elements, ["strong"]);
  await b.until("seen by the desktop", "$.rows()[0].tick === 'seen'");

  await d.send("from the desktop \u2713");
  const mine = await b.until("the desktop's text", "$.rows().length === 2 && $.rows()[1]");
  assert.equal(mine.text, "from the desktop \u2713");
  await d.until("seen by the browser", "$.rows()[1].tick === 'seen'");

  await d.type("typing");
  await b.until("the typing indicator", "$.typing()");
  await d.type("");
  await b.until("the typing indicator to hide", "!$.typing()");

  await d.click("#statusChip");
  await d.click("#verifyMatch");
  await b.until("their confirmation", "$.status() === 'They confirmed: check the code'");
  await b.click("#statusChip");
  await b.click("#verifyMatch");
  await d.until("verified", "$.status() === 'Verified'");
  await b.until("verified", "$.status() === 'Verified'");
  await d.click("#verifyDialog [data-close]");
  await b.click("#verifyDialog [data-close]");

  // A right click in the desktop window opens the menu once the button is released.
  await d.menu(got.id, "#menuReactions button:nth-child(2)");
  await b.until("the reaction", "$.rows()[0].reactions.length === 1");
  assert.deepEqual((await b.rows())[0].reactions, ["\u2764\uFE0F 1"]);

  await d.type("");
  await d.press("ArrowUp");
  await d.until("edit mode", "$.editing()");
  await d.send("edited on the desktop");
  const edited = await b.until("the edit", "$.rows()[1].edited && $.rows()[1]");
  assert.equal(edited.text, "edited on the desktop");

  await b.menu(mine.id, "#menuReply");
  await b.send("replying");
  const reply = await d.until("the reply", "$.rows().length === 3 && $.rows()[2]");
  assert.deepEqual(reply.quote, { label: "You", snippet: "edited on the desktop" });

  await b.menu(got.id, "#menuDelete");
  await d.until("the deletion", "$.rows()[0].deleted");

  // Unfocused: the title, the tray and the attention request count what arrives.
  const thief = await focusThief();
  try {
    await waitFor("the focus to leave", async () => (await app.run("document.hasFocus()")) === false);
    await b.send("while away 1");
    await b.send("while away 2");
    await d.until("the unread count", "$.title() === '(2) Quillo'");
    await waitFor("the tray badge", async () => (await trayTitle()) === "Quillo: 2 new messages");
    await waitFor("the attention request", () => urgent(), 5000);
    assert.notEqual((await b.rows()).at(-1).tick, "seen", "not seen while the window is unfocused");
  } finally {
    thief.close();
  }
  assert.equal(startAgain(env, []).status, 0);
  await waitFor("the focus to return", async () => (await app.run("document.hasFocus()")) === true);
  await d.until("the count to clear", "$.title() === 'Quillo'");
  await waitFor("the tray without badge", async () => (await trayTitle()) === "Quillo");
  await b.until("seen once back", "$.rows().at(-1).tick === 'seen'");

  // Disappearing messages turned on at the desktop.
  await d.openSettings();
  await d.click('input[name="disappear"][value="30"]');
  await d.closeSettings();
  await b.until("the setting", "$.system().some((l) => l.startsWith('They turned on disappearing messages.'))");
  await d.send("poof");
  await b.until("the vanishing message", "$.rows().some((r) => r.text === 'poof')");
  await b.until("it to vanish", "!$.rows().some((r) => r.text === 'poof')", 40000);
  await d.until("it to vanish there too", "!$.rows().some((r) => r.text === 'poof')", 5000);

  await b.click("#endButton");
  await b.click("#confirmEndButton");
  const ended = await d.until("the end screen", "$.ended()");
  assert.equal(ended.text, "The other person ended the chat. Its messages are gone from this page.");
});

test("desktop and browser: \u201CThey don\u2019t match\u201D at the desktop", { skip, timeout: 120000 }, async () => {
  await desktop.click("#newChatButton");
  await waitFor("the new page", () => app.run("document.documentElement.dataset.ready === 'true' && !window.__conv").catch(() => false), 20000, 100);
  await desktop.reload();
  const b = await joinFromBrowser();
  await desktop.click("#statusChip");
  await desktop.click("#verifyMismatch");
  assert.equal((await desktop.until("the end screen", "$.ended()")).title, "Chat closed: the codes didn\u2019t match");
  assert.match((await b.until("the end screen", "$.ended()")).text, /^The other person saw a different code/);
});
