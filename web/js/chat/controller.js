// The chat's life on one page, from its first moment to its end: create a
// room or take an invite, talk to the rendezvous service, build the
// `Connection` when the two ends are paired, open the chat, and end it for
// every reason there is. It drives the page only through the page module's
// operations; the page reports back only through the callbacks built here.
//
// The first screen needs none of the connection, conversation, files, calls
// or the page's chat view: those arrive through `env.modules` (see
// modules.js), asked for in the background once the first screen is drawn.
// Should they still be on their way when needed, signals from the service
// wait for the `Connection`, and messages from the other end wait, in order,
// for the conversation.

import { PHASE_STATUS, verificationStatus } from "./status-line.js";
import { relayChoice } from "./relay.js";
import { conversationCallbacks, filesCallbacks } from "./callbacks.js";

export const ROOM_ID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
export const SERVER_ERRORS = Object.freeze(["unavailable", "expired", "rate-limited", "busy"]);
// Signals kept for a `Connection` still on its way, at most.
const HELD_SIGNALS = 256;

// env: { ui, platform, page, connectSignaling, modules, secrets, alert,
// afterPaint }, see main.js. `modules.connection` and `modules.chat` are
// loaders (later.js) of { Connection } and of { ui, openConversation,
// openFiles, Call }; `afterPaint(run)` runs `run` once the screen is drawn.
export function createController(env) {
  const { ui, platform, page, modules } = env;
  const chat = {
    phase: "starting",
    roomId: null,
    secret: null,
    iceServers: [],
    signaling: null,
    connection: null,
    call: null,
    callBusy: false,
    peerFeatures: [],
    conversation: null,
    files: null,
    // The whole page module once the chat's part of it has arrived.
    view: null,
    // Signals that came while the `Connection` was still loading.
    heldSignals: [],
    // While the chat's modules finish loading after the channel opened: the
    // chain that messages from the other end wait on, in order.
    held: null,
  };

  // ---- phase, status line and header controls ----

  function setPhase(next) {
    chat.phase = next;
    if (PHASE_STATUS[next]) ui.setStatus(PHASE_STATUS[next], "neutral", false);
    updateControls();
  }

  function updateControls() {
    if (chat.phase === "ended") return;
    const open = chat.phase === "open";
    ui.setChatControls({
      end: open || chat.phase === "connecting",
      call: open && chat.call !== null && !chat.callBusy && !chat.peerFeatures.includes("no-calls"),
    });
  }

  function updateStatus() {
    const connection = chat.connection;
    if (chat.phase !== "open" || !connection) return;
    const me = connection.verifiedByMe;
    const peer = connection.verifiedByPeer;
    const { text, tone } = verificationStatus(me, peer);
    ui.setStatus(text, tone, true);
    ui.setVerification({ sas: connection.sas, me, peer });
  }

  // ---- start ----

  function start() {
    let invite = null;
    const session = page.session();
    try {
      invite = session?.getItem("pendingInvite") ?? null;
      if (invite !== null) session.removeItem("pendingInvite");
    } catch {
      invite = null;
    }
    const fragment = page.hash();
    if (invite === null && fragment) invite = fragment;
    if (fragment) page.replaceAddress(page.path());

    if (!page.secure() || !page.crypto() || !platform.rtcAvailable()) return end("unsupported");
    if (!invite) return create();

    const parsed = platform.parseInvite(invite);
    const secret = parsed ? env.secrets.decode(parsed.secret) : null;
    if (!parsed || !secret || secret.length !== 16) return end("invalid-link");
    chat.roomId = parsed.roomId;
    chat.secret = secret;
    setPhase("invited");
    ui.showJoin("quillo://join" + invite);
    loadInBackground();
  }

  // Once the first screen is complete and drawn (the join screen; the invite
  // screen with its link, which the other end needs before it can join),
  // fetch what the chat needs next, so it is there before the other end is,
  // and have the page lay out what it shows next.
  // Not sooner: the page would fetch and compile it while it is still
  // waiting for its room and drawing the link.
  function loadInBackground() {
    const run = () => {
      if (chat.phase === "ended") return;
      ui.prepareNextScreens();
      modules.connection.load().catch(() => {});
      modules.chat.load().catch(() => {});
    };
    if (env.afterPaint) env.afterPaint(run);
    else run();
  }

  const askRelay = () =>
    relayChoice({ offersRelay: platform.offersRelay, local: page.local(), choose: (q) => ui.choose(q) });

  async function create() {
    chat.secret = env.secrets.random();
    setPhase("inviting");
    ui.showInvitePending();
    const relay = await askRelay();
    if (chat.phase !== "inviting") return;
    openSignaling().send({ type: "create", relay });
  }

  async function join() {
    if (chat.phase !== "invited") return;
    const relay = await askRelay();
    if (chat.phase !== "invited") return;
    setPhase("joining");
    ui.hideOverlays();
    openSignaling().send({ type: "join", roomId: chat.roomId, relay });
  }

  // ---- the rendezvous service ----

  function openSignaling() {
    chat.signaling = env.connectSignaling({ onMessage: handleSignaling, onClose: handleSignalingClosed });
    return chat.signaling;
  }

  const listOrNull = (value) => (Array.isArray(value) ? value : null);

  function handleSignaling(message) {
    if (chat.phase === "ended" || message === null || typeof message !== "object") return;
    const before = chat.phase !== "open";
    switch (message.type) {
      case "created":
        // Only the first room: a link already on screen never changes.
        if (chat.phase !== "inviting" || chat.roomId !== null) return;
        if (typeof message.roomId !== "string" || !ROOM_ID.test(message.roomId)) return;
        chat.roomId = message.roomId;
        chat.iceServers = listOrNull(message.iceServers) ?? [];
        ui.showInvite(`${platform.serverOrigin()}/#${chat.roomId}.${env.secrets.encode(chat.secret)}`);
        loadInBackground();
        return;
      case "joined":
        if (chat.phase !== "joining") return;
        chat.iceServers = listOrNull(message.iceServers) ?? [];
        return connect("joiner");
      case "peer-joined":
        if (chat.phase !== "inviting" || chat.roomId === null) return;
        chat.iceServers = listOrNull(message.iceServers) ?? chat.iceServers;
        ui.hideOverlays();
        return connect("creator");
      case "signal":
        if (before && message.signal !== null && typeof message.signal === "object") {
          if (chat.connection) chat.connection.handleSignal(message.signal);
          else if (chat.phase === "connecting" && chat.heldSignals.length < HELD_SIGNALS) {
            chat.heldSignals.push(message.signal);
          }
        }
        return;
      case "peer-left":
        if (before) end("peer-left");
        return;
      case "error":
        if (before) end(SERVER_ERRORS.includes(message.code) ? message.code : "server-lost");
        return;
      default:
    }
  }

  function handleSignalingClosed() {
    chat.signaling = null;
    if (chat.phase !== "open") end("server-lost");
  }

  // ---- the connection ----

  function connect(role) {
    setPhase("connecting");
    const loaded = modules.connection.value();
    if (loaded) return createConnection(loaded.Connection, role);
    modules.connection.load().then(
      ({ Connection }) => {
        if (chat.phase === "connecting" && chat.connection === null) createConnection(Connection, role);
      },
      () => end("connect-failed"),
    );
  }

  function createConnection(Connection, role) {
    try {
      chat.connection = new Connection({
        role,
        roomId: chat.roomId,
        secret: chat.secret,
        iceServers: chat.iceServers,
        sendSignal: (signal) => chat.signaling?.send({ type: "signal", signal }),
        onOpen: connectionOpened,
        onMessage: dispatch,
        onClose: end,
        onStateChange: connectionStateChanged,
        onTrack: (event) => chat.call?.handleTrack?.(event),
      });
    } catch {
      end("connect-failed");
      return;
    }
    const held = chat.heldSignals;
    chat.heldSignals = [];
    for (const signal of held) chat.connection?.handleSignal(signal);
  }

  // The secure channel is up. The chat opens at once if its modules are
  // here; otherwise when they arrive, and what the other end sends meanwhile
  // waits for it (`dispatch`).
  function connectionOpened() {
    if (chat.phase !== "connecting") return;
    const loaded = modules.chat.value();
    if (loaded) return openChat(loaded);
    const connection = chat.connection;
    const current = () => chat.phase === "connecting" && chat.connection === connection;
    const opening = modules.chat.load().then(
      (arrived) => {
        if (current()) openChat(arrived);
      },
      () => {
        if (current()) end("connect-failed");
      },
    );
    chat.held = opening;
    opening.then(() => {
      if (chat.held === opening) chat.held = null;
    });
  }

  function openChat(loaded) {
    chat.view = loaded.ui;
    setPhase("open");
    chat.view.openChat();
    startCalls(loaded.Call);
    chat.files = loaded.openFiles({ chat, ui: chat.view, permissionHint: platform.mediaPermissionHint });
    chat.conversation = loaded.openConversation({
      chat,
      ui: chat.view,
      callsAvailable: platform.callsAvailable,
      alert: env.alert,
      refresh: { status: updateStatus, controls: updateControls },
    });
    // Calls (where the web view has its own peer connection) and the
    // conversation start here once the chat is open.
    updateStatus();
    updateControls();
  }

  // Where the web view has its own peer connection: one `Call` for the open
  // chat, its busy report hiding the header's call buttons.
  function startCalls(Call) {
    if (!platform.callsAvailable || !Call) return;
    chat.call = new Call({
      connection: chat.connection,
      onSystem: (line) => chat.view.addSystem(line),
      onBusyChange: (busy) => {
        chat.callBusy = busy;
        updateControls();
      },
      ui: chat.view,
    });
  }

  function connectionStateChanged(state) {
    if (chat.phase !== "open") return;
    if (state === "disconnected") ui.setStatus("Reconnecting…", "warning", false);
    else if (state === "connected") updateStatus();
  }

  // Every chat message from the other end (already decoded and checked by
  // the `Connection`). Types this page does not handle yet are skipped, as a
  // newer program may send them. While the chat's modules are still arriving
  // each message waits its turn behind the ones before it; the `Connection`
  // waits on the answer before it hands over the next.
  function dispatch(message) {
    if (chat.held === null) {
      chat.conversation?.receive(message);
      return undefined;
    }
    const turn = chat.held.then(() => {
      chat.conversation?.receive(message);
    });
    chat.held = turn;
    turn.then(
      () => {
        if (chat.held === turn) chat.held = null;
      },
      () => {},
    );
    return turn;
  }

  // ---- ending ----

  function chatBusy() {
    return chat.phase === "connecting" || chat.phase === "open" || (chat.phase === "inviting" && chat.roomId !== null);
  }

  async function leaveChat() {
    if (chat.phase === "open" && chat.connection) await chat.connection.sayGoodbye("ended");
  }

  async function endChat() {
    await leaveChat();
    end("you-ended");
  }

  function end(reason) {
    if (chat.phase === "ended") return;
    chat.phase = "ended";
    chat.call?.dispose?.();
    chat.call = null;
    const connection = chat.connection;
    chat.connection = null;
    connection?.close("you-ended");
    // A recording in progress is discarded and no file goes on.
    chat.files?.dispose();
    chat.files = null;
    // The conversation's records and timers are disposed of here.
    chat.conversation?.dispose();
    chat.conversation = null;
    chat.heldSignals = [];
    chat.signaling?.close();
    chat.signaling = null;
    chat.secret = null;
    ui.showEnded(reason);
  }

  // ---- another invite, handed over or pasted ----

  function pasteInvite(link) {
    const fragment = platform.inviteFragment(link, platform.serverOrigin());
    if (fragment === null) return false;
    openInvite(fragment);
    return true;
  }

  async function openInvite(fragment) {
    if (chatBusy()) {
      const leave = await ui.ask(
        "Leave this chat?",
        "Opening the new invite ends this chat for both of you.",
        "Leave and open invite",
      );
      if (!leave) return;
      await leaveChat();
    }
    let stored = false;
    try {
      page.session().setItem("pendingInvite", fragment);
      stored = true;
    } catch {
      stored = false;
    }
    page.replaceAddress(stored ? page.path() : page.path() + fragment);
    page.reload();
  }

  // ---- leaving the page ----

  function pageHidden() {
    chat.connection?.peer?.close();
    chat.signaling?.close();
  }

  // The callbacks handed to the page module, in one place.
  function callbacks() {
    return {
      onJoin: join,
      onEnd: endChat,
      onPasteInvite: pasteInvite,
      onNewRoom: () => page.reload(),
      onNewChat: () => page.navigate("/"),
      onCall: (video) => chat.call?.start?.(video),
      ...conversationCallbacks(() => (chat.phase === "open" ? chat.conversation : null)),
      ...filesCallbacks(() => (chat.phase === "open" ? chat.files : null)),
      onCallControl: (action) => chat.call?.control?.(action),
    };
  }

  return {
    chat,
    start,
    join,
    end,
    endChat,
    leaveChat,
    chatBusy,
    pasteInvite,
    openInvite,
    pageHidden,
    callbacks,
    handleSignaling,
    handleSignalingClosed,
    updateStatus,
    updateControls,
  };
}
