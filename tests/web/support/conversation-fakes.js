// Fakes for the conversation's rules: a clock with timers that run only when
// the test moves time on, a page that records every operation, and a link
// that decodes what is sent with the real codec.
import { createConversation } from "../../../web/js/conversation.js";
import { decode, encode, encodeTyping, encodeVerified, MessageType, randomId } from "../../../web/js/messages.js";

export class FakeClock {
  constructor(start = 1_700_000_000_000) {
    this.time = start;
    this.timers = new Map();
    this.next = 1;
  }
  now = () => this.time;
  setTimeout = (fn, ms) => {
    const id = this.next++;
    this.timers.set(id, { at: this.time + Math.max(0, ms), fn });
    return id;
  };
  clearTimeout = (id) => {
    this.timers.delete(id);
  };
  get pending() {
    return this.timers.size;
  }
  // Moves time on by `ms`, running every timer that falls due, in order.
  advance(ms) {
    const end = this.time + ms;
    for (;;) {
      let due = null;
      for (const [id, t] of this.timers) if (t.at <= end && (!due || t.at < due[1].at)) due = [id, t];
      if (!due) break;
      this.timers.delete(due[0]);
      this.time = due[1].at;
      due[1].fn();
    }
    this.time = end;
  }
}

const UI_OPS = [
  "addMessage", "addSystem", "markSent", "markDelivered", "markSeen", "clearSeen", "editMessage", "markDeleted",
  "removeMessage", "setReactions", "updateQuotes", "showTyping", "setFeatures", "noteIncoming", "startEdit",
  "clearEdit", "startReply", "setReply", "clearReply", "setDisappearing",
];

export function fakeUi() {
  const ui = { calls: [], inView: true };
  for (const op of UI_OPS) ui[op] = (...args) => void ui.calls.push([op, ...args]);
  ui.newestInView = () => ui.inView;
  ui.named = (op) => ui.calls.filter((c) => c[0] === op).map((c) => c.slice(1));
  ui.last = (op) => ui.named(op).at(-1);
  ui.reset = () => void (ui.calls.length = 0);
  return ui;
}

// A conversation wired to fakes. `sent` holds decoded outgoing messages.
export function makeConversation(overrides = {}) {
  const clock = new FakeClock();
  const ui = fakeUi();
  const sent = [];
  const events = { goodbyes: [], padding: [], verification: [], alerts: 0, controls: 0, queued: [], stopped: [] };
  const conversation = createConversation({
    role: "joiner",
    send: (bytes) => {
      sent.push(decode(bytes));
      return Promise.resolve();
    },
    goodbye: (reason) => events.goodbyes.push(reason),
    setPadding: (on) => events.padding.push(on),
    onVerification: (v) => events.verification.push(v),
    refreshControls: () => events.controls++,
    alert: () => events.alerts++,
    callsAvailable: true,
    files: {
      queue: (file, caption, original) => events.queued.push({ file, caption, original }),
      stopOutgoing: (id) => events.stopped.push(["out", id]),
      stopIncoming: (id) => events.stopped.push(["in", id]),
      receive: () => {},
    },
    readReceipts: true,
    ui,
    timers: clock,
    now: clock.now,
    ...overrides,
  });
  const sentOf = (type) => sent.filter((m) => m.type === type);
  return { conversation, clock, ui, sent, sentOf, events };
}

// Messages as the other end's program writes them, through the real codec.
export const wire = {
  text: (text, extra = {}) => encode(MessageType.TEXT, { id: extra.id ?? randomId(), text, ...extra }),
  json: (type, body) => encode(type, body),
  typing: (on) => encodeTyping(on),
  verified: () => encodeVerified(),
  settings: (disappearAfter, version, features) =>
    encode(MessageType.SETTINGS, features ? { disappearAfter, version, features } : { disappearAfter, version }),
};

// Decodes and hands over, as the connection does: a failed check throws (and
// the connection would end the chat as tampered) before anything is applied.
export function deliver(conversation, bytes) {
  const message = decode(bytes);
  if (message) conversation.receive(message);
}

export const flush = () => new Promise((r) => setImmediate(r));
