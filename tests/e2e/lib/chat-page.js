// Helpers of the chat-page end-to-end tests, benchmark and screenshots: the
// real start page in headless Chromium, reading a QR code back with zbarimg,
// and the texts of every screen.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { CHROMIUM_ARGS, SOURCE_DIR } from "./chat-link-env.js";

export const INVITE_LINK = /^(https?:\/\/[^/#]+)\/#([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})\.([A-Za-z0-9_-]{22})$/;

export const ENDED = {
  "you-ended": ["Chat ended", "You ended the chat. Its messages are gone from this page."],
  "peer-ended": ["Chat ended", "The other person ended the chat. Its messages are gone from this page."],
  "peer-left": ["They left", "The other person closed the chat or lost their connection. Its messages are gone from this page."],
  expired: ["Invite expired", "Nobody joined in time. Start a new chat to get a fresh link."],
  unavailable: [
    "This link can’t be used",
    "It was already used, it expired, or the person who made it closed their tab. Ask them for a new link.",
  ],
  "invalid-link": ["This link is incomplete", "Part of the invite link is missing. Ask for the full link and open it again."],
  "connect-failed": [
    "Couldn’t connect",
    "A direct connection couldn’t be made. A firewall or a strict network may be blocking it. Try another network, like the same Wi-Fi for both of you.",
  ],
  "server-lost": ["Couldn’t reach the server", "The connection to the server was lost before the chat started."],
  "rate-limited": ["Too many new chats", "Too many chats were started from your network. Wait a minute and try again."],
  busy: ["The server is busy", "Too many chats are open right now. Try again in a little while."],
  unsupported: ["This browser isn’t supported", "Quillo needs a current browser with WebRTC and Web Crypto, opened over HTTPS."],
};

export async function launchChromium(options = {}) {
  const { chromium } = await import("playwright-core");
  return chromium.launch({ executablePath: "/usr/bin/chromium", args: CHROMIUM_ARGS, headless: true, ...options });
}

// A fresh page in its own context (own storage, own clipboard).
export async function newPage(browser, { viewport = { width: 1000, height: 760 }, colorScheme = "light", bypassCSP = false, origin } = {}) {
  const context = await browser.newContext({ viewport, colorScheme, bypassCSP });
  if (origin) await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin });
  const page = await context.newPage();
  page.errors = [];
  page.on("pageerror", (e) => page.errors.push(e.message));
  return page;
}

// What the page shows in its status chip and, when shown, on its end screen.
export function pageState(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const shown = ["inviteScreen", "joinScreen", "endedScreen"].filter((id) => !$(id).hidden);
    return {
      status: $("statusText").textContent,
      screen: shown[0] ?? null,
      ended: $("endedScreen").hidden ? null : [$("endedTitle").textContent, $("endedText").textContent],
      tone: $("endedScreen").dataset.tone,
      address: location.href,
    };
  });
}

// The waits below read elements with `?.`: a page that is loading again (a
// new chat starts in a fresh document) may not have parsed them yet, and a
// wait whose check throws fails at once instead of trying again.
export async function waitForStatus(page, text, timeout = 60000) {
  await page.waitForFunction((t) => document.getElementById("statusText")?.textContent === t, text, { timeout });
}

export async function waitForEnded(page, timeout = 60000) {
  await page.waitForFunction(() => document.getElementById("endedScreen")?.hidden === false, null, { timeout });
  return pageState(page);
}

// The creator's invite link once it is on screen.
export async function inviteLink(page, timeout = 30000) {
  await page.waitForFunction(() => document.getElementById("inviteLink")?.textContent.includes("/#"), null, { timeout });
  return page.textContent("#inviteLink");
}

// Reads the QR code in a PNG image with zbarimg; answers the decoded text.
export function decodeQr(png) {
  const file = path.join(fs.mkdtempSync(path.join(os.tmpdir(), "qr-")), "code.png");
  fs.writeFileSync(file, png);
  try {
    return execFileSync("zbarimg", ["--quiet", "--raw", file], { encoding: "utf8" }).trim();
  } finally {
    fs.rmSync(path.dirname(file), { recursive: true, force: true });
  }
}

export const AXE_SOURCE = () => fs.readFileSync(path.join(SOURCE_DIR, "node_modules/axe-core/axe.min.js"), "utf8");

// Serious and critical axe-core findings on the page as it is now.
export async function axeFindings(page) {
  if (!(await page.evaluate(() => typeof window.axe === "object"))) await page.evaluate(AXE_SOURCE());
  return page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ["violations"] });
    return result.violations
      .filter((v) => v.impact === "serious" || v.impact === "critical")
      .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
  });
}
