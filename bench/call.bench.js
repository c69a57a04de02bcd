// Calls between two people on the real chat page, each in headless Chromium
// with fake camera and microphone, through a real rendezvous service: the
// time from pressing "Accept" to the first frame of the other end's video at
// the caller, and the CPU each browser uses during a one-minute video call.
//   node bench/call.bench.js
// CALL_BENCH_ROUNDS (default 3) calls are timed; CALL_BENCH_SECONDS (default
// 60) is the length of the measured call.
import os from "node:os";
import { cpuSeconds, directChildren } from "../tests/e2e/lib/chat-link-env.js";
import { launchBrowser, openChat, sleep, startServer, waitFor, waitVisible } from "../tests/e2e/lib/call-env.js";

const ROUNDS = Number(process.env.CALL_BENCH_ROUNDS || 3);
const SECONDS = Number(process.env.CALL_BENCH_SECONDS || 60);

async function launchWithPid() {
  const before = new Set(directChildren(process.pid));
  const browser = await launchBrowser();
  const pid = directChildren(process.pid).find((p) => !before.has(p)) ?? null;
  return { browser, pid };
}

// Notes, at the caller, the wall-clock time of the first frame the remote
// picture presents from now on.
function watchFirstFrame(page) {
  return page.evaluate(() => {
    window.__firstFrameAt = null;
    const video = document.getElementById("remoteVideo");
    const arm = () => {
      if (typeof video.requestVideoFrameCallback === "function") {
        video.requestVideoFrameCallback(() => {
          window.__firstFrameAt ??= Date.now();
        });
      }
    };
    arm();
    // The stream is assigned when the call becomes active; arm again then.
    new MutationObserver(arm).observe(document.getElementById("callScreen"), { attributes: true });
    video.addEventListener("loadeddata", arm);
  });
}

// At the callee: the time the "Accept" button is pressed.
const watchAccept = (page) =>
  page.evaluate(() => {
    window.__acceptAt = null;
    document.getElementById("callAccept").addEventListener("click", () => (window.__acceptAt = Date.now()), {
      capture: true,
      once: true,
    });
  });

async function videoCall(caller, callee) {
  await watchFirstFrame(caller);
  await watchAccept(callee);
  await caller.click("#videoCallButton");
  await waitVisible(callee, "callBanner");
  await callee.click("#callAccept");
  await waitFor(caller, () => window.__firstFrameAt !== null, undefined, 30000);
  const acceptAt = await callee.evaluate(() => window.__acceptAt);
  const frameAt = await caller.evaluate(() => window.__firstFrameAt);
  return frameAt - acceptAt;
}

async function hangUp(page, other) {
  await page.click("#hangUpButton");
  await waitVisible(page, "callScreen", false);
  await waitVisible(other, "callScreen", false);
  await waitVisible(page, "videoCallButton");
  await waitVisible(other, "videoCallButton");
}

const median = (values) => {
  const sorted = [...values].sort((x, y) => x - y);
  return sorted[Math.floor(sorted.length / 2)];
};

async function main() {
  const server = await startServer();
  const ends = [];
  try {
    const one = await launchWithPid();
    ends.push(one);
    const two = await launchWithPid();
    ends.push(two);
    const { a, b } = await openChat(server.origin, one.browser, two.browser);

    const times = [];
    for (let i = 0; i < ROUNDS; i++) {
      times.push(await videoCall(a, b));
      await hangUp(a, b);
      await sleep(500);
    }

    await videoCall(a, b);
    await sleep(2000);
    const before = [cpuSeconds(one.pid), cpuSeconds(two.pid)];
    const started = Date.now();
    await sleep(SECONDS * 1000);
    const wall = (Date.now() - started) / 1000;
    const after = [cpuSeconds(one.pid), cpuSeconds(two.pid)];
    await hangUp(a, b);

    const load = os.loadavg().map((x) => x.toFixed(1)).join(" ");
    console.log(`call: "Accept" to the caller's first remote video frame, ${ROUNDS} calls: ${times.map((t) => t + " ms").join(", ")} (median ${median(times)} ms)`);
    console.log(`call: CPU during a ${wall.toFixed(0)} s video call: caller's browser ${(after[0] - before[0]).toFixed(1)} s (${((100 * (after[0] - before[0])) / wall).toFixed(0)} % of a core), callee's browser ${(after[1] - before[1]).toFixed(1)} s (${((100 * (after[1] - before[1])) / wall).toFixed(0)} % of a core)`);
    console.log(`call: load average during the run ${load} on ${os.cpus().length} cores; figures from a busy machine are only indicative`);
  } finally {
    for (const end of ends) await end.browser.close().catch(() => {});
    await server.stop();
  }
}

main().catch((error) => {
  console.error("call bench failed:", error.message || error);
  process.exit(1);
});
