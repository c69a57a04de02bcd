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
  // The divider sits above the first message that arrived while away.
  assert.equal(
    await b.run("document.querySelector('#messages .new-divider').nextElementSibling.querySelector('.text').textContent"),
    "one",
  );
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
  const raw = (type, body) => harness.evaluate(([t, b]) => window.chatLink.sendRaw(t, b), [type, body]);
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

test("the composer, the emoji picker and the list as a person uses them", { timeout: 120000 }, async () => {
  const { a, b } = await pair();

  // Shift+Enter makes a new line; Enter during an input method's composition does not send.
  await a.type("line one");
  await a.press("Shift+Enter");
  await a.page.keyboard.type("line two");
  await a.run(`document.getElementById("messageInput").dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", isComposing: true, bubbles: true, cancelable: true }))`);
  assert.equal(await a.q("box()"), "line one\nline two");
  assert.equal((await a.rows()).length, 0);
  await a.press("Enter");
  assert.equal((await b.until("the two lines", "$.rows().length === 1 && $.rows()"))[0].text, "line one\nline two");

  // Spaces alone send nothing; the Up key in a box holding a space starts no edit.
  await a.type("   ");
  await a.press("Enter");
  await a.type(" ");
  await a.press("ArrowUp");
  assert.equal(await a.q("editing()"), false);
  assert.equal((await a.rows()).length, 1);

  // Two messages in a row from one side form a group.
  await a.send("second");
  const grouped = await b.until("the second", "$.rows().length === 2 && $.rows()");
  assert.deepEqual(grouped.map((r) => r.continues), [false, true]);

  // The picker: no recent emoji yet, so it opens on Smileys; a choice replaces the selection.
  await b.click("#emojiButton");
  await b.click("#emojiTabs [data-name='Recent']");
  assert.equal(await b.run("document.getElementById('emojiGrid').textContent"), "Emoji you use show up here.");
  await b.press("Escape");
  await a.type("replace me");
  await a.run(`document.getElementById("messageInput").setSelectionRange(0, 7)`);
  await a.click("#emojiButton");
  assert.equal(await a.run(`document.querySelector("#emojiTabs [aria-selected='true']").dataset.name`), "Smileys");
  await a.click("#emojiGrid button:nth-child(3)");
  assert.equal(await a.q("box()"), "\u{1F604} me");
  await a.click("#emojiTabs [data-name='Recent']");
  assert.equal(await a.run("document.querySelector('#emojiGrid button').textContent"), "\u{1F604}");
  assert.deepEqual(JSON.parse(await a.run("localStorage.getItem('recentEmoji')")), ["\u{1F604}"]);
  // Stored emoji outside the set are not shown; at most 16 are.
  const stored = ["\u{1F984}", ...Array.from("😀😃😄😁😆😅😂🤣😊😇🙂🙃😉😌😍🥰😘")];
  await a.run(`localStorage.setItem("recentEmoji", ${JSON.stringify(JSON.stringify(stored))})`);
  await a.click("#emojiTabs [data-name='Smileys']");
  await a.click("#emojiTabs [data-name='Recent']");
  const recent = await a.run("[...document.querySelectorAll('#emojiGrid button')].map((b) => b.textContent)");
  assert.equal(recent.length, 16);
  assert.ok(!recent.includes("\u{1F984}"));
  await a.press("Escape");
  assert.equal(await a.run("document.getElementById('emojiPicker').hidden"), true);

  // Dropped files: one too large is refused with a line, the other is staged.
  await a.run(`(() => {
    const data = new DataTransfer();
    data.items.add(new File([new ArrayBuffer(100 * 1024 * 1024 + 1)], "huge.bin"));
    data.items.add(new File(["hello"], "note.txt", { type: "text/plain" }));
    for (const type of ["dragenter", "dragover", "drop"]) document.body.dispatchEvent(new DragEvent(type, { dataTransfer: data, bubbles: true, cancelable: true }));
    return true;
  })()`);
  assert.ok((await a.q("system()")).includes("\u201Chuge.bin\u201D is larger than 100 MB, so it can\u2019t be sent."));
  assert.deepEqual(await a.run("[...document.querySelectorAll('#attachmentList li')].map((li) => li.textContent)"), ["note.txt5 B✕"]);
  assert.equal(await a.run("document.getElementById('dropOverlay').hidden"), true);
  await a.click("#attachmentList button");
  assert.equal(await a.run("document.getElementById('attachments').hidden"), true);

  // A link asks before it leaves the chat, naming the host it goes to.
  await a.send("see https://Example.org/a_b.");
  await b.until("the link", "$.rows().some((r) => r.elements.includes('a'))");
  await b.click("#messages .bubble a");
  await b.until("the question", "!document.getElementById('choiceDialog').hidden && document.getElementById('choiceDialog').open");
  assert.equal(await b.run("document.getElementById('choiceTitle').textContent"), "Open this link?");
  assert.equal(await b.run("document.getElementById('choiceDetail').textContent"), "example.org");
  await b.click("#choiceCancel");
  assert.equal(b.page.context().pages().length, 1, "nothing opened");

  // Scrolled back, the jump button counts what arrives; sending jumps back.
  for (let i = 0; i < 25; i++) await a.send(`filler ${i}`);
  await b.until("the fillers", "$.rows().length === 28");
  await b.page.hover("#messages");
  await b.page.mouse.wheel(0, -5000);
  await b.until("the jump button", "$.jump() === 'Newest messages'");
  for (const text of ["x", "y", "z"]) await a.send(text);
  await b.until("three new messages", "$.jump() === '3 new messages'");
  await b.send("back to the end");
  await b.until("the jump button to go", "$.jump() === null");
  // The list may still be scrolling there when the button goes.
  await b.until(
    "the list at its end",
    "(() => { const m = document.getElementById('messages'); return m.scrollHeight - m.scrollTop - m.clientHeight < 80; })()",
  );
});

test("files dropped on the join screen neither navigate away nor stage", { timeout: 30000 }, async () => {
  const a = await open(server.origin + "/", "inviting");
  const link = await a.until("the invite link", "$.inviteLink()");
  const b = await open(link, "invited");
  const prevented = await b.run(`(() => {
    const data = new DataTransfer();
    data.items.add(new File(["x"], "x.txt", { type: "text/plain" }));
    const events = ["dragenter", "dragover", "drop"].map((type) => new DragEvent(type, { dataTransfer: data, bubbles: true, cancelable: true }));
    return events.map((e) => (document.body.dispatchEvent(e), e.defaultPrevented));
  })()`);
  assert.deepEqual(prevented, [true, true, true], "the web view never opens the dropped file");
  assert.equal(await b.run("document.getElementById('dropOverlay').hidden"), true);
  assert.equal(await b.run("document.getElementById('attachmentList').children.length"), 0);
  assert.equal(await b.run("document.getElementById('joinScreen').hidden"), false);
});
