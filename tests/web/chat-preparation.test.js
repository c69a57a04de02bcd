// What the page gets ready for its first chat while the invite is on screen:
// the media framework's answer about voice messages is asked once, ahead,
// and a chat that opens before that still gets its answer.
import { test } from "node:test";
import assert from "node:assert/strict";

// A web view whose recorder takes `records` formats, counting the questions.
function mediaFramework(records) {
  const asked = { count: 0 };
  globalThis.MediaRecorder = class {
    static isTypeSupported(type) {
      asked.count += 1;
      return records.includes(type);
    }
  };
  Object.defineProperty(globalThis, "navigator", {
    value: { mediaDevices: { getUserMedia: async () => null } },
    configurable: true,
    writable: true,
  });
  return asked;
}

// The files link as a page would load it: a fresh copy of the module each
// time, so each case starts with nothing asked.
let copies = 0;
const freshFilesLink = () => import(`../../web/js/chat/files-link.js?copy=${copies++}`);

// An open chat whose page records every operation called on it.
function openChat() {
  const calls = [];
  const ui = new Proxy({}, { get: (target, name) => (...args) => calls.push([name, ...args]) });
  const chat = { phase: "open", connection: { send: async () => {}, incoming: undefined } };
  return { chat, ui, calls };
}

const recordingAnswers = (calls) => calls.filter(([name]) => name === "setRecordingAvailable").map(([, value]) => value);

test("the answer about voice messages is asked ahead once, and the chat that opens later does not ask again", async () => {
  for (const [records, expected] of [
    [["audio/ogg;codecs=opus"], true],
    [[], false],
  ]) {
    const asked = mediaFramework(records);
    const { prepareFiles, openFiles } = await freshFilesLink();
    prepareFiles();
    const questions = asked.count;
    assert.ok(questions > 0, "preparing asked the media framework");
    prepareFiles();
    const { chat, ui, calls } = openChat();
    openFiles({ chat, ui, permissionHint: "" }).dispose?.();
    assert.equal(asked.count, questions, "asked again");
    assert.deepEqual(recordingAnswers(calls), [expected]);
  }
});

test("a chat that opens before the page got ready asks for itself, once", async () => {
  const asked = mediaFramework(["audio/webm;codecs=opus"]);
  const { prepareFiles, openFiles } = await freshFilesLink();
  const { chat, ui, calls } = openChat();
  openFiles({ chat, ui, permissionHint: "" }).dispose?.();
  assert.deepEqual(recordingAnswers(calls), [true]);
  const questions = asked.count;
  prepareFiles();
  assert.equal(asked.count, questions, "the late preparation asked again");
});
