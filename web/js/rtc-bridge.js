// A peer connection run by the desktop program's native side, shaped like the
// browser's RTCPeerConnection for the parts the peer link uses: one data
// channel, descriptions, ICE candidates, states and closing. Commands go
// through the shell bridge; the native side's events arrive on one event
// channel per connection; data frames cross in batches (4-byte little-endian
// length, then the frame), one command call per batch.

import { toBytes as asBytes } from "./bytes.js";
import { shellBridge } from "./shell.js";

// A batch is answered once the native channel has taken its last frame, when
// that channel holds at most 1 MiB; the next batch has to arrive before that
// has gone out, or the channel stands idle. Batches of up to 512 KiB cross the
// shell in a few milliseconds, so the channel never runs dry between them
// (4 MiB batches, the native limit, left it idle most of the time).
const MAX_BATCH_BYTES = 512 * 1024;
// Back-pressure marks for a sender on this channel. What it counts as
// buffered includes the batch on its way and the native channel's own queue
// (up to 1 MiB), and news of it draining comes back only with a command's
// answer, so the sender keeps a few batches' worth queued: the native side
// then always has the next batch when one is written, instead of the channel
// running dry for a round trip every MiB.
export const BRIDGE_HIGH_WATER_MARK = 8 * 1024 * 1024;
export const BRIDGE_LOW_WATER_MARK = 2 * 1024 * 1024;
// A page that keeps up with a file coming in asks for the next batch before
// the next record has arrived, so each answer carries about one record, and
// each costs a command's round trip through the program and the web process.
// After a batch of file-sized records that was not large (the page is keeping
// up), the next call waits a moment so that a few records gather in the
// native inbox, which goes on reading meanwhile. After a batch of small
// messages (texts, handshake frames) or a large one (the page is behind), the
// next call goes at once.
export const RECEIVE_PAUSE_MS = 3;
const BULK_BATCH_BYTES = 48 * 1024;
const GATHERED_BATCH_BYTES = 256 * 1024;

// How long the receive loop waits before its next call after a batch of
// `bytes` bytes (0: at once).
export function receivePause(bytes) {
  return bytes >= BULK_BATCH_BYTES && bytes < GATHERED_BATCH_BYTES ? RECEIVE_PAUSE_MS : 0;
}

function shell() {
  const bridge = shellBridge();
  if (!bridge) throw new Error("No shell bridge");
  return bridge;
}

function invalidState(text) {
  return new DOMException(text, "InvalidStateError");
}

function toBytes(data) {
  const bytes = asBytes(data);
  if (!bytes) throw new TypeError("Expected bytes");
  return bytes;
}

// Lays frames end to end, each behind its 4-byte little-endian length.
export function packBatch(frames) {
  let size = 0;
  for (const frame of frames) size += 4 + frame.byteLength;
  const out = new Uint8Array(size);
  const view = new DataView(out.buffer);
  let at = 0;
  for (const frame of frames) {
    view.setUint32(at, frame.byteLength, true);
    out.set(frame, at + 4);
    at += 4 + frame.byteLength;
  }
  return out;
}

// Splits a batch into frames, each a fresh ArrayBuffer. Trailing bytes too short
// to hold a length are ignored; a length running past the end takes what is there.
export function unpackBatch(batch) {
  const bytes = toBytes(batch);
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const frames = [];
  let at = 0;
  while (bytes.byteLength - at >= 4) {
    const length = view.getUint32(at, true);
    at += 4;
    const end = Math.min(at + length, bytes.byteLength);
    frames.push(bytes.slice(at, end).buffer);
    at = end;
  }
  return frames;
}

function description(value) {
  const type = value.type;
  const sdp = value.sdp;
  return { type, sdp, toJSON: () => ({ type, sdp }) };
}

export class BridgeDataChannel extends EventTarget {
  constructor(connection, label) {
    super();
    this.connection = connection;
    this.label = label;
    this.binaryType = "arraybuffer";
    this.bufferedAmountLowThreshold = 0;
    this.readyState = "connecting";
    this.onopen = null;
    this.onmessage = null;
    this.onclose = null;
    this.handed = 0;
    this.drained = 0;
    this.outbox = [];
    this.flushing = false;
    this.receiving = false;
  }

  get bufferedAmount() {
    return this.handed - this.drained;
  }

  get waterMarks() {
    return { high: BRIDGE_HIGH_WATER_MARK, low: BRIDGE_LOW_WATER_MARK };
  }

  send(data) {
    if (this.readyState !== "open") throw invalidState("The data channel is not open");
    const view = toBytes(data);
    // Copy: the caller may reuse its buffer once send returns.
    const frame = view.slice();
    this.handed += frame.byteLength;
    this.outbox.push(frame);
    if (!this.flushing) this.flush();
  }

