// The conversation's rules against a fake page, fake timers and the real
// codec: sending and receiving, receipts, typing, seen, verification, the
// exchange at the open, and what a hostile other end gets for its tries.
import { test } from "node:test";
import assert from "node:assert/strict";
import { MessageType, randomId } from "../../web/js/messages.js";
import { makeConversation, wire, deliver, flush } from "./support/conversation-fakes.js";

const T = MessageType;

// An open conversation whose other end announced every feature and read receipts on.
function opened(overrides) {
  const env = makeConversation(overrides);
  deliver(env.conversation, wire.settings(0, 0, ["edit", "seen", "screen", "pad"]));
  deliver(env.conversation, wire.json(T.PREFS, { readReceipts: true }));
  env.sent.length = 0;
  env.ui.reset();
  return env;
}

test("a sent text carries its id and text, shows at once and is marked sent once handed over", async () => {
  const { conversation, ui, sentOf } = opened();
  const id = conversation.sendText("hello *there*");
  const [text] = sentOf(T.TEXT);
  assert.deepEqual(text, { type: T.TEXT, id, text: "hello *there*", replyTo: null, expiresIn: 0 });
  assert.deepEqual(ui.named("addMessage"), [[{ id, from: "me", text: "hello *there*", quote: null }]]);
  assert.deepEqual(ui.named("markSent"), []);
  await flush();
  assert.deepEqual(ui.named("markSent"), [[id]]);
});

test("a received text shows once, is acknowledged once and counts as incoming, however often it comes", () => {
  const { conversation, ui, sentOf, events } = opened();
  const id = randomId();
  deliver(conversation, wire.text("hi", { id }));
  deliver(conversation, wire.text("hi again, same id", { id }));
  assert.equal(ui.named("addMessage").length, 1);
  assert.deepEqual(ui.named("addMessage")[0][0], { id, from: "them", text: "hi", quote: null });
  assert.deepEqual(sentOf(T.RECEIPT), [{ type: T.RECEIPT, id }]);
  assert.equal(ui.named("noteIncoming").length, 1);
  assert.equal(events.alerts, 1);
});

test("receipts and seen marks apply only to this person's messages", () => {
  const { conversation, ui } = opened();
  const mine = conversation.sendText("mine");
  const theirs = randomId();
  deliver(conversation, wire.text("theirs", { id: theirs }));
  for (const id of [theirs, randomId()]) {
    deliver(conversation, wire.json(T.RECEIPT, { id }));
    deliver(conversation, wire.json(T.SEEN, { id }));
  }
  assert.deepEqual(ui.named("markDelivered"), []);
  assert.deepEqual(ui.named("markSeen"), []);
  deliver(conversation, wire.json(T.RECEIPT, { id: mine }));
  deliver(conversation, wire.json(T.SEEN, { id: mine }));
  assert.deepEqual(ui.named("markDelivered"), [[mine]]);
  assert.deepEqual(ui.named("markSeen"), [[mine]]);
});

test("typing goes out at most every 3 s while it goes on, and is withdrawn when the box empties or a text is sent", () => {
  const { conversation, clock, sentOf } = opened();
  const typing = () => sentOf(T.TYPING).map((m) => m.typing);
  conversation.typingChanged(true);
  clock.advance(1000);
  conversation.typingChanged(true);
  clock.advance(2000);
  conversation.typingChanged(true);
  assert.deepEqual(typing(), [true], "nothing repeated within 3 s");
  clock.advance(1);
  conversation.typingChanged(true);
  assert.deepEqual(typing(), [true, true]);
  conversation.typingChanged(false);
  conversation.typingChanged(false);
  assert.deepEqual(typing(), [true, true, false], "withdrawn once");
  conversation.typingChanged(true);
  conversation.send("done", []);
  assert.deepEqual(typing(), [true, true, false, true, false]);
});

test("the other person's typing shows for 6 s after each signal and hides at their text or their stop", () => {
  const { conversation, clock, ui } = opened();
  const shown = () => ui.named("showTyping").map((c) => c[0]);
  deliver(conversation, wire.typing(true));
  clock.advance(5000);
  deliver(conversation, wire.typing(true));
  clock.advance(5999);
  assert.deepEqual(shown(), [true, true], "a second signal restarts the display time");
  clock.advance(1);
  assert.deepEqual(shown(), [true, true, false]);
  deliver(conversation, wire.typing(true));
  deliver(conversation, wire.text("here"));
  assert.deepEqual(shown(), [true, true, false, true, false]);
  clock.advance(10000);
  assert.equal(shown().length, 5, "the hidden indicator's timer was cancelled");
  deliver(conversation, wire.typing(true));
  deliver(conversation, wire.typing(false));
  assert.deepEqual(shown().slice(-2), [true, false]);
});

