// A 100 MiB file through the whole product, from the attach button to the
// saved file, one run per pairing (sender first): browser-browser,
// desktop-browser, browser-desktop, desktop-desktop. Prints MB/s and the CPU
// seconds of each program; then, in the same run, the bare data channel of
// each pairing (bench/rtc.bench.js) and the page's own file path taken apart
// in Chromium: reading the file, chunk encoding, sealing, opening, decoding
// and assembling, each alone, so it shows where the time goes.
//   node bench/files.bench.js [pairing ...] [--no-bare] [--no-parts]
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { startServer, cpuSeconds, directChildren, CHROMIUM_ARGS } from "../tests/e2e/lib/chat-link-env.js";
import { makeEnvironment, missingForDesktop, startDriven, waitFor } from "../tests/e2e/lib/desktop-env.js";
import { builtInOrigin, webDriverRequest as request, SOURCE_DIR } from "../tests/e2e/lib/common.js";
import { openBrowserPage, desktopPage } from "../tests/e2e/lib/conversation-ends.js";
import { FILE_QUERIES, MiB, randomFile, sha256File, tempFolder } from "../tests/e2e/lib/files-env.js";
import { startModuleServer, openModulePage } from "../tests/e2e/lib/module-page.js";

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
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const environ = fs.readFileSync(`/proc/${entry}/environ`, "latin1");
      if (!environ.split("\0").includes(`HOME=${home}`)) continue;
      const stat = fs.readFileSync(`/proc/${entry}/stat`, "utf8");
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
      await waitFor("the join screen", () => end.run("!!document.getElementById('joinScreen') && !document.getElementById('joinScreen').hidden").catch(() => false), 30000, 200);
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

