// Two ends of a chat with the real conversation and file rules, joined by a
// fake link that decodes every message with the real codec and hands it to
// the other end on a later turn. A check that fails at the receiving end
// ends that end's chat as "tampered", as the connection does.
import { createConversation } from "../../../web/js/conversation.js";
import { createFiles } from "../../../web/js/files/index.js";
import { IncomingTransfers } from "../../../web/js/transfer.js";
import { decode, MessageType } from "../../../web/js/messages.js";
import { voiceMessageName } from "../../../web/js/media.js";
import { FakeClock } from "./conversation-fakes.js";

const FILE_OPS = [
  "addMessage", "addSystem", "markSent", "markDelivered", "markSeen", "clearSeen", "editMessage", "markDeleted",
  "removeMessage", "setReactions", "updateQuotes", "showTyping", "setFeatures", "noteIncoming", "startEdit",
  "clearEdit", "startReply", "setReply", "clearReply", "setDisappearing", "addFile", "setFileProgress",
  "completeFile", "setFileState", "showRecording", "setRecordingTime",
];

export function filesUi() {
  const ui = { calls: [], urls: new Map(), inView: true };
  for (const op of FILE_OPS) ui[op] = (...args) => void ui.calls.push([op, ...args]);
  ui.newestInView = () => ui.inView;
  ui.objectUrl = (blob) => {
    const url = "blob:fake/" + (ui.urls.size + 1);
    ui.urls.set(url, blob);
    return url;
  };
  ui.formatBytes = (n) => (n === 100 * 1024 * 1024 ? "100 MB" : `${n} B`);
  ui.named = (op) => ui.calls.filter((c) => c[0] === op).map((c) => c.slice(1));
  ui.last = (op) => ui.named(op).at(-1);
  ui.stateOf = (id) => ui.named("setFileState").filter((c) => c[0] === id).map((c) => c[1]);
  return ui;
}

export async function fakeCleanImage(file) {
  if (file.type === "image/x-broken") throw new Error("Could not decode image");
  return { blob: new Blob(["cleaned picture"], { type: "image/jpeg" }), type: "image/jpeg", name: "photo.jpg" };
}

// A recorder whose recording is `blob`; `fail` makes opening the microphone fail.
export function fakeRecorder({ blob = new Blob(["opus"], { type: "audio/webm;codecs=opus" }), fail = false } = {}) {
  const recorder = { started: 0, stopped: 0, cancelled: 0, gate: null };
  recorder.start = async () => {
    if (recorder.gate) await recorder.gate;
    if (fail) throw new Error("NotAllowedError");
    recorder.started++;
    return {
      stop: async () => {
        recorder.stopped++;
        return blob;
      },
      cancel: async () => {
        recorder.cancelled++;
        return null;
      },
    };
  };
  return recorder;
}

function makeEnd(name, role, clock, options) {
  const end = { name, sent: [], ui: filesUi(), open: true, ended: null, peer: null, inFlight: 0, maxInFlight: 0 };
  end.tracker = new IncomingTransfers(options.limits ?? {});
  end.recorder = options.recorder ?? fakeRecorder();
  end.send = (bytes) => {
    // Taken at the call, as the connection does: the sender reuses its buffer.
    const message = decode(bytes.slice());
    end.sent.push(message);
    if (message.type === MessageType.FILE_CHUNK) {
      end.inFlight++;
      end.maxInFlight = Math.max(end.maxInFlight, end.inFlight);
    }
    return new Promise((resolve) => {
      setImmediate(() => {
        if (message.type === MessageType.FILE_CHUNK) end.inFlight--;
        if (end.open) end.peer.deliver(message);
        resolve();
      });
    });
  };
  end.deliver = (message) => {
    if (!end.open) return;
    try {
      end.conversation.receive(message);
    } catch (err) {
      end.close(err.name === "ProtocolError" ? "tampered" : "error: " + err.message);
    }
  };
  end.close = (reason) => {
    if (!end.open) return;
    end.open = false;
    end.ended = reason;
    end.files.dispose();
    end.conversation.dispose();
    end.tracker.clear();
  };
  end.files = createFiles({
    send: (bytes) => end.send(bytes),
    isOpen: () => end.open,
    tracker: end.tracker,
    ui: end.ui,
    cleanImage: options.cleanImage ?? fakeCleanImage,
    startRecording: () => end.recorder.start(),
    voiceMessageName,
    permissionHint: "Check this site\u2019s permissions in your browser.",
    timers: clock,
    now: clock.now,
  });
  end.conversation = createConversation({
    role,
    send: (bytes) => end.send(bytes),
    ui: end.ui,
    files: end.files,
    timers: clock,
    now: clock.now,
  });
  end.files.attach(end.conversation);
  end.sentOf = (type) => end.sent.filter((m) => m.type === type);
  return end;
}

// Ends "a" (creator) and "b" (joiner); options.a / options.b per end:
// limits (of its incoming tracker), recorder, cleanImage.
export function makePair(options = {}) {
  const clock = new FakeClock();
  const a = makeEnd("a", "creator", clock, options.a ?? {});
  const b = makeEnd("b", "joiner", clock, options.b ?? {});
  a.peer = b;
  b.peer = a;
  return { a, b, clock };
}

// Lets every queued delivery run until the link is quiet.
export async function settle(rounds = 20) {
  for (let i = 0; i < rounds; i++) await new Promise((r) => setImmediate(r));
}

export function bytesFile(size, name = "data.bin", type = "", seed = 1) {
  const bytes = new Uint8Array(size);
  let x = seed;
  for (let i = 0; i < size; i++) {
    x = (x * 1103515245 + 12345) >>> 0;
    bytes[i] = x >>> 24;
  }
  return new File([bytes], name, { type });
}
