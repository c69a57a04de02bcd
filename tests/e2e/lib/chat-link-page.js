// In-page side of the chat-link end-to-end tests. The text of `chatLinkSetup`
// is evaluated in a real page (a browser page or the desktop program's own
// page) and imports the real front-end modules from `base`. It plays the part
// of the controller just far enough to pair, open, chat, send and receive a
// file, say goodbye and report the end reason. Nothing here ships.

export async function chatLinkSetup(base) {
  const { connectSignaling } = await import(base + "signaling.js");
  const { Connection } = await import(base + "connection.js");
  const { MessageType, encode, encodeChunk, randomId } = await import(base + "messages.js");
  const { readChunks } = await import(base + "transfer.js");
  const { randomSecret, encodeBase64Url, decodeBase64Url } = await import(base + "secure-channel.js");
  const platform = await import(base + "platform.js");
  // As the controller does on showing the invite link or the Join screen.
  Connection.prepare();

  const hex = (buffer) => Array.from(new Uint8Array(buffer), (b) => b.toString(16).padStart(2, "0")).join("");
  const digest = async (blob) => hex(await crypto.subtle.digest("SHA-256", await blob.arrayBuffer()));

  const state = {
    role: null,
    roomId: null,
    serverEvents: [],
    texts: [],
    files: [],
    closes: [],
    states: [],
    joinSentAt: null,
    openAt: null,
    sas: null,
    usesRtcBridge: platform.usesRtcBridge,
  };
  let signaling = null;
  let connection = null;
  let iceServers = [];
  let created = null;
  const waiters = [];
  const notify = () => {
    for (const w of waiters.splice(0)) w();
  };
  const until = (condition, ms, what) =>
    new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error("timed out waiting for " + what)), ms);
      const check = () => {
        let value;
        try {
          value = condition();
        } catch (error) {
          clearTimeout(timer);
          reject(error);
          return;
        }
        if (value) {
          clearTimeout(timer);
          resolve(value);
        } else waiters.push(check);
      };
      check();
    });

  const fileStarts = new Map();
  async function onMessage(message) {
    if (message.type === MessageType.TEXT) {
      state.texts.push(message.text);
    } else if (message.type === MessageType.FILE_OFFER) {
      fileStarts.set(message.id, performance.now());
      const result = connection.incoming.offer(message);
      if (result.done) await finish(result);
    } else if (message.type === MessageType.FILE_CHUNK) {
      const result = connection.incoming.chunk(message.id, message.index, message.data);
      if (result && result.done) await finish(result);
    }
    notify();
  }
  async function finish(result) {
    const t = result.transfer;
    const entry = { id: t.id, name: t.name, size: result.blob.size, digest: null, doneAt: Date.now(), ms: performance.now() - fileStarts.get(t.id) };
    state.files.push(entry);
    entry.digest = await digest(result.blob);
    notify();
  }

  function startConnection(role) {
    connection = new Connection({
      role,
      roomId: state.roomId,
      secret: state.secret,
      iceServers,
      sendSignal: (signal) => signaling && signaling.send({ type: "signal", signal }),
      onOpen: () => {
        state.openAt = Date.now();
        state.sas = connection.sas;
        notify();
      },
      onMessage,
      onClose: (reason) => {
        state.closes.push(reason);
        if (signaling) signaling.close();
        signaling = null;
        notify();
      },
      onStateChange: (s) => state.states.push(s),
    });
  }

  function openSignaling() {
    signaling = connectSignaling({
      onMessage: (message) => {
        state.serverEvents.push(message.type);
        const open = connection && connection.state === "open";
        if (message.type === "created" && state.role === "creator") {
          state.roomId = message.roomId;
          iceServers = Array.isArray(message.iceServers) ? message.iceServers : [];
          created = true;
        } else if (message.type === "peer-joined" && state.role === "creator" && !connection) {
          if (Array.isArray(message.iceServers)) iceServers = message.iceServers;
          startConnection("creator");
        } else if (message.type === "joined" && state.role === "joiner" && !connection) {
          iceServers = Array.isArray(message.iceServers) ? message.iceServers : [];
          startConnection("joiner");
        } else if (message.type === "signal" && !open) {
          if (connection && message.signal && typeof message.signal === "object") connection.handleSignal(message.signal);
        } else if ((message.type === "peer-left" || message.type === "error") && !open) {
          state.closes.push(message.type === "error" ? "server:" + message.code : "peer-left");
          if (connection) connection.close("peer-left");
        }
        notify();
      },
      onClose: () => {
        state.serverEvents.push("socket-closed");
        notify();
      },
    });
  }

  // As the controller does: leaving the page closes the peer link at once.
  addEventListener("pagehide", () => {
    if (connection) connection.peer.close();
    if (signaling) signaling.close();
  });

  const api = {
    state,
    async create() {
      state.role = "creator";
      state.secret = randomSecret();
      openSignaling();
      signaling.send({ type: "create", relay: false });
      await until(() => created, 10000, "created");
      return { roomId: state.roomId, secret: encodeBase64Url(state.secret) };
    },
    join(roomId, secret) {
      state.role = "joiner";
      state.roomId = roomId;
      state.secret = decodeBase64Url(secret);
      openSignaling();
      state.joinSentAt = Date.now();
      signaling.send({ type: "join", roomId, relay: false });
      return true;
    },
    async waitOpen(ms = 30000) {
      await until(() => state.sas || state.closes.length, ms, "open");
      if (!state.sas) throw new Error("closed before open: " + state.closes.join(","));
      return { sas: state.sas, openAt: state.openAt, joinSentAt: state.joinSentAt, usesRtcBridge: state.usesRtcBridge };
    },
    async sendText(text) {
      await connection.send(encode(MessageType.TEXT, { id: randomId(), text }));
      return true;
    },
    // Any chat message as written, unchecked: what a hostile other end sends.
    async sendRaw(type, body) {
      await connection.send(encode(type, body));
      return true;
    },
    async waitTexts(count, ms = 10000) {
      await until(() => state.texts.length >= count, ms, count + " texts");
      return state.texts.slice();
    },
    // Sends `size` random bytes as one file, chunk by chunk through the whole
    // stack; answers the file's SHA-256 and the time taken to hand it over.
    async sendFile(size, name = "payload.bin") {
      const data = new Uint8Array(size);
      for (let at = 0; at < size; at += 65536) crypto.getRandomValues(data.subarray(at, Math.min(size, at + 65536)));
      const file = new Blob([data], { type: "application/octet-stream" });
      const sum = await digest(file);
      const id = randomId();
      const started = performance.now();
      const startedAt = Date.now();
      connection.send(encode(MessageType.FILE_OFFER, { id, name, size, mime: "application/octet-stream", kind: "file", caption: "" }));
      let index = 0;
      let pending = [];
      for await (const chunk of readChunks(file)) {
        pending.push(connection.send(encodeChunk(id, index++, chunk)));
        // Keep a few queued so sealing and sending overlap, without holding the file twice.
        if (pending.length >= 8) {
          await pending.shift();
        }
        if (connection.state !== "open") break;
      }
      await Promise.all(pending);
      return { id, digest: sum, size, startedAt, ms: performance.now() - started, chunks: index };
    },
    async waitFile(id, ms = 300000) {
      await until(() => state.files.find((f) => f.id === id && f.digest) || state.closes.length, ms, "file " + id);
      const file = state.files.find((f) => f.id === id);
      if (!file) throw new Error("closed before the file arrived: " + state.closes.join(","));
      return file;
    },
    async goodbye(reason = "ended") {
      await connection.sayGoodbye(reason);
      return state.closes.slice();
    },
    async waitClose(ms = 15000) {
      await until(() => state.closes.length, ms, "close");
      return state.closes.slice();
    },
    closeNow(reason = "you-ended") {
      connection.close(reason);
      return state.closes.slice();
    },
    connectionState() {
      return connection ? connection.state : null;
    },
  };
  globalThis.chatLink = api;
  return true;
}
