// The chat link through the whole stack, one run per pairing: time from
// "join" sent to "open" at both ends, and a 100 MiB file (encryption, chunks,
// back-pressure, and on the desktop the bridge and the shell's command
// transport) with its rate and the CPU seconds of each program.
//   node bench/chat-link.bench.js [pairing ...]
// Pairings: browser-browser, desktop-browser, browser-desktop, desktop-desktop
// (sender first). Desktop pairings need bin/quillo, WebKitWebDriver and a display.
import { startServer, openBrowserEnd, cpuSeconds, sleep } from "../tests/e2e/lib/chat-link-env.js";
import { openDesktopEnd, desktopAvailable, builtInOrigin } from "../tests/e2e/lib/chat-link-desktop.js";

const SIZE = Number(process.env.CHAT_LINK_BENCH_BYTES || 100 * 1024 * 1024);
const ALL = ["browser-browser", "desktop-browser", "browser-desktop", "desktop-desktop"];
const wanted = process.argv.slice(2).length ? process.argv.slice(2) : ALL;

async function openEnd(kind, origin, label) {
  return kind === "desktop" ? openDesktopEnd({ label }) : openBrowserEnd(origin);
}

async function runPairing(name) {
  const [senderKind, receiverKind] = name.split("-");
  const desktop = senderKind === "desktop" || receiverKind === "desktop";
  if (desktop) {
    const missing = desktopAvailable();
    if (missing.length) return { name, skipped: "missing " + missing.join(", ") };
  }
  // The desktop program talks to the service its build names.
  const origin = desktop ? builtInOrigin() : null;
  const server = await startServer(origin ? { port: Number(new URL(origin).port) || 80 } : {});
  const pageOrigin = origin || server.origin;
  const ends = [];
  try {
    // The sender creates the room, the receiver joins it.
    const sender = await openEnd(senderKind, pageOrigin, "sender");
    ends.push(sender);
    const receiver = await openEnd(receiverKind, pageOrigin, "receiver");
    ends.push(receiver);
    const invite = await sender.run("chatLink.create()");
    await receiver.run(`chatLink.join(${JSON.stringify(invite.roomId)}, ${JSON.stringify(invite.secret)})`);
    const [openS, openR] = await Promise.all([sender.run("chatLink.waitOpen()"), receiver.run("chatLink.waitOpen()")]);
    if (openS.sas !== openR.sas) throw new Error("the two ends show different codes");
    const joinSent = openR.joinSentAt;
    await sleep(500);
    const cpuBefore = [cpuSeconds(sender.pid), cpuSeconds(receiver.pid)];
    const sent = await sender.run(`chatLink.sendFile(${SIZE})`);
    const got = await receiver.run(`chatLink.waitFile(${JSON.stringify(sent.id)}, 900000)`);
    const cpuAfter = [cpuSeconds(sender.pid), cpuSeconds(receiver.pid)];
    if (got.digest !== sent.digest || got.size !== SIZE) throw new Error("the file arrived altered");
    const seconds = (got.doneAt - sent.startedAt) / 1000;
    await Promise.all([sender.run("chatLink.goodbye()"), receiver.run("chatLink.waitClose()")]).catch(() => {});
    return {
      name,
      openCreatorMs: openS.openAt - joinSent,
      openJoinerMs: openR.openAt - joinSent,
      seconds,
      mbps: SIZE / 1e6 / seconds,
      cpuSender: cpuAfter[0] - cpuBefore[0],
      cpuReceiver: cpuAfter[1] - cpuBefore[1],
    };
  } catch (error) {
    return { name, failed: String(error.message || error).split("\n")[0] };
  } finally {
    for (const end of ends) await end.close().catch(() => {});
    await server.stop();
  }
}

const results = [];
for (const name of wanted) {
  if (!ALL.includes(name)) {
    console.error(`unknown pairing ${name}; pairings: ${ALL.join(", ")}`);
    process.exit(2);
  }
  results.push(await runPairing(name));
}

const pad = (text, width) => String(text).padStart(width);
console.log(`chat link, ${(SIZE / 1048576).toFixed(0)} MiB file, sender → receiver (creator sends, joiner receives)`);
console.log(
  ["pairing".padEnd(18), pad("join→open creator", 18), pad("join→open joiner", 17), pad("file s", 8), pad("MB/s", 7), pad("CPU s sender", 13), pad("CPU s receiver", 15)].join(" "),
);
for (const r of results) {
  if (r.skipped || r.failed) {
    console.log(`${r.name.padEnd(18)} ${r.skipped ? "skipped: " + r.skipped : "failed: " + r.failed}`);
    continue;
  }
  console.log(
    [
      r.name.padEnd(18),
      pad(`${r.openCreatorMs} ms`, 18),
      pad(`${r.openJoinerMs} ms`, 17),
      pad(r.seconds.toFixed(1), 8),
      pad(r.mbps.toFixed(1), 7),
      pad(r.cpuSender.toFixed(1), 13),
      pad(r.cpuReceiver.toFixed(1), 15),
    ].join(" "),
  );
}

// The shell's command transport alone, page to native side: 1 MiB raw bodies
// to a connection id that does not exist (the native side reads the whole body
// before it answers "no such connection").
if (wanted.some((name) => name.includes("desktop")) && !desktopAvailable().length) {
  const end = await openDesktopEnd({ label: "transport" });
  try {
    const before = cpuSeconds(end.pid);
    const result = await end.run(`(async () => {
      const body = new Uint8Array(1024 * 1024);
      const calls = 64;
      const started = performance.now();
      for (let i = 0; i < calls; i++) {
        await window.__QUILLO_SHELL__.invoke("rtc_send", body, { headers: { "x-rtc-peer": "4000000000" } }).catch(() => {});
      }
      const seconds = (performance.now() - started) / 1000;
      const json = performance.now();
      for (let i = 0; i < 200; i++) await window.__QUILLO_SHELL__.invoke("rtc_recv", { id: 4000000000 }).catch(() => {});
      return { mbps: (calls * body.byteLength) / 1e6 / seconds, msPerCall: (seconds * 1000) / calls, jsonMs: (performance.now() - json) / 200 };
    })()`);
    console.log(
      `shell command transport: raw page → native ${result.mbps.toFixed(1)} MB/s (${result.msPerCall.toFixed(1)} ms per 1 MiB call), ` +
        `JSON round trip ${result.jsonMs.toFixed(2)} ms, CPU s of the program ${(cpuSeconds(end.pid) - before).toFixed(1)}`,
    );
  } catch (error) {
    console.log(`shell command transport: failed: ${String(error.message || error).split("\n")[0]}`);
  } finally {
    await end.close();
  }
}
