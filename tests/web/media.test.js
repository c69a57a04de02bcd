import { test } from "node:test";
import assert from "node:assert/strict";
import {
  RECORDING_TYPES,
  canRecord,
  getCallMedia,
  getScreenMedia,
  pickRecordingType,
  startRecording,
  voiceMessageName,
} from "../../web/js/media.js";

class FakeTrack {
  stopped = false;
  stop() {
    this.stopped = true;
  }
}

class FakeStream {
  constructor(kinds) {
    this.tracks = kinds.map((kind) => Object.assign(new FakeTrack(), { kind }));
  }
  getTracks() {
    return this.tracks;
  }
}

// Devices: `refuse` lists what cannot be had ("camera", "microphone").
function fakeDevices(refuse = []) {
  const asked = [];
  return {
    asked,
    streams: [],
    async getUserMedia(constraints) {
      asked.push(constraints);
      if (constraints.video && refuse.includes("camera")) throw new Error("NotFoundError");
      if (constraints.audio && refuse.includes("microphone")) throw new Error("NotAllowedError");
      const stream = new FakeStream([constraints.audio && "audio", constraints.video && "video"].filter(Boolean));
      this.streams.push(stream);
      return stream;
    },
    async getDisplayMedia(constraints) {
      asked.push(constraints);
      if (refuse.includes("screen")) throw new Error("NotAllowedError");
      return new FakeStream(["video"]);
    },
  };
}

// A recorder that supports `supported` types and delivers `chunks` on stop.
function fakeRecorder(supported, chunks = [new Blob(["abc"])], reportedType) {
  return class extends EventTarget {
    static instances = [];
    static isTypeSupported(type) {
      return supported.includes(type);
    }
    constructor(stream, options = {}) {
      super();
      this.stream = stream;
      this.options = options;
      this.state = "inactive";
      this.mimeType = reportedType ?? options.mimeType ?? "";
      this.constructor.instances.push(this);
    }
    start(slice) {
      this.slice = slice;
      this.state = "recording";
    }
    stop() {
      if (this.state === "inactive") throw new Error("InvalidStateError");
      this.state = "inactive";
      setTimeout(() => {
        for (const data of chunks) this.dispatchEvent(Object.assign(new Event("dataavailable"), { data }));
        this.dispatchEvent(new Event("stop"));
      }, 1);
    }
  };
}

test("voiceMessageName picks the extension by the type without its parameters", () => {
  const cases = [
    ["audio/ogg;codecs=opus", "Voice message.ogg"],
    ["audio/webm;codecs=opus", "Voice message.webm"],
    ["audio/mp4", "Voice message.m4a"],
    ["audio/mp4; codecs=mp4a.40.2", "Voice message.m4a"],
    ["audio/x-unknown", "Voice message.webm"],
    ["", "Voice message.webm"],
    [undefined, "Voice message.webm"],
  ];
  for (const [type, name] of cases) assert.equal(voiceMessageName(type), name, String(type));
});

test("the first supported recording type is asked for, none when nothing is supported", () => {
  assert.deepEqual(RECORDING_TYPES, ["audio/webm;codecs=opus", "audio/ogg;codecs=opus", "audio/mp4"]);
  assert.equal(pickRecordingType(fakeRecorder(["audio/mp4", "audio/ogg;codecs=opus"])), "audio/ogg;codecs=opus");
  assert.equal(pickRecordingType(fakeRecorder(["audio/mp4"])), "audio/mp4");
  assert.equal(pickRecordingType(fakeRecorder([])), "");
  assert.equal(pickRecordingType(null), "");
});

test("a voice call asks for the microphone with echo cancellation and noise suppression only", async () => {
  const md = fakeDevices();
  const stream = await getCallMedia(false, { mediaDevices: md });
  assert.deepEqual(md.asked, [{ audio: { echoCancellation: true, noiseSuppression: true }, video: false }]);
  assert.deepEqual(stream.getTracks().map((t) => t.kind), ["audio"]);
});

test("a video call without a camera comes back with audio only; a refused microphone fails", async () => {
  const md = fakeDevices(["camera"]);
  const stream = await getCallMedia(true, { mediaDevices: md });
  assert.equal(md.asked.length, 2);
  assert.deepEqual(md.asked[0].video, { width: { ideal: 1280 }, height: { ideal: 720 }, facingMode: "user" });
  assert.deepEqual(stream.getTracks().map((t) => t.kind), ["audio"]);
  await assert.rejects(getCallMedia(true, { mediaDevices: fakeDevices(["microphone"]) }));
  await assert.rejects(getCallMedia(false, { mediaDevices: null }));
});

