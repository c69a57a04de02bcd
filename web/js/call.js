// Calls and screen sharing over the chat's own peer connection, where the web
// view has one. The rules live in call/session.js; this entry hands them the
// page's media capture, the ring and the web view's facilities. The
// controller supplies the connection, its callbacks and the page's call
// screen operations.

import { startRinging, stopRinging } from "./alerts.js";
import { Call as CallSession } from "./call/session.js";
import { getCallMedia, getScreenMedia } from "./media.js";
import { mediaPermissionHint } from "./platform.js";

export { CALL_TEXTS, formatDuration } from "./call/session.js";

function screenCaptureAvailable() {
  const devices = globalThis.navigator?.mediaDevices;
  return Boolean(devices && typeof devices.getDisplayMedia === "function");
}

export class Call extends CallSession {
  // options: connection, onSystem, onBusyChange, ui.
  constructor(options) {
    super({
      media: { getCallMedia, getScreenMedia },
      alerts: { startRinging, stopRinging },
      canCaptureScreen: screenCaptureAvailable(),
      permissionHint: mediaPermissionHint,
      ...options,
    });
  }
}
