// The page's alerts in the desktop program: with the window away in the tray,
// a new message and an incoming call reach the desktop's notification service
// (a recording stand-in on the test's session bus) as "Quillo" notices that
// never carry what was said; with the window in front a message shows none.
import { test, before } from "node:test";
import assert from "node:assert/strict";
import { makeEnvironment, missingForDesktop, startDriven, waitFor, sleep } from "./lib/desktop-env.js";

let skip = false;
before(() => {
  const missing = missingForDesktop();
  if (missing.length) skip = `missing: ${missing.join(", ")}`;
});

const notices = (env) => env.records(env.notificationLog).filter((r) => r.method === "Notify" && r.summary === "Quillo");

test("alerts in the desktop program: notices only in the background, through the desktop", { timeout: 90000 }, async (t) => {
  if (skip) return t.skip(skip);
  const env = await makeEnvironment({ notifications: true });
  const app = await startDriven(env);
  try {
    await app.run("import('/js/alerts.js').then((a) => a.setNotify(true))");
    assert.deepEqual(await app.run("import('/js/alerts.js').then((a) => a.preferences())"), { sound: true, notify: true });
    await app.run("import('/js/alerts.js').then((a) => a.alertMessage())");
    await sleep(500);
    assert.equal(notices(env).length, 0, "nothing while the window is in front");

    await app.invoke("window_action", { action: "close" });
    await waitFor("the window to hide", async () => (await app.run("document.visibilityState")) === "hidden");
    await app.run("import('/js/alerts.js').then((a) => a.alertMessage())");
    await waitFor("the message notice", () => notices(env).length === 1);
    await app.run("import('/js/alerts.js').then((a) => { a.startRinging(); a.stopRinging(); })");
    await waitFor("the call notice", () => notices(env).length === 2);
    const [message, call] = notices(env);
    assert.equal(message.body, "New message");
    assert.equal(call.body, "Incoming call");
    assert.equal(call.replaces, message.id, "one notice at a time (same tag)");
  } finally {
    await app.close();
    await env.close();
  }
});
