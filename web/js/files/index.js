// Files, pictures and voice messages in one open chat: the outgoing chain
// (one file at a time), offers and chunks from the other end, cancelling from
// either end, and voice recording. It draws nothing and holds no connection:
// it is given a way to send, the page's operations, the connection's
// incoming-transfer tracker, timers and a clock, so it runs against fakes too.

import { MessageType, encode } from "../messages.js";
import { sendFile } from "./outgoing.js";
import { receiveChunk, receiveOffer } from "./incoming.js";
import { cancelRecording, record } from "./recording.js";

// options:
//   send(bytes)       queues one chat message; a promise settled once it was
//                     handed to the link (never rejects). It takes the bytes
//                     at the call: the caller may write over them at once
//   isOpen()          whether the chat is still open
//   tracker           the connection's IncomingTransfers
//   ui                addSystem, addFile, setFileProgress, completeFile,
//                     setFileState, objectUrl, formatBytes, showRecording,
//                     setRecordingTime
//   cleanImage(file)  picture preparation
//   startRecording()  the voice recorder; voiceMessageName(type)
//   permissionHint    appended when the microphone cannot be used
//   timers            { setTimeout, clearTimeout }; now() the clock in ms
// The conversation (records, disappearing time, incoming notes) is attached
// with `attach`, since it is made with these operations.
export function createFiles(options) {
  const timers = options.timers ?? {
    setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
    clearTimeout: (t) => globalThis.clearTimeout(t),
  };
  let ended = false;
  const ctx = {
    send: (bytes) => Promise.resolve(options.send(bytes)),
    isOpen: () => !ended && options.isOpen(),
    tracker: options.tracker,
    ui: options.ui,
    cleanImage: options.cleanImage,
    startRecording: options.startRecording,
    voiceMessageName: options.voiceMessageName,
    permissionHint: options.permissionHint ?? "",
    timers,
    now: options.now ?? (() => Date.now()),
    conversation: null,
    recordingState: { recording: null, recordingStarting: false, recordingTimer: null, startedAt: 0 },
    fileQueue: Promise.resolve(),
    queue: null,
  };

  function queue(file, caption = "", original = false, kind = undefined) {
    const run = ctx.fileQueue.then(() => sendFile(ctx, file, caption ?? "", original === true, kind));
    ctx.fileQueue = run.catch(() => {});
    return ctx.fileQueue;
  }
  ctx.queue = queue;

  // Stops a file still on its way, in either direction; true if it stopped one.
  function stopTransfer(id) {
    const recordOf = ctx.conversation?.messages.get(id);
    if (recordOf && recordOf.from === "me") {
      if (!recordOf.transfer) return false;
      if (recordOf.transfer.cancelled) return false;
      recordOf.transfer.cancelled = true;
      return true;
    }
    return ctx.tracker.cancel(id);
  }

  // The other end refused a file of this person's that had already gone out
  // whole (a small file is sent before the refusal comes back, and a cancel
  // can cross the last chunks): it never arrived, so it must not stay marked
  // as sent. Once delivered, a refusal means nothing. True the first time.
  function refusedAfterSending(id) {
    const recordOf = ctx.conversation?.messages.get(id);
    if (!recordOf || recordOf.from !== "me" || recordOf.transfer !== null) return false;
    if (recordOf.delivered || recordOf.refused || recordOf.deleted) return false;
    recordOf.refused = true;
    return true;
  }

  return {
    attach(conversation) {
      ctx.conversation = conversation;
    },
    queue,
    stopTransfer,
    stopOutgoing: stopTransfer,
    stopIncoming: stopTransfer,
    // The card's "Cancel".
    cancelFile(id) {
      if (!stopTransfer(id)) return;
      ctx.ui.setFileState(id, "cancelled");
      ctx.send(encode(MessageType.FILE_CANCEL, { id }));
    },
    // FILE_OFFER, FILE_CHUNK and FILE_CANCEL from the other end. A broken
    // hard limit raises, which ends the chat.
    receive(message) {
      if (!ctx.isOpen() || !ctx.conversation) return;
      switch (message.type) {
        case MessageType.FILE_OFFER:
          return receiveOffer(ctx, message);
        case MessageType.FILE_CHUNK:
          return receiveChunk(ctx, message);
        case MessageType.FILE_CANCEL:
          if (stopTransfer(message.id) || refusedAfterSending(message.id)) ctx.ui.setFileState(message.id, "cancelled-by-peer");
          return;
        default:
          return;
      }
    },
    record: (action) => record(ctx, action),
    cancelRecording: () => cancelRecording(ctx),
    get recording() {
      return ctx.recordingState.recording !== null;
    },
    get idle() {
      return ctx.fileQueue;
    },
    // The chat ended: nothing more is sent or recorded.
    dispose() {
      ended = true;
      cancelRecording(ctx);
    },
  };
}
