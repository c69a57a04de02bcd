// A 100 MiB file through the whole product, from the attach button to the
// saved file, one run per pairing (sender first): browser-browser,
// desktop-browser, browser-desktop, desktop-desktop. Prints MB/s and the CPU
// seconds of each program; then, in the same run, the bare data channel of
// each pairing (bench/rtc.bench.js; for browser-browser also between two
// Chromium programs, as the file pairing has them, with the file's share of
// it) and the page's own file path taken apart
// in Chromium: reading the file, chunk encoding, sealing, opening, decoding
// and assembling, each alone, so it shows where the time goes.
// With --probe, each desktop end also reports what its page did (records
// sealed and opened, the sender's waits, the batches through the shell) and
// the CPU of each of its threads (bench/files-probe.js).
// FILES_BENCH_PERF=<file> records the whole machine (`perf record -a -g`)
// from the attach to the file's arrival into <file>.<pairing>.
// FILES_BENCH_NICE=<n> runs the desktop ends' web processes at niceness <n>
// from the attach on (how much the pages' share of the CPU costs the stack).
//   node bench/files.bench.js [pairing ...] [--no-bare] [--no-parts] [--only-parts] [--probe]
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { startServer, cpuSeconds, directChildren, CHROMIUM_ARGS } from "../tests/e2e/lib/chat-link-env.js";
import { makeEnvironment, missingForDesktop, startDriven, waitFor } from "../tests/e2e/lib/desktop-env.js";
import { builtInOrigin, webDriverRequest as request, SOURCE_DIR, SET_WELCOME_ASIDE } from "../tests/e2e/lib/common.js";
import { openBrowserPage, desktopPage } from "../tests/e2e/lib/conversation-ends.js";
import { FILE_QUERIES, MiB, randomFile, sha256File, tempFolder } from "../tests/e2e/lib/files-env.js";
import { startModuleServer, openModulePage } from "../tests/e2e/lib/module-page.js";
import { stagesInPage } from "./files-parts.js";
import { bareChromium } from "./bare-chromium.js";
import { PROBE, PROBE_SUMMARY, pidsOfHome, threadCpu, threadLines } from "./files-probe.js";

const SIZE = Number(process.env.FILES_BENCH_BYTES || 100 * MiB);
const ALL = ["browser-browser", "desktop-browser", "browser-desktop", "desktop-desktop"];
const args = process.argv.slice(2);
const wanted = args.filter((a) => !a.startsWith("--"));
const pairings = wanted.length ? wanted : ALL;

const nth = (i) => `#messages .msg-row:nth-child(${i + 1} of .msg-row:has(.file-card))`;

// CPU seconds of every process whose HOME is `home` (the desktop program, its
// WebKit processes and its driver).
function cpuOfHome(home) {
  const tick = 100;
  let ticks = 0;
  for (const pid of pidsOfHome(home)) {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      ticks += Number(fields[11]) + Number(fields[12]);
    } catch {
      // Gone meanwhile.
    }
  }
  return ticks / tick;
}

async function browserEnd(url, label) {
  const { chromium } = await import("playwright-core");
  const before = new Set(directChildren(process.pid));
  const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: CHROMIUM_ARGS, headless: true });
  const pid = directChildren(process.pid).find((p) => !before.has(p)) ?? null;
  const end = await openBrowserPage(browser, url, label);
  await end.run(FILE_QUERIES);
  return {
    end,
    kind: "browser",
    cpu: () => cpuSeconds(pid),
    async attach(file) {
      await end.page.setInputFiles("#fileInput", [file]);
      await end.click("#sendButton");
    },
    async save() {
      const [download] = await Promise.all([end.page.waitForEvent("download"), end.click(`${nth(0)} .file-download`)]);
      return download.path();
    },
    async join() {
      await end.click("#joinButton");
    },
    close: async () => {
      await end.close();
      await browser.close();
    },
  };
}

