// Ties files, pictures and voice messages to the open chat: the `Connection`
// they are sent through and whose incoming-transfer tracker takes what
// arrives, and the page module they draw with.

import { createFiles } from "../files/index.js";
import { cleanImage } from "../images.js";
import { canRecord, startRecording, voiceMessageName } from "../media.js";

// The files of the chat that just opened (`chat.connection` is open).
export function openFiles({ chat, ui, permissionHint }) {
  const connection = chat.connection;
  ui.setRecordingAvailable?.(canRecord());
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
