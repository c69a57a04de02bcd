// Helpers of the file end-to-end tests: files on disk to attach, what the
// page's file cards show, a sine-wave recording for Chromium's fake
// microphone, and the size of a JPEG read from its own header.
import crypto from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { CHROMIUM_ARGS } from "./chat-link-env.js";

export const MiB = 1024 * 1024;

export const sha256 = (bytes) => crypto.createHash("sha256").update(bytes).digest("hex");

export function sha256File(file) {
  const hash = crypto.createHash("sha256");
  const fd = fs.openSync(file, "r");
  const buffer = Buffer.alloc(4 * MiB);
  try {
    for (;;) {
      const n = fs.readSync(fd, buffer, 0, buffer.length, null);
      if (n === 0) break;
      hash.update(buffer.subarray(0, n));
    }
  } finally {
    fs.closeSync(fd);
  }
  return hash.digest("hex");
}

export function tempFolder(label) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `quillo-files-${label}-`));
}

// A file of `size` random bytes at `folder/name`; answers { path, name, size, digest }.
export function randomFile(folder, name, size) {
  const file = path.join(folder, name);
  const fd = fs.openSync(file, "w");
  const hash = crypto.createHash("sha256");
  try {
    for (let left = size; left > 0; ) {
      const chunk = crypto.randomBytes(Math.min(left, 8 * MiB));
      fs.writeSync(fd, chunk);
      hash.update(chunk);
      left -= chunk.length;
    }
  } finally {
    fs.closeSync(fd);
  }
  return { path: file, name, size, digest: hash.digest("hex") };
}

// A mono 16-bit WAV of a 440 Hz tone, `seconds` long, for the fake microphone.
export function toneWav(file, seconds = 10, rate = 48000) {
  const samples = seconds * rate;
  const data = Buffer.alloc(samples * 2);
  for (let i = 0; i < samples; i++) data.writeInt16LE(Math.round(Math.sin((2 * Math.PI * 440 * i) / rate) * 12000), i * 2);
  const header = Buffer.alloc(44);
  header.write("RIFF", 0);
  header.writeUInt32LE(36 + data.length, 4);
  header.write("WAVE", 8);
  header.write("fmt ", 12);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(1, 22);
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(rate * 2, 28);
  header.writeUInt16LE(2, 32);
  header.writeUInt16LE(16, 34);
  header.write("data", 36);
  header.writeUInt32LE(data.length, 40);
  fs.writeFileSync(file, Buffer.concat([header, data]));
  return file;
}

// Chromium with a fake microphone that plays `wav` and no permission prompt.
export async function launchWithMicrophone(wav) {
  const { chromium } = await import("playwright-core");
  return chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      ...CHROMIUM_ARGS,
      "--use-fake-device-for-media-stream",
      "--use-fake-ui-for-media-stream",
      `--use-file-for-fake-audio-capture=${wav}`,
      "--autoplay-policy=no-user-gesture-required",
    ],
  });
}

// Width and height from a JPEG's start-of-frame segment, or null.
export function jpegSize(bytes) {
  const b = Buffer.from(bytes);
  if (b[0] !== 0xff || b[1] !== 0xd8) return null;
  for (let i = 2; i + 9 < b.length; ) {
    if (b[i] !== 0xff) return null;
    const marker = b[i + 1];
    const length = b.readUInt16BE(i + 2);
    if (marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc) {
      return { height: b.readUInt16BE(i + 5), width: b.readUInt16BE(i + 7) };
    }
    i += 2 + length;
  }
  return null;
}

// Page queries about file cards, added to the conversation queries.
export const FILE_QUERIES = `(() => {
  const visible = (node) => !!node && !node.hidden && !node.closest("[hidden]");
  window.__files = {
    cards: () => [...document.querySelectorAll("#messages .msg-row")].filter((r) => r.querySelector(".file-card")).map((row) => {
      const card = row.querySelector(".file-card");
      const status = card.querySelector(".file-status");
      const download = card.querySelector(".file-download");
      const load = card.querySelector(".file-load");
      const img = card.querySelector(".file-thumb img");
      const player = card.querySelector(".voice-player");
      return {
        id: row.dataset.id,
        mine: row.classList.contains("me"),
        name: card.querySelector(".file-name")?.textContent ?? img?.alt ?? null,
        status: visible(status) ? status.textContent : null,
        progress: visible(card.querySelector(".file-progress")),
        cancelled: card.classList.contains("cancelled"),
        download: download ? download.download : null,
        load: load ? load.textContent : null,
        image: !!img,
        voice: player ? { time: player.querySelector(".voice-time").textContent, playing: player.classList.contains("playing") } : null,
        tick: row.querySelector(".tick") ? row.querySelector(".tick").dataset.state || "sending" : null,
      };
    }),
  };
  return true;
})()`;
