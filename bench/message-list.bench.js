// The message list under load, in the real chat page: with 2,000 messages on
// screen (short and long texts, some with quotes and reactions), the time to
// append one more and to take in a burst of 200 arriving messages (through
// the conversation's rules, as the controller hands them over), until the
// next frame; and the page's memory before and after 2,000 messages that
// disappear. In headless Chromium and in the desktop program's web view.
import { startServer } from "../tests/e2e/lib/chat-link-env.js";
import { launchChromium } from "../tests/e2e/lib/conversation-ends.js";
import { makeEnvironment, missingForDesktop, startDriven, waitFor, webProcessesOf } from "../tests/e2e/lib/desktop-env.js";
import { descendants, pssKiB, processName } from "../tests/e2e/lib/shell-driver.js";
import { sleep } from "../tests/e2e/lib/common.js";
import fs from "node:fs";

// Evaluated in the page: window.__bench with fill, append, burst, vanish.
const PAGE = `(async () => {
  const base = new URL("js/", location.href).href;
  // The page module and its chat view, as the controller joins them once a chat opens.
  const page = await import(base + "ui.js");
  const ui = { ...page, ...(await page.loadChatView()) };
  const { createConversation } = await import(base + "conversation.js");
  const { MessageType, randomId } = await import(base + "messages.js");
  ui.hideOverlays();
  document.getElementById("messageInput").disabled = false;
  const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
  const long = "A longer message with **bold**, _italic_, \`code\` and a link https://example.org/path that wraps over a few lines. ".repeat(4);
  const text = (i) => (i % 5 === 0 ? long + i : "short message " + i);
  // Disappearing timers wait until the benchmark lets them all fire at once.
  const pending = new Map();
  let nextTimer = 1;
  const timers = {
    setTimeout: (fn) => (pending.set(nextTimer, fn), nextTimer++),
    clearTimeout: (t) => pending.delete(t),
  };
  const fresh = () => {
    const c = createConversation({ role: "joiner", send: () => Promise.resolve(), ui, timers, callsAvailable: true });
    c.receive({ type: MessageType.SETTINGS, disappearAfter: 0, version: 0, features: ["edit", "seen"] });
    return c;
  };
  let conversation = fresh();
  const ids = [];
  const one = (i, expiresIn = 0) => {
    if (i % 3 === 2) {
      ids.push(conversation.sendText(text(i), i % 10 === 2 ? ids[ids.length - 3] : null));
      return;
    }
    const id = randomId();
    conversation.receive({ type: MessageType.TEXT, id, text: text(i), replyTo: i % 10 === 0 && ids.length ? ids[ids.length - 4] : null, expiresIn });
    if (i % 7 === 0) conversation.receive({ type: MessageType.REACTION, id, emoji: "\\u{1F44D}", on: true });
    if (i % 11 === 0) conversation.toggleReaction(id, "\\u2764\\uFE0F");
    ids.push(id);
  };
  let n = 0;
  window.__bench = {
    one: () => one(n++),
    rows: () => document.querySelectorAll("#messages .msg-row").length,
    nodes: () => document.getElementsByTagName("*").length,
    async fill(count) {
      for (let i = 0; i < count; i++) one(n++);
      await frame();
      return document.querySelectorAll("#messages .msg-row").length;
    },
    // A frame with nothing to draw, and one that repaints one small element.
    async idle() {
      const t0 = performance.now();
      await frame();
      return performance.now() - t0;
    },
    async small() {
      const target = document.querySelector("#composer") ?? document.body;
      const t0 = performance.now();
      target.style.outline = target.style.outline ? "" : "1px solid transparent";
      await frame();
      return performance.now() - t0;
    },
    // One more message, until the next frame: [script ms, to-frame ms].
    async append() {
      const t0 = performance.now();
      one(n++);
      const t1 = performance.now();
      await frame();
      return [t1 - t0, performance.now() - t0];
    },
    // The same until the frame after: WebKit starts a page's next frame only
    // once the one before has been handed on, so this also counts painting
    // done off the page's thread (tiles, compositing).
    async appendTwo() {
      const t0 = performance.now();
      one(n++);
      await frame();
      await frame();
      return performance.now() - t0;
    },
    async burst(count) {
      const t0 = performance.now();
      for (let i = 0; i < count; i++) {
        const id = randomId();
        conversation.receive({ type: MessageType.TEXT, id, text: text(n++), replyTo: null, expiresIn: 0 });
      }
      const t1 = performance.now();
      await frame();
      return [t1 - t0, performance.now() - t0];
    },
    clear() {
      ui.clearMessages();
      conversation.dispose();
      conversation = fresh();
      ids.length = 0;
      return true;
    },
  };
  // A second conversation for the disappearing messages (30 s → 30 ms).
  let vanishing = null;
  window.__bench.vanishNow = async () => {
    const due = [...pending.values()];
    pending.clear();
    for (const fn of due) fn();
    await frame();
    return document.querySelectorAll("#messages .msg-row").length;
  };
  window.__bench.vanishFill = async (count) => {
    vanishing ??= createConversation({ role: "joiner", send: () => Promise.resolve(), ui, timers, callsAvailable: true });
    for (let i = 0; i < count; i++) {
      vanishing.receive({ type: MessageType.TEXT, id: randomId(), text: text(i), replyTo: null, expiresIn: i % 2 ? 30 : 300 });
    }
    await frame();
    return document.querySelectorAll("#messages .msg-row").length;
  };
  return true;
})()`;

