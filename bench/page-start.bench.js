// The chat page's own start: how many script files it fetches before its
// first screen, and how long from the page's response to its modules having
// run, to the controller and to the invite link on screen; in Chromium and in
// the desktop program (with the program's traced milestones and the PSS of
// its processes). All page times are on the page's own clock, counted from
// the end of the document's response, so the driver's delays do not count.
//   PAGE_START_ROUNDS (default 5) starts of each.
import { startServer, sleep } from "../tests/e2e/lib/chat-link-env.js";
import { builtInOrigin, descendants, missingForDesktop, processName, pssKiB, startDesktop } from "../tests/e2e/lib/shell-driver.js";
import { launchChromium, newPage } from "../tests/e2e/lib/chat-page.js";
import { until } from "../tests/e2e/lib/common.js";

const ROUNDS = Number(process.env.PAGE_START_ROUNDS || 5);
process.env.QUILLO_TRACE = "1";

// Read in the page: the marks after the response, and the script files
// fetched before the modules had run and in all (the background loads).
const READ = `(() => {
  const nav = performance.getEntriesByType("navigation")[0];
  const mark = (name) => performance.getEntriesByName(name).at(-1)?.startTime;
  const shown = mark("invite-shown");
  if (!nav || shown === undefined) return null;
  const modules = mark("modules-loaded");
  const scripts = performance.getEntriesByType("resource").filter((e) => /\\.m?js$/.test(new URL(e.name).pathname));
  return {
    "modules-loaded": modules - nav.responseEnd,
    "controller-started": mark("controller-started") - nav.responseEnd,
    "invite-shown": shown - nav.responseEnd,
    "load event": nav.loadEventStart > 0 ? nav.loadEventStart - nav.responseEnd : undefined,
    "scripts before the first screen": scripts.filter((e) => e.startTime < modules).length,
    "scripts in all": scripts.length,
  };
})()`;

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

function report(title, rows) {
  console.log(title);
  for (const name of Object.keys(rows[0] ?? {})) {
    const values = rows.map((r) => r[name]).filter((v) => Number.isFinite(v));
    if (!values.length) continue;
    const unit = name.startsWith("scripts") ? "" : " ms";
    console.log(`  ${name.padEnd(32)} median ${median(values).toFixed(0)}${unit} (min ${Math.min(...values).toFixed(0)}, max ${Math.max(...values).toFixed(0)}, n=${values.length})`);
  }
}

async function chromiumRounds(origin) {
  const browser = await launchChromium();
  const rows = [];
  try {
    for (let i = 0; i < ROUNDS; i++) {
      const page = await newPage(browser);
      await page.goto(origin + "/");
      await until(() => page.evaluate(READ), "the invite");
      await sleep(1500); // the background loads, for the count in all
      rows.push(await page.evaluate(READ));
      await page.context().close();
    }
  } finally {
    await browser.close();
  }
  report("Chromium, from the page's response:", rows);
}

const traced = (log, what) => Number(new RegExp(`^startup ${what} at (\\d+) ms$`, "m").exec(log)?.[1]);

async function desktopRounds() {
  const rows = [];
  const memory = [];
  for (let i = 0; i < ROUNDS; i++) {
    const app = await startDesktop({ waitForPage: false });
    try {
      const row = await until(async () => (await app.sync(`return ${READ}`)) ?? null, "the desktop's invite");
      await sleep(1500);
      Object.assign(row, await app.sync(`return ${READ}`));
      const log = app.log();
      row["main → page loaded (trace)"] = traced(log, "page loaded") - traced(log, "main");
      row["load started → loaded (trace)"] = traced(log, "page loaded") - traced(log, "page load started");
      rows.push(row);
      const pids = descendants(app.driverPid).filter((p) => /^(quillo|WebKit)/.test(processName(p)));
      memory.push(pids.reduce((sum, p) => sum + pssKiB(p), 0) / 1024);
    } finally {
      await app.close();
    }
  }
  report("desktop program, from the page's response (and its trace):", rows);
  console.log(`  PSS of its processes, 1.5 s after the invite       median ${median(memory).toFixed(1)} MiB (min ${Math.min(...memory).toFixed(1)}, max ${Math.max(...memory).toFixed(1)})`);
}

const missing = missingForDesktop();
const origin = missing.length ? null : builtInOrigin();
const server = await startServer(origin ? { port: Number(new URL(origin).port) || 80 } : {});
try {
  await chromiumRounds(server.origin);
  if (missing.length) console.log(`desktop figures skipped: needs ${missing.join(", ")}`);
  else await desktopRounds();
} finally {
  await server.stop();
}