async function desktopEnd(label) {
  const env = await makeEnvironment();
  const app = await startDriven(env);
  const end = await desktopPage(app, label);
  await end.run(FILE_QUERIES);
  return {
    end,
    kind: "desktop",
    home: env.home,
    cpu: () => cpuOfHome(env.home),
    async attach(file) {
      const { base, session } = app.driver;
      const found = await request(base, "POST", `/session/${session}/element`, { using: "css selector", value: "#fileInput" });
      await request(base, "POST", `/session/${session}/element/${Object.values(found)[0]}/value`, { text: file });
      await end.click("#sendButton");
    },
    async save(name) {
      await end.click(`${nth(0)} .file-download`);
      const saved = path.join(env.home, "Downloads", name);
      await waitFor("the saved file", () => app.trace.text.includes(`download: saved ${saved}`), 600000, 100);
      return saved;
    },
    // The desktop joins by pasting the invite link on its start screen.
    async joinLink(link) {
      await end.run(`(() => { const i = document.getElementById("pasteInput"); i.value = ${JSON.stringify(link)}; i.dispatchEvent(new Event("input")); return true; })()`);
      await end.click("#pasteButton");
      // Its own new room is left first ("Leave this chat?") when it was made already.
      const asked = await waitFor("the question", () => end.run("document.getElementById('appConfirmDialog').open").catch(() => false), 5000, 200).catch(() => false);
      if (asked) await end.click("#appConfirmButton");
      await waitFor("the join screen", () => end.run("!!document.getElementById('joinScreen') && !document.getElementById('joinScreen').hidden").catch(() => false), 30000, 200);
      // The reloaded page shows the first-run welcome again: set it aside.
      await waitFor("the welcome set aside", () => end.run(`(() => { ${SET_WELCOME_ASIDE} })()`).catch(() => false), 20000, 100);
      await end.reload();
      await end.run(FILE_QUERIES);
      await end.click("#joinButton");
    },
    close: async () => {
      await app.close();
      await env.close();
    },
  };
}

// Every thread of the web processes whose HOME is `home` at niceness `nice`.
function reniceWebProcesses(home, nice) {
  for (const pid of pidsOfHome(home)) {
    try {
      if (!fs.readFileSync(`/proc/${pid}/comm`, "utf8").startsWith("WebKitWebProces")) continue;
      for (const task of fs.readdirSync(`/proc/${pid}/task`)) spawnSync("renice", ["-n", String(nice), "-p", task], { stdio: "ignore" });
    } catch {
      // Gone meanwhile.
    }
  }
}

// `perf record` of the whole machine until stop() (resolves once it wrote its file).
function startPerf(output) {
  const child = spawn("perf", ["record", "-a", "-g", "-q", "-o", output], { stdio: "ignore" });
  const exited = new Promise((resolve) => child.once("exit", resolve));
  return {
    async stop() {
      child.kill("SIGINT");
      await exited;
    },
  };
}

