// The real chat page in two headless Chromium pages against the real
// rendezvous service: the invite and its QR code, the join screen, the open
// chat with the same code on both ends, copying the link, and the end screens
// a test can cause (including the service's limits, set small by flag).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer } from "./lib/chat-link-env.js";
import {
  ENDED,
  INVITE_LINK,
  axeFindings,
  decodeQr,
  inviteLink,
  launchChromium,
  newPage,
  pageState,
  waitForEnded,
  waitForStatus,
} from "./lib/chat-page.js";

let server;
let browser;
const pages = [];

before(async () => {
  server = await startServer();
  browser = await launchChromium();
});
after(async () => {
  await browser?.close().catch(() => {});
  await server?.stop();
});

async function open(options = {}) {
  const page = await newPage(browser, { origin: server.origin, ...options });
  pages.push(page);
  return page;
}

async function closeAll() {
  for (const page of pages.splice(0)) await page.context().close().catch(() => {});
}

async function creator(origin = server.origin, options) {
  const page = await open(options);
  await page.goto(origin + "/");
  return { page, link: await inviteLink(page) };
}

// Both ends up to the open chat; answers them with the link.
async function openChat() {
  const { page: a, link } = await creator();
  const b = await open();
  await b.goto(link);
  await b.click("#joinButton");
  await Promise.all([waitForStatus(a, "Not verified"), waitForStatus(b, "Not verified")]);
  return { a, b, link };
}

const verifyCode = (page) => page.evaluate(() => document.getElementById("verifyCode").textContent);
const assertEnded = (state, reason) => {
  assert.deepEqual(state.ended, ENDED[reason], reason);
  assert.equal(state.status, "Ended");
  assert.equal(state.tone, "neutral");
};

test("invite link and QR code, join screen, the same code on both ends, copying, and ending", async () => {
  const { page: a, link } = await creator();
  const m = INVITE_LINK.exec(link);
  assert.ok(m, link);
  assert.equal(m[1], server.origin);
  assert.equal((await pageState(a)).status, "Waiting for them to join");
  assert.equal(decodeQr(await a.locator("#qrCode").screenshot()), link, "the QR code reads back as the link");
  const qr = await a.evaluate(() => {
    const c = document.getElementById("qrCode");
    return { w: c.width, h: c.height, shown: c.getBoundingClientRect().width };
  });
  assert.equal(qr.w, qr.h);
  assert.equal(qr.shown, 168);

  // Clicking the link copies it, with a notice that goes away again.
  const copiedNotice = () =>
    a.waitForFunction(() => document.getElementById("inviteLink").textContent === "Copied to clipboard!", null, {
      timeout: 3000,
      polling: 10,
    });
  await a.click("#inviteLink");
  await copiedNotice();
  assert.equal(await a.evaluate(() => navigator.clipboard.readText()), link);
  await a.waitForFunction((l) => document.getElementById("inviteLink").textContent === l, link, { timeout: 3000 });
  await a.focus("#inviteLink");
  await a.keyboard.press("Enter");
  await copiedNotice();

  const b = await open();
  const sockets = [];
  b.on("websocket", (ws) => sockets.push(ws.url()));
  await b.goto(link);
  const join = await b.evaluate(() => ({
    title: document.getElementById("joinTitle").textContent,
    text: document.querySelector("#joinScreen .screen-text").textContent,
    ip: document.getElementById("ipNotice").textContent,
    appLink: document.getElementById("appLink").getAttribute("href"),
    appRow: document.getElementById("appLinkRow").hidden ? null : document.getElementById("appLinkRow").textContent,
    focused: document.activeElement.id,
    address: location.href,
    status: document.getElementById("statusText").textContent,
  }));
  assert.deepEqual(join, {
    title: "You’re invited to a private chat",
    text: "Messages and files go straight to the other person, encrypted end to end. Nothing is stored, and the chat ends when either of you leaves.",
    ip: "The other person will be able to see your IP address.",
    appLink: `quillo://join#${m[2]}.${m[3]}`,
    appRow: "Have the app? Open this invite in it",
    focused: "joinButton",
    address: server.origin + "/",
    status: "Invitation",
  });
  assert.equal(sockets.length, 0, "no service connection before Join");
  await b.click("#joinButton");
  await Promise.all([waitForStatus(a, "Not verified"), waitForStatus(b, "Not verified")]);
  for (const page of [a, b]) {
    assert.equal((await pageState(page)).screen, null);
    assert.equal(await page.isEnabled("#messageInput"), true);
    assert.match(await page.textContent("#messages"), /Connected and encrypted end to end\. Compare the code with the other person/);
  }
  await a.click("#statusChip");
  assert.equal(await a.isVisible("#verifyDialog"), true);
  const code = await verifyCode(a);
  assert.match(code, /^\d{3} \d{3}$/);
  assert.equal(await verifyCode(b), code);
  await a.click("#verifyDialog [data-close]");

  // "End chat" asks first; "Keep chatting" keeps the chat.
  await a.click("#endButton");
  await a.click("#confirmEndDialog [data-close]");
  assert.equal((await pageState(a)).status, "Not verified");
  await a.click("#endButton");
  await a.click("#confirmEndButton");
  assertEnded(await waitForEnded(a), "you-ended");
  assertEnded(await waitForEnded(b), "peer-ended");
  assert.equal(await b.evaluate(() => document.querySelectorAll("#messages .system-line").length), 0, "the conversation is cleared");
  assert.equal(await b.isEnabled("#messageInput"), false);
  assert.equal(await b.evaluate(() => document.activeElement.id), "newChatButton");

  // The used link can't be used again.
  const late = await open();
  await late.goto(link);
  await late.click("#joinButton");
  assertEnded(await waitForEnded(late), "unavailable");

  // "Start a new chat" starts over with a fresh link.
  await b.click("#newChatButton");
  const fresh = await inviteLink(b);
  assert.notEqual(fresh, link);
  for (const page of pages) assert.deepEqual(page.errors, []);
  await closeAll();
});

