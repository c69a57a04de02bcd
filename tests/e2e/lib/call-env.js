// Two people on the real chat page, each in a headless Chromium with fake
// camera, microphone and screen, paired through a real rendezvous service:
// helpers to open the chat, press the call controls as a person does, and
// read what each page shows, hears and receives.
import { CHROMIUM_ARGS, sleep } from "./chat-link-env.js";
export { sleep, startServer } from "./chat-link-env.js";

// Fake camera, microphone and screen; the permission prompts and the screen
// picker answer by themselves.
export function mediaArgs({ noCamera = false } = {}) {
  const fake = ["display-media-type=monitor", ...(noCamera ? ["device-count=0"] : [])].join(",");
  return [
    `--use-fake-device-for-media-stream=${fake}`,
    "--use-fake-ui-for-media-stream",
    "--auto-select-desktop-capture-source=Entire screen",
  ];
}

// One Chromium program. `noCamera`: its fake capture offers no camera.
export async function launchBrowser({ noCamera = false } = {}) {
  const { chromium } = await import("playwright-core");
  const args = [...CHROMIUM_ARGS, ...mediaArgs({ noCamera })];
  return chromium.launch({ executablePath: "/usr/bin/chromium", args, headless: true });
}

export async function waitFor(page, fn, arg, timeout = 20000) {
  await page.waitForFunction(fn, arg, { timeout, polling: 100 });
}

// Opens a chat between a new page in `browserA` (creates the room) and one
// in `browserB` (opens the invite). `prepare(context)` runs on each new
// browser context before its page loads. Answers { a, b } pages.
export async function openChat(origin, browserA, browserB, { prepare = async () => {} } = {}) {
  const newPage = async (browser) => {
    const context = await browser.newContext();
    await prepare(context);
    return context.newPage();
  };
  const a = await newPage(browserA);
  await a.goto(origin + "/");
  await waitFor(a, () => document.getElementById("inviteLink").textContent.includes("#"));
  const link = await a.evaluate(() => document.getElementById("inviteLink").textContent.trim());
  const b = await newPage(browserB);
  await b.goto(link);
  await b.click("#joinButton");
  for (const page of [a, b]) await waitFor(page, () => !document.getElementById("messageInput").disabled);
  return { a, b };
}

export const visible = (page, id) =>
  page.evaluate((i) => {
    const node = document.getElementById(i);
    return Boolean(node) && !node.hidden && node.getClientRects().length > 0;
  }, id);

export async function waitVisible(page, id, shown = true, timeout = 20000) {
  await waitFor(
    page,
    ([i, s]) => {
      const node = document.getElementById(i);
      const on = Boolean(node) && !node.hidden && node.getClientRects().length > 0;
      return on === s;
    },
    [id, shown],
    timeout,
  );
}

// The system lines of the message list, in order.
export const systemLines = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll("#messages .system-line")].map((n) => n.textContent.trim()),
  );

export async function waitForLine(page, text, timeout = 20000) {
  await waitFor(
    page,
    (t) =>
      [...document.querySelectorAll("#messages .system-line")].some((n) =>
        n.textContent.includes(t),
      ),
    text,
    timeout,
  );
}

// Inbound RTP packet counts of the page's peer connection, by kind. The page
// keeps its peer connection to itself, so the test finds it by wrapping the
// constructor before the page's scripts run (see `watchPeerConnections`).
export const inbound = (page) =>
  page.evaluate(async () => {
    const pc = window.__testPeerConnections?.at(-1);
    const out = { audio: 0, video: 0, audioEnergy: 0 };
    if (!pc) return out;
    const stats = await pc.getStats();
    stats.forEach((s) => {
      if (s.type !== "inbound-rtp") return;
      out[s.kind] += s.packetsReceived ?? 0;
      if (s.kind === "audio") out.audioEnergy += s.totalAudioEnergy ?? 0;
    });
    return out;
  });

