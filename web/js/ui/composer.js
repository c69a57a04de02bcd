// The composer: the growing message box and its keys, Send, the reply and
// edit bars, the staged attachments (attach button, paste, drop anywhere on
// the page) and the recording bar's buttons.

import { el, icon } from "../dom.js";
import { MAX_FILE_SIZE } from "../config.js";
import { composerEnabled } from "./screens.js";
import { addSystem, formatBytes, removeDivider, onClear } from "./message-list.js";
import { initEmojiPicker, closeEmojiPicker, emojiPickerOpen } from "./emoji-picker.js";

export const MAX_INPUT_HEIGHT = 160;
const FILE_ICON = ["M6 2h8l5 5v15H6z", "M14 2v5h5"];

const $ = (id) => document.getElementById(id);

let callbacks = {};
const staged = []; // { file, preview }
let editingMode = false;
let dragDepth = 0;

function call(name, ...args) {
  const callback = callbacks[name];
  return typeof callback === "function" ? callback(...args) : undefined;
}

const box = () => $("messageInput");

// Sets the box's height to what its text needs, up to MAX_INPUT_HEIGHT.
export function resizeBox() {
  const input = box();
  if (!input) return;
  input.style.height = "auto";
  const style = getComputedStyle(input);
  const border = parseFloat(style.borderTopWidth) + parseFloat(style.borderBottomWidth) || 0;
  const needed = input.scrollHeight + border;
  input.style.height = `${Math.min(needed, MAX_INPUT_HEIGHT)}px`;
  input.style.overflowY = needed > MAX_INPUT_HEIGHT ? "auto" : "hidden";
}

function changed() {
  resizeBox();
  call("onTyping", box().value.trim() !== "");
}

function isPicture(file) {
  return typeof file.type === "string" && file.type.startsWith("image/");
}

function renderStaged() {
  const area = $("attachments");
  const listEl = $("attachmentList");
  if (!area || !listEl) return;
  listEl.replaceChildren(
    ...staged.map((item) => {
      const name = item.file.name || "file";
      const preview = item.preview
        ? el("img", { className: "attachment-preview", src: item.preview, alt: "" })
        : el("span", { className: "attachment-icon" }, [icon("0 0 24 24", FILE_ICON)]);
      const remove = el("button", { type: "button", className: "attachment-remove", title: "Remove " + name, attrs: { "aria-label": "Remove " + name } }, ["✕"]);
      remove.addEventListener("click", () => unstage(item));
      return el("li", { className: "attachment-chip" }, [
        preview,
        el("span", { className: "attachment-name" }, [name]),
        el("span", { className: "attachment-size" }, [formatBytes(item.file.size)]),
        remove,
      ]);
    }),
  );
  const pictures = staged.some((item) => isPicture(item.file));
  const others = staged.some((item) => !isPicture(item.file));
  const originalRow = $("originalRow");
  if (originalRow) originalRow.hidden = !pictures;
  const note = $("fileDetailsNote");
  if (note) {
    note.textContent = "Files are sent as they are, with their name and any details inside them, like a document\u2019s author.";
    note.hidden = !others;
  }
  area.hidden = staged.length === 0;
}

function unstage(item) {
  const at = staged.indexOf(item);
  if (at < 0) return;
  staged.splice(at, 1);
  if (item.preview) URL.revokeObjectURL(item.preview);
  renderStaged();
}

function clearStaged() {
  for (const item of staged) if (item.preview) URL.revokeObjectURL(item.preview);
  staged.length = 0;
  const toggle = $("originalToggle");
  if (toggle) toggle.checked = false;
  renderStaged();
}

// Stages files for sending; a file over the size limit is refused with a line.
export function stageFiles(files) {
  for (const file of files) {
    if (file.size > MAX_FILE_SIZE) {
      addSystem(`\u201C${file.name}\u201D is larger than ${formatBytes(MAX_FILE_SIZE)}, so it can\u2019t be sent.`);
      continue;
    }
    staged.push({ file, preview: isPicture(file) ? URL.createObjectURL(file) : null });
  }
  renderStaged();
  box()?.focus();
}

function submit() {
  if (!composerEnabled()) return;
  const input = box();
  const text = input.value.trim();
  if (editingMode) {
    if (text === "") return;
    call("onSend", text, [], false);
    return;
  }
  if (text === "" && staged.length === 0) return;
  const files = staged.map((item) => item.file);
  const original = $("originalToggle")?.checked === true;
  clearStaged();
  $("replyBar").hidden = true;
  removeDivider();
  input.value = "";
  resizeBox();
  call("onSend", text, files, original);
}

function onKey(event) {
  if (event.key === "Enter" && !event.shiftKey) {
    if (event.isComposing || event.keyCode === 229) return;
    event.preventDefault();
    submit();
  } else if (event.key === "Escape" && editingMode && !emojiPickerOpen()) {
    event.preventDefault();
    call("onCancelEdit");
  } else if (event.key === "ArrowUp" && !editingMode && box().value === "" && staged.length === 0) {
    event.preventDefault();
    call("onEditLast");
  }
}