  close() {
    this.connection.close();
  }

  handle(message) {
    switch (message.type) {
      case "open":
        if (this.readyState !== "connecting") return;
        this.readyState = "open";
        if (this.onopen) this.onopen(new Event("open"));
        this.receive();
        break;
      case "close":
        // Once open, the receive loop ends the channel after every earlier frame.
        if (this.readyState === "connecting") this.becomeClosed();
        break;
      case "drained":
        this.drainedReport(message.total);
        break;
      default:
        break;
    }
  }

  drainedReport(total) {
    if (typeof total !== "number" || !(total > this.drained)) return;
    const wasAbove = this.bufferedAmount > this.bufferedAmountLowThreshold;
    this.drained = Math.min(total, this.handed);
    if (wasAbove && this.bufferedAmount <= this.bufferedAmountLowThreshold) {
      this.dispatchEvent(new Event("bufferedamountlow"));
    }
  }

  async flush() {
    this.flushing = true;
    try {
      while (this.outbox.length > 0) {
        // Everything queued goes in batches of up to MAX_BATCH_BYTES, in order.
        let count = 0;
        let size = 0;
        while (count < this.outbox.length) {
          const next = 4 + this.outbox[count].byteLength;
          if (count > 0 && size + next > MAX_BATCH_BYTES) break;
          size += next;
          count += 1;
        }
        const frames = this.outbox.splice(0, count);
        const batch = packBatch(frames);
        const id = this.connection.id;
        const total = await shell().invoke("rtc_send", batch, { headers: { "x-rtc-peer": String(id) } });
        this.drainedReport(Number(total));
      }
    } catch {
      this.outbox = [];
      this.becomeClosed();
    } finally {
      this.flushing = false;
    }
  }

  async receive() {
    if (this.receiving) return;
    this.receiving = true;
    try {
      for (;;) {
        const answer = await this.connection.call("rtc_recv");
        const bytes = answer == null ? new Uint8Array(0) : toBytes(answer);
        if (bytes.byteLength === 0) break;
        for (const frame of unpackBatch(bytes)) {
          if (this.readyState !== "open") break;
          if (this.onmessage) this.onmessage({ data: frame });
        }
        if (this.readyState !== "open") break;
        const pause = receivePause(bytes.byteLength);
        if (pause > 0) {
          await new Promise((resolve) => setTimeout(resolve, pause));
          if (this.readyState !== "open") break;
        }
      }
    } catch {
      // The connection is gone: the channel ends below.
    }
    this.becomeClosed();
  }

  becomeClosed() {
    if (this.readyState === "closed") return;
    this.readyState = "closed";
    this.outbox = [];
    const event = new Event("close");
    if (this.onclose) this.onclose(event);
    this.dispatchEvent(new Event("close"));
  }
}

export class BridgePeerConnection {
  constructor(options = {}) {
    const iceServers = Array.isArray(options.iceServers) ? options.iceServers : [];
    const relayOnly = options.iceTransportPolicy === "relay";
    this.id = null;
    this.channel = null;
    this.localDescription = null;
    this.remoteDescription = null;
    this.signalingState = "stable";
    this.connectionState = "new";
    this.isClosed = false;
    this.onicecandidate = null;
    this.onconnectionstatechange = null;
    this.ondatachannel = null;
    this.onnegotiationneeded = null;
    this.ontrack = null;
    this.heldCandidates = [];
    this.releaseScheduled = false;

    // Native events arrive numbered; a large one may be delivered after later
    // ones, so they are handled strictly in numbered order.
    const bridge = shell();
    this.events = new bridge.Channel();
    let expected = 0;
    const pending = new Map();
    this.events.onmessage = (delivery) => {
      if (!delivery || delivery.end || typeof delivery.index !== "number") return;
      if (delivery.index < expected) return;
      pending.set(delivery.index, delivery.message);
      while (pending.has(expected)) {
        const message = pending.get(expected);
        pending.delete(expected);
        expected += 1;
        this.handle(message);
      }
    };

    // What the page asks for in the task that makes the connection goes with
    // rtc_create as one command, which leaves once that task's own code has
    // run: a creator makes its channel and its offer right away, and each
    // command waits its turn on the program's main thread. A program whose
    // rtc_create answers only the id has made neither; they then follow as
    // commands of their own.
    this.first = { open: true, channel: null, offer: false };
    this.firstAnswer = null;
    const created = new Promise((resolve) => queueMicrotask(resolve)).then(() => {
      const first = this.first;
      first.open = false;
      const args = { config: { iceServers, relayOnly }, events: this.events };
      if (first.channel) args.channel = first.channel;
      if (first.offer) args.offer = true;
      return bridge.invoke("rtc_create", args);
    });
    this.ready = created.then((answer) => {
      const full = answer !== null && typeof answer === "object";
      this.id = full ? answer.id : answer;
      if (full) this.firstAnswer = answer;
      if (this.isClosed) this.closeNative();
    });
    // A failed create reaches callers through call(); it is not unhandled here.
    this.ready.catch(() => {});
  }

