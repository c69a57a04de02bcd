// The peer link: one peer connection and its single data channel. Exchanges
// the one offer and answer and the ICE candidates through the owner's signal
// callback, delivers binary messages as frames, applies back-pressure on
// sending, and reads the DTLS fingerprints that the secure channel binds.

import { createPeerConnection } from "./platform.js";

export const HIGH_WATER_MARK = 1024 * 1024;
export const LOW_WATER_MARK = 256 * 1024;

// The back-pressure marks for a channel: its own where it names them (the
// native bridge's channel, whose buffer includes a command round trip), else
// the web view's usual ones.
function waterMarksOf(channel) {
  const marks = channel.waterMarks;
  if (marks && marks.high > 0 && marks.low >= 0 && marks.low <= marks.high) return { high: marks.high, low: marks.low };
  return { high: HIGH_WATER_MARK, low: LOW_WATER_MARK };
}
export const MAX_REMOTE_CANDIDATES = 50;
export const CHANNEL_LABEL = "quillo";

const FINGERPRINT_PREFIX = "a=fingerprint:";

// "present": not absent, null, false, 0 or empty text.
const present = (value) => Boolean(value);

// The fingerprint text of a session description: every fingerprint line as
// "<hash name in lower case> <value in upper case>", duplicates removed,
// sorted by character codes, joined by ",". No fingerprint lines: "".
export function fingerprint(sdp) {
  const entries = new Set();
  for (const line of String(sdp).split(/\r?\n/)) {
    if (!line.startsWith(FINGERPRINT_PREFIX)) continue;
    const pieces = line.slice(FINGERPRINT_PREFIX.length).trim().split(/\s+/);
    if (pieces.length < 2 || !pieces[0] || !pieces[1]) throw new Error("Unreadable fingerprint");
    entries.add(`${pieces[0].toLowerCase()} ${pieces[1].toUpperCase()}`);
  }
  return [...entries].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0)).join(",");
}

const noop = () => {};

export class Peer {
  // options: role, iceServers, onSignal, onOpen, onFrame, onClose,
  // onStateChange, onTrack (optional); createPeerConnection replaces the
  // platform's factory (the page never passes it).
  constructor(options) {
    const { role, iceServers, onSignal, onOpen, onFrame, onClose, onStateChange, onTrack } = options;
    const make = options.createPeerConnection || createPeerConnection;
    this.role = role;
    this.channel = null;
    this.onSignal = onSignal || noop;
    this.handlers = { onOpen: onOpen || noop, onFrame: onFrame || noop, onClose: onClose || noop };
    this.senders = new Map();
    this.remoteCandidates = 0;
    this.signals = Promise.resolve();
    // The channel events waiting for the signals (see inTurn), if any.
    this.waiting = null;
    this.isClosed = false;
    this.closed = new Promise((resolve) => (this.resolveClosed = resolve));

    const pc = make({ iceServers: Array.isArray(iceServers) ? iceServers : [], iceTransportPolicy: "all" });
    this.pc = pc;
    pc.onicecandidate = (event) => {
      if (this.isClosed || !event || !event.candidate) return;
      const candidate = typeof event.candidate.toJSON === "function" ? event.candidate.toJSON() : event.candidate;
      if (!candidate || !candidate.candidate) return;
      this.onSignal({ candidate });
    };
    pc.onconnectionstatechange = () => {
      if (this.isClosed) return;
      if (onStateChange) onStateChange(pc.connectionState);
    };
    pc.ontrack = (event) => {
      if (this.isClosed) return;
      if (onTrack) onTrack(event);
    };
    if (role === "creator") {
      this.attach(pc.createDataChannel(CHANNEL_LABEL));
    } else {
      pc.ondatachannel = (event) => this.attach(event.channel);
    }
  }

  attach(channel) {
    if (this.channel || this.isClosed) {
      try {
        channel.close();
      } catch {
        // Already gone.
      }
      return;
    }
    this.channel = channel;
    channel.binaryType = "arraybuffer";
    this.waterMarks = waterMarksOf(channel);
    channel.bufferedAmountLowThreshold = this.waterMarks.low;
    channel.onopen = () => this.inTurn(() => this.handlers.onOpen());
    channel.onmessage = (event) => {
      const data = event.data;
      let frame = null;
      if (data instanceof ArrayBuffer) frame = new Uint8Array(data);
      else if (ArrayBuffer.isView(data)) frame = new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
      // Text messages are not part of the protocol and are dropped.
      if (frame) this.inTurn(() => this.handlers.onFrame(frame));
    };
    channel.onclose = () => {
      this.resolveClosed();
      this.inTurn(() => this.handlers.onClose());
    };
  }

