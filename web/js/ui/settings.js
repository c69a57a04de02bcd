// The settings dialog's own controls: disappearing messages, alerts, read
// receipts and loading media. The "App" group belongs to the desktop module.

import * as alerts from "../alerts.js";

const $ = (id) => document.getElementById(id);

function readFlag(key) {
  try {
    return globalThis.localStorage.getItem(key) === "1";
  } catch {
    return false;
  }
}

function writeFlag(key, on) {
  try {
    globalThis.localStorage.setItem(key, on ? "1" : "0");
  } catch {
    // The choice still applies to this page.
  }
}

// True only when "readReceipts" is stored as "1".
export function readReceiptsPreference() {
  return readFlag("readReceipts");
}

// Read again each time a file from the other person completes.
export function autoLoadPreference() {
  return readFlag("autoLoadMedia");
}

export function disappearRadios() {
  return [...document.querySelectorAll('input[name="disappear"]')];
}

// Checks the radio whose value equals `seconds`, unchecks the others.
export function setDisappearing(seconds) {
  for (const radio of disappearRadios()) radio.checked = Number(radio.value) === seconds;
}

function refreshNotify() {
  $("notifyToggle").checked = alerts.preferences().notify;
  $("notifyBlocked").hidden = !alerts.notificationsBlocked();
}

export function initSettings(callbacks) {
  for (const radio of disappearRadios()) {
    radio.addEventListener("change", () => {
      if (radio.checked) callbacks.onDisappear?.(Number(radio.value));
    });
  }

  const sound = $("soundToggle");
  sound.checked = alerts.preferences().sound;
  sound.addEventListener("change", () => alerts.setSound(sound.checked));

  const current = alerts.tone();
  for (const radio of document.querySelectorAll('input[name="tone"]')) {
    radio.checked = radio.value === current;
    radio.addEventListener("change", () => {
      if (!radio.checked) return;
      alerts.setTone(radio.value);
      alerts.preview();
    });
  }

  const notify = $("notifyToggle");
  refreshNotify();
  notify.addEventListener("change", async () => {
    const on = await alerts.setNotify(notify.checked);
    notify.checked = on;
    $("notifyBlocked").hidden = !alerts.notificationsBlocked();
  });

  const receipts = $("receiptsToggle");
  receipts.checked = readReceiptsPreference();
  receipts.addEventListener("change", () => {
    writeFlag("readReceipts", receipts.checked);
    callbacks.onReadReceipts?.(receipts.checked);
  });

  const autoLoad = $("autoLoadToggle");
  autoLoad.checked = autoLoadPreference();
  autoLoad.addEventListener("change", () => writeFlag("autoLoadMedia", autoLoad.checked));
}

// Refreshed each time the dialog opens (permission may have changed).
export function refreshSettings() {
  refreshNotify();
}
