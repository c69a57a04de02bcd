// Screenshots of the chat page's invite, join, open and end screens in light
// and dark: in headless Chromium at the desktop window's size (820×700) and
// at a phone's (390×844), and in the desktop program's own window. Written to
// tests/out/screens/. Needs a build, a display and port 3000 free:
//   flock /tmp/quillo-port3000.lock xvfb-run -a dbus-run-session -- node tests/e2e/page-screenshots.js
import fs from "node:fs";
import path from "node:path";
import { startServer, SOURCE_DIR, sleep } from "./lib/chat-link-env.js";
import { builtInOrigin, startDesktop } from "./lib/shell-driver.js";
import { inviteLink, launchChromium, newPage, waitForEnded, waitForStatus } from "./lib/chat-page.js";

const OUT = path.join(SOURCE_DIR, "tests/out/screens");
fs.mkdirSync(OUT, { recursive: true });
const origin = builtInOrigin();
const server = await startServer({ port: Number(new URL(origin).port) || 80 });
const browser = await launchChromium();
const shot = async (page, name) => page.screenshot({ path: path.join(OUT, `${name}.png`) });

try {
  for (const [size, viewport] of [["window", { width: 820, height: 700 }], ["phone", { width: 390, height: 844 }]]) {
    for (const colorScheme of ["light", "dark"]) {
      const tag = `${size}-${colorScheme}`;
      const a = await newPage(browser, { viewport, colorScheme });
      const b = await newPage(browser, { viewport, colorScheme });
      await a.goto(origin + "/");
      const link = await inviteLink(a);
      await shot(a, `browser-${tag}-invite`);
      await b.goto(link);
      await shot(b, `browser-${tag}-join`);
      await b.click("#joinButton");
      await Promise.all([waitForStatus(a, "Not verified"), waitForStatus(b, "Not verified")]);
      await shot(a, `browser-${tag}-open`);
      await a.click("#statusChip");
      await shot(a, `browser-${tag}-verify`);
      await a.keyboard.press("Escape");
      await a.click("#settingsButton");
      await shot(a, `browser-${tag}-settings`);
      await a.keyboard.press("Escape");
      await b.close();
      await waitForEnded(a);
      await shot(a, `browser-${tag}-ended`);
      await a.context().close();
    }
  }

  const app = await startDesktop();
  const wait = async (script) => {
    for (let i = 0; i < 600; i++) {
      if (await app.sync(script).catch(() => false)) return;
      await sleep(100);
    }
    throw new Error(`timed out: ${script}`);
  };
  const desktopShot = async (name) => fs.writeFileSync(path.join(OUT, `desktop-${name}.png`), await app.screenshot());
  try {
    for (const theme of ["light", "dark"]) {
      await app.sync(`window.__before = true; localStorage.setItem('theme', '${theme}'); location.replace('/'); return true`);
      await wait("return !window.__before && document.readyState === 'complete' && document.getElementById('inviteLink').textContent.includes('/#')");
      await sleep(300);
      await desktopShot(`${theme}-invite`);
      const link = await app.sync("return document.getElementById('inviteLink').textContent");
      const page = await newPage(browser);
      await page.goto(link);
      await page.click("#joinButton");
      await wait("return document.getElementById('statusText').textContent === 'Not verified'");
      await sleep(300);
      await desktopShot(`${theme}-open`);
      await page.context().close();
      await wait("return !document.getElementById('endedScreen').hidden");
      await sleep(300);
      await desktopShot(`${theme}-ended`);
      // The join screen inside the app.
      const creator = await newPage(browser);
      await creator.goto(origin + "/");
      const other = await inviteLink(creator);
      await app.sync(`sessionStorage.setItem('pendingInvite', ${JSON.stringify(other.slice(other.indexOf("#")))}); window.__before = true; location.reload(); return true`);
      await wait("return !window.__before && document.readyState === 'complete' && !document.getElementById('joinScreen').hidden");
      await sleep(300);
      await desktopShot(`${theme}-join`);
      await creator.context().close();
    }
  } finally {
    await app.close();
  }
  console.log(`screenshots in ${OUT}`);
} finally {
  await browser.close();
  await server.stop();
}