  // Runs a channel event's handler, in the order the events came, once the
  // signals handed over so far are applied. On a busy machine the browser
  // can report the channel open before its own setRemoteDescription (the
  // creator's answer) has settled: the secure channel would then find no
  // remote fingerprint. Without a wait in progress and with the remote
  // description there, the handler runs at once.
  inTurn(run) {
    if (this.waiting === null && this.pc.remoteDescription) {
      run();
      return;
    }
    const turn = (this.waiting ?? this.signals).catch(noop).then(run);
    this.waiting = turn;
    const done = () => {
      if (this.waiting === turn) this.waiting = null;
    };
    turn.then(done, done);
  }

  async offer() {
    await this.pc.setLocalDescription();
    this.signalLocalDescription();
  }

  signalLocalDescription() {
    const local = this.pc.localDescription;
    if (this.isClosed || !local) return;
    this.onSignal({ sdp: { type: local.type, sdp: local.sdp } });
  }

  // Applies one signal from the other end, strictly after every earlier one.
  // A failure fails this signal and every later one.
  handleSignal(signal) {
    this.signals = this.signals.then(() => this.apply(signal));
    return this.signals;
  }

  async apply(signal) {
    if (!signal || typeof signal !== "object") return;
    if (present(signal.sdp)) {
      if (this.pc.remoteDescription) return;
      const description = signal.sdp;
      const expected = this.role === "creator" ? "answer" : "offer";
      if (typeof description !== "object" || description.type !== expected || typeof description.sdp !== "string") {
        throw new Error("Unexpected description");
      }
      await this.pc.setRemoteDescription({ type: description.type, sdp: description.sdp });
      if (description.type === "offer") {
        await this.pc.setLocalDescription();
        this.signalLocalDescription();
      }
      return;
    }
    if (present(signal.candidate)) {
      if (this.remoteCandidates >= MAX_REMOTE_CANDIDATES) return;
      this.remoteCandidates += 1;
      await this.pc.addIceCandidate(signal.candidate);
    }
  }

  // Sends one frame; above the high-water mark, first waits for the buffer to
  // fall to the low-water mark or for the channel to close.
  async send(frame) {
    const channel = this.channel;
    if (!channel) throw new Error("No data channel");
    if (channel.bufferedAmount > this.waterMarks.high && channel.readyState === "open") {
      await new Promise((resolve) => {
        const done = () => {
          channel.removeEventListener("bufferedamountlow", done);
          channel.removeEventListener("close", done);
          resolve();
        };
        channel.addEventListener("bufferedamountlow", done);
        channel.addEventListener("close", done);
      });
    }
    channel.send(frame);
  }

  fingerprints() {
    const local = this.pc.localDescription;
    const remote = this.pc.remoteDescription;
    if (!local || !remote) throw new Error("Descriptions missing");
    const mine = fingerprint(local.sdp);
    const theirs = fingerprint(remote.sdp);
    return this.role === "creator" ? { creator: mine, joiner: theirs } : { creator: theirs, joiner: mine };
  }

  setLocalMedia(stream) {
    for (const kind of ["audio", "video"]) {
      const track = stream ? stream.getTracks().find((t) => t.kind === kind) || null : null;
      const sender = this.senders.get(kind);
      if (sender) {
        Promise.resolve()
          .then(() => sender.replaceTrack(track))
          .catch(() => {});
      } else if (track) {
        this.senders.set(kind, this.pc.addTrack(track, stream));
      }
    }
  }

  setVideoTrack(track, stream) {
    const sender = this.senders.get("video");
    if (sender) return sender.replaceTrack(track);
    if (track) this.senders.set("video", this.pc.addTrack(track, stream));
    return Promise.resolve();
  }

  close() {
    if (this.isClosed) return;
    this.isClosed = true;
    this.handlers = { onOpen: noop, onFrame: noop, onClose: noop };
    try {
      if (this.channel) this.channel.close();
    } catch {
      // Already closed.
    }
    try {
      this.pc.close();
    } catch {
      // Already closed.
    }
  }
}
