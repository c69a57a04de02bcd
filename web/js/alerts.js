// Alerts for a person who is not looking: a short synthesised tone and, when
// allowed, a notification for a new message; a repeating ring for a call.
// Notifications never carry what was said. In the desktop program the web
// view's notifications reach the desktop through the shell.

export const TONES = Object.freeze({
  chime: [[0, 880, 0.25, "sine"], [0.12, 1320, 0.25, "sine"]],
  soft: [[0, 523, 0.35, "sine"], [0.18, 659, 0.4, "sine"]],
  pop: [[0, 1200, 0.08, "triangle"], [0.07, 1600, 0.08, "triangle"]],
  bell: [[0, 988, 0.6, "sine"], [0, 1976, 0.35, "sine"]],
});
export const RING_EVERY_MS = 3000;
const REPEAT_GAP = 0.6;
const QUIET = 0.0001;
const LOUD = 0.15;
const ATTACK = 0.02;
const TAIL = 0.05;

let audio = null;
let ringTimer = null;
// Where the page runs, handed over by the controller: whether the person is
// looking elsewhere, and extra notification options (the Android app's icon).
let inBackground = () => globalThis.document?.hidden === true;
let notificationExtras = {};

export function configureAlerts({ background, extras } = {}) {
  if (typeof background === "function") inBackground = background;
  if (extras && typeof extras === "object") notificationExtras = { ...extras };
}

function read(key) {
  try {
    return globalThis.localStorage.getItem(key);
  } catch {
    return null;
  }
}

function write(key, value) {
  try {
    globalThis.localStorage.setItem(key, value);
  } catch {
    // Not kept across pages; the caller keeps showing the choice.
  }
}

function notificationFacility() {
  return typeof globalThis.Notification === "function" ? globalThis.Notification : null;
}

export function preferences() {
  const facility = notificationFacility();
  return {
    sound: (read("alertSound") ?? "1") === "1",
    notify: read("alertNotify") === "1" && facility !== null && facility.permission === "granted",
  };
}

export function setSound(enabled) {
  write("alertSound", enabled ? "1" : "0");
}

export function tone() {
  const name = read("alertTone");
  return name !== null && Object.hasOwn(TONES, name) ? name : "chime";
}

export function setTone(name) {
  if (Object.hasOwn(TONES, name)) write("alertTone", name);
}

export function notificationsBlocked() {
  const facility = notificationFacility();
  return facility !== null && facility.permission === "denied";
}

export async function setNotify(enabled) {
  const facility = notificationFacility();
  if (!enabled || facility === null) {
    write("alertNotify", "0");
    return false;
  }
  let permission = facility.permission;
  if (permission === "default") {
    try {
      permission = await facility.requestPermission();
    } catch {
      permission = "denied";
    }
  }
  const granted = permission === "granted";
  write("alertNotify", granted ? "1" : "0");
  return granted;
}

// Schedules the current tone `times` times; any failure means no sound.
export function playTone(times = 1) {
  try {
    const Context = globalThis.AudioContext || globalThis.webkitAudioContext;
    if (!audio) audio = new Context();
    const start = audio.currentTime;
    for (let i = 0; i < times; i++) {
      for (const [offset, frequency, length, wave] of TONES[tone()]) {
        const at = start + i * REPEAT_GAP + offset;
        const oscillator = audio.createOscillator();
        const gain = audio.createGain();
        oscillator.type = wave;
        oscillator.frequency.value = frequency;
        gain.gain.setValueAtTime(QUIET, at);
        gain.gain.exponentialRampToValueAtTime(LOUD, at + ATTACK);
        gain.gain.exponentialRampToValueAtTime(QUIET, at + length);
        oscillator.connect(gain);
        gain.connect(audio.destination);
        oscillator.start(at);
        oscillator.stop(at + length + TAIL);
      }
    }
  } catch {
    // No audio output or no audio facility: silence.
  }
}

export function preview() {
  playTone(1);
}

function notify(body) {
  const Facility = notificationFacility();
  if (!Facility) return;
  try {
    const note = new Facility("Quillo", { body, tag: "quillo", ...notificationExtras });
    note.onclick = () => {
      try {
        globalThis.focus?.();
      } finally {
        note.close();
      }
    };
  } catch {
    // Some browsers allow notifications only from a service worker.
  }
}

export function alertMessage() {
  if (!inBackground()) return;
  const { sound, notify: show } = preferences();
  if (sound) playTone(1);
  if (show) notify("New message");
}

export function startRinging() {
  stopRinging();
  const { sound, notify: show } = preferences();
  if (show && inBackground()) notify("Incoming call");
  if (!sound) return;
  playTone(2);
  ringTimer = setInterval(() => playTone(2), RING_EVERY_MS);
}

export function stopRinging() {
  if (ringTimer !== null) clearInterval(ringTimer);
  ringTimer = null;
}
