// The page callbacks of the conversation and of files. Each asks `current()`
// for the open chat's part, null outside an open chat (the action is then
// refused). Kept apart from the parts themselves, which load only when a
// chat opens.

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

// The card's "Cancel" and the microphone and recording bar.
export function filesCallbacks(current) {
  return {
    onCancelFile: (id) => current()?.cancelFile(id),
    onRecord: (action) => current()?.record(action),
  };
}