test("the other end closing its page: peer-left, before and after the chat opened", async () => {
  const { a, b } = await openChat();
  await b.close();
  assertEnded(await waitForEnded(a), "peer-left");
  const { page: c, link } = await creator();
  const d = await open();
  await d.goto(link);
  await d.click("#joinButton");
  // Close only once the service has paired the two ends; closing earlier may
  // take the join with it, and then nobody ever joined.
  await c.waitForFunction(() => document.getElementById("statusText").textContent === "Connecting…", null, {
    timeout: 30000,
  });
  await d.close();
  assertEnded(await waitForEnded(c), "peer-left");
  await closeAll();
});

test("links of the wrong form end at once without reaching the service; a page without WebRTC is unsupported", async () => {
  const { link } = await creator();
  const [, , room, secret] = INVITE_LINK.exec(link);
  const bad = [`#${room}.${secret.slice(1)}`, `#${room.toUpperCase()}.${secret}`, "#<img src=x onerror=alert(1)>", `#${room}.${secret}x`];
  for (const fragment of bad) {
    const page = await open();
    const sockets = [];
    page.on("websocket", (ws) => sockets.push(ws.url()));
    page.on("dialog", (dialog) => {
      sockets.push(`a script ran: ${dialog.message()}`);
      dialog.dismiss();
    });
    await page.goto(server.origin + "/" + fragment);
    const state = await waitForEnded(page);
    assertEnded(state, "invalid-link");
    assert.equal(state.address, server.origin + "/", "the fragment leaves the address bar");
    assert.equal(await page.evaluate(() => document.querySelectorAll("img[onerror], [src='x']").length), 0, "never read as markup");
    assert.deepEqual(sockets, [], fragment);
  }
  const noRtc = await open();
  await noRtc.addInitScript(() => {
    delete window.RTCPeerConnection;
  });
  await noRtc.goto(link);
  const state = await waitForEnded(noRtc);
  assertEnded(state, "unsupported");
  assert.equal(state.address, server.origin + "/");
  await closeAll();
});

