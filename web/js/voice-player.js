// The voice-message player drawn in a message card: play/pause, a bar to seek
// with and a time showing the length while idle and the position while
// playing. Only one voice message plays at a time. The length is read from the
// recording's own bytes where it can be (many recordings state none), else the
// web view's player gives it, if need be after a probing seek past the end.

import { el, icon } from "./dom.js";
import { audioLength } from "./audio-length.js";

export const NO_LENGTH = "\u2013:\u2013\u2013";
export const PROBE_MS = 8000;
export const MAX_READ = 8 * 1024 * 1024;
export const PLAY = "M8 5.14v13.72a1 1 0 0 0 1.52.85l10.78-6.86a1 1 0 0 0 0-1.7L9.52 4.29A1 1 0 0 0 8 5.14z";
export const PAUSE = "M7 5h3.5v14H7zm6.5 0H17v14h-3.5z";

let playing = null;

// Whole minutes, a colon and two-digit whole seconds; fractions are cut off.
export function formatDuration(seconds) {
  const whole = Math.max(0, Math.floor(Number(seconds) || 0));
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, "0")}`;
}

// The player element for one recording: its object address and, when at hand,
// the file behind it (read for its length).
export function voicePlayer(url, file) {
  const audio = el("audio", { preload: "auto", src: url });
  const playIcon = icon("0 0 24 24", PLAY);
  playIcon.classList.add("voice-icon-play");
  const pauseIcon = icon("0 0 24 24", PAUSE);
  pauseIcon.classList.add("voice-icon-pause");
  const button = el("button", { type: "button", className: "voice-play", attrs: { "aria-label": "Play" } }, [
    playIcon,
    pauseIcon,
  ]);
  const seek = el("input", {
    type: "range",
    className: "voice-seek",
    min: "0",
    max: "1",
    step: "any",
    value: "0",
    disabled: true,
    attrs: { "aria-label": "Position" },
  });
  const time = el("span", { className: "voice-time" }, NO_LENGTH);
  const root = el("div", { className: "voice-player" }, [audio, button, seek, time]);

  let fileLength = 0;
  let probing = false;
  let probeTimer = null;
  let frame = null;

  const playerLength = () => (Number.isFinite(audio.duration) && audio.duration > 0 ? audio.duration : 0);
  const length = () => fileLength || playerLength();

  function render() {
    const total = length();
    const fraction = total > 0 ? Math.min(1, audio.currentTime / total) : 0;
    seek.value = String(fraction);
    seek.style.setProperty("--progress", String(fraction));
    seek.disabled = !(playerLength() > 0 && audio.seekable && audio.seekable.length > 0);
    const idle = audio.paused && audio.currentTime === 0;
    if (idle) time.textContent = total > 0 ? formatDuration(total) : NO_LENGTH;
    else time.textContent = formatDuration(audio.currentTime);
  }

  function showPlaying(on) {
    root.classList.toggle("playing", on);
    button.setAttribute("aria-label", on ? "Pause" : "Play");
  }

  function endProbe() {
    if (!probing) return;
    probing = false;
    if (probeTimer !== null) clearTimeout(probeTimer);
    probeTimer = null;
    if (audio.currentTime !== 0) audio.currentTime = 0;
    render();
  }

  function tick() {
    frame = null;
    render();
    if (!audio.paused) frame = requestAnimationFrame(tick);
  }

  button.addEventListener("click", () => {
    endProbe();
    if (audio.paused) {
      const started = audio.play();
      if (started && typeof started.catch === "function") started.catch(() => {});
    } else {
      audio.pause();
    }
  });

  audio.addEventListener("play", () => {
    if (playing && playing !== audio) playing.pause();
    playing = audio;
    showPlaying(true);
    if (frame === null) frame = requestAnimationFrame(tick);
  });
  audio.addEventListener("pause", () => {
    if (playing === audio) playing = null;
    showPlaying(false);
    render();
  });
  audio.addEventListener("ended", () => {
    audio.currentTime = 0;
    render();
  });
  seek.addEventListener("input", () => {
    const total = length();
    if (!(total > 0)) return;
    audio.currentTime = Number(seek.value) * total;
    render();
  });

  audio.addEventListener("loadedmetadata", () => {
    if (audio.duration !== Infinity) {
      render();
      return;
    }
    probing = true;
    audio.currentTime = Number.MAX_SAFE_INTEGER;
    if (!audio.seeking) {
      endProbe();
      return;
    }
    probeTimer = setTimeout(endProbe, PROBE_MS);
  });
  audio.addEventListener("durationchange", () => {
    if (probing) {
      if (Number.isFinite(audio.duration)) endProbe();
      return;
    }
    render();
  });
  audio.addEventListener("seeked", () => {
    if (probing && !Number.isFinite(audio.duration)) endProbe();
  });

  if (file && file.size <= MAX_READ) {
    file
      .arrayBuffer()
      .then((buffer) => {
        fileLength = audioLength(new Uint8Array(buffer)) ?? 0;
        render();
      })
      .catch(() => {});
  }
  render();
  return root;
}

// The player now playing, if any (for tests and the page's teardown).
export function currentlyPlaying() {
  return playing;
}
