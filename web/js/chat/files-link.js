// Ties files, pictures and voice messages to the open chat: the `Connection`
// they are sent through and whose incoming-transfer tracker takes what
// arrives, and the page module they draw with.

import { createFiles } from "../files/index.js";
import { cleanImage } from "../images.js";
import { canRecord, startRecording, voiceMessageName } from "../media.js";

// Whether this page can record voice messages, asked once. The first asking
// starts the web view's media framework, which stops WebKitGTK's page for
// 100–150 ms (and takes about 3 MiB): the page asks while the invite is on
// screen (`prepareFiles`), not as the chat opens.
let recording = null;
const recordingAvailable = () => (recording ??= canRecord());

export function prepareFiles() {
  recordingAvailable();
}

// The files of the chat that just opened (`chat.connection` is open).
export function openFiles({ chat, ui, permissionHint }) {
  const connection = chat.connection;
  ui.setRecordingAvailable?.(recordingAvailable());
  return createFiles({
    send: (bytes) => connection.send(bytes),
    isOpen: () => chat.phase === "open" && chat.connection === connection,
    tracker: connection.incoming,
    ui,
    cleanImage,
    startRecording: () => startRecording(),
    voiceMessageName,
    permissionHint,
  });
}