// Evaluated in the page after PAGE: window.__bisect.off(step) takes one
// group of style rules (or the per-row size watching) away, on() puts it back,
// idle() times one frame with nothing added. Steps are named in STEPS below.
const BISECT = `(async () => {
  const base = new URL("js/", location.href).href;
  const { list } = await import(base + "ui/list-state.js");
  const { restartObserver } = await import(base + "ui/list-scroll.js");
  const { rowHooks } = await import(base + "ui/message-rows.js");
  const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
  const ours = () => [...document.styleSheets].filter((s) => /(styles|theme)\\.css/.test(s.href || ""));
  // Every style rule, with the rule list that holds it (inside @media too).
  const walk = (rules, out = []) => {
    for (let i = 0; i < rules.length; i++) {
      const rule = rules[i];
      if (rule.cssRules && !rule.selectorText) walk(rule.cssRules, out);
      else out.push({ rule, parent: rules, index: i });
    }
    return out;
  };
  const undos = [];
  window.__bisect = {
    idle: async () => { const t0 = performance.now(); await frame(); return performance.now() - t0; },
    // One more message: [script, style forced at once, then layout forced, to the frame] in ms.
    async append() {
      const box = document.getElementById("messages");
      const t0 = performance.now();
      window.__bench.one();
      const t1 = performance.now();
      void getComputedStyle(box.lastElementChild).color;
      const t2 = performance.now();
      void box.scrollHeight;
      const t3 = performance.now();
      await frame();
      return [t1 - t0, t2 - t1, t3 - t2, performance.now() - t0];
    },
    off(steps) {
      for (const step of steps) this.offOne(step);
      return true;
    },
    offOne(step) {
      let undo = null;
      const [kind, arg] = step;
      if (kind === "sheets") {
        const sheets = ours();
        for (const s of sheets) s.disabled = true;
        undo = () => { for (const s of sheets) s.disabled = false; };
      } else if (kind === "rules") {
        // Each rule is taken from the sheet or @media block that holds it,
        // last first so the indexes stay right, and put back first first.
        const match = new RegExp(arg);
        const gone = [];
        for (const sheet of ours()) {
          const found = walk(sheet.cssRules).filter(({ rule }) => match.test(rule.selectorText ?? ""));
          for (const { rule, index } of found.reverse()) {
            const holder = rule.parentRule ?? sheet;
            gone.push({ holder, index, text: rule.cssText });
            holder.deleteRule(index);
          }
        }
        undo = () => { for (const { holder, index, text } of gone.reverse()) holder.insertRule(text, index); };
      } else if (kind === "property") {
        const saved = [];
        for (const sheet of ours()) for (const { rule } of walk(sheet.cssRules)) {
          for (const name of arg.split(",")) {
            const value = rule.style?.getPropertyValue(name);
            if (value) { saved.push([rule, name, value, rule.style.getPropertyPriority(name)]); rule.style.removeProperty(name); }
          }
        }
        undo = () => { for (const [rule, name, value, priority] of saved) rule.style.setProperty(name, value, priority); };
      } else if (kind === "observer") {
        // Only the list and the typing indicator stay watched.
        const observe = rowHooks.observe;
        rowHooks.observe = () => {};
        restartObserver();
        undo = () => {
          rowHooks.observe = observe;
          for (const row of document.querySelectorAll("#messages .msg-row")) list.resizeObserver?.observe(row);
        };
      } else if (kind === "scroll") {
        // New rows no longer scroll the list to its end.
        const after = rowHooks.afterAdd;
        rowHooks.afterAdd = () => {};
        undo = () => { rowHooks.afterAdd = after; };
      } else if (kind === "unblock") {
        // The items out of their blocks, straight in the list as they were before blocks.
        const blocks = [...document.querySelectorAll("#messages > .msg-block")];
        const held = blocks.map((block) => [...block.children]);
        for (const block of blocks) block.replaceWith(...block.children);
        undo = () => blocks.forEach((block, i) => { held[i][0]?.before(block); block.append(...held[i]); });
      } else if (kind === "style") {
        // A constructed sheet: the page's content policy refuses <style> elements.
        const extra = new CSSStyleSheet();
        extra.replaceSync(arg);
        document.adoptedStyleSheets = [...document.adoptedStyleSheets, extra];
        undo = () => { document.adoptedStyleSheets = document.adoptedStyleSheets.filter((s) => s !== extra); };
      }
      if (undo) undos.push(undo);
    },
    on() { while (undos.length) undos.pop()(); return true; },
  };
  return true;
})()`;

