// The page's link to the rendezvous service: one WebSocket carrying JSON text
// messages. The controller decides what to send and what each message means;
// this module only moves objects in and out of the socket.

import { serverOrigin, socketUrl } from "./platform.js";

// Opens the socket at once. `onMessage` gets every text frame that parses as a
// JSON object (lists included); `onClose` is called once when the socket
// closes by itself or never opens, but not after the client's own `close`.
export function connectSignaling({ onMessage, onClose } = {}) {
  let closeHandler = typeof onClose === "function" ? onClose : null;
  let openReported;
  const opened = new Promise((resolve) => {
    openReported = resolve;
  });

  function reportClose() {
    const handler = closeHandler;
    closeHandler = null;
    if (handler) handler();
  }

  let socket = null;
  try {
    socket = new WebSocket(socketUrl(serverOrigin()));
  } catch {
    // An address the socket refuses counts as a socket that never opened.
    queueMicrotask(reportClose);
  }

  if (socket) {
    socket.onopen = () => openReported();
    socket.onmessage = (event) => {
      if (typeof event.data !== "string") return;
      let value;
      try {
        value = JSON.parse(event.data);
      } catch {
        return;
      }
      if (value === null || typeof value !== "object") return;
      if (typeof onMessage === "function") onMessage(value);
    };
    socket.onclose = () => reportClose();
  }

  return {
    // Written once the socket has opened, in call order; dropped without a
    // report when the socket is no longer open by then.
    send(message) {
      opened.then(() => {
        if (socket && socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(message));
      });
    },
    // Closes the socket; a close made this way is not reported.
    close() {
      closeHandler = null;
      if (!socket) return;
      try {
        socket.close();
      } catch {
        // already closing
      }
    },
  };
}
