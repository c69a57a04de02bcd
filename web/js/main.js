// The page's entry: builds the chat controller over the real page, service and
// peer connection, hands the page its callbacks, and starts the chat.
//
// Only what the first screen (invite, join or end) needs is imported here;
// the connection, the conversation, files, calls and the open chat's part of
// the page load in the background once that screen is drawn (chat/modules.js).

import * as ui from "./ui.js";
import * as platform from "./platform.js";
import { initTheme } from "./theme.js";
import { alertMessage, configureAlerts } from "./alerts.js";
import { connectSignaling } from "./signaling.js";
import { decodeBase64Url, encodeBase64Url } from "./bytes.js";
import { createController } from "./chat/controller.js";
import { chatModules } from "./chat/modules.js";
import { initDesktop } from "./desktop.js";

// Every module the first screen needs has been fetched and run by now (the
// start-up benchmark reads this mark).
globalThis.performance?.mark?.("modules-loaded");

function storage(name) {
  try {
    return window[name] ?? null;
  } catch {
    return null;
  }
}

const page = {
  hash: () => location.hash,
  path: () => location.pathname,
  replaceAddress: (url) => history.replaceState(null, "", url),
  reload: () => location.reload(),
  navigate: (url) => location.assign(url),
  secure: () => window.isSecureContext === true,
  crypto: () => Boolean(globalThis.crypto?.subtle && globalThis.crypto.getRandomValues),
  session: () => storage("sessionStorage"),
  local: () => storage("localStorage"),
};

// Runs `run` once the page has loaded and the screen has been drawn: after
// the load event and the next frame, or a short while after the load event
// where no frame comes (a window started hidden in the tray, a tab in the
// background).
function afterPaint(run) {
  let done = false;
  const once = () => {
    if (done) return;
    done = true;
    run();
  };
  const loaded = () => {
    globalThis.requestAnimationFrame?.(() => setTimeout(once, 0));
    setTimeout(once, 250);
  };
  if (document.readyState === "complete") loaded();
  else addEventListener("load", loaded, { once: true });
}

// The room secret: 16 random bytes.
const randomSecret = () => globalThis.crypto.getRandomValues(new Uint8Array(16));

const chat = createController({
  ui,
  platform,
  page,
  connectSignaling,
  modules: chatModules({ ui, platform }),
  afterPaint,
  secrets: { random: randomSecret, encode: encodeBase64Url, decode: decodeBase64Url },
  alert: alertMessage,
});

configureAlerts({
  background: platform.inBackground,
  extras: platform.appOs === "android" ? { icon: "ic_notification", channelId: "messages" } : {},
});

initTheme(document.getElementById("themeToggle"));

ui.init(chat.callbacks(), {
  app: platform.isApp,
  origin: platform.serverOrigin(),
  copyText:
    platform.appOs === "windows" ? (text) => platform.appInvoke("copy_text", { text }) : undefined,
  onUnread: platform.isDesktopApp
    ? (count) => platform.appInvoke("set_unread", { count }).catch(() => {})
    : undefined,
});

addEventListener("pagehide", () => chat.pageHidden());

if (!platform.isApp) {
  addEventListener("beforeunload", (event) => {
    if (chat.chat.phase !== "open") return;
    event.preventDefault();
    event.returnValue = "";
  });
}

if (platform.isApp) {
  window.quilloOpenInvite = (link) => chat.pasteInvite(link);
}

if (platform.isDesktopApp) {
  // The desktop integration (window buttons, app settings, the quit question,
  // the update bar) starts here, and only in the desktop program.
  initDesktop({ busy: chat.chatBusy, leave: chat.leaveChat, newChat: () => page.navigate("/"), openSettings: ui.openSettings }).catch(
    () => {},
  );
}

chat.start();
document.documentElement.dataset.ready = "true";
globalThis.performance?.mark?.("controller-started");