test("seen is reported after 400 ms of quiet, only when the newest message is in view, and once per message", () => {
  const { conversation, clock, ui, sentOf } = opened();
  const first = randomId();
  deliver(conversation, wire.text("one", { id: first }));
  clock.advance(399);
  assert.deepEqual(sentOf(T.SEEN), []);
  clock.advance(1);
  assert.deepEqual(sentOf(T.SEEN), [{ type: T.SEEN, id: first }]);
  conversation.sendSeen();
  clock.advance(1000);
  assert.equal(sentOf(T.SEEN).length, 1, "the same message is not reported twice");

  ui.inView = false;
  const second = randomId();
  deliver(conversation, wire.text("two", { id: second }));
  clock.advance(1000);
  assert.equal(sentOf(T.SEEN).length, 1, "nothing while in the background");
  ui.inView = true;
  conversation.sendSeen(); // back in the foreground
  clock.advance(400);
  assert.deepEqual(sentOf(T.SEEN)[1], { type: T.SEEN, id: second });
});

test("seen needs both choices on and the other end's feature; turning it off takes the marks back", () => {
  const cases = [
    { mine: false, theirs: true, features: ["seen"], reports: false },
    { mine: true, theirs: false, features: ["seen"], reports: false },
    { mine: true, theirs: true, features: ["edit"], reports: false },
    { mine: true, theirs: true, features: ["seen"], reports: true },
  ];
  for (const c of cases) {
    const { conversation, clock, sentOf } = makeConversation({ readReceipts: c.mine });
    deliver(conversation, wire.settings(0, 0, c.features));
    deliver(conversation, wire.json(T.PREFS, { readReceipts: c.theirs }));
    deliver(conversation, wire.text("hi"));
    clock.advance(400);
    assert.equal(sentOf(T.SEEN).length, c.reports ? 1 : 0, JSON.stringify(c));
    assert.equal(sentOf(T.PREFS).length, c.features.includes("seen") ? 1 : 0, "PREFS only to an end that takes it");
  }

  const { conversation, ui, sentOf } = opened();
  const mine = conversation.sendText("mine");
  deliver(conversation, wire.json(T.SEEN, { id: mine }));
  conversation.setReadReceipts(false);
  assert.deepEqual(sentOf(T.PREFS).at(-1), { type: T.PREFS, readReceipts: false });
  assert.ok(ui.named("clearSeen").length >= 1);
  ui.reset();
  deliver(conversation, wire.json(T.SEEN, { id: mine }));
  assert.deepEqual(ui.named("markSeen"), [], "a SEEN while off is ignored");
});

test("verification: the confirmation goes out once, a mismatch says goodbye, theirs is noted", () => {
  const { conversation, sentOf, events } = opened();
  deliver(conversation, wire.verified());
  assert.deepEqual(events.verification, [{ me: false, peer: true }]);
  conversation.verify(true);
  conversation.verify(true);
  assert.equal(sentOf(T.VERIFIED).length, 1);
  assert.deepEqual(events.verification.at(-1), { me: true, peer: true });
  assert.deepEqual(conversation.verification, { me: true, peer: true });
  conversation.verify(false);
  assert.deepEqual(events.goodbyes, ["mismatch"]);
});

test("at the open: one SETTINGS with this end's features; the Linux line where calls are not available", () => {
  for (const callsAvailable of [true, false]) {
    const { conversation, ui, sent } = makeConversation({ callsAvailable });
    conversation.announce();
    assert.deepEqual(sent, [
      {
        type: T.SETTINGS,
        disappearAfter: 0,
        version: 0,
        features: callsAvailable ? ["edit", "seen", "screen", "pad"] : ["edit", "seen", "pad", "no-calls"],
      },
    ]);
    assert.deepEqual(
      ui.named("addSystem"),
      callsAvailable ? [] : [["Calls aren\u2019t in the Linux app yet. For calls, open Quillo in a browser."]],
    );
  }
});