// BENCH_BISECT=1: instead of the figures, the append time with one group of
// style rules (or the per-row size watching) taken away at a time.
const BISECTING = !!process.env.BENCH_BISECT;
const ROUNDS = Number(process.env.BENCH_BISECT) > 1 ? Number(process.env.BENCH_BISECT) : 3;

// Groups of rules taken away (or structural changes made) one at a time.
const CV = ["property", "content-visibility,contain-intrinsic-size"];
const NO_OPACITY = ".msg-more, .quote, .bubble .edited { opacity: 1 !important; }";
const STEPS = [
  ["all rules on", []],
  ["style sheets off", [["sheets"]]],
  ["content-visibility and contain-intrinsic-size off", [CV]],
  ["size watching of each row off", [["observer"]]],
  ["no scrolling to the end", [["scroll"]]],
  [".msg-row rules off", [["rules", "\\.msg-row"]]],
  [".messages rules off", [["rules", "\\.messages"]]],
  ["items straight in the list (no blocks)", [["unblock"]]],
  ["no opacity on the rows' parts", [["style", NO_OPACITY]]],
  ["no rounded corners or shadows", [["style", "* { border-radius: 0 !important; box-shadow: none !important; }"]]],
  // What is drawn hardly matters where a frame's cost follows its area.
  ["no backgrounds", [["style", "* { background: none !important; }"]]],
  ["no text in the rows", [["style", ".msg-row * { color: transparent !important; }"]]],
];
// At 200 rows first, to see which costs grow with the list.
const SHORT_STEPS = STEPS.slice(0, 4);

// CPU time in ms per thread name (numbered pool threads counted together), as a Map.
function cpuByThread(pids) {
  const byName = new Map();
  for (const pid of pids()) {
    let tasks = [];
    try {
      tasks = fs.readdirSync(`/proc/${pid}/task`);
    } catch {
      continue;
    }
    for (const task of tasks) {
      try {
        const name = fs.readFileSync(`/proc/${pid}/task/${task}/comm`, "utf8").trim().replace(/[-:]?\d+$/, "-N");
        const ns = Number(fs.readFileSync(`/proc/${pid}/task/${task}/schedstat`, "utf8").split(" ")[0]);
        byName.set(name, (byName.get(name) ?? 0) + ns / 1e6);
      } catch {
        // ended meanwhile
      }
    }
  }
  return byName;
}

// CPU time in ms spent so far by all threads of the processes `pids()` names.
function cpuOf(pids) {
  return () => [...cpuByThread(pids).values()].reduce((sum, ms) => sum + ms, 0);
}

// Prints which threads of `pids()` took the CPU between two cpuByThread() readings.
function printThreads(label, before, after, count) {
  const rows = [...after].map(([name, ms]) => [name, (ms - (before.get(name) ?? 0)) / count]).filter(([, ms]) => ms >= 0.5);
  rows.sort((a, b) => b[1] - a[1]);
  console.log(`${label} CPU per append by thread: ${rows.map(([name, ms]) => `${name} ${ms.toFixed(1)}`).join(", ")} ms`);
}

