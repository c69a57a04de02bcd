// Changes to messages already shown, on both ends: edits and their windows,
// deletion for everyone, reactions, disappearing timers and settings, and a
// hostile other end whose tries are ignored or end the chat with nothing
// applied.
import { test } from "node:test";
import assert from "node:assert/strict";
import { MessageType, randomId, ProtocolError } from "../../web/js/messages.js";
import { makeConversation, wire, deliver } from "./support/conversation-fakes.js";

const T = MessageType;
const MIN = 60 * 1000;

function opened(overrides, features = ["edit", "seen", "pad"]) {
  const env = makeConversation(overrides);
  deliver(env.conversation, wire.settings(0, 0, features));
  env.sent.length = 0;
  env.ui.reset();
  return env;
}

test("this person's edit is saved within 15 minutes of sending and dropped after", () => {
  for (const [age, saved] of [
    [15 * MIN - 1, true],
    [15 * MIN, false],
  ]) {
    const { conversation, clock, ui, sentOf } = opened();
    const id = conversation.sendText("first");
    clock.advance(age - 1);
    conversation.startEdit(id);
    assert.deepEqual(ui.named("startEdit"), [["first"]]);
    clock.advance(1);
    conversation.send("second", []);
    assert.equal(conversation.editing, null);
    assert.equal(ui.named("clearEdit").length, 1, "edit mode is left either way");
    assert.deepEqual(sentOf(T.EDIT), saved ? [{ type: T.EDIT, id, text: "second" }] : [], `age ${age}`);
    assert.deepEqual(ui.named("editMessage"), saved ? [[id, "second"]] : []);
    assert.equal(sentOf(T.TEXT).length, 1, "saving an edit sends no new text");
  }
});

test("an edit that changes nothing, is empty or targets a deleted message is dropped without a word", () => {
  const { conversation, sentOf, ui } = opened();
  const id = conversation.sendText("same");
  for (const text of ["same", ""]) {
    conversation.startEdit(id);
    conversation.send(text, []);
  }
  conversation.startEdit(id);
  conversation.deleteMessage(id);
  conversation.send("after delete", []);
  assert.deepEqual(sentOf(T.EDIT), []);
  assert.deepEqual(ui.named("editMessage"), []);
});

test("the Up key edits the newest own text, unless it is too old or the other end takes no edits", () => {
  const noEdits = opened(undefined, ["seen"]);
  noEdits.conversation.sendText("x");
  noEdits.conversation.editLast();
  assert.deepEqual(noEdits.ui.named("startEdit"), []);

  const { conversation, clock, ui } = opened();
  conversation.sendText("older");
  conversation.sendText("newer");
  deliver(conversation, wire.text("theirs is newest"));
  conversation.editLast();
  assert.deepEqual(ui.named("startEdit"), [["newer"]]);
  conversation.cancelEdit();
  clock.advance(15 * MIN);
  conversation.editLast();
  assert.equal(ui.named("startEdit").length, 1, "too old: nothing happens");
});

test("starting an edit calls off a reply; other people's messages cannot be edited", () => {
  const { conversation, ui } = opened();
  const theirs = randomId();
  deliver(conversation, wire.text("theirs", { id: theirs }));
  conversation.startEdit(theirs);
  assert.equal(conversation.editing, null);
  const mine = conversation.sendText("mine");
  conversation.startReply(theirs);
  conversation.startEdit(mine);
  assert.equal(conversation.replyTo, null);
  assert.equal(conversation.editing, mine);
  assert.deepEqual(ui.last("startEdit"), ["mine"]);
});

test("the other person's edit is taken up to 16 minutes after their message arrived, only for their own text", () => {
  for (const [age, taken] of [
    [16 * MIN, true],
    [16 * MIN + 1, false],
  ]) {
    const { conversation, clock, ui } = opened();
    const id = randomId();
    deliver(conversation, wire.text("before", { id }));
    conversation.startReply(id);
    clock.advance(age);
    deliver(conversation, wire.json(T.EDIT, { id, text: "after" }));
    assert.deepEqual(ui.named("editMessage"), taken ? [[id, "after"]] : [], `age ${age}`);
    if (taken) {
      assert.deepEqual(ui.last("updateQuotes"), [{ id, label: "Them", snippet: "after" }]);
      assert.deepEqual(ui.last("setReply"), [{ id, label: "Them", snippet: "after" }], "the reply bar follows");
    }
  }
});