test("screen sharing asks for video at 15 frames a second and no audio", async () => {
  const md = fakeDevices();
  await getScreenMedia({ mediaDevices: md });
  assert.deepEqual(md.asked[0], { video: { frameRate: { ideal: 15, max: 30 } }, audio: false });
  await assert.rejects(getScreenMedia({ mediaDevices: fakeDevices(["screen"]) }));
  await assert.rejects(getScreenMedia({ mediaDevices: {} }));
});

test("canRecord needs capture and a recorder that takes one of the formats", () => {
  assert.equal(canRecord({ mediaDevices: fakeDevices(), MediaRecorder: fakeRecorder(["audio/mp4"]) }), true);
  assert.equal(canRecord({ mediaDevices: fakeDevices(), MediaRecorder: fakeRecorder([]) }), false, "a recorder without encoders");
  assert.equal(canRecord({ mediaDevices: fakeDevices(), MediaRecorder: undefined }), globalThis.MediaRecorder !== undefined);
  assert.equal(canRecord({ mediaDevices: {}, MediaRecorder: fakeRecorder([]) }), false);
});

test("a recording is kept in order, typed by the recorder, and the microphone released", async () => {
  const md = fakeDevices();
  const Recorder = fakeRecorder(["audio/webm;codecs=opus"], [new Blob(["ab"]), new Blob([]), new Blob(["cd"])]);
  const handle = await startRecording({ mediaDevices: md, MediaRecorder: Recorder });
  const rec = Recorder.instances[0];
  assert.equal(rec.options.mimeType, "audio/webm;codecs=opus");
  assert.equal(rec.slice, undefined, "no time slice");
  assert.deepEqual(md.asked[0], { audio: { echoCancellation: true, noiseSuppression: true }, video: false });
  assert.equal(md.streams[0].tracks[0].stopped, false, "open while recording");
  const blob = await handle.stop();
  assert.equal(blob.type, "audio/webm;codecs=opus");
  assert.equal(await blob.text(), "abcd");
  assert.equal(md.streams[0].tracks[0].stopped, true);
  assert.equal(await handle.cancel(), null, "cancel after stop does not fail");
});

test("a recorder supporting only MP4 records MP4; none supported uses its default type", async () => {
  const mp4 = fakeRecorder(["audio/mp4"]);
  const blob = await (await startRecording({ mediaDevices: fakeDevices(), MediaRecorder: mp4 })).stop();
  assert.equal(blob.type, "audio/mp4");
  assert.equal(voiceMessageName(blob.type), "Voice message.m4a");

  const bare = fakeRecorder([]);
  const plain = await (await startRecording({ mediaDevices: fakeDevices(), MediaRecorder: bare })).stop();
  assert.deepEqual(bare.instances[0].options, {});
  assert.equal(plain.type, "audio/webm");

  const ogg = fakeRecorder([], undefined, "audio/ogg");
  assert.equal((await (await startRecording({ mediaDevices: fakeDevices(), MediaRecorder: ogg })).stop()).type, "audio/ogg");
});

test("cancel throws the recording away; stop afterwards gives an empty blob", async () => {
  const md = fakeDevices();
  const handle = await startRecording({ mediaDevices: md, MediaRecorder: fakeRecorder([]) });
  assert.equal(await handle.cancel(), null);
  assert.equal(md.streams[0].tracks[0].stopped, true);
  assert.equal((await handle.stop()).size, 0);
});

test("nothing delivered gives an empty blob; a refused microphone fails to start", async () => {
  const none = fakeRecorder([], []);
  const blob = await (await startRecording({ mediaDevices: fakeDevices(), MediaRecorder: none })).stop();
  assert.equal(blob.size, 0);
  await assert.rejects(startRecording({ mediaDevices: fakeDevices(["microphone"]), MediaRecorder: none }));
  await assert.rejects(startRecording({ mediaDevices: fakeDevices(), MediaRecorder: null }));
});

test("a recorder that stopped by itself still finishes and releases the microphone", async () => {
  const md = fakeDevices();
  const Recorder = fakeRecorder([]);
  const handle = await startRecording({ mediaDevices: md, MediaRecorder: Recorder });
  Recorder.instances[0].stop(); // the device went away
  await new Promise((r) => setTimeout(r, 5));
  const blob = await handle.stop();
  assert.equal(await blob.text(), "abc");
  assert.equal(md.streams[0].tracks[0].stopped, true);
});
