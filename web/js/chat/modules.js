// What a chat needs only once the other end is there. The first screen
// (invite, join or end) is drawn without any of it; the controller asks for
// these in the background once that screen is up, and waits for them only if
// they have not arrived by the time it needs them. Once here, each gets ready
// for its first chat when the page is idle (the other end is seconds away:
// a person has to send the invite, or to click Join): the handshake's key
// pair and a rehearsed handshake, and the media framework's answer about
// voice messages. A chat that starts first does not wait for any of it.

import { later, whenIdle } from "./later.js";

export function chatModules({ ui, platform }) {
  return {
    // The link and everything under it (peer link, secure channel, messages,
    // transfers): needed when the service pairs the two ends.
    connection: later(async () => {
      const { Connection } = await import("../connection.js");
      whenIdle(() => Connection.prepare());
      return { Connection };
    }),
    // The open chat: the page's chat view, the conversation's rules, files,
    // and calls where the web view has its own peer connection. `ui` is the
    // whole page module from then on.
    chat: later(async () => {
      const [view, conversation, files, call] = await Promise.all([
        ui.loadChatView(),
        import("./conversation-link.js"),
        import("./files-link.js"),
        platform.callsAvailable ? import("../call.js") : null,
      ]);
      whenIdle(() => files.prepareFiles());
      const page = Object.freeze({ ...ui, ...view });
      conversation.watchBackground(page, platform);
      return {
        ui: page,
        openConversation: conversation.openConversation,
        openFiles: files.openFiles,
        Call: call?.Call ?? null,
      };
    }),
  };
}