// Chromium's page processes among this benchmark's descendants.
function chromiumRenderers() {
  return descendants(process.pid).filter((pid) => {
    try {
      return fs.readFileSync(`/proc/${pid}/cmdline`, "utf8").includes("--type=renderer");
    } catch {
      return false;
    }
  });
}

async function bisect(label, run, cpu) {
  await run(BISECT);
  await run("window.__bench.fill(200)");
  await bisectAt(`${label} at 200 rows`, SHORT_STEPS, run, cpu);
  for (let i = 0; i < 9; i++) await run("window.__bench.fill(200)");
  await bisectAt(`${label} at 2,000 rows`, STEPS, run, cpu);
}

async function bisectAt(label, steps, run, cpu) {
  console.log(`-- ${label}: append one message, the steps in turn, ${ROUNDS} rounds`);
  const figures = steps.map(() => ({ script: [], style: [], layout: [], total: [], idle: [], cpu: [] }));
  for (let round = 0; round < ROUNDS; round++) {
    for (const [i, [, step]] of steps.entries()) {
      await run(`window.__bisect.off(${JSON.stringify(step)})`);
      await run("window.__bench.fill(0)");
      for (let k = 0; k < 2; k++) figures[i].idle.push(await run("window.__bisect.idle()"));
      const cpu0 = cpu();
      for (let k = 0; k < 6; k++) {
        const [script, style, layout, total] = await run("window.__bisect.append()");
        figures[i].script.push(script);
        figures[i].style.push(style);
        figures[i].layout.push(layout);
        figures[i].total.push(total);
      }
      figures[i].cpu.push((cpu() - cpu0) / 6);
      // Everything back before the next step.
      await run("window.__bisect.on()");
    }
  }
  const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)].toFixed(1);
  console.log(`${"step".padEnd(52)} ${"to frame: median".padStart(16)} ${"p90".padStart(7)}  layout  idle frame  page CPU per append (ms)`);
  for (const [i, [name]] of steps.entries()) {
    const f = figures[i];
    const sorted = [...f.total].sort((a, b) => a - b);
    console.log(`${name.padEnd(52)} ${median(f.total).padStart(16)} ${sorted[Math.floor(sorted.length * 0.9)].toFixed(1).padStart(7)}  ${median(f.layout).padStart(6)}  ${median(f.idle).padStart(10)}  ${median(f.cpu).padStart(8)}`);
  }
}

const stats = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return `median ${at(0.5).toFixed(1)} ms, p90 ${at(0.9).toFixed(1)} ms, max ${sorted.at(-1).toFixed(1)} ms (n=${values.length})`;
};

// The figures for one page; `run(expression)` evaluates there, `memory()`
// answers the page's memory in KiB after a collection where one can be asked for.
// `uiCpu`, where given, is the same for the program's own (UI) process;
// `threads`, where given, lists [label, pids()] whose threads are shown apart.
async function measure(label, run, memory, cpu, uiCpu, threads = []) {
  console.log(`-- ${label}`);
  // The floor: a frame with nothing changed, and one with a single outline
  // toggled, both measured like an append.
  const idle = [];
  const small = [];
  for (let i = 0; i < 10; i++) {
    idle.push(await run("window.__bench.idle()"));
    small.push(await run("window.__bench.small()"));
  }
  console.log(`an empty frame: ${stats(idle)}; a one-element repaint: ${stats(small)}`);
  const empty = [];
  for (let i = 0; i < 10; i++) empty.push((await run("window.__bench.append()"))[1]);
  await run("window.__bench.clear()");
  console.log(`append one message to an empty list, until the next frame: ${stats(empty)}`);
  for (let i = 0; i < 10; i++) await run("window.__bench.fill(200)");
  console.log(`rows on screen: ${await run("window.__bench.rows()")}`);
  const appends = [];
  const scripts = [];
  const cpu0 = cpu?.();
  const ui0 = uiCpu?.();
  const threads0 = threads.map(([, pids]) => cpuByThread(pids));
  for (let i = 0; i < 30; i++) {
    const [script, total] = await run("window.__bench.append()");
    scripts.push(script);
    appends.push(total);
  }
  if (cpu) console.log(`page process CPU per append at 2,000 (all threads): ${((cpu() - cpu0) / 30).toFixed(1)} ms`);
  if (uiCpu) console.log(`program (UI) process CPU per append at 2,000 (all threads): ${((uiCpu() - ui0) / 30).toFixed(1)} ms`);
  for (const [i, [name, pids]] of threads.entries()) printThreads(name, threads0[i], cpuByThread(pids), 30);
  console.log(`append one message at 2,000: script ${stats(scripts)}`);
  console.log(`append one message at 2,000, until the next frame: ${stats(appends)}`);
  const twos = [];
  for (let i = 0; i < 20; i++) twos.push(await run("window.__bench.appendTwo()"));
  console.log(`append one message at 2,000, until the frame after it: ${stats(twos)}`);
  const bursts = [];
  for (let i = 0; i < 3; i++) bursts.push((await run("window.__bench.burst(200)"))[1]);
  console.log(`a burst of 200 arriving messages at 2,000+, until the next frame: ${stats(bursts)}`);
  await run("window.__bench.clear()");

  const before = await memory();
  const nodesBefore = await run("window.__bench.nodes()");
  for (let i = 0; i < 10; i++) await run("window.__bench.vanishFill(200)");
  const during = await memory();
  const nodesDuring = await run("window.__bench.nodes()");
  const left = await run("window.__bench.vanishNow()");
  if (left !== 0) console.log(`(${left} rows did not vanish)`);
  await sleep(500);
  const after = await memory();
  const nodesAfter = await run("window.__bench.nodes()");
  const mib = (k) => (k / 1024).toFixed(1) + " MiB";
  console.log(`memory: before ${mib(before)}, with 2,000 disappearing messages ${mib(during)}, after they vanished ${mib(after)}`);
  console.log(`page elements: before ${nodesBefore}, with them ${nodesDuring}, after ${nodesAfter}`);
  // The engine gives freed memory back on its own schedule: once more, later.
  await sleep(15000);
  console.log(`memory 15 s later: ${mib(await memory())}`);
}