test("the other end's features: padding, edits, read receipts and a Linux end's no-calls", () => {
  const { conversation, ui, sentOf, events } = makeConversation();
  deliver(conversation, wire.settings(0, 0, ["pad", "seen", "no-calls"]));
  assert.deepEqual(events.padding, [true]);
  assert.deepEqual(ui.named("setFeatures"), [[{ edit: false }]]);
  assert.deepEqual(sentOf(T.PREFS), [{ type: T.PREFS, readReceipts: true }]);
  assert.deepEqual(ui.named("addSystem"), [["They\u2019re using the Linux app, which can\u2019t take calls yet."]]);
  assert.equal(events.controls, 1);
});

test("a call invitation where calls are not available is declined at once with the Linux line", () => {
  const { conversation, ui, sentOf } = makeConversation({ callsAvailable: false });
  deliver(conversation, wire.json(T.CALL, { action: "invite", video: true }));
  deliver(conversation, wire.json(T.CALL, { action: "end", video: false }));
  assert.deepEqual(sentOf(T.CALL), [{ type: T.CALL, action: "decline", video: true }]);
  assert.deepEqual(ui.named("addSystem"), [
    ["They tried to call. Calls aren\u2019t in the Linux app yet; use Quillo in a browser for calls."],
  ]);
});

test("Send with files: a caption, a reply with a file, several files", () => {
  const a = { name: "a.png" };
  const b = { name: "b.txt" };
  const cases = [
    { text: "caption", files: [a], reply: false, texts: 0, queued: [[a, "caption"]] },
    { text: "reply", files: [a], reply: true, texts: 1, queued: [[a, ""]] },
    { text: "two", files: [a, b], reply: false, texts: 1, queued: [[a, ""], [b, ""]] },
    { text: "", files: [a], reply: false, texts: 0, queued: [[a, ""]] },
  ];
  for (const c of cases) {
    const { conversation, sentOf, events } = opened();
    const target = randomId();
    deliver(conversation, wire.text("target", { id: target }));
    if (c.reply) conversation.startReply(target);
    conversation.send(c.text, c.files, true);
    const texts = sentOf(T.TEXT);
    assert.equal(texts.length, c.texts, c.text);
    if (c.reply) assert.equal(texts[0].replyTo, target);
    assert.deepEqual(events.queued.map((q) => [q.file, q.caption]), c.queued, c.text);
    assert.ok(events.queued.every((q) => q.original === true));
    assert.equal(conversation.replyTo, null, "sending forgets the reply target");
  }
});

test("a reply carries its target and shows its quote on both ends", () => {
  const me = opened();
  const them = opened();
  const original = randomId();
  deliver(me.conversation, wire.text("**original** words", { id: original }));
  me.conversation.startReply(original);
  assert.deepEqual(me.ui.last("startReply"), [{ id: original, label: "Them", snippet: "original words" }]);
  me.conversation.send("answer", []);
  const [sentText] = me.sentOf(T.TEXT);
  assert.equal(sentText.replyTo, original);
  assert.deepEqual(me.ui.last("addMessage")[0].quote, { id: original, label: "Them", snippet: "original words" });

  // At the other end the replied-to message is this person's own.
  them.conversation.remember(original, { from: "me", text: "**original** words" });
  deliver(them.conversation, wire.text("answer", { replyTo: original }));
  assert.deepEqual(them.ui.last("addMessage")[0].quote, { id: original, label: "You", snippet: "original words" });
  // A reply to a message this end never had.
  deliver(them.conversation, wire.text("lost", { replyTo: randomId() }));
  const lost = them.ui.last("addMessage")[0].quote;
  assert.deepEqual([lost.label, lost.snippet], ["", "Original message isn\u2019t available"]);
});

test("quote snippets by kind, cut to 120 characters", () => {
  const { conversation } = opened();
  const cases = [
    [{ from: "me", kind: "audio" }, "You", "Voice message"],
    [{ from: "them", kind: "image", text: "_beach_" }, "Them", "Photo: beach"],
    [{ from: "them", kind: "image" }, "Them", "Photo"],
    [{ from: "me", kind: "file", name: "report.pdf" }, "You", "File: report.pdf"],
    [{ from: "me", kind: "text", text: "x".repeat(200) }, "You", "x".repeat(120)],
  ];
  for (const [fields, label, snippet] of cases) {
    const id = randomId();
    conversation.remember(id, fields);
    assert.deepEqual(conversation.quoteFor(id), { id, label, snippet });
  }
  assert.equal(conversation.quoteFor(null), null);
});