test("a peer connection that cannot take the other end's description: connect-failed", async () => {
  const { page: a, link } = await creator();
  const b = await open();
  await b.addInitScript(() => {
    RTCPeerConnection.prototype.setRemoteDescription = () => Promise.reject(new Error("refused"));
  });
  await b.goto(link);
  await b.click("#joinButton");
  assertEnded(await waitForEnded(b), "connect-failed");
  assertEnded(await waitForEnded(a), "peer-left");
  await closeAll();
});

test("the service's limits and its loss: expired, rate-limited, busy, server-lost", async () => {
  const cases = [
    ["expired", { args: ["--room-ttl", "1"] }, 1],
    ["rate-limited", { rateLimit: 1 }, 2],
    ["busy", { args: ["--max-rooms", "1"] }, 2],
  ];
  for (const [reason, options, pagesNeeded] of cases) {
    const limited = await startServer(options);
    try {
      const first = await open({ origin: limited.origin });
      await first.goto(limited.origin + "/");
      if (pagesNeeded === 1) {
        assertEnded(await waitForEnded(first), reason);
        continue;
      }
      await inviteLink(first);
      const second = await open({ origin: limited.origin });
      await second.goto(limited.origin + "/");
      assertEnded(await waitForEnded(second), reason);
    } finally {
      await limited.stop();
    }
  }
  const doomed = await startServer();
  const page = await open({ origin: doomed.origin });
  await page.goto(doomed.origin + "/");
  await inviteLink(page);
  await doomed.stop();
  assertEnded(await waitForEnded(page), "server-lost");
  await closeAll();
});

test("accessibility: no serious or critical axe findings on any screen or dialog", async () => {
  const findings = [];
  const check = async (page, where) => {
    for (const f of await axeFindings(page)) findings.push(`${where}: ${f}`);
  };
  // A phone-sized page is asked the relay question (the two-answer dialog).
  const phone = await open({
    viewport: { width: 390, height: 844 },
    colorScheme: "dark",
  });
  await phone.addInitScript(() => {
    Object.defineProperty(navigator, "userAgent", { get: () => "Mozilla/5.0 (Linux; Android 14) Mobile" });
  });
  await phone.goto(server.origin + "/");
  await phone.waitForSelector("#choiceDialog[open]");
  await check(phone, "relay question");
  await phone.click("#choiceCancel");
  await inviteLink(phone);
  await check(phone, "invite screen (phone, dark)");

  const { a, b } = await openChat();
  await check(a, "open chat");
  for (const [button, dialog] of [
    ["#statusChip", "verifyDialog"],
    ["#settingsButton", "settingsDialog"],
    ["#infoButton", "infoDialog"],
    ["#endButton", "confirmEndDialog"],
  ]) {
    await a.click(button);
    await a.waitForSelector(`#${dialog}[open]`);
    await check(a, dialog);
    await a.keyboard.press("Escape");
  }
  // The desktop program's dialogs, opened here as it opens them.
  await a.evaluate(() => import("/js/ui.js").then((ui) => void ui.ask("Leave this chat?", "Opening the new invite ends this chat for both of you.", "Leave and open invite")));
  await a.waitForSelector("#appConfirmDialog[open]");
  await check(a, "appConfirmDialog");
  await a.keyboard.press("Escape");
  await a.evaluate(() => document.getElementById("welcomeDialog").showModal());
  await check(a, "welcomeDialog");
  await a.keyboard.press("Escape");
  const { link } = await creator();
  const joiner = await open({ colorScheme: "dark" });
  await joiner.goto(link);
  await check(joiner, "join screen (dark)");
  await b.close();
  await waitForEnded(a);
  await check(a, "end screen");
  assert.deepEqual(findings, []);
  await closeAll();
});

