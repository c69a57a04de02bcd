// File cards in the message list: a picture, a voice player or a file label,
// the transfer's progress with speed and time left, "Cancel", the caption,
// and what a finished, sent or cancelled card shows.

import { el, icon } from "../dom.js";
import { LatestEvery, TransferMeter, timeLeft } from "../transfer.js";
import { voicePlayer } from "../voice-player.js";
import { addImage } from "../viewer.js";
import { richText } from "./rich-text.js";
import { list, call } from "./list-state.js";
import { addRow } from "./message-rows.js";
import { attachUrl, formatBytes, markSent } from "./message-list.js";
import { autoLoadPreference } from "./settings.js";

export const PROGRESS_TEXT_MS = 250;
export const RATE_AFTER_MS = 1000;
// The bar moves at most this often (in the desktop web view each move costs a
// repaint as dear as the chunk's own work).
export const PROGRESS_BAR_MS = 100;
const FILE_ICON = ["M6 2h8l5 5v15H6z", "M14 2v5h5"];

const clock = () => (globalThis.performance ? performance.now() : Date.now());

// The picture, player or label of a card. `url` may be null (not yet here).
function drawBody(entry, url) {
  const { kind, name, size, mine } = entry;
  if (kind === "image" && url) {
    const button = el(
      "button",
      { type: "button", className: "file-thumb", attrs: { "aria-label": "Open " + name } },
      [el("img", { src: url, alt: name, draggable: false })],
    );
    addImage(button, {
      url,
      name,
      size: formatBytes(size),
      mine,
      time: () => entry.row?.querySelector(".meta time")?.textContent ?? "",
    });
    return button;
  }
  if (kind === "audio" && url) return voicePlayer(url, list.urls.get(url) ?? null);
  const label = el("div", { className: "file-label" }, [
    icon("0 0 24 24", FILE_ICON),
    el("div", { className: "file-label-text" }, [
      el("span", { className: "file-name", title: name }, [name]),
      el("span", { className: "file-size" }, [formatBytes(size)]),
    ]),
  ]);
  if (url && !mine) {
    label.append(el("a", { className: "file-download", href: url, download: name }, ["Download"]));
  }
  return label;
}

// Puts the body in place and gives the card the look that goes with it.
function showBody(entry, url) {
  const body = drawBody(entry, url);
  entry.body.replaceWith(body);
  entry.body = body;
  const pictureAlone = entry.kind === "image" && !!url;
  entry.card.classList.toggle("image-only", pictureAlone);
  entry.card.classList.toggle("has-player", entry.kind === "audio" && !!url);
  if (entry.captionBubble) entry.captionBubble.hidden = !pictureAlone;
  if (entry.captionInside) entry.captionInside.hidden = pictureAlone;
}

// A single button standing in for the other person's picture or recording
// until it is pressed: nothing decodes their media before that.
function showLoadButton(entry, url) {
  const text = entry.kind === "image" ? `Show image (${formatBytes(entry.size)})` : "Load voice message";
  const button = el("button", { type: "button", className: "file-load" }, [text]);
  button.addEventListener("click", () => {
    if (!entry.card.isConnected) return;
    showBody(entry, url);
    if (entry.kind === "image") entry.body.focus?.({ preventScroll: true });
  });
  entry.body.replaceWith(button);
  entry.body = button;
}

function finish(entry) {
  entry.finished = true;
  entry.barShown.stop();
  entry.progress.hidden = true;
}

// addFile({ id, from, name, size, kind, caption, url }): a file card.
export function addFile({ id, from, name, size, kind, caption = "", url = null }) {
  if (list.rows.has(id)) return;
  const mine = from === "me";
  const bar = el("progress", { max: 1, value: 0 });
  const status = el("span", { className: "file-status" }, [mine ? "Sending\u2026" : "Receiving\u2026"]);
  const cancel = el("button", { type: "button", className: "file-cancel" }, ["Cancel"]);
  cancel.addEventListener("click", () => call("onCancelFile", id));
  const progress = el("div", { className: "file-progress" }, [
    bar,
    el("div", { className: "file-status-line" }, [status, cancel]),
  ]);
  const placeholder = el("div");
  const captionInside = caption ? el("div", { className: "file-caption text" }, richText(caption)) : null;
  const card = el("div", { className: "file-card" }, [placeholder, progress, captionInside]);
  const captionBubble = caption ? el("div", { className: "bubble file-caption-bubble" }, [el("div", { className: "text" }, richText(caption))]) : null;
  const content = captionBubble ? el("div", { className: "file-with-caption" }, [card, captionBubble]) : card;

  const entry = {
    card,
    body: placeholder,
    progress,
    bar,
    status,
    cancel,
    mine,
    size,
    kind,
    name,
    meter: new TransferMeter(size, clock()),
    startedAt: clock(),
    textAt: -Infinity,
    barShown: new LatestEvery(PROGRESS_BAR_MS, (value) => (bar.value = value), { clock }),
    finished: false,
    captionInside,
    captionBubble,
    row: null,
  };
  showBody(entry, url);
  list.files.set(id, entry);
  const row = addRow({ id, mine, content, text: caption });
  entry.row = row.row;
  if (url) attachUrl(id, url);
}

export function setFileProgress(id, fraction) {
  const entry = list.files.get(id);
  if (!entry || entry.finished) return;
  const value = Math.max(0, Math.min(1, Number(fraction) || 0));
  entry.barShown.set(value, value >= 1);
  const now = clock();
  const { rate, secondsLeft } = entry.meter.update(value * entry.size, now);
  if (now - entry.textAt < PROGRESS_TEXT_MS) return;
  entry.textAt = now;
  let text = `${entry.mine ? "Sending" : "Receiving"} ${Math.floor(value * 100)}%`;
  if (now - entry.startedAt >= RATE_AFTER_MS && rate > 0) {
    text += ` \u00b7 ${formatBytes(Math.round(rate))}/s \u00b7 ${timeLeft(secondsLeft)}`;
  }
  entry.status.textContent = text;
}

// A received file is complete: `url` its object address.
export function completeFile(id, { url, kind, name, size }) {
  const entry = list.files.get(id);
  if (!entry) return;
  finish(entry);
  attachUrl(id, url);
  Object.assign(entry, { kind: kind ?? entry.kind, name: name ?? entry.name, size: size ?? entry.size });
  const media = entry.kind === "image" || entry.kind === "audio";
  if (entry.mine || !url || !media || autoLoadPreference()) showBody(entry, url);
  else showLoadButton(entry, url);
}

// state: "sent", "cancelled" or "cancelled-by-peer".
export function setFileState(id, state) {
  const entry = list.files.get(id);
  const row = list.rows.get(id);
  if (!entry) return;
  finish(entry);
  if (state === "sent") {
    markSent(id);
    return;
  }
  entry.card.classList.add("cancelled");
  entry.status.textContent = state === "cancelled-by-peer" ? "Cancelled by them" : "Cancelled";
  entry.progress.hidden = false;
  entry.bar.hidden = true;
  entry.cancel.hidden = true;
  if (row?.tick) {
    row.tick.remove();
    row.tick = null;
  }
}

// Hides the microphone button where this web view cannot record.
export function setRecordingAvailable(available) {
  const button = document.getElementById("micButton");
  if (button) button.hidden = available !== true;
}