async function chromium() {
  const server = await startServer();
  const browser = await launchChromium();
  try {
    const page = await browser.newPage();
    // An invite that cannot be read ends at once, leaving the page still.
    await page.goto(server.origin + "/#not-an-invite");
    await page.waitForFunction(() => document.documentElement.dataset.ready === "true");
    await page.evaluate(PAGE);
    const cdp = await page.context().newCDPSession(page);
    const memory = async () => {
      await cdp.send("HeapProfiler.collectGarbage");
      const { usedSize } = await cdp.send("Runtime.getHeapUsage");
      const { nodes, jsEventListeners } = await cdp.send("Memory.getDOMCounters");
      console.log(`   (JS heap ${(usedSize / 1048576).toFixed(1)} MiB, DOM nodes ${nodes}, listeners ${jsEventListeners})`);
      return usedSize / 1024;
    };
    if (BISECTING) await bisect("Chromium", (e) => page.evaluate(e), cpuOf(chromiumRenderers));
    else await measure("Chromium (JS heap after a collection)", (e) => page.evaluate(e), memory, cpuOf(chromiumRenderers));
  } finally {
    await browser.close();
    await server.stop();
  }
}

async function desktop() {
  const missing = missingForDesktop();
  if (missing.length) {
    console.log(`desktop part skipped: needs ${missing.join(", ")}`);
    return;
  }
  const env = await makeEnvironment();
  const app = await startDriven(env);
  try {
    // Whatever the page's own start does (no service, or a room), it settles first.
    await waitFor("the page to settle", () => app.run("!document.getElementById('endedScreen').hidden || document.getElementById('inviteLink').textContent.startsWith('http')"), 20000, 100);
    await app.run(PAGE);
    // The program this benchmark started, and its web-content process.
    const program = descendants(process.pid).find((pid) => processName(pid) === "quillo");
    const memory = async () => {
      await sleep(1500);
      return webProcessesOf(program).reduce((sum, pid) => sum + pssKiB(pid), 0);
    };
    if (BISECTING) await bisect("desktop web view", (e) => app.run(e), cpuOf(() => webProcessesOf(program)));
    else await measure("desktop web view (web process PSS)", (e) => app.run(e), memory, cpuOf(() => webProcessesOf(program)), cpuOf(() => [program]), [
      ["page process", () => webProcessesOf(program)],
      ["program process", () => [program]],
    ]);
  } finally {
    await app.close();
    await env.close();
  }
}

if (!process.env.BENCH_DESKTOP_ONLY) await chromium();
if (!process.env.BENCH_CHROMIUM_ONLY) await desktop();
