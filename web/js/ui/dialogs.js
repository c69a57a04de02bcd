// Modal dialogs: opening and closing them, the two-answer question (`choose`),
// the app's confirmation question (`ask`) and closing the topmost layer.

const $ = (id) => document.getElementById(id);

export function openDialog(id) {
  const dialog = $(id);
  if (dialog && !dialog.open) dialog.showModal();
  return dialog;
}

export function closeDialog(dialog) {
  if (dialog && dialog.open) dialog.close();
}

export function openDialogs() {
  return [...document.querySelectorAll("dialog")].filter((d) => d.open);
}

export function closeAllDialogs() {
  for (const dialog of openDialogs()) dialog.close();
}

// Every element marked to close closes the dialog it sits in.
export function wireClosers() {
  for (const button of document.querySelectorAll("dialog [data-close]")) {
    button.addEventListener("click", () => closeDialog(button.closest("dialog")));
  }
}

// ---- the two-answer question ----

let settleChoice = null;

function finishChoice(confirmed) {
  const settle = settleChoice;
  settleChoice = null;
  if (!settle) return;
  settle({ confirmed, remember: $("choiceRemember").checked });
  closeDialog($("choiceDialog"));
}

export function wireChoice() {
  $("choiceConfirm").addEventListener("click", () => finishChoice(true));
  $("choiceCancel").addEventListener("click", () => finishChoice(false));
  // A dialog's "close" event comes a task after it closed: by then the next
  // question may have opened it again, and that one is still unanswered.
  $("choiceDialog").addEventListener("close", () => {
    if (!$("choiceDialog").open) finishChoice(false);
  });
}

// choose({ title, text, detail, confirm, cancel, remember }) → { confirmed, remember }.
export function choose({ title, text, detail = "", confirm, cancel, remember = false }) {
  finishChoice(false);
  $("choiceTitle").textContent = title;
  $("choiceText").textContent = text;
  const detailLine = $("choiceDetail");
  detailLine.textContent = detail;
  detailLine.hidden = !detail;
  $("choiceRemember").checked = false;
  $("choiceRememberRow").hidden = !remember;
  $("choiceConfirm").textContent = confirm;
  $("choiceCancel").textContent = cancel;
  const answer = new Promise((resolve) => {
    settleChoice = resolve;
  });
  openDialog("choiceDialog");
  return answer;
}

// ---- the app's confirmation question ----

let settleAsk = null;
let askWired = false;

function finishAsk(value) {
  const settle = settleAsk;
  settleAsk = null;
  closeDialog($("appConfirmDialog"));
  if (settle) settle(value);
}

// ask(title, text, button) → true only when the danger button was pressed.
export function ask(title, text, button) {
  if (!askWired) {
    askWired = true;
    $("appConfirmButton").addEventListener("click", () => finishAsk(true));
    $("appConfirmDialog").addEventListener("close", () => {
      if (!$("appConfirmDialog").open) finishAsk(false);
    });
  }
  finishAsk(false);
  $("appConfirmTitle").textContent = title;
  $("appConfirmText").textContent = text;
  $("appConfirmButton").textContent = button;
  const answer = new Promise((resolve) => {
    settleAsk = resolve;
  });
  openDialog("appConfirmDialog");
  return answer;
}

// ---- the topmost layer (the phone's Back) ----

function closePopup(id) {
  const popup = $(id);
  if (!popup || popup.hidden) return false;
  popup.hidden = true;
  return true;
}

export function closeMessageMenu() {
  return closePopup("messageMenu");
}

export function closeTopLayer() {
  if (closePopup("messageMenu")) return true;
  if (closePopup("emojiPicker")) return true;
  const open = openDialogs();
  if (open.length === 0) return false;
  const atCentre = document.elementFromPoint(window.innerWidth / 2, window.innerHeight / 2)?.closest("dialog");
  const target = atCentre && atCentre.open ? atCentre : open[open.length - 1];
  target.close();
  return true;
}
