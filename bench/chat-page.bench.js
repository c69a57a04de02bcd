// The chat page's figures on the real page, the real service and real ends:
// page load to the invite link on screen (creator), "Join chat" pressed to the
// open chat on both screens (Chromium with Chromium, and the desktop program
// with Chromium both ways), and the desktop program's process start to its
// invite link on screen. Times are taken inside the pages (epoch
// milliseconds), so the driver's own delays do not count.
import fs from "node:fs";
import { startServer, sleep } from "../tests/e2e/lib/chat-link-env.js";
import { builtInOrigin, descendants, missingForDesktop, processName, startDesktop } from "../tests/e2e/lib/shell-driver.js";
import { launchChromium, newPage } from "../tests/e2e/lib/chat-page.js";

const ROUNDS = Number(process.env.CHAT_PAGE_BENCH_ROUNDS || 5);

// Marks in the page, in epoch milliseconds: when the invite link showed and
// when the chat opened (the page marks both), and when Join was pressed.
const MARKS = `(() => {
  const now = () => performance.timeOrigin + performance.now();
  const marks = (window.__marks = window.__marks || {});
  document.addEventListener("click", (e) => { if (e.target.closest && e.target.closest("#joinButton")) marks.join = marks.join || now(); }, true);
})()`;
const READ = `(() => {
  const at = (name) => { const e = performance.getEntriesByName(name).at(-1); return e ? performance.timeOrigin + e.startTime : undefined; };
  return { ...(window.__marks || {}), link: at("invite-shown"), open: at("chat-open"), origin: performance.timeOrigin };
})()`;

const stats = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return `median ${at(0.5).toFixed(0)} ms, min ${sorted[0].toFixed(0)} ms, max ${sorted.at(-1).toFixed(0)} ms (n=${values.length})`;
};

async function until(read, what, ms = 60000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await read().catch(() => null);
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(20);
  }
}

const browserMarks = (page) => page.evaluate(READ);

async function browserCreator(browser, origin) {
  const page = await newPage(browser);
  await page.addInitScript(MARKS);
  await page.goto(origin + "/");
  const marks = await until(async () => (await browserMarks(page)).link && browserMarks(page), "the link");
  const link = await page.textContent("#inviteLink");
  return { page, link, loadToLink: marks.link - marks.origin };
}

async function browserJoiner(browser, link) {
  const page = await newPage(browser);
  await page.addInitScript(MARKS);
  await page.goto(link);
  return page;
}

async function browserBrowser(origin) {
  const browser = await launchChromium();
  const load = [];
  const open = [];
  try {
    for (let i = 0; i < ROUNDS; i++) {
      const a = await browserCreator(browser, origin);
      load.push(a.loadToLink);
      const b = await browserJoiner(browser, a.link);
      await b.click("#joinButton");
      const ma = await until(async () => (await browserMarks(a.page)).open && browserMarks(a.page), "open");
      const mb = await until(async () => (await browserMarks(b)).open && browserMarks(b), "open");
      open.push(Math.max(ma.open, mb.open) - mb.join);
      await a.page.context().close();
      await b.context().close();
    }
  } finally {
    await browser.close();
  }
  console.log(`browser: page load → invite link shown: ${stats(load)}`);
  console.log(`browser ↔ browser: "Join chat" pressed → open chat on both screens: ${stats(open)}`);
}

// Epoch milliseconds at which process `pid` started (10 ms steps).
function processStartEpoch(pid) {
  const btime = Number(/^btime (\d+)$/m.exec(fs.readFileSync("/proc/stat", "utf8"))[1]);
  const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
  const ticks = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[19]);
  return (btime + ticks / 100) * 1000;
}

async function desktopRounds(origin) {
  const browser = await launchChromium();
  const startToLink = [];
  const creatorOpen = [];
  const joinerOpen = [];
  const desktopMarks = (app) => app.sync(`return ${READ}`);
  try {
    for (let i = 0; i < ROUNDS; i++) {
      const app = await startDesktop({ waitForPage: false });
      try {
        const pid = await until(async () => descendants(app.driverPid).find((p) => processName(p) === "quillo"), "the program");
        const started = processStartEpoch(pid);
        const shown = await until(async () => (await desktopMarks(app))?.link && desktopMarks(app), "the desktop's link");
        startToLink.push(shown.link - started);

        // The desktop creates, Chromium joins.
        await app.sync(`${MARKS}; return true`);
        const link = await app.sync("return document.getElementById('inviteLink').textContent");
        const b = await browserJoiner(browser, link);
        await b.click("#joinButton");
        const mb = await until(async () => (await browserMarks(b)).open && browserMarks(b), "open");
        const md = await until(async () => (await desktopMarks(app))?.open && desktopMarks(app), "the desktop open");
        creatorOpen.push(Math.max(mb.open, md.open) - mb.join);
        await b.context().close();

        // Chromium creates, the desktop joins.
        const a = await browserCreator(browser, origin);
        await until(() => app.sync("return !document.getElementById('endedScreen').hidden"), "the end screen");
        await app.sync(`window.__before = true; sessionStorage.setItem('pendingInvite', ${JSON.stringify(a.link.slice(a.link.indexOf("#")))}); location.reload(); return true`);
        await until(() => app.sync("return !window.__before && document.readyState === 'complete' && !document.getElementById('joinScreen').hidden"), "the join screen");
        await app.sync(`${MARKS}; return true`);
        await app.click("#joinButton");
        const ma = await until(async () => (await browserMarks(a.page)).open && browserMarks(a.page), "open");
        const md2 = await until(async () => (await desktopMarks(app))?.open && desktopMarks(app), "the desktop open");
        joinerOpen.push(Math.max(ma.open, md2.open) - md2.join);
        await a.page.context().close();
      } finally {
        await app.close();
      }
    }
  } finally {
    await browser.close();
  }
  console.log(`desktop: process start → invite link shown: ${stats(startToLink)}`);
  console.log(`desktop creates, browser joins: "Join chat" pressed → open on both screens: ${stats(creatorOpen)}`);
  console.log(`browser creates, desktop joins: "Join chat" pressed → open on both screens: ${stats(joinerOpen)}`);
}

const desktopMissing = missingForDesktop();
const origin = desktopMissing.length ? null : builtInOrigin();
const server = await startServer(origin ? { port: Number(new URL(origin).port) || 80 } : {});
try {
  await browserBrowser(origin || server.origin);
  if (desktopMissing.length) console.log(`desktop figures skipped: needs ${desktopMissing.join(", ")}`);
  else await desktopRounds(origin);
} finally {
  await server.stop();
}