async function runPairing(name, file) {
  const [senderKind, receiverKind] = name.split("-");
  const desktop = name.includes("desktop");
  if (desktop && missingForDesktop().length) return { name, skipped: "missing " + missingForDesktop().join(", ") };
  const origin = desktop ? builtInOrigin() : null;
  const server = await startServer(origin ? { port: Number(new URL(origin).port) || 80 } : {});
  const ends = [];
  try {
    // A desktop end makes the room when there is one (a second desktop end
    // joins by pasting the link); the file goes sender to receiver either way.
    const creatorIsReceiver = receiverKind === "desktop" && senderKind !== "desktop";
    const [firstKind, secondKind] = creatorIsReceiver ? [receiverKind, senderKind] : [senderKind, receiverKind];
    const first = firstKind === "desktop" ? await desktopEnd("creator") : await browserEnd(server.origin + "/", "creator");
    ends.push(first);
    const link = await first.end.until("the invite link", "$.inviteLink()", 30000);
    let second;
    if (secondKind === "desktop") {
      second = await desktopEnd("joiner");
      ends.push(second);
      await second.joinLink(link);
    } else {
      second = await browserEnd(link, "joiner");
      ends.push(second);
      await second.join();
    }
    const [sender, receiver] = creatorIsReceiver ? [second, first] : [first, second];
    await sender.end.until("open", "$.open()", 60000);
    await receiver.end.until("open", "$.open()", 60000);
    const probed = args.includes("--probe") ? [sender, receiver].filter((end) => end.kind === "desktop") : [];
    for (const end of probed) {
      await end.end.run(PROBE);
      end.threads = threadCpu(end.home);
    }
    if (process.env.FILES_BENCH_NICE) {
      for (const end of [sender, receiver]) if (end.kind === "desktop") reniceWebProcesses(end.home, process.env.FILES_BENCH_NICE);
    }
    const cpu0 = [sender.cpu(), receiver.cpu()];
    const perf = process.env.FILES_BENCH_PERF ? startPerf(`${process.env.FILES_BENCH_PERF}.${name}`) : null;
    const t0 = performance.now();
    await sender.attach(file.path);
    await receiver.end.until("the whole file", "window.__files.cards().length === 1 && window.__files.cards()[0].download", 900000);
    const t1 = performance.now();
    await perf?.stop();
    const saved = await receiver.save(path.basename(file.path));
    const t2 = performance.now();
    const cpu1 = [sender.cpu(), receiver.cpu()];
    if (sha256File(saved) !== file.digest) throw new Error("the saved file differs");
    for (const end of probed) {
      const role = end === sender ? "sender" : "receiver";
      console.log(`  ${name} ${role}'s page: ${JSON.stringify(await end.end.run(PROBE_SUMMARY), (k, v) => (typeof v === "number" ? Math.round(v * 100) / 100 : v))}`);
      console.log(`  ${name} ${role}'s threads (CPU s):\n${threadLines(end.threads, threadCpu(end.home)).join("\n")}`);
    }
    return {
      name,
      mbps: SIZE / 1e6 / ((t2 - t0) / 1000),
      arrivedMbps: SIZE / 1e6 / ((t1 - t0) / 1000),
      saveSeconds: (t2 - t1) / 1000,
      cpuSender: cpu1[0] - cpu0[0],
      cpuReceiver: cpu1[1] - cpu0[1],
    };
  } catch (error) {
    return { name, failed: String(error.message || error).split("\n")[0] };
  } finally {
    for (const end of ends) await end.close().catch(() => {});
    await server.stop();
  }
}

// The page's file path taken apart (bench/files-parts.js), in Chromium on the
// file itself as the file input gives it.
async function chromiumParts(filePath) {
  const server = await startModuleServer();
  const { page, close } = await openModulePage(server.origin);
  try {
    await page.evaluate(() => {
      const input = document.createElement("input");
      input.type = "file";
      input.id = "benchFile";
      document.body.append(input);
    });
    await page.setInputFiles("#benchFile", [filePath]);
    return await page.evaluate(
      `(${stagesInPage.toString()})(document.getElementById("benchFile").files[0])`,
    );
  } finally {
    await close();
    await server.stop();
  }
}

// The same in the desktop program's WebKit page, on a file made in the page
// (WebKit's file input cannot be filled without a dialog here).
async function webkitParts(size) {
  if (missingForDesktop().length) return null;
  const env = await makeEnvironment();
  const app = await startDriven(env);
  try {
    await request(app.driver.base, "POST", `/session/${app.driver.session}/timeouts`, { script: 900000 });
    return await app.run(
      `(async () => { const bytes = new Uint8Array(${size}); for (let i = 0; i < bytes.length; i += 65536) crypto.getRandomValues(bytes.subarray(i, Math.min(bytes.length, i + 65536))); ` +
        `return (${stagesInPage.toString()})(new File([bytes], "bench.bin")); })()`,
    );
  } finally {
    await app.close();
    await env.close();
  }
}

function printParts(title, parts, size) {
  const mb = size / 1e6;
  console.log(`\n${title}, ${(size / MiB).toFixed(0)} MiB in ${Math.ceil(size / 61440)} chunks (seconds, MB/s):`);
  for (const [label, seconds] of parts) {
    console.log(`  ${label.padEnd(20)} ${seconds.toFixed(2).padStart(7)} s  ${(mb / seconds).toFixed(1).padStart(8)} MB/s`);
  }
}

