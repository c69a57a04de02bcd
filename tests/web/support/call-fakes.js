// Fakes for the call's rules: media tracks and streams, a clock with timers
// that run only when the test moves time on, a page that records every call
// screen operation, a connection that decodes what is sent, and two calls
// joined so that what one sends reaches the other when the test delivers it.
import { Call } from "../../../web/js/call/session.js";
import { decode, MessageType } from "../../../web/js/messages.js";

let nextTrack = 1;

export class FakeTrack {
  constructor(kind) {
    this.id = `track-${nextTrack++}`;
    this.kind = kind;
    this.enabled = true;
    this.readyState = "live";
    this.listeners = new Map();
  }
  stop() {
    this.readyState = "ended";
  }
  addEventListener(type, fn) {
    if (!this.listeners.has(type)) this.listeners.set(type, []);
    this.listeners.get(type).push(fn);
  }
  // The web view ending the track by itself (its own stop-sharing control).
  end() {
    this.readyState = "ended";
    for (const fn of this.listeners.get("ended") ?? []) fn();
  }
}

export class FakeStream {
  constructor(tracks = []) {
    this.tracks = [...tracks];
  }
  getTracks() {
    return [...this.tracks];
  }
  getAudioTracks() {
    return this.tracks.filter((t) => t.kind === "audio");
  }
  getVideoTracks() {
    return this.tracks.filter((t) => t.kind === "video");
  }
  addTrack(track) {
    this.tracks.push(track);
  }
}

export const stream = (...kinds) => new FakeStream(kinds.map((k) => new FakeTrack(k)));

export class FakeClock {
  constructor() {
    this.time = 1_700_000_000_000;
    this.timers = new Map();
    this.next = 1;
  }
  now = () => this.time;
  setTimeout = (fn, ms) => this.add(fn, ms, 0);
  setInterval = (fn, ms) => this.add(fn, ms, ms);
  clearTimeout = (id) => void this.timers.delete(id);
  clearInterval = (id) => void this.timers.delete(id);
  add(fn, ms, every) {
    const id = this.next++;
    this.timers.set(id, { at: this.time + Math.max(0, ms), fn, every });
    return id;
  }
  get pending() {
    return this.timers.size;
  }
  advance(ms) {
    const end = this.time + ms;
    for (;;) {
      let due = null;
      for (const [id, t] of this.timers) if (t.at <= end && (!due || t.at < due[1].at)) due = [id, t];
      if (!due) break;
      const [id, t] = due;
      this.time = t.at;
      if (t.every) t.at += t.every;
      else this.timers.delete(id);
      t.fn();
    }
    this.time = end;
  }
}

const UI_OPS = [
  "showCallBanner", "hideCallBanner", "showCallScreen", "hideCallScreen", "setCallStatus", "setCallToggle",
  "setShareButton", "setCallSharing", "setRemoteSharing", "playRemote",
];

export function fakeUi() {
  const ui = { calls: [] };
  for (const op of UI_OPS) ui[op] = (...args) => void ui.calls.push([op, ...args]);
  ui.named = (op) => ui.calls.filter((c) => c[0] === op).map((c) => c.slice(1));
  ui.last = (op) => ui.named(op).at(-1);
  ui.reset = () => void (ui.calls.length = 0);
  return ui;
}

// A deferred answer for a media request the test settles when it likes.
function deferred() {
  let resolve, reject;
  const promise = new Promise((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}

export function fakeMedia() {
  const media = { requests: [], screenRequests: [] };
  media.getCallMedia = (video) => {
    const d = deferred();
    media.requests.push({ video, ...d });
    return d.promise;
  };
  media.getScreenMedia = () => {
    const d = deferred();
    media.screenRequests.push(d);
    return d.promise;
  };
  return media;
}

export function fakeConnection() {
  const connection = { sent: [], renegotiation: 0, media: [], videoTracks: [] };
  connection.send = (bytes) => {
    const message = decode(bytes);
    if (message.type !== MessageType.CALL) throw new Error("not a call message");
    connection.sent.push({ action: message.action, video: message.video });
  };
  connection.enableRenegotiation = () => void (connection.renegotiation += 1);
  connection.peer = {
    setLocalMedia: (s) => void connection.media.push(s),
    setVideoTrack: (track, s) => {
      connection.videoTracks.push({ track, stream: s });
      return Promise.resolve();
    },
  };
  return connection;
}

// One call with every collaborator faked. `clock` may be shared.
export function makeCall({ clock = new FakeClock(), canCaptureScreen = true } = {}) {
  const ui = fakeUi();
  const media = fakeMedia();
  const connection = fakeConnection();
  const lines = [];
  const busy = [];
  const ringing = { started: 0, stopped: 0 };
  const call = new Call({
    connection,
    onSystem: (line) => lines.push(line),
    onBusyChange: (b) => busy.push(b),
    ui,
    media,
    alerts: { startRinging: () => ringing.started++, stopRinging: () => ringing.stopped++ },
    timers: clock,
    now: clock.now,
    createStream: (tracks) => new FakeStream(tracks),
    canCaptureScreen,
    permissionHint: "Check this site\u2019s permissions in your browser.",
  });
  return { call, ui, media, connection, lines, busy, ringing, clock };
}

export const settle = () => new Promise((resolve) => setImmediate(resolve));

// Two calls joined through their connections. `deliver` hands everything
// each has sent so far to the other, in order, until nothing is left.
export function makePair() {
  const clock = new FakeClock();
  const a = makeCall({ clock });
  const b = makeCall({ clock });
  const cursor = new Map([[a, 0], [b, 0]]);
  const deliver = () => {
    let moved = true;
    while (moved) {
      moved = false;
      for (const [from, to] of [[a, b], [b, a]]) {
        const sent = from.connection.sent;
        while (cursor.get(from) < sent.length) {
          const message = sent[cursor.get(from)];
          cursor.set(from, cursor.get(from) + 1);
          to.call.handleMessage(message);
          moved = true;
        }
      }
    }
  };
  return { a, b, clock, deliver };
}