  // Whether a step asked for now can still go with rtc_create. Only while
  // nothing else has been asked of the connection, so that the steps keep
  // their order.
  joinsCreate() {
    return this.first.open && !this.first.offer;
  }

  async identified() {
    await this.ready;
    if (this.id === null || this.id === undefined) throw invalidState("The connection could not be made");
  }

  async call(command, args = {}) {
    this.first.open = false;
    await this.identified();
    return shell().invoke(command, { ...args, id: this.id });
  }

  handle(message) {
    if (!message || typeof message !== "object") return;
    switch (message.type) {
      case "candidate":
        this.reportCandidate(message.candidate);
        break;
      case "connectionState":
        if (this.isClosed) return;
        this.connectionState = message.state;
        if (this.onconnectionstatechange) this.onconnectionstatechange(new Event("connectionstatechange"));
        break;
      case "signalingState":
        if (this.isClosed) return;
        this.signalingState = message.state;
        break;
      case "channel": {
        if (this.isClosed) return;
        const channel = new BridgeDataChannel(this, message.label);
        this.channel = channel;
        if (this.ondatachannel) this.ondatachannel({ channel });
        break;
      }
      default:
        if (this.channel) this.channel.handle(message);
        break;
    }
  }

  reportCandidate(candidate) {
    if (!candidate || typeof candidate !== "object") return;
    if (this.heldCandidates !== null) {
      this.heldCandidates.push(candidate);
      return;
    }
    if (this.isClosed || !this.onicecandidate) return;
    this.onicecandidate({
      candidate: {
        candidate: candidate.candidate,
        sdpMid: candidate.sdpMid,
        sdpMLineIndex: candidate.sdpMLineIndex,
        usernameFragment: candidate.usernameFragment,
        toJSON: () => candidate,
      },
    });
  }

  createDataChannel(label) {
    const channel = new BridgeDataChannel(this, label);
    this.channel = channel;
    const made = this.joinsCreate() && !this.first.channel ? this.madeWithCreate(label) : this.call("rtc_create_channel", { label });
    made.catch(() => channel.becomeClosed());
    return channel;
  }

  async madeWithCreate(label) {
    this.first.channel = { label };
    await this.identified();
    if (!this.firstAnswer) await this.call("rtc_create_channel", { label });
  }

  async setLocalDescription() {
    let answer;
    if (this.joinsCreate()) {
      this.first.offer = true;
      await this.identified();
      answer = this.firstAnswer ? this.firstAnswer.description : await this.call("rtc_set_local");
      if (!answer || typeof answer !== "object") throw invalidState("No local description");
    } else {
      answer = await this.call("rtc_set_local");
    }
    this.localDescription = description(answer);
    this.signalingState = answer.type === "offer" ? "have-local-offer" : "stable";
    if (!this.releaseScheduled) {
      this.releaseScheduled = true;
      // Candidates are reported only after the caller's code following its wait has run.
      setTimeout(() => {
        const held = this.heldCandidates || [];
        this.heldCandidates = null;
        for (const candidate of held) this.reportCandidate(candidate);
      }, 0);
    }
  }

  async setRemoteDescription(value) {
    const type = value.type;
    const sdp = value.sdp;
    await this.call("rtc_set_remote", { description: { type, sdp } });
    this.remoteDescription = description({ type, sdp });
    this.signalingState = type === "offer" ? "have-remote-offer" : "stable";
  }

  async addIceCandidate(candidate) {
    if (!candidate || !candidate.candidate) return;
    await this.call("rtc_add_candidate", {
      candidate: {
        candidate: candidate.candidate,
        sdpMid: candidate.sdpMid ?? null,
        sdpMLineIndex: candidate.sdpMLineIndex ?? null,
      },
    });
  }

  close() {
    if (this.isClosed) return;
    this.isClosed = true;
    this.connectionState = "closed";
    this.signalingState = "closed";
    if (this.id !== null && this.id !== undefined) this.closeNative();
    if (this.channel) this.channel.becomeClosed();
    if (this.events && typeof this.events.close === "function") this.events.close();
  }

  closeNative() {
    try {
      Promise.resolve(shell().invoke("rtc_close", { id: this.id })).catch(() => {});
    } catch {
      // Closing is best effort.
    }
  }
}