const carriesFiles = (event) => Array.from(event.dataTransfer?.types ?? []).includes("Files");

function wireDrop() {
  const overlay = () => $("dropOverlay");
  document.addEventListener("dragenter", (event) => {
    if (!carriesFiles(event)) return;
    event.preventDefault();
    dragDepth += 1;
    if (composerEnabled() && overlay()) overlay().hidden = false;
  });
  document.addEventListener("dragover", (event) => {
    if (!carriesFiles(event)) return;
    event.preventDefault();
    if (event.dataTransfer) event.dataTransfer.dropEffect = composerEnabled() ? "copy" : "none";
  });
  document.addEventListener("dragleave", (event) => {
    if (!carriesFiles(event)) return;
    event.preventDefault();
    dragDepth = Math.max(0, dragDepth - 1);
    if (dragDepth === 0 && overlay()) overlay().hidden = true;
  });
  document.addEventListener("drop", (event) => {
    if (!carriesFiles(event)) return;
    event.preventDefault();
    dragDepth = 0;
    if (overlay()) overlay().hidden = true;
    if (composerEnabled()) stageFiles(Array.from(event.dataTransfer.files ?? []));
  });
}

export function initComposer(given) {
  callbacks = given ?? {};
  const input = box();
  if (!input) return;
  input.addEventListener("keydown", onKey);
  input.addEventListener("input", changed);
  $("sendButton")?.addEventListener("click", submit);
  const fileInput = $("fileInput");
  $("attachButton")?.addEventListener("click", () => fileInput?.click());
  fileInput?.addEventListener("change", () => {
    const files = Array.from(fileInput.files ?? []);
    fileInput.value = "";
    if (composerEnabled() && files.length) stageFiles(files);
  });
  document.addEventListener("paste", (event) => {
    if (!composerEnabled()) return;
    const files = Array.from(event.clipboardData?.files ?? []);
    if (!files.length) return;
    event.preventDefault();
    stageFiles(files);
  });
  wireDrop();
  $("replyCancel")?.addEventListener("click", () => {
    clearReply();
    call("onCancelReply");
  });
  $("editCancel")?.addEventListener("click", () => call("onCancelEdit"));
  $("micButton")?.addEventListener("click", () => call("onRecord", "start"));
  $("recordCancel")?.addEventListener("click", () => call("onRecord", "cancel"));
  $("recordSend")?.addEventListener("click", () => call("onRecord", "send"));
  initEmojiPicker({ insert: insertAtCaret });
  onClear(resetComposer);
  renderStaged();
  resizeBox();
}

// Replaces the box's selection (or inserts at the caret) as if typed.
function insertAtCaret(text) {
  const input = box();
  input.focus();
  const start = input.selectionStart ?? input.value.length;
  const end = input.selectionEnd ?? start;
  input.setRangeText(text, start, end, "end");
  changed();
}

// ---- edit mode and the reply bar ----

export function startEdit(text) {
  editingMode = true;
  $("replyBar").hidden = true;
  $("editBar").hidden = false;
  for (const id of ["attachButton", "micButton"]) if ($(id)) $(id).disabled = true;
  const input = box();
  input.value = text;
  resizeBox();
  input.focus();
  input.setSelectionRange(input.value.length, input.value.length);
}

export function clearEdit() {
  const was = editingMode;
  editingMode = false;
  $("editBar").hidden = true;
  if (was) for (const id of ["attachButton", "micButton"]) if ($(id)) $(id).disabled = !composerEnabled();
  box().value = "";
  resizeBox();
}

export function isEditing() {
  return editingMode;
}

export function setReply(quote) {
  $("replyLabel").textContent = quote?.label ?? "";
  $("replySnippet").textContent = quote?.snippet ?? "";
}

export function startReply(quote) {
  setReply(quote);
  $("replyBar").hidden = false;
  box().focus();
}

export function clearReply() {
  $("replyBar").hidden = true;
}

// ---- the recording bar ----

export function showRecording(recording) {
  $("composer").hidden = recording === true;
  $("recordingBar").hidden = recording !== true;
  if (recording === true) setRecordingTime(0);
}

export function setRecordingTime(ms) {
  const seconds = Math.max(0, Math.floor(ms / 1000));
  $("recordingTime").textContent = `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, "0")}`;
}

// The chat ended: staged files, edit mode, the reply bar and the picker go.
export function resetComposer() {
  clearStaged();
  if (editingMode) clearEdit();
  editingMode = false;
  $("editBar").hidden = true;
  clearReply();
  closeEmojiPicker();
  const input = box();
  if (input) {
    input.value = "";
    resizeBox();
  }
}
