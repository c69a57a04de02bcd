// The chat page's figures on the real page, the real service and real ends:
// page load to the invite link on screen (creator), "Join chat" pressed to the
// open chat on both screens (Chromium with Chromium, and the desktop program
// with Chromium both ways), and the desktop program's process start to its
// invite link on screen. Times are taken inside the pages (epoch
// milliseconds), so the driver's own delays do not count.
import fs from "node:fs";
import { startServer } from "../tests/e2e/lib/chat-link-env.js";
import { builtInOrigin, descendants, missingForDesktop, processName, pssKiB, startDesktop } from "../tests/e2e/lib/shell-driver.js";
import { launchChromium, newPage } from "../tests/e2e/lib/chat-page.js";
import { SET_WELCOME_ASIDE, sleep, until } from "../tests/e2e/lib/common.js";

const ROUNDS = Number(process.env.CHAT_PAGE_BENCH_ROUNDS || 5);
// How long the joiner's page shows "Join chat" before it is pressed (and so
// the creator's invite at least as long), in every pairing alike: people take
// seconds to send a link and to press Join, and a page gets ready for its
// chat meanwhile. Without it the desktop program, launched just before its
// invite showed, was still starting, and a Chromium joiner page still
// loading what a chat needs, while the chat was measured; a desktop joiner
// (its page reloaded in a running program) was not.
// CHAT_PAGE_BENCH_INVITE_WAIT_MS=0 presses Join at once, as this benchmark
// used to.
const INVITE_WAIT_MS = Number(process.env.CHAT_PAGE_BENCH_INVITE_WAIT_MS ?? 2000);
// The program traces its start-up milestones (read from its log below).
process.env.QUILLO_TRACE = "1";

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
      await sleep(INVITE_WAIT_MS);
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

// The start-up milestones the program traces ("startup <what> at <ms> ms",
// counted from the process start), in the order they come.
const NATIVE_STEPS = ["main", "display open", "registered", "view built", "web process launching", "page requested", "window shown", "set-up done", "page load started", "page committed", "page loaded"];
// The page's own marks, counted from the same process start.
const PAGE_STEPS = ["modules-loaded", "controller-started", "invite-shown"];
const PAGE_TIMES = `(() => {
  const at = (name) => { const e = performance.getEntriesByName(name).at(-1); return e ? performance.timeOrigin + e.startTime : undefined; };
  const nav = performance.getEntriesByType("navigation")[0];
  const out = { origin: performance.timeOrigin };
  for (const name of ${JSON.stringify(PAGE_STEPS)}) out[name] = at(name);
  if (nav) {
    out["response end"] = performance.timeOrigin + nav.responseEnd;
    out["DOM content loaded"] = performance.timeOrigin + nav.domContentLoadedEventStart;
    out["load event"] = performance.timeOrigin + nav.loadEventStart;
  }
  return out;
})()`;

function tracedSteps(log) {
  const out = {};
  for (const m of log.matchAll(/^startup (.+) at (\d+) ms$/gm)) if (!(m[1] in out)) out[m[1]] = Number(m[2]);
  return out;
}

async function desktopRounds(origin) {
  const browser = await launchChromium();
  const startToLink = [];
  const steps = new Map();
  const step = (name, ms) => {
    if (ms == null || !Number.isFinite(ms)) return;
    if (!steps.has(name)) steps.set(name, []);
    steps.get(name).push(ms);
  };
  let memory = null;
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
        const traced = tracedSteps(app.log());
        for (const name of NATIVE_STEPS) step(name, traced[name]);
        const page = await app.sync(`return ${PAGE_TIMES}`);
        step("page time origin", page.origin - started);
        // A mark the page did not make comes back as null.
        for (const name of ["response end", "DOM content loaded", ...PAGE_STEPS, "load event"]) if (page[name] != null) step(name, page[name] - started);
        if (!memory) {
          // Every process of the program (itself, its web and network processes) with the invite on screen.
          const pids = descendants(app.driverPid);
          memory = pids.map((p) => ({ name: processName(p), kib: pssKiB(p) })).filter((p) => p.kib > 0);
        }

        // The desktop creates, Chromium joins.
        await app.sync(`${MARKS}; return true`);
        const link = await app.sync("return document.getElementById('inviteLink').textContent");
        const b = await browserJoiner(browser, link);
        await sleep(INVITE_WAIT_MS);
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
        await until(() => app.sync(SET_WELCOME_ASIDE), "the desktop integration");
        await app.sync(`${MARKS}; return true`);
        await sleep(INVITE_WAIT_MS);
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
  // Each milestone as its median over the rounds, from the process start, in time order.
  const medians = [...steps].map(([name, values]) => {
    const sorted = [...values].sort((a, b) => a - b);
    return { name, ms: sorted[Math.floor(sorted.length / 2)], n: values.length };
  });
  medians.sort((a, b) => a.ms - b.ms);
  console.log("desktop start-up, medians from the process start:");
  let before = 0;
  for (const { name, ms, n } of medians) {
    console.log(`  ${name.padEnd(24)} ${ms.toFixed(0).padStart(6)} ms  (+${(ms - before).toFixed(0)}, n=${n})`);
    before = ms;
  }
  if (memory) {
    const total = memory.reduce((sum, p) => sum + p.kib, 0);
    console.log(`desktop memory with the invite on screen (PSS): ${(total / 1024).toFixed(1)} MiB total: ${memory.map((p) => `${p.name} ${(p.kib / 1024).toFixed(1)} MiB`).join(", ")}`);
  }
  console.log(`desktop creates, browser joins: "Join chat" pressed → open on both screens: ${stats(creatorOpen)}`);
  console.log(`browser creates, desktop joins: "Join chat" pressed → open on both screens: ${stats(joinerOpen)}`);
}

const desktopMissing = missingForDesktop();
const origin = desktopMissing.length ? null : builtInOrigin();
const server = await startServer(origin ? { port: Number(new URL(origin).port) || 80 } : {});
try {
  console.log(`"Join chat" on screen ${INVITE_WAIT_MS} ms before it is pressed (CHAT_PAGE_BENCH_INVITE_WAIT_MS)`);
  // CHAT_PAGE_BENCH_DESKTOP_ONLY=1: only the desktop program's figures.
  if (!process.env.CHAT_PAGE_BENCH_DESKTOP_ONLY) await browserBrowser(origin || server.origin);
  if (desktopMissing.length) console.log(`desktop figures skipped: needs ${desktopMissing.join(", ")}`);
  else await desktopRounds(origin);
} finally {
  await server.stop();
}
