// The one place that opens the microphone, the camera or a screen capture:
// local media for calls, a shared screen, and the voice-message recorder with
// the name a recording is sent under. Holds no state between calls; the web
// view's capture and recording facilities do the work.

// Recording formats tried in this order; the first the recorder supports wins.
export const RECORDING_TYPES = Object.freeze(["audio/webm;codecs=opus", "audio/ogg;codecs=opus", "audio/mp4"]);

const VOICE_AUDIO = Object.freeze({ echoCancellation: true, noiseSuppression: true });
const CALL_VIDEO = Object.freeze({ width: { ideal: 1280 }, height: { ideal: 720 }, facingMode: "user" });
const SCREEN_VIDEO = Object.freeze({ frameRate: { ideal: 15, max: 30 } });

// The page's media facilities; tests hand in their own.
function env(overrides) {
  const g = globalThis;
  return {
    mediaDevices: overrides?.mediaDevices ?? g.navigator?.mediaDevices ?? null,
    MediaRecorder: overrides?.MediaRecorder ?? g.MediaRecorder ?? null,
  };
}

function devices(overrides) {
  const { mediaDevices } = env(overrides);
  if (!mediaDevices || typeof mediaDevices.getUserMedia !== "function") {
    throw new Error("Media capture unavailable");
  }
  return mediaDevices;
}

// Whether this web view can record a voice message at all: it has media
// capture and a recorder that takes one of our formats (a web view can have
// the recorder without any encoder behind it). Where it cannot, the
// microphone button is hidden.
export function canRecord(overrides) {
  const { mediaDevices, MediaRecorder } = env(overrides);
  if (!mediaDevices || typeof mediaDevices.getUserMedia !== "function") return false;
  if (typeof MediaRecorder !== "function") return false;
  if (typeof MediaRecorder.isTypeSupported !== "function") return true;
  return pickRecordingType(MediaRecorder) !== "";
}

// The local stream of a call. A video call falls back to the microphone alone
// when the camera cannot be had; a failure of the microphone reaches the caller.
export async function getCallMedia(video, overrides) {
  const md = devices(overrides);
  if (video) {
    try {
      return await md.getUserMedia({ audio: { ...VOICE_AUDIO }, video: { ...CALL_VIDEO } });
    } catch {
      // No camera, camera blocked or held elsewhere: voice only.
    }
  }
  return md.getUserMedia({ audio: { ...VOICE_AUDIO }, video: false });
}

// One video track of the screen or window the person picks, without audio.
export async function getScreenMedia(overrides) {
  const { mediaDevices } = env(overrides);
  if (!mediaDevices || typeof mediaDevices.getDisplayMedia !== "function") {
    throw new Error("Screen capture unavailable");
  }
  return mediaDevices.getDisplayMedia({ video: { ...SCREEN_VIDEO }, audio: false });
}

// The first recording type this recorder supports, or "" for its default.
export function pickRecordingType(Recorder) {
  if (!Recorder || typeof Recorder.isTypeSupported !== "function") return "";
  for (const type of RECORDING_TYPES) {
    try {
      if (Recorder.isTypeSupported(type)) return type;
    } catch {
      // A recorder that cannot answer supports nothing we ask for.
    }
  }
  return "";
}

// Opens the microphone and starts recording at once. The handle's `stop`
// answers the recording as one blob (empty when nothing was recorded), its
// `cancel` throws it away; either releases the microphone, and the second
// call of either answers like the first without failing.
export async function startRecording(overrides) {
  const md = devices(overrides);
  const Recorder = env(overrides).MediaRecorder;
  if (typeof Recorder !== "function") throw new Error("Recording unavailable");
  const stream = await md.getUserMedia({ audio: { ...VOICE_AUDIO }, video: false });
  const release = () => {
    for (const track of stream.getTracks()) track.stop();
  };
  let recorder;
  const asked = pickRecordingType(Recorder);
  try {
    recorder = asked ? new Recorder(stream, { mimeType: asked }) : new Recorder(stream);
  } catch (err) {
    release();
    throw err;
  }
  const pieces = [];
  let stopped = false;
  const stoppedNow = new Promise((resolve) => {
    recorder.addEventListener("stop", () => {
      stopped = true;
      resolve();
    });
  });
  recorder.addEventListener("dataavailable", (event) => {
    if (event.data && event.data.size > 0) pieces.push(event.data);
  });
  try {
    recorder.start();
  } catch (err) {
    release();
    throw err;
  }

  let finished = null;
  const finish = async () => {
    if (!stopped && recorder.state !== "inactive") {
      try {
        recorder.stop();
      } catch {
        // Already stopping by itself; the stop notification still comes.
      }
    }
    // A recorder that stopped by itself (the device went away) has already
    // sent its stop notification or is about to.
    if (!stopped && recorder.state === "inactive") await Promise.race([stoppedNow, settleSoon()]);
    else await stoppedNow;
    release();
  };
  const once = () => (finished ??= finish());
  return {
    get type() {
      return recorder.mimeType || asked || "audio/webm";
    },
    async stop() {
      await once();
      return new Blob(pieces, { type: recorder.mimeType || asked || "audio/webm" });
    },
    async cancel() {
      await once();
      pieces.length = 0;
      return null;
    },
  };
}

function settleSoon() {
  return new Promise((resolve) => setTimeout(resolve, 100));
}

// "Voice message." and the extension for the recording's type.
export function voiceMessageName(type) {
  const base = String(type ?? "").split(";")[0].trim().toLowerCase();
  const extension = base === "audio/mp4" ? "m4a" : base === "audio/ogg" ? "ogg" : "webm";
  return "Voice message." + extension;
}