test("deleting for everyone: only one's own message, once, leaving a placeholder on both ends", () => {
  const { conversation, ui, sentOf, events } = opened();
  const mine = conversation.sendText("mine");
  conversation.toggleReaction(mine, "👍");
  const theirs = randomId();
  deliver(conversation, wire.text("theirs", { id: theirs }));
  conversation.deleteMessage(theirs);
  assert.deepEqual(sentOf(T.DELETE), [], "not someone else's message");
  conversation.deleteMessage(mine);
  conversation.deleteMessage(mine);
  assert.deepEqual(sentOf(T.DELETE), [{ type: T.DELETE, id: mine }]);
  assert.deepEqual(ui.named("markDeleted"), [[mine]]);
  assert.deepEqual(events.stopped, [["out", mine]]);
  const record = conversation.messages.get(mine);
  assert.equal(record.deleted, true);
  assert.equal(record.text, "");
  assert.equal(record.reactions.size, 0);
  assert.deepEqual(ui.last("updateQuotes"), [{ id: mine, label: "", snippet: "Original message isn\u2019t available" }]);

  deliver(conversation, wire.json(T.DELETE, { id: theirs }));
  assert.deepEqual(ui.named("markDeleted"), [[mine], [theirs]]);
  assert.deepEqual(events.stopped.at(-1), ["in", theirs]);
  conversation.toggleReaction(theirs, "👍");
  assert.equal(sentOf(T.REACTION).length, 1, "no reaction to a deleted message");
});

test("reactions toggle per person and list each emoji in the order first used, with names", () => {
  const { conversation, ui, sentOf } = opened();
  const id = conversation.sendText("react to me");
  const reactions = () => ui.last("setReactions")[1];
  conversation.toggleReaction(id, "❤️");
  deliver(conversation, wire.json(T.REACTION, { id, emoji: "👍", on: true }));
  deliver(conversation, wire.json(T.REACTION, { id, emoji: "❤️", on: true }));
  assert.deepEqual(reactions(), [
    { emoji: "❤️", count: 2, mine: true, names: "You and them" },
    { emoji: "👍", count: 1, mine: false, names: "Them" },
  ]);
  conversation.toggleReaction(id, "❤️");
  conversation.toggleReaction(id, "👍");
  assert.deepEqual(reactions(), [
    { emoji: "❤️", count: 1, mine: false, names: "Them" },
    { emoji: "👍", count: 2, mine: true, names: "You and them" },
  ]);
  deliver(conversation, wire.json(T.REACTION, { id, emoji: "❤️", on: false }));
  deliver(conversation, wire.json(T.REACTION, { id, emoji: "❤️", on: false }));
  deliver(conversation, wire.json(T.REACTION, { id, emoji: "😂", on: true }));
  assert.deepEqual(reactions(), [
    { emoji: "👍", count: 2, mine: true, names: "You and them" },
    { emoji: "😂", count: 1, mine: false, names: "Them" },
  ]);
  assert.deepEqual(
    sentOf(T.REACTION).map((m) => [m.emoji, m.on]),
    [["❤️", true], ["❤️", false], ["👍", true]],
  );
  conversation.toggleReaction(id, "🎉");
  assert.equal(sentOf(T.REACTION).length, 3, "only the six reactions exist");
});

test("a disappearing message vanishes after its own time on both ends, even if the setting changes later", () => {
  const { conversation, clock, ui, sentOf } = opened();
  conversation.setDisappearing(30);
  assert.deepEqual(sentOf(T.SETTINGS), [{ type: T.SETTINGS, disappearAfter: 30, version: 1 }]);
  assert.deepEqual(ui.named("addSystem"), [
    ["You turned on disappearing messages. New messages vanish after 30 seconds."],
  ]);
  const mine = conversation.sendText("short-lived");
  assert.equal(sentOf(T.TEXT)[0].expiresIn, 30);
  const theirs = randomId();
  deliver(conversation, wire.text("theirs for an hour", { id: theirs, expiresIn: 3600 }));
  const replying = randomId();
  deliver(conversation, wire.text("keeps", { id: replying }));
  conversation.startReply(mine);
  conversation.setDisappearing(0);
  assert.equal(ui.last("addSystem")[0], "You turned off disappearing messages.");
  clock.advance(29_999);
  assert.deepEqual(ui.named("removeMessage"), []);
  clock.advance(1);
  assert.deepEqual(ui.named("removeMessage"), [[mine]]);
  assert.equal(conversation.messages.has(mine), false);
  assert.equal(conversation.replyTo, null, "the reply to a vanished message is called off");
  assert.equal(ui.named("clearReply").length, 1);
  assert.deepEqual(ui.last("updateQuotes"), [{ id: mine, label: "", snippet: "Original message isn\u2019t available" }]);
  clock.advance(3600_000 - 30_000);
  assert.deepEqual(ui.named("removeMessage"), [[mine], [theirs]]);
  assert.ok(conversation.messages.has(replying), "a message without a time stays");
  // Reactions, edits and deletes for a vanished message are ignored.
  ui.reset();
  deliver(conversation, wire.json(T.REACTION, { id: theirs, emoji: "👍", on: true }));
  deliver(conversation, wire.json(T.EDIT, { id: theirs, text: "x" }));
  deliver(conversation, wire.json(T.DELETE, { id: theirs }));
  assert.deepEqual(ui.calls, []);
});

