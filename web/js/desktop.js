// Everything the page does only inside the desktop program: the window's own
// buttons and drag region, the app settings and their toggles, the first-run
// welcome, the privacy blur, the question before quitting or starting over
// ends a chat, the update bar, the keyboard shortcuts and the web view's
// context menu. It reaches the native side only through `platform`'s
// commands and the page hooks it defines, and never imports the controller:
// the controller starts it with what it needs.
//
// `ask` (the confirmation question) is shared with the controller, which uses
// it elsewhere too.

import { appInvoke, appOs, onAppBackground } from "./platform.js";
import { preferences, setNotify } from "./alerts.js";
import { ask, closeDialog, openDialog } from "./ui/dialogs.js";

export { ask };

const $ = (id) => document.getElementById(id);

const SETTING_FIELDS = ["closeToTray", "blockScreenshots", "privacyBlur", "launchAtStartup", "welcomed", "trayNoticeShown"];

let settings = {};
let shielded = false;

// ---- window buttons and drag region ----

function wireWindow() {
  const controls = $("windowControls");
  controls.hidden = false;
  for (const button of controls.querySelectorAll("[data-window-action]")) {
    button.addEventListener("click", () => {
      appInvoke("window_action", { action: button.dataset.windowAction }).catch(() => {});
    });
  }
  // The title bar moves the window and maximizes it on a double click,
  // except on its buttons and other controls.
  const interactive = "button, a, input, textarea, select, [role='button'], [contenteditable]";
  for (const region of document.querySelectorAll("[data-drag-region]")) {
    region.addEventListener("mousedown", (event) => {
      if (event.button !== 0 || event.detail > 1 || event.target.closest(interactive)) return;
      appInvoke("window:start-dragging").catch(() => {});
    });
    region.addEventListener("dblclick", (event) => {
      if (event.target.closest(interactive)) return;
      appInvoke("window:toggle-maximize").catch(() => {});
    });
  }
}

// ---- app settings ----

function appToggles() {
  return [...document.querySelectorAll("input[type='checkbox'][data-app-setting]")];
}

// The first piece of visible text inside `node`.
function firstText(node) {
  const walker = document.createTreeWalker(node, NodeFilter.SHOW_TEXT);
  for (let text = walker.nextNode(); text; text = walker.nextNode()) {
    if (text.data.trim() !== "") return text;
  }
  return null;
}

function adaptToLinux() {
  if (appOs !== "linux") return;
  for (const box of appToggles()) {
    const label = box.closest("label");
    if (!label) continue;
    if (box.dataset.appSetting === "blockScreenshots") label.hidden = true;
    if (box.dataset.appSetting === "launchAtStartup") {
      const text = firstText(label);
      if (text) text.data = "Start when you log in ";
    }
  }
}

function render() {
  for (const box of appToggles()) box.checked = settings[box.dataset.appSetting] === true;
  $("sharingNote").textContent =
    settings.blockScreenshots === true
      ? "You're sharing your screen · Quillo itself stays hidden from it"
      : "You're sharing your screen";
}

// Saves one field. A failed save keeps the stored record (and says nothing).
async function save(field, value) {
  if (!SETTING_FIELDS.includes(field)) return;
  try {
    const stored = await appInvoke("set_settings", { settings: { ...settings, [field]: value } });
    if (stored && typeof stored === "object") settings = stored;
  } catch {
    // The toggle goes back to the stored value below.
  }
}

function wireToggles() {
  for (const box of appToggles()) {
    box.addEventListener("change", async () => {
      await save(box.dataset.appSetting, box.checked);
      render();
    });
  }
}

// ---- the first-run welcome ----

function wireWelcome() {
  const dialog = $("welcomeDialog");
  $("welcomeDone").addEventListener("click", async () => {
    const granted = await setNotify($("welcomeNotify").checked);
    $("notifyToggle").checked = granted;
    closeDialog(dialog);
  });
  // Closing by the button or by Escape: shown once.
  dialog.addEventListener("close", () => save("welcomed", true));
  if (settings.welcomed !== true) {
    $("welcomeNotify").checked = preferences().notify;
    openDialog("welcomeDialog");
  }
}

// ---- privacy blur ----

function cover() {
  if (settings.privacyBlur !== true || shielded) return;
  shielded = true;
  $("privacyShield").hidden = false;
  document.documentElement.classList.add("shielded");
}