const folder = tempFolder("bench");
const file = randomFile(folder, "bench-100MiB.bin", SIZE);
console.log(`files bench: ${(SIZE / MiB).toFixed(0)} MiB from the attach button to the saved file; the machine may be busy (figures are indicative)`);
const results = new Map();
console.log("pairing            MB/s (saved)  MB/s (arrived)  save s  CPU s sender  CPU s receiver");
for (const name of args.includes("--only-parts") ? [] : pairings) {
  const r = await runPairing(name, file);
  if (r.skipped || r.failed) {
    console.log(`${name.padEnd(18)} ${r.skipped ? "skipped: " + r.skipped : "failed: " + r.failed}`);
    continue;
  }
  results.set(name, r);
  console.log(
    `${name.padEnd(18)} ${r.mbps.toFixed(1).padStart(12)}  ${r.arrivedMbps.toFixed(1).padStart(14)}  ${r.saveSeconds.toFixed(1).padStart(6)}  ${r.cpuSender.toFixed(1).padStart(12)}  ${r.cpuReceiver.toFixed(1).padStart(14)}`,
  );
}
fs.rmSync(folder, { recursive: true, force: true });

if (!args.includes("--no-bare") && !args.includes("--only-parts")) {
  // The rows of bench/rtc.bench.js that stand for the pairings asked for.
  const ROWS = {
    "browser-browser": ["Chromium -> Chromium"],
    "desktop-browser": ["desktop page -> Chromium"],
    "browser-desktop": ["Chromium -> desktop page"],
    "desktop-desktop": ["ours -> ours"],
  };
  const rows = [...new Set(pairings.flatMap((name) => ROWS[name] ?? []))].join(",");
  console.log("\nbare data channel of each pairing (same run, bench/rtc.bench.js):");
  const bare = spawnSync(process.execPath, [path.join(SOURCE_DIR, "bench/rtc.bench.js"), String(SIZE / MiB), rows], {
    encoding: "utf8",
    env: process.env,
    timeout: 900000,
  });
  process.stdout.write(bare.stdout || "");
  if (bare.status !== 0) console.log(`rtc bench failed: ${(bare.stderr || "").split("\n")[0]}`);
  // rtc.bench.js's Chromium reference has both pages in one Chromium program;
  // the file pairing has two programs (two people's browsers), whose network
  // stacks cost about twice the CPU per byte on one machine.
  if (pairings.includes("browser-browser")) {
    const two = await bareChromium(SIZE, { programs: 2 }).catch((error) => ({ failed: String(error.message || error) }));
    if (two.failed) console.log(`\nbare channel between two Chromium programs failed: ${two.failed.split("\n")[0]}`);
    else {
      console.log(`\nbare channel between two Chromium programs (as browser-browser has them): ${two.mbps.toFixed(1)} MB/s, CPU s ${two.cpu.map((x) => x.toFixed(1)).join(" / ")}`);
      const file = results.get("browser-browser");
      if (file) console.log(`browser-browser file: ${((100 * file.mbps) / two.mbps).toFixed(0)} % of it`);
    }
  }
}

if (!args.includes("--no-parts")) {
  const partsFolder = tempFolder("bench-parts");
  const partsFile = randomFile(partsFolder, "parts.bin", SIZE);
  printParts("the page's file path alone in Chromium", await chromiumParts(partsFile.path), SIZE);
  fs.rmSync(partsFolder, { recursive: true, force: true });
  const webkitSize = Math.min(SIZE, 32 * MiB);
  const webkit = await webkitParts(webkitSize).catch((error) => ({ failed: String(error.message || error) }));
  if (webkit && webkit.failed) console.log(`\nWebKit parts failed: ${webkit.failed.split("\n")[0]}`);
  else if (webkit) printParts("the page's file path alone in the desktop program's WebKit", webkit, webkitSize);
}
