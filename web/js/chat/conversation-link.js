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

// The page callbacks of the conversation; `current()` answers the open
// chat's conversation, or null outside an open chat (the action is refused).
export function conversationCallbacks(current) {
  return {
    onSend: (text, files, original) => current()?.send(text, files ?? [], original === true),
    onTyping: (hasText) => current()?.typingChanged(hasText === true),
    onVerify: (match) => current()?.verify(match === true),
    onReply: (id) => current()?.startReply(id),
    onCancelReply: () => current()?.cancelReply(),
    onReact: (id, emoji) => current()?.toggleReaction(id, emoji),
    onDelete: (id) => current()?.deleteMessage(id),
    onDisappear: (seconds) => current()?.setDisappearing(seconds),
    onStartEdit: (id) => current()?.startEdit(id),
    onEditLast: () => current()?.editLast(),
    onCancelEdit: () => current()?.cancelEdit(),
    onReadReceipts: (on) => current()?.setReadReceipts(on === true),
    onForeground: () => current()?.sendSeen(),
  };
}

// Keeps the page module told whether the person is looking at the page.
export function watchBackground(ui, platform) {
  const sync = () => ui.setBackground(platform.inBackground());
  platform.onForeground(sync);
  platform.onAppBackground(sync);
  globalThis.document?.addEventListener("visibilitychange", sync);
  sync();
}
