// The encrypted link to the other person for one chat: builds the peer link,
// runs the secure channel over its data channel, decodes incoming messages,
// seals and sends outgoing ones through one queue, renegotiates media over the
// secure channel, says goodbye and reports exactly one end reason.

import { CONNECT_TIMEOUT_MS, HANDSHAKE_TIMEOUT_MS } from "./config.js";
import { SecureChannel, prepareKeyPair } from "./secure-channel.js";
import { MessageType, ProtocolError, decode, encode, pad } from "./messages.js";
import { IncomingTransfers } from "./transfer.js";
import { Peer, fingerprint } from "./peer.js";

export const GOODBYE_WAIT_MS = 1500;
export const OWN_GOODBYES = Object.freeze({ ended: "you-ended", mismatch: "mismatch" });

const noop = () => {};

export class Connection {
  // options: role, roomId, secret, iceServers, and the callbacks sendSignal,
  // onOpen, onMessage, onClose, onStateChange, onTrack. createPeerConnection
  // replaces the platform's factory (the page never passes it).
  constructor(options) {
    const { role, roomId, secret, iceServers } = options;
    this.role = role;
    this.roomId = roomId;
    this.secret = secret;
    this.state = "connecting";
    this.sas = "";
    this.verifiedByMe = false;
    this.verifiedByPeer = false;
    this.padding = false;
    this.incoming = new IncomingTransfers();
    this.channel = null;
    this.remoteFingerprint = "";
    this.goodbye = null;
    this.makingOffer = false;
    this.timer = null;
    this.sendQueue = Promise.resolve();
    this.receiveChain = Promise.resolve();

    this.sendSignal = options.sendSignal || noop;
    this.onOpen = options.onOpen || noop;
    this.onMessage = options.onMessage || noop;
    this.onClose = options.onClose || noop;
    this.onStateChange = options.onStateChange || noop;
    this.onTrack = options.onTrack || noop;

    this.peer = new Peer({
      role,
      iceServers,
      createPeerConnection: options.createPeerConnection,
      onSignal: (signal) => {
        if (this.state !== "closed") this.sendSignal(signal);
      },
      onOpen: () => this.channelOpened(),
      onFrame: (frame) => this.frameReceived(frame),
      onClose: () => this.channelClosed(),
      onStateChange: (state) => this.peerStateChanged(state),
      onTrack: (event) => this.onTrack(event),
    });

    this.startTimer(CONNECT_TIMEOUT_MS, "connect-failed");
    if (role === "creator") {
      this.peer.offer().catch(() => this.close("connect-failed"));
    }
  }

  // Makes the next connection's handshake key pair (after one rehearsed
  // handshake, the first time), for the page to call while it waits for a
  // person to join or to click to join. Safe to call any number of times.
  static prepare() {
    prepareKeyPair();
  }

  startTimer(ms, reason) {
    this.clearTimer();
    this.timer = setTimeout(() => {
      this.timer = null;
      this.close(reason);
    }, ms);
  }

