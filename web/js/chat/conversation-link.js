// Ties the conversation's rules to the open chat: the `Connection` they send
// through and whose verification and padding they set, the page module they
// draw with, and the callbacks through which the page reports the person's
// actions. Made when the chat opens, disposed of when it ends.

import { createConversation } from "../conversation.js";

// The conversation of the chat that just opened (`chat.connection` is open).
// `refresh` has status() and controls() of the controller.
export function openConversation({ chat, ui, callsAvailable, alert, refresh }) {
  const connection = chat.connection;
  const conversation = createConversation({
    role: connection.role,
    send: (bytes) => connection.send(bytes),
    goodbye: (reason) => connection.sayGoodbye(reason),
    setPadding: (on) => {
      connection.padding = on;
    },
    ui,
    onVerification: ({ me, peer }) => {
      connection.verifiedByMe = me;
      connection.verifiedByPeer = peer;
      refresh.status();
    },
    refreshControls: () => {
      chat.peerFeatures = conversation.peerFeatures;
      refresh.controls();
    },
    alert,
    callsAvailable,
    call: chat.call,
    files: chat.files ?? undefined,
    readReceipts: ui.readReceiptsPreference(),
  });
  chat.files?.attach?.(conversation);
  conversation.announce();
  return conversation;
}

// Keeps the page module told whether the person is looking at the page.
export function watchBackground(ui, platform) {
  const sync = () => ui.setBackground(platform.inBackground());
  platform.onForeground(sync);
  platform.onAppBackground(sync);
  globalThis.document?.addEventListener("visibilitychange", sync);
  sync();
}