function stop(event) {
  event.preventDefault();
  event.stopImmediatePropagation();
}

// The press that uncovered the page, until its release and click are over.
let swallowing = false;

function onPress(event) {
  if (shielded) {
    // The first click or key press only uncovers the page.
    stop(event);
    shielded = false;
    $("privacyShield").hidden = true;
    document.documentElement.classList.remove("shielded");
    swallowing = true;
  } else if (swallowing) {
    stop(event);
  }
}

function onRelease(event) {
  if (!swallowing) return;
  stop(event);
  if (event.type === "click" || event.type === "keyup") swallowing = false;
  // A press dragged away never clicks: the gesture still ends here.
  else if (event.type === "mouseup") setTimeout(() => (swallowing = false), 0);
}

function wireShield() {
  onAppBackground(cover);
  for (const type of ["pointerdown", "mousedown", "keydown"]) window.addEventListener(type, onPress, { capture: true });
  for (const type of ["pointerup", "mouseup", "click", "auxclick", "keyup"])
    window.addEventListener(type, onRelease, { capture: true });
}

// ---- update bar ----

function showUpdate(update) {
  if (!update || typeof update.version !== "string") return;
  $("updateText").textContent = "Version " + update.version + " of Quillo is ready.";
  $("updateInstall").hidden = false;
  $("updateLater").hidden = false;
  $("updateBar").hidden = false;
}

function wireUpdates(busy, leave) {
  window.quilloUpdateAvailable = showUpdate;
  appInvoke("get_update").then(showUpdate, () => {});
  $("updateLater").addEventListener("click", () => {
    $("updateBar").hidden = true;
  });
  $("updateInstall").addEventListener("click", async () => {
    if (busy()) {
      const go = await ask(
        "Update now?",
        "The app restarts to update, which ends this chat for both of you.",
        "End chat and update",
      );
      if (!go) return;
      await leave();
    }
    $("updateText").textContent = "Downloading the update…";
    $("updateInstall").hidden = true;
    $("updateLater").hidden = true;
    try {
      await appInvoke("install_update");
    } catch {
      $("updateText").textContent = "The update couldn’t be installed. It will be offered again later.";
      $("updateLater").hidden = false;
    }
  });
}

// ---- context menu, quitting, shortcuts ----

function wireContextMenu() {
  document.addEventListener("contextmenu", (event) => {
    if (event.defaultPrevented) return;
    const target = event.target instanceof Element ? event.target : null;
    if (target?.closest("input, textarea, [contenteditable='true'], [contenteditable='']")) return;
    const selection = window.getSelection?.();
    if (selection && selection.toString() !== "") return;
    event.preventDefault();
  });
}

function wireQuit(busy, leave) {
  window.quilloRequestQuit = async () => {
    if (busy()) {
      const quit = await ask(
        "End this chat and quit?",
        "The chat ends for both of you and its messages are cleared.",
        "End chat and quit",
      );
      if (!quit) return;
      await leave();
    }
    appInvoke("quit_app").catch(() => {});
  };
}

function wireShortcuts(busy, leave, newChat, openSettings) {
  document.addEventListener("keydown", async (event) => {
    if (!event.ctrlKey || event.altKey || event.metaKey || event.shiftKey) return;
    if (event.key === ",") {
      event.preventDefault();
      openSettings();
    } else if (event.key === "n" || event.key === "N") {
      event.preventDefault();
      if (busy()) {
        const go = await ask(
          "Start a new chat?",
          "This chat ends for both of you and its messages are cleared.",
          "End chat and start new",
        );
        if (!go) return;
        await leave();
      }
      newChat();
    }
  });
}

// Started once by the controller in the desktop program.
export async function initDesktop({ busy, leave, newChat, openSettings }) {
  wireWindow();
  $("appSettings").hidden = false;
  $("backgroundLegend").textContent = "When the window is in the background";
  adaptToLinux();
  settings = await appInvoke("get_settings");
  render();
  wireToggles();
  wireWelcome();
  wireShield();
  wireUpdates(busy, leave);
  wireContextMenu();
  wireQuit(busy, leave);
  window.quilloOpenSettings = openSettings;
  wireShortcuts(busy, leave, newChat, openSettings);
  document.documentElement.dataset.desktop = "ready";
}