async function runPairing(name, file) {
  const [senderKind, receiverKind] = name.split("-");
  const desktop = name.includes("desktop");
  if (desktop && missingForDesktop().length) return { name, skipped: "missing " + missingForDesktop().join(", ") };
  const origin = desktop ? builtInOrigin() : null;
  const server = await startServer(origin ? { port: Number(new URL(origin).port) || 80 } : {});
  const ends = [];
  try {
    const sender = senderKind === "desktop" ? await desktopEnd("sender") : await browserEnd(server.origin + "/", "sender");
    ends.push(sender);
    const link = await sender.end.until("the invite link", "$.inviteLink()", 30000);
    let receiver;
    if (receiverKind === "desktop") {
      receiver = await desktopEnd("receiver");
      ends.push(receiver);
      await receiver.joinLink(link);
    } else {
      receiver = await browserEnd(link, "receiver");
      ends.push(receiver);
      await receiver.join();
    }
    await sender.end.until("open", "$.open()", 60000);
    await receiver.end.until("open", "$.open()", 60000);
    const cpu0 = [sender.cpu(), receiver.cpu()];
    const t0 = performance.now();
    await sender.attach(file.path);
    await receiver.end.until("the whole file", "window.__files.cards().length === 1 && window.__files.cards()[0].download", 900000);
    const t1 = performance.now();
    const saved = await receiver.save(path.basename(file.path));
    const t2 = performance.now();
    const cpu1 = [sender.cpu(), receiver.cpu()];
    if (sha256File(saved) !== file.digest) throw new Error("the saved file differs");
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

// The page's file path taken apart, in Chromium, on SIZE bytes.
async function pageParts() {
  const server = await startModuleServer();
  const { page, close } = await openModulePage(server.origin);
  try {
    return await page.evaluate(async (size) => {
      const { SecureChannel, randomSecret } = await import("/js/secure-channel.js");
      const { encodeChunk, decode, randomId } = await import("/js/messages.js");
      const { readChunks, IncomingTransfers } = await import("/js/transfer.js");
      const { readBlocks } = await import("/js/files/outgoing.js");
      const ROOM = "3f2b8c1e-9d4a-4f6b-8a2c-1e5d7f9b0a3c";
      const FPS = { creator: "sha-256 AA", joiner: "sha-256 BB" };
      const secret = randomSecret();
      const c = new SecureChannel("creator", ROOM, secret, FPS);
      const j = new SecureChannel("joiner", ROOM, secret, FPS);
      const hello = (await c.start()).send;
      await j.start();
      const key = (await j.receive(hello[0])).send;
      const [reveal, cReady] = (await c.receive(key[0])).send;
      const jReady = (await j.receive(reveal)).send[0];
      await j.receive(cReady);
      await c.receive(jReady);

      const bytes = new Uint8Array(size);
      for (let i = 0; i < size; i += 65536) crypto.getRandomValues(bytes.subarray(i, Math.min(size, i + 65536)));
      const file = new File([bytes], "bench.bin");
      const id = randomId();
      const out = {};
      const time = async (label, fn) => {
        const t0 = performance.now();
        const r = await fn();
        out[label] = (performance.now() - t0) / 1000;
        return r;
      };
      await time("read 60K", async () => {
        let n = 0;
        for await (const chunk of readChunks(file)) n += chunk.length;
        return n;
      });
      const chunks = await time("read 1.9M", async () => {
        const list = [];
        for await (const chunk of readBlocks(file)) list.push(chunk);
        return list;
      });
      const encoded = await time("encode", async () => chunks.map((chunk, i) => encodeChunk(id, i, chunk)));
      const sealed = await time("seal", async () => {
        const list = [];
        for (const m of encoded) list.push(await c.seal(m));
        return list;
      });
      const opened = await time("open", async () => {
        const list = [];
        for (const f of sealed) list.push((await j.receive(f)).message);
        return list;
      });
      const decoded = await time("decode", async () => opened.map((m) => decode(m)));
      await time("assemble", async () => {
        const tracker = new IncomingTransfers();
        tracker.offer({ id, name: "bench.bin", size, mime: "", kind: "file", caption: "" });
        let result = null;
        for (const m of decoded) result = tracker.chunk(m.id, m.index, m.data);
        await result.blob.arrayBuffer();
      });
      // The same, one chunk at a time through every step, as a send and a
      // receive do it on one page.
      const c2 = c;
      const tracker = new IncomingTransfers();
      tracker.offer({ id: randomId(), name: "x", size, mime: "", kind: "file", caption: "" });
      const id2 = [...tracker.transfers.keys()][0];
      await time("pipeline", async () => {
        let index = 0;
        for await (const chunk of readBlocks(file)) {
          const frame = await c2.seal(encodeChunk(id2, index++, chunk));
          const m = decode((await j.receive(frame)).message);
          tracker.chunk(m.id, m.index, m.data);
        }
      });
      return out;
    }, SIZE);
  } finally {
    await close();
    await server.stop();
  }
}

const folder = tempFolder("bench");
const file = randomFile(folder, "bench-100MiB.bin", SIZE);
console.log(`files bench: ${(SIZE / MiB).toFixed(0)} MiB from the attach button to the saved file; the machine may be busy (figures are indicative)`);
console.log("pairing            MB/s (saved)  MB/s (arrived)  save s  CPU s sender  CPU s receiver");
for (const name of pairings) {
  const r = await runPairing(name, file);
  if (r.skipped || r.failed) {
    console.log(`${name.padEnd(18)} ${r.skipped ? "skipped: " + r.skipped : "failed: " + r.failed}`);
    continue;
  }
  console.log(
    `${name.padEnd(18)} ${r.mbps.toFixed(1).padStart(12)}  ${r.arrivedMbps.toFixed(1).padStart(14)}  ${r.saveSeconds.toFixed(1).padStart(6)}  ${r.cpuSender.toFixed(1).padStart(12)}  ${r.cpuReceiver.toFixed(1).padStart(14)}`,
  );
}
fs.rmSync(folder, { recursive: true, force: true });

if (!args.includes("--no-bare")) {
  console.log("\nbare data channel of each pairing (same run, bench/rtc.bench.js):");
  const bare = spawnSync(process.execPath, [path.join(SOURCE_DIR, "bench/rtc.bench.js"), String(SIZE / MiB)], {
    encoding: "utf8",
    env: process.env,
    timeout: 900000,
  });
  process.stdout.write(bare.stdout || "");
  if (bare.status !== 0) console.log(`rtc bench failed: ${(bare.stderr || "").split("\n")[0]}`);
}

if (!args.includes("--no-parts")) {
  const parts = await pageParts();
  const mb = SIZE / 1e6;
  console.log(`\nthe page's file path alone in Chromium, ${(SIZE / MiB).toFixed(0)} MiB in ${SIZE / 61440 | 0}+ chunks (seconds, MB/s):`);
  for (const [label, seconds] of Object.entries(parts)) {
    console.log(`  ${label.padEnd(10)} ${seconds.toFixed(2).padStart(7)} s  ${(mb / seconds).toFixed(1).padStart(8)} MB/s`);
  }
}