// Keeps every peer connection the page makes where the test can read its
// statistics. Nothing of the product is changed.
export async function watchPeerConnections(context) {
  await context.addInitScript(() => {
    const Original = window.RTCPeerConnection;
    window.__testPeerConnections = [];
    window.RTCPeerConnection = function (...args) {
      const pc = new Original(...args);
      window.__testPeerConnections.push(pc);
      return pc;
    };
    window.RTCPeerConnection.prototype = Original.prototype;
    Object.setPrototypeOf(window.RTCPeerConnection, Original);
  });
}

// Waits until the inbound packets of `kind` at `page` grow by `by`.
export async function packetsRise(page, kind, by = 20, timeout = 20000) {
  const start = (await inbound(page))[kind];
  const deadline = Date.now() + timeout;
  for (;;) {
    const now = (await inbound(page))[kind];
    if (now - start >= by) return now - start;
    if (Date.now() > deadline) throw new Error(`${kind} packets rose by ${now - start} only`);
    await sleep(200);
  }
}

// Whether the other end's sound is heard: some media element on the page,
// not muted, plays a stream holding a live audio track, and its time moves
// on. (A media element that never starts playing stays at time 0.)
export async function remoteSoundPlays(page, timeout = 15000) {
  const playing = () =>
    [...document.querySelectorAll("audio, video")].map((m) =>
      !m.muted && !m.paused && m.srcObject?.getAudioTracks().some((t) => t.readyState === "live") ? m.currentTime : null,
    );
  const first = await page.evaluate(playing);
  const deadline = Date.now() + timeout;
  for (;;) {
    await sleep(300);
    const now = await page.evaluate(playing);
    if (now.some((t, i) => t !== null && first[i] !== null && first[i] !== undefined && t > first[i] + 0.2)) return;
    if (Date.now() > deadline) throw new Error(`no sound plays (times ${JSON.stringify(first)} → ${JSON.stringify(now)})`);
    for (let i = 0; i < now.length; i++) if (first[i] === null || first[i] === undefined) first[i] = now[i];
  }
}

// The mean brightness (0–255) of the remote picture's current frame, or -1
// when it shows no frame.
export const remoteBrightness = (page) =>
  page.evaluate(() => {
    const video = document.getElementById("remoteVideo");
    if (!video || video.videoWidth === 0) return -1;
    const canvas = document.createElement("canvas");
    canvas.width = 64;
    canvas.height = 36;
    const ctx = canvas.getContext("2d", { willReadFrequently: true });
    ctx.drawImage(video, 0, 0, 64, 36);
    const data = ctx.getImageData(0, 0, 64, 36).data;
    let sum = 0;
    for (let i = 0; i < data.length; i += 4) sum += (data[i] + data[i + 1] + data[i + 2]) / 3;
    return sum / (data.length / 4);
  });

// Sends `text` from one page and waits until the other shows it.
export async function chatGoesOn(from, to, text) {
  await from.fill("#messageInput", text);
  await from.press("#messageInput", "Enter");
  await waitFor(
    to,
    (t) => [...document.querySelectorAll("#messages .msg-row.peer .text")].some((n) => n.textContent === t),
    text,
  );
}

// The audio energy the page has received so far, sampled over `ms`.
export async function audioEnergyOver(page, ms) {
  const start = (await inbound(page)).audioEnergy;
  await sleep(ms);
  return (await inbound(page)).audioEnergy - start;
}

export const classes = (page, id) => page.evaluate((i) => [...document.getElementById(i).classList], id);
export const attr = (page, id, name) => page.evaluate(([i, n]) => document.getElementById(i).getAttribute(n), [id, name]);

// The label of the video track the page sends now ("" when none).
export const sentVideo = (page) =>
  page.evaluate(() => {
    const pc = window.__testPeerConnections?.at(-1);
    const sender = pc?.getSenders().find((s) => s.track && s.track.kind === "video");
    return sender ? sender.track.label : "";
  });
