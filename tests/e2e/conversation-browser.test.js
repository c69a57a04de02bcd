// Two people chatting through the real chat page in headless Chromium and the
// real rendezvous service: every conversation action done on one end and seen
// on the other, the code check both ways, and a hostile other end (a harness
// speaking the real protocol) whose tries are ignored or end the chat.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer, HARNESS_PAGE, SETUP_SOURCE } from "./lib/chat-link-env.js";
import { launchChromium, openBrowserPage } from "./lib/conversation-ends.js";
import { sleep } from "./lib/common.js";

const UNAVAILABLE = "Original message isn\u2019t available";
let server;
let browser;
const pages = [];

before(async () => {
  server = await startServer();
  browser = await launchChromium();
});
after(async () => {
  for (const page of pages) await page.close();
  if (browser) await browser.close();
  if (server) await server.stop();
});

async function open(url, label) {
  const end = await openBrowserPage(browser, url, label);
  pages.push(end);
  return end;
}

// A creates a room through the page, B opens the link and joins.
async function pair() {
  const a = await open(server.origin + "/", "A");
  const link = await a.until("the invite link", "$.inviteLink()");
  const b = await open(link, "B");
  await b.click("#joinButton");
  await a.until("the chat to open", "$.open()", 30000);
  await b.until("the chat to open", "$.open()", 30000);
  return { a, b };
}

async function readReceiptsOn(end) {
  await end.openSettings();
  await end.click("#receiptsToggle");
  await end.closeSettings();
}

test("every action on one end is seen on the other", { timeout: 180000 }, async () => {
  const { a, b } = await pair();
  await readReceiptsOn(a);
  await readReceiptsOn(b);

  // Formatted text, and markup that must stay text.
  await a.send("**bold** and _it_ <b>not bold</b> <img src=x onerror=alert(1)>");
  const [got] = await b.until("the text", "$.rows().length === 1 && $.rows()");
  assert.equal(got.text, "bold and it <b>not bold</b> <img src=x onerror=alert(1)>");
  assert.deepEqual(got.strong, ["bold"]);
  assert.deepEqual(got.elements, ["strong", "em"], "no element made from the markup");
  // Delivered, then seen: both show receipts and B looks at the newest message.
  await a.until("seen", "$.rows()[0].tick === 'seen'");

  // Typing shows while A has text in the box and hides when it is emptied.
  await a.type("draft");
  await b.until("the typing indicator", "$.typing()");
  await a.type("");
  await b.until("the typing indicator to hide", "!$.typing()");

  // The code check on both ends.
  await a.click("#statusChip");
  await a.click("#verifyMatch");
  await b.until("their confirmation", "$.status() === 'They confirmed: check the code'");
  assert.equal(await a.q("status()"), "Waiting for them to confirm");
  await b.click("#statusChip");
  await b.click("#verifyMatch");
  await a.until("verified", "$.status() === 'Verified'");
  await b.until("verified", "$.status() === 'Verified'");
  await a.click("#verifyDialog [data-close]");
  await b.click("#verifyDialog [data-close]");

  // Edit with the Up key, saved with Enter.
  await a.type("");
  await a.press("ArrowUp");
  await a.until("edit mode", "$.editing() && $.box() === " + JSON.stringify(await a.q("box()") || "") + " || $.editing()");
  assert.equal(await a.q("box()"), "**bold** and _it_ <b>not bold</b> <img src=x onerror=alert(1)>");
  await a.send("now *edited*");
  const edited = await b.until("the edit", "$.rows()[0].edited && $.rows()[0]");
  assert.equal(edited.text, "now edited");
  assert.equal((await a.rows()).length, 1, "an edit sends no new message");
  const id = edited.id;

  // A reaction from B's message menu.
  await b.menu(id, "#menuReactions button");
  await a.until("the reaction", "$.rows()[0].reactions.length === 1");
  assert.deepEqual((await a.rows())[0].reactions, ["\u{1F44D} 1"]);
  assert.deepEqual((await b.rows())[0].reactions, ["\u{1F44D} 1"]);

  // A reply with its quote.
  await b.menu(id, "#menuReply");
  await b.send("a reply");
  const reply = await a.until("the reply", "$.rows().length === 2 && $.rows()[1]");
  assert.equal(reply.text, "a reply");
  assert.deepEqual(reply.quote, { label: "You", snippet: "now edited" });
  assert.deepEqual((await b.rows())[1].quote, { label: "Them", snippet: "now edited" });

  // Delete for everyone: a placeholder on both ends, the reply's quote follows.
  await a.menu(id, "#menuDelete");
  const deleted = await b.until("the deletion", "$.rows()[0].deleted && $.rows()");
  assert.equal(deleted[0].text, "This message was deleted");
  assert.deepEqual(deleted[0].reactions, []);
  assert.deepEqual(deleted[1].quote, { label: "", snippet: UNAVAILABLE });

  // The unread count while B's page is in the background.
  await b.background(true);
  await a.send("one");
  await a.send("two");
  await b.until("the unread count", "$.title() === '(2) Quillo'");
  await sleep(600);
  assert.notEqual((await a.rows()).at(-1).tick, "seen", "not seen while in the background");
  await b.background(false);
  await b.until("the count to clear", "$.title() === 'Quillo'");
  await a.until("seen once back", "$.rows().at(-1).tick === 'seen'");

  // Disappearing messages: turned on by A, a message vanishes on both screens.
  await a.openSettings();
  await a.click('input[name="disappear"][value="30"]');
  await a.closeSettings();
  const line = "turned on disappearing messages. New messages vanish after 30 seconds.";
  await b.until("the setting", `$.system().includes("They ${line}")`);
  assert.ok((await a.q("system()")).includes(`You ${line}`));
  await b.send("vanishing");
  await a.until("the vanishing message", "$.rows().some((r) => r.text === 'vanishing')");
  const kept = (await a.rows()).length;
  await a.until("it to vanish", "!$.rows().some((r) => r.text === 'vanishing')", 40000);
  await b.until("it to vanish there too", "!$.rows().some((r) => r.text === 'vanishing')", 5000);
  assert.equal((await a.rows()).length, kept - 1);

  // The end, by A.
  await a.click("#endButton");
  await a.click("#confirmEndButton");
  assert.equal((await a.until("the end screen", "$.ended()")).title, "Chat ended");
  assert.equal(
    (await b.until("the end screen", "$.ended()")).text,
    "The other person ended the chat. Its messages are gone from this page.",
  );
  assert.deepEqual(await b.rows(), [], "the conversation is gone");
});

