// The page's entry: builds the chat controller over the real page, service and
// peer connection, hands the page its callbacks, and starts the chat.

import * as ui from "./ui.js";
import * as platform from "./platform.js";
import { initTheme } from "./theme.js";
import { alertMessage, configureAlerts } from "./alerts.js";
import { connectSignaling } from "./signaling.js";
import { Connection } from "./connection.js";
import { randomSecret } from "./secure-channel.js";
import { decodeBase64Url, encodeBase64Url } from "./bytes.js";
import { createController } from "./chat/controller.js";
import { watchBackground } from "./chat/conversation-link.js";
import { Call } from "./call.js";
import { initDesktop } from "./desktop.js";

// Every module the page starts with has been fetched and run by now (the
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

const chat = createController({
  ui,
  platform,
  page,
  connectSignaling,
  Connection,
  Call,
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
watchBackground(ui, platform);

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
