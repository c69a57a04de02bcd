// A browser calling someone in the desktop program, whose peer connection
// runs in the native bridge and carries no media: the desktop shows no call
// controls, answers the invitation with its refusal at once, and the chat
// goes on.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer } from "./lib/chat-link-env.js";
import { makeEnvironment, missingForDesktop, startDriven } from "./lib/desktop-env.js";
import { builtInOrigin } from "./lib/common.js";
import { openBrowserPage, desktopPage } from "./lib/conversation-ends.js";
import { launchBrowser, waitForLine } from "./lib/call-env.js";

const missing = missingForDesktop();
const skip = missing.length ? `needs ${missing.join(", ")}` : false;
let server;
let browser;
let env;
let app;
let desktop;
let page;

before(async () => {
  if (skip) return;
  const origin = builtInOrigin();
  server = await startServer({ port: Number(new URL(origin).port) || 80 });
  browser = await launchBrowser();
  env = await makeEnvironment();
  app = await startDriven(env);
  desktop = await desktopPage(app);
});

after(async () => {
  await page?.close();
  await app?.close();
  await env?.close();
  await browser?.close();
  await server?.stop();
});

const CALL_CONTROLS = ["voiceCallButton", "videoCallButton", "callBanner", "callScreen"];
const shownControls = `(() => ${JSON.stringify(CALL_CONTROLS)}.filter((id) => {
  const node = document.getElementById(id);
  return node && !node.hidden && node.getClientRects().length > 0;
}))()`;

test("a browser calling the desktop program gets its refusal; the desktop shows no call controls", { skip, timeout: 180000 }, async () => {
  const link = await desktop.until("the invite link", "$.inviteLink()", 30000);
  page = await openBrowserPage(browser, link, "browser");
  await page.click("#joinButton");
  await desktop.until("the chat to open", "$.open()", 30000);
  await page.until("the chat to open", "$.open()", 30000);
  await page.until("the Linux line", `$.system().includes("They\u2019re using the Linux app, which can\u2019t take calls yet.")`);
  assert.deepEqual(await desktop.run(shownControls), [], "no call controls in the desktop program");
  assert.deepEqual(await page.run(shownControls), [], "the browser hides its call buttons too");

  // A call placed all the same (as by a browser that pressed the button
  // before it learned the other end's features).
  await page.page.evaluate(() => document.getElementById("videoCallButton").click());
  await waitForLine(page.page, "Call declined.");
  await desktop.until(
    "the refusal's line",
    `$.system().includes("They tried to call. Calls aren\u2019t in the Linux app yet; use Quillo in a browser for calls.")`,
  );
  assert.deepEqual(await page.run(shownControls), [], "the browser's call screen is gone again");
  assert.deepEqual(await desktop.run(shownControls), [], "still no call controls in the desktop program");

  // The chat goes on.
  await page.type("still chatting");
  await page.press("Enter");
  await desktop.until("the text", `$.rows().some((r) => !r.mine && r.text === "still chatting")`);
});