test("\u201CThey don\u2019t match\u201D ends the chat with mismatch here and peer-mismatch there", { timeout: 60000 }, async () => {
  const { a, b } = await pair();
  await b.click("#statusChip");
  await b.click("#verifyMismatch");
  const mine = await b.until("the end screen", "$.ended()");
  const theirs = await a.until("the end screen", "$.ended()");
  assert.equal(mine.title, "Chat closed: the codes didn\u2019t match");
  assert.equal(mine.text, "Someone may have been listening in. Start a new chat and send the link a different way.");
  assert.equal(theirs.title, "Chat closed: the codes didn\u2019t match");
  assert.match(theirs.text, /^The other person saw a different code/);
});

// A harness end (the real connection, no page) that the page joins.
async function hostilePair() {
  const context = await browser.newContext();
  const harness = await context.newPage();
  pages.push({ close: () => context.close().catch(() => {}) });
  await harness.goto(`${server.origin}/${HARNESS_PAGE}`);
  await harness.evaluate(`(${SETUP_SOURCE})(${JSON.stringify(server.origin + "/js/")})`);
  const invite = await harness.evaluate("chatLink.create()");
  const page = await open(`${server.origin}/#${invite.roomId}.${invite.secret}`, "page");
  await page.click("#joinButton");
  await harness.evaluate("chatLink.waitOpen()");
  await page.until("the chat to open", "$.open()", 30000);
  const raw = (type, body) => harness.evaluate(([t, b]) => chatLink.sendRaw(t, b), [type, body]);
  return { harness, page, raw };
}

test("a hostile other end: tries on messages it did not send are ignored, a bad message ends the chat", { timeout: 90000 }, async () => {
  const T = { TEXT: 1, REACTION: 9, DELETE: 10, SETTINGS: 11, EDIT: 14 };
  const { harness, page, raw } = await hostilePair();
  await page.send("mine");
  await harness.evaluate("chatLink.waitTexts(1)");
  const [mine] = await page.rows();
  await raw(T.EDIT, { id: mine.id, text: "forged" });
  await raw(T.DELETE, { id: mine.id });
  await raw(T.REACTION, { id: "0".repeat(32), emoji: "\u{1F44D}", on: true });
  await raw(T.EDIT, { id: "1".repeat(32), text: "x" });
  await raw(T.TEXT, { id: "2".repeat(32), text: "marker" });
  const rows = await page.until("the marker", "$.rows().length === 2 && $.rows()");
  assert.equal(rows[0].text, "mine");
  assert.equal(rows[0].deleted, false);
  assert.equal(rows[0].edited, false);
  assert.deepEqual(rows[0].reactions, []);
  assert.equal(await page.q("ended()"), null);

  // A text over the length limit: the chat ends as tampered, nothing shown.
  await raw(T.TEXT, { id: "3".repeat(32), text: "x".repeat(10001) });
  const ended = await page.until("the end screen", "$.ended()");
  assert.equal(ended.title, "Chat closed for safety");
  assert.deepEqual(await page.rows(), []);

  // A malformed SETTINGS likewise, with the setting left as it was.
  const second = await hostilePair();
  await second.raw(T.SETTINGS, { disappearAfter: 60, version: 1 });
  assert.equal((await second.page.until("the end screen", "$.ended()")).title, "Chat closed for safety");
});
