// What a chat needs only once the other end is there. The first screen
// (invite, join or end) is drawn without any of it; the controller asks for
// these in the background once that screen is up, and waits for them only if
// they have not arrived by the time it needs them.

import { later } from "./later.js";

export function chatModules({ ui, platform }) {
  return {
    // The link and everything under it (peer link, secure channel, messages,
    // transfers): needed when the service pairs the two ends. Its handshake
    // key pair is made while the page waits.
    connection: later(async () => {
      const { Connection } = await import("../connection.js");
      Connection.prepare?.();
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
