// The page's own notifications reach the desktop's notification service (a
// recording stand-in on the test's session bus); a newer one with the same tag
// replaces the older; a click reaches the page and brings the window forward.
import { test, before } from "node:test";
import assert from "node:assert/strict";
import { makeEnvironment, missingForDesktop, startDriven, waitFor, sleep } from "./lib/desktop-env.js";

let skip = false;
before(() => {
  const missing = missingForDesktop();
  if (missing.length) skip = `missing: ${missing.join(", ")}`;
});

const pageNotices = (env) =>
  env.records(env.notificationLog).filter((r) => r.method === "Notify" && r.summary === "Quillo");

test("page notifications: shown, replaced by tag, clicked", { timeout: 90000 }, async (t) => {
  if (skip) return t.skip(skip);
  const env = await makeEnvironment({ notifications: true });
  const app = await startDriven(env);
  try {
    assert.equal(await app.run("Notification.permission"), "granted", "the program's own page may notify");
    await app.run(
      "(window.__events = [], window.__show = (body) => { const n = new Notification('Quillo', { body, tag: 'quillo' }); n.onclick = () => window.__events.push('click ' + body); n.onclose = () => window.__events.push('close ' + body); return true; }, true)",
    );
    await app.run("window.__show('New message')");
    await waitFor("the first notification", () => pageNotices(env).length === 1);
    const [first] = pageNotices(env);
    assert.equal(first.body, "New message");
    assert.equal(first.app, "Quillo");

    await app.run("window.__show('Incoming call')");
    await waitFor("the second notification", () => pageNotices(env).length === 2);
    const second = pageNotices(env)[1];
    assert.equal(second.body, "Incoming call");
    assert.equal(second.replaces, first.id, "the same tag replaces the older one");
    await sleep(300);
    assert.equal(
      env.records(env.notificationLog).filter((r) => r.method === "CloseNotification").length,
      0,
      "replaced in place, not closed and reopened",
    );

    // Hidden in the tray; a click on the notification reaches the page and
    // brings the window back.
    await app.invoke("window_action", { action: "close" });
    await waitFor("the window to hide", async () => (await app.run("document.visibilityState")) === "hidden");
    env.fakes.send({ click: second.id });
    await waitFor("the click", async () => (await app.run("window.__events")).includes("click Incoming call"));
    await waitFor("the window to show", async () => (await app.run("document.visibilityState")) === "visible");
    await waitFor("the withdrawal", () =>
      env.records(env.notificationLog).some((r) => r.method === "CloseNotification" && r.id === second.id),
    );
    assert.ok(!(await app.run("window.__events")).includes("click New message"));

    // Dismissed on the desktop: the page hears it closed.
    await app.run("window.__show('Later')");
    await waitFor("the third notification", () => pageNotices(env).length === 3);
    env.fakes.send({ dismiss: pageNotices(env)[2].id });
    await waitFor("the page to hear of it", async () => (await app.run("window.__events")).includes("close Later"));
    assert.ok(!(await app.run("window.__events")).includes("click Later"));
  } finally {
    await app.close();
    await env.close();
  }
});
