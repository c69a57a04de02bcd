// Where the page runs and what that home can do: web site, desktop program or
// phone app. Also the service's origin, the signaling socket's address, invite
// links, background state and calls into the native side. Facts are computed
// once at load; every global may be absent (Node, plain browsers).

import { decodeBase64Url } from "./bytes.js";
import { shellBridge } from "./shell.js";
import { BridgePeerConnection } from "./rtc-bridge.js";

const g = globalThis;

function nonEmptyText(value) {
  return typeof value === "string" && value !== "" ? value : null;
}

// The shell bridge, looked up once at load like every other fact.
const shell = shellBridge();

export const isApp = shell !== null;
export const appOs = isApp ? nonEmptyText(g.__QUILLO_OS__) : null;
export const appVersion = isApp ? nonEmptyText(g.__QUILLO_VERSION__) : null;
export const isMobileApp = appOs === "android" || appOs === "ios";
export const isDesktopApp = isApp && !isMobileApp;
export const usesRtcBridge = isApp && typeof g.RTCPeerConnection !== "function";
export const callsAvailable = !usesRtcBridge;
export const mediaPermissionHint = isApp
  ? "Check that Quillo may use them in your device\u2019s settings."
  : "Check this site\u2019s permissions in your browser.";

let windowFocused = true;
const foregroundListeners = [];
const backgroundListeners = [];

// Room id: a version-4 UUID in lower case.
export const ROOM_ID_PATTERN = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const LOOSE_PAIR = /^#?([0-9a-f-]{36}\.[A-Za-z0-9_-]{22})$/;
const STRICT_FRAGMENT = /^#([0-9a-f-]{36})\.([A-Za-z0-9_-]{22})$/;

// The mobile-browser test. `nav` defaults to the page's navigator.
export function isMobileBrowser(nav = g.navigator) {
  if (isApp || nav === null || nav === undefined) return false;
  const data = nav.userAgentData;
  if (data && typeof data.mobile === "boolean" && data.mobile === true) return true;
  const ua = typeof nav.userAgent === "string" ? nav.userAgent : "";
  if (/android|iphone|ipad|ipod|mobile/i.test(ua)) return true;
  const touchPoints = typeof nav.maxTouchPoints === "number" ? nav.maxTouchPoints : 0;
  return ua.includes("Macintosh") && touchPoints > 1;
}

// Whether this end may be asked about connecting through the service's relay:
// the phone app and mobile browsers only, never the desktop program.
export function offersRelay() {
  if (isApp) return isMobileApp;
  return isMobileBrowser();
}

// Calls a native command through the shell bridge. On the web site it calls
// nothing and resolves with no value. Never throws by itself.
export function appInvoke(command, args, options) {
  if (!shell) return Promise.resolve(undefined);
  try {
    return options === undefined
      ? shell.invoke(command, args ?? {})
      : shell.invoke(command, args ?? {}, options);
  } catch (err) {
    return Promise.reject(err);
  }
}

// Whether a chat can be made here: through the native bridge, or with the
// web view's own peer connection.
export function rtcAvailable() {
  return usesRtcBridge || typeof g.RTCPeerConnection === "function";
}

// The peer connection for the peer link: the native bridge's where the web
// view has none, else the web view's own, made with the same configuration.
export function createPeerConnection(configuration) {
  if (usesRtcBridge) return new BridgePeerConnection(configuration);
  return new g.RTCPeerConnection(configuration);
}

// The service's origin: the injected one when it is a usable http(s) URL,
// otherwise the page's own origin.
export function resolveServerOrigin(appServer, pageOrigin) {
  if (typeof appServer !== "string") return pageOrigin;
  let url;
  try {
    url = new URL(appServer);
  } catch {
    return pageOrigin;
  }
  if (url.protocol !== "https:" && url.protocol !== "http:") return pageOrigin;
  return url.origin;
}

function pageOrigin() {
  try {
    const origin = g.location?.origin;
    return typeof origin === "string" ? origin : "";
  } catch {
    return "";
  }
}

export function serverOrigin() {
  return resolveServerOrigin(g.__QUILLO_SERVER__, pageOrigin());
}

// The signaling socket's address: "http" becomes "ws" ("https" → "wss"), then "/ws".
export function socketUrl(origin) {
  return String(origin).replace(/^http/, "ws") + "/ws";
}

// The invite fragment ("#<room id>.<secret>") of a pasted or handed-over link,
// or null when it is not an invite for the service at `origin`.
export function inviteFragment(link, origin) {
  const text = String(link).trim();
  const bare = LOOSE_PAIR.exec(text);
  if (bare) return "#" + bare[1];
  let url;
  try {
    url = new URL(text);
  } catch {
    return null;
  }
  // An opaque origin ("null") never names a service.
  if (url.origin === "null" || url.origin !== origin) return null;
  const m = LOOSE_PAIR.exec(url.hash);
  if (!m || !url.hash.startsWith("#")) return null;
  return "#" + m[1];
}

// The strict check a starting page applies to its fragment: returns
// { roomId, secret } (secret as its 22-character text) or null.
export function parseInvite(fragment) {
  const m = STRICT_FRAGMENT.exec(String(fragment));
  if (!m || !ROOM_ID_PATTERN.test(m[1])) return null;
  const bytes = decodeBase64Url(m[2]);
  if (!bytes || bytes.length !== 16) return null;
  return { roomId: m[1], secret: m[2] };
}

function documentHidden() {
  try {
    return g.document?.hidden === true;
  } catch {
    return false;
  }
}

// Whether the user is not looking at the page: a hidden document, or in the
// apps a window without focus.
export function inBackground() {
  return documentHidden() || (isApp && !windowFocused);
}

export function onAppBackground(listener) {
  backgroundListeners.push(listener);
}

export function onForeground(listener) {
  foregroundListeners.push(listener);
  const doc = g.document;
  if (doc && typeof doc.addEventListener === "function") {
    doc.addEventListener("visibilitychange", () => {
      if (!inBackground()) listener();
    });
  }
}

if (isApp) {
  g.quilloWindowFocused = (focused) => {
    windowFocused = focused === true;
    const list = windowFocused ? foregroundListeners : backgroundListeners;
    for (const listener of list.slice()) {
      try {
        listener();
      } catch {
        // One failing listener does not stop the others.
      }
    }
  };
}