test("page module: the two-answer question, the code dialog, the topmost layer, an unknown end reason", async () => {
  const page = await open();
  await page.goto(server.origin + "/");
  await inviteLink(page);
  const asked = await page.evaluate(async () => {
    const ui = await import("/js/ui.js");
    window.__ui = ui;
    const first = ui.choose({ title: "One", text: "first", confirm: "Yes", cancel: "No" });
    window.__second = ui.choose({ title: "Two", text: "second", detail: "detail line", confirm: "Go", cancel: "Stay", remember: true });
    const $ = (id) => document.getElementById(id);
    $("choiceRemember").checked = true;
    return {
      first: await first,
      shown: ["choiceTitle", "choiceText", "choiceDetail", "choiceConfirm", "choiceCancel"].map((id) => $(id).textContent),
      detailHidden: $("choiceDetail").hidden,
      rememberHidden: $("choiceRememberRow").hidden,
      open: $("choiceDialog").open,
    };
  });
  assert.deepEqual(asked, {
    first: { confirmed: false, remember: false },
    shown: ["Two", "second", "detail line", "Go", "Stay"],
    detailHidden: false,
    rememberHidden: false,
    open: true,
  });
  await page.keyboard.press("Escape");
  assert.deepEqual(await page.evaluate(() => window.__second), { confirmed: false, remember: true });
  const third = page.evaluate(() => window.__ui.choose({ title: "Three", text: "t", confirm: "Go", cancel: "Stay" }));
  await page.click("#choiceConfirm");
  assert.deepEqual(await third, { confirmed: true, remember: false });
  // A question closed by the person (as Escape does) and the next one asked
  // at once: the first close's late event must not answer the second.
  const next = await page.evaluate(async () => {
    const $ = (id) => document.getElementById(id);
    const first = window.__ui.choose({ title: "Four", text: "t", confirm: "Go", cancel: "Stay" });
    $("choiceDialog").close();
    window.__fifth = window.__ui.choose({ title: "Five", text: "t", confirm: "Go", cancel: "Stay" });
    let answered = false;
    window.__fifth.then(() => (answered = true));
    await new Promise((resolve) => setTimeout(resolve, 100));
    return { first: await first, open: $("choiceDialog").open, title: $("choiceTitle").textContent, answered };
  });
  assert.deepEqual(next, { first: { confirmed: false, remember: false }, open: true, title: "Five", answered: false });
  await page.click("#choiceConfirm");
  assert.deepEqual(await page.evaluate(() => window.__fifth), { confirmed: true, remember: false });

  const verify = await page.evaluate(async () => {
    const $ = (id) => document.getElementById(id);
    window.__ui.setVerification({ sas: "012345", me: true, peer: false });
    $("verifyDialog").showModal();
    $("verifyDialog").close();
    $("verifyDialog").showModal();
    const state = [$("verifyCode").textContent, $("verifyStatus").textContent, $("verifyMatch").textContent, $("verifyMatch").disabled];
    // The menu first, then the dialog, then nothing.
    $("messageMenu").hidden = false;
    const layers = [window.__ui.closeTopLayer(), $("messageMenu").hidden, $("verifyDialog").open];
    layers.push(window.__ui.closeTopLayer(), $("verifyDialog").open, window.__ui.closeTopLayer());
    // Settings: stored choices, and the disappearing choice only while the chat is open.
    $("receiptsToggle").click();
    $("autoLoadToggle").click();
    document.querySelector('input[name="tone"][value="bell"]').click();
    $("soundToggle").click();
    const settings = [
      localStorage.getItem("readReceipts"),
      window.__ui.readReceiptsPreference(),
      localStorage.getItem("autoLoadMedia"),
      localStorage.getItem("alertTone"),
      localStorage.getItem("alertSound"),
      document.querySelector('input[name="disappear"]').disabled,
    ];
    window.__ui.setDisappearing(300);
    settings.push(document.querySelector('input[name="disappear"]:checked').value);
    window.__ui.showEnded("no-such-reason");
    return { state, layers, settings, ended: [$("endedTitle").textContent, $("endedText").textContent] };
  });
  assert.deepEqual(verify, {
    state: ["012 345", "Waiting for the other person to confirm.", "You confirmed", true],
    layers: [true, true, true, true, false, false],
    settings: ["1", true, "1", "bell", "0", true, "300"],
    ended: ["Connection lost", "The connection dropped and couldn’t recover."],
  });
  await closeAll();
});