test("disappearing settings: the newest version wins, on a tie the room maker's", () => {
  const cases = [
    // role, own change first?, incoming (time, version), resulting time, line shown
    { role: "joiner", own: null, incoming: [30, 0], result: 30, line: true },
    { role: "creator", own: null, incoming: [30, 0], result: 0, line: false },
    { role: "creator", own: 300, incoming: [30, 1], result: 300, line: false },
    { role: "joiner", own: 300, incoming: [30, 1], result: 30, line: true },
    { role: "creator", own: 300, incoming: [30, 2], result: 30, line: true },
    { role: "joiner", own: 300, incoming: [30, 0], result: 300, line: false },
    { role: "joiner", own: null, incoming: [0, 5], result: 0, line: false },
  ];
  for (const c of cases) {
    const { conversation, ui } = opened({ role: c.role });
    if (c.own) conversation.setDisappearing(c.own);
    ui.reset();
    deliver(conversation, wire.settings(...c.incoming));
    assert.equal(conversation.settings.disappearAfter, c.result, JSON.stringify(c));
    assert.equal(ui.named("addSystem").length, c.line ? 1 : 0, JSON.stringify(c));
    if (c.line) {
      assert.equal(ui.last("addSystem")[0], "They turned on disappearing messages. New messages vanish after 30 seconds.");
      assert.deepEqual(ui.last("setDisappearing"), [30]);
    }
  }
});

test("the chat ending stops every timer and sends nothing more", () => {
  const { conversation, clock, ui, sent } = opened();
  conversation.setDisappearing(30);
  conversation.sendText("x");
  deliver(conversation, wire.typing(true));
  deliver(conversation, wire.text("y"));
  assert.ok(clock.pending > 0);
  conversation.dispose();
  assert.equal(clock.pending, 0);
  sent.length = 0;
  ui.reset();
  conversation.send("after", []);
  conversation.typingChanged(true);
  conversation.verify(true);
  deliver(conversation, wire.text("late"));
  assert.deepEqual(sent, []);
  assert.deepEqual(ui.calls, []);
});

test("a hostile other end: tries about messages it did not send, or unknown ones, are ignored", () => {
  const { conversation, ui, sent } = opened();
  const mine = conversation.sendText("mine");
  conversation.toggleReaction(mine, "👍");
  sent.length = 0;
  ui.reset();
  const unknown = randomId();
  for (const bytes of [
    wire.json(T.EDIT, { id: mine, text: "forged" }),
    wire.json(T.DELETE, { id: mine }),
    wire.json(T.EDIT, { id: unknown, text: "x" }),
    wire.json(T.DELETE, { id: unknown }),
    wire.json(T.REACTION, { id: unknown, emoji: "👍", on: true }),
    wire.json(T.RECEIPT, { id: unknown }),
    wire.json(T.SEEN, { id: unknown }),
  ]) {
    deliver(conversation, bytes);
  }
  assert.deepEqual(ui.calls, []);
  assert.deepEqual(sent, []);
  const record = conversation.messages.get(mine);
  assert.equal(record.text, "mine");
  assert.equal(record.deleted, false);
  assert.deepEqual([...record.reactions.keys()], ["👍"]);
});

test("a hostile other end: malformed messages fail the codec's checks before anything is applied", () => {
  const { conversation, ui, sent } = opened({ role: "joiner" });
  const bad = [
    wire.text("x".repeat(10001)),
    wire.json(T.TEXT, { id: randomId(), text: "" }),
    wire.json(T.TEXT, { id: "not-an-id", text: "x" }),
    wire.settings(60, 3),
    wire.json(T.SETTINGS, { disappearAfter: 30, version: -1 }),
    wire.json(T.SETTINGS, { disappearAfter: 30, version: "2" }),
    wire.json(T.SETTINGS, { disappearAfter: 30, version: 2, features: "edit" }),
    wire.json(T.SETTINGS, { disappearAfter: 30, version: 2, features: ["x".repeat(33)] }),
    wire.json(T.REACTION, { id: randomId(), emoji: "\u2764", on: true }),
    wire.json(T.EDIT, { id: randomId(), text: "y".repeat(10001) }),
  ];
  for (const bytes of bad) {
    assert.throws(() => deliver(conversation, bytes), ProtocolError);
  }
  assert.deepEqual(ui.calls, []);
  assert.deepEqual(sent, []);
  assert.deepEqual(conversation.settings, { disappearAfter: 0, version: 0 });
  assert.deepEqual(conversation.peerFeatures, ["edit", "seen", "pad"]);
  assert.equal(conversation.messages.size, 0);
});

test("an unknown message type is skipped and the chat goes on", () => {
  const { conversation, ui } = opened();
  deliver(conversation, Uint8Array.of(99, 1, 2, 3));
  deliver(conversation, wire.text("still here"));
  assert.equal(ui.named("addMessage").length, 1);
});