  clearTimer() {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  // A signal from the service for the peer link.
  handleSignal(signal) {
    if (this.state === "closed") return Promise.resolve();
    return this.peer.handleSignal(signal).catch(() => this.close("connect-failed"));
  }

  channelOpened() {
    if (this.state !== "connecting") return;
    this.clearTimer();
    this.state = "securing";
    this.startTimer(HANDSHAKE_TIMEOUT_MS, "handshake-failed");
    let channel;
    try {
      const fingerprints = this.peer.fingerprints();
      this.remoteFingerprint = this.role === "creator" ? fingerprints.joiner : fingerprints.creator;
      channel = new SecureChannel({ role: this.role, roomId: this.roomId, secret: this.secret, fingerprints });
      this.channel = channel;
    } catch {
      this.close("handshake-failed");
      return;
    }
    this.process(channel.start());
  }

  frameReceived(frame) {
    if (this.state === "closed") return;
    if (!this.channel) {
      this.close("handshake-failed");
      return;
    }
    this.process(this.channel.receive(frame));
  }

  // Results are handled one at a time in the order their frames arrived.
  process(result) {
    result.catch(noop); // handled in turn below
    this.receiveChain = this.receiveChain
      .then(() => result)
      .then((value) => this.handleResult(value))
      .catch(() => this.close(this.state === "open" ? "tampered" : "handshake-failed"));
  }

  async handleResult(result) {
    if (this.state === "closed" || !result) return;
    for (const frame of result.send || []) {
      this.enqueue(() => this.peer.send(frame));
    }
    if (result.ready) {
      this.clearTimer();
      this.sas = result.ready.sas;
      this.state = "open";
      this.onOpen();
    }
    if (result.message) {
      const message = decode(result.message);
      if (message === null) return;
      if (message.type === MessageType.BYE) {
        this.close(message.reason === "mismatch" ? "peer-mismatch" : "peer-ended");
        return;
      }
      if (message.type === MessageType.RTC) {
        await this.renegotiate(message.description);
        return;
      }
      await this.onMessage(message);
    }
  }

  // Every outgoing frame goes through this one queue; a failed task ends the
  // chat as a lost network, and the queue goes on.
  enqueue(task) {
    const run = this.sendQueue.then(task).catch(() => this.close("network-lost"));
    this.sendQueue = run;
    return run;
  }

  // Queues one chat message; sent only if the chat is open now and still when
  // its turn comes. Settles once handed to the data channel or dropped; never
  // rejects. The record is sealed at once (its nonce taken in the order of the
  // calls, which is the order of the queue), so several records are being
  // sealed while earlier ones wait for the link; each is handed over in turn.
  // The message's bytes are taken at the call (the seal works on a copy made
  // then), so the caller may write over them as soon as this returns.
  send(message) {
    if (this.state !== "open" || !this.channel) return this.enqueue(noop);
    let sealed;
    try {
      sealed = this.channel.seal(this.padding ? pad(message) : message);
    } catch (error) {
      sealed = Promise.reject(error);
    }
    sealed.catch(noop); // reported in turn below
    const channel = this.channel;
    return this.enqueue(async () => {
      const record = await sealed;
      if (this.state !== "open") return;
      await this.peer.send(record);
      // Handed over: the link took a copy.
      channel.reuse(record);
    });
  }

  async sayGoodbye(reason) {
    if (this.state !== "open") {
      this.close("you-ended");
      return;
    }
    const own = reason === "mismatch" ? "mismatch" : "ended";
    this.goodbye = own;
    const handed = this.send(encode(MessageType.BYE, { reason: own }));
    let timer;
    const waited = new Promise((resolve) => (timer = setTimeout(resolve, GOODBYE_WAIT_MS)));
    await Promise.race([handed.then(() => this.peer.closed), waited]);
    clearTimeout(timer);
    this.close(OWN_GOODBYES[own]);
  }

  channelClosed() {
    // Frames received before the close (a goodbye, say) are handled first.
    this.receiveChain.then(() => this.close(this.state === "connecting" ? "connect-failed" : "peer-left"));
  }

  peerStateChanged(state) {
    if (this.state === "closed") return;
    if (state === "failed") {
      this.close(this.state === "open" ? "network-lost" : "connect-failed");
      return;
    }
    this.onStateChange(state);
  }

  enableRenegotiation() {
    this.peer.pc.onnegotiationneeded = () => {
      this.makeOffer();
    };
  }

  async makeOffer() {
    if (this.state !== "open") return;
    this.makingOffer = true;
    try {
      await this.peer.pc.setLocalDescription();
      const local = this.peer.pc.localDescription;
      this.send(encode(MessageType.RTC, { description: { type: local.type, sdp: local.sdp } }));
    } catch {
      this.close("network-lost");
    } finally {
      this.makingOffer = false;
    }
  }

  // A session description that came over the secure channel. It must carry
  // the DTLS certificate the handshake bound; anything else is an attack.
  async renegotiate(description) {
    let text;
    try {
      text = fingerprint(description.sdp);
    } catch {
      throw new ProtocolError("DTLS fingerprint changed");
    }
    if (text !== this.remoteFingerprint) throw new ProtocolError("DTLS fingerprint changed");
    const pc = this.peer.pc;
    const collision = description.type === "offer" && (this.makingOffer || pc.signalingState !== "stable");
    if (collision && this.role === "creator") return;
    try {
      await pc.setRemoteDescription({ type: description.type, sdp: description.sdp });
      if (description.type === "offer") {
        await pc.setLocalDescription();
        const local = pc.localDescription;
        this.send(encode(MessageType.RTC, { description: { type: local.type, sdp: local.sdp } }));
      }
    } catch {
      this.close("tampered");
    }
  }

  close(reason) {
    if (this.state === "closed") return;
    this.state = "closed";
    this.clearTimer();
    this.incoming.clear();
    this.peer.close();
    this.channel = null;
    this.onClose(this.goodbye ? OWN_GOODBYES[this.goodbye] : reason);
  }
}
