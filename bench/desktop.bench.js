// Desktop facilities' figures with the real program: how long a later start
// takes to hand an invite link to the running page (and to end itself), and
// the page's round trip for "set_settings" (a synced file save) and
// "set_unread" (tray image and tooltip).
import { makeEnvironment, missingForDesktop, startAgain, startDriven, waitFor } from "../tests/e2e/lib/desktop-env.js";

const missing = missingForDesktop();
if (missing.length) {
  console.log(`desktop bench skipped: needs ${missing.join(", ")}`);
  process.exit(0);
}

const stats = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return `median ${at(0.5).toFixed(1)} ms, p90 ${at(0.9).toFixed(1)} ms, max ${sorted[sorted.length - 1].toFixed(1)} ms (n=${values.length})`;
};

const env = await makeEnvironment({ watcher: true });
const app = await startDriven(env);
try {
  await app.run("(window.__invites = [], window.quilloOpenInvite = (f) => { window.__invites.push(f); }, true)");
  const handOver = [];
  const laterStart = [];
  for (let i = 0; i < 10; i++) {
    const room = `0f8e2c4a-1b3d-4e5f-8a9b-${String(i).padStart(12, "0")}`;
    const started = performance.now();
    const r = startAgain(env, [`quillo://join#${room}.AbCdEfGhIjKlMnOp-_1234`]);
    laterStart.push(performance.now() - started);
    if (r.status !== 0) throw new Error(`later start failed: ${r.stderr}`);
    await waitFor("the invite", async () => (await app.run("window.__invites.length")) === i + 1, 10000, 5);
    handOver.push(performance.now() - started);
  }
  console.log(`later start with an invite link, until it ends: ${stats(laterStart)}`);
  console.log(`later start with an invite link, until the page has it: ${stats(handOver)}`);

  const timed = async (expression, n) =>
    app.run(`(async () => { const t = []; for (let i = 0; i < ${n}; i++) { const s = performance.now(); await ${expression}; t.push(performance.now() - s); } return t; })()`);
  const saves = await timed("window.__QUILLO_SHELL__.invoke('set_settings', { settings: { privacyBlur: i % 2 === 0 } })", 50);
  console.log(`set_settings round trip (file written and renamed, fsync): ${stats(saves)}`);
  const unread = await timed("window.__QUILLO_SHELL__.invoke('set_unread', { count: i % 5 })", 200);
  console.log(`set_unread round trip (tray image and tooltip): ${stats(unread)}`);
} finally {
  await app.close();
  await env.close();
}
