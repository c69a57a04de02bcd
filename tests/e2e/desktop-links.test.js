// Single instance and invite deep links with the real program: later starts
// hand their arguments to the running copy, which shows its window and hands
// an invite from a "quillo:" link to the page exactly once, whether the page
// had loaded or not.
import { test, before } from "node:test";
import assert from "node:assert/strict";
import {
  makeEnvironment,
  missingForDesktop,
  startAgain,
  startDirect,
  startDriven,
  sleep,
  waitFor,
  webProcessesOf,
  readText,
  BIN,
} from "./lib/desktop-env.js";

const ROOM = "0f8e2c4a-1b3d-4e5f-8a9b-0c1d2e3f4a5b";
const FIRST = `#${ROOM}.AbCdEfGhIjKlMnOp-_1234`;
const SECOND = "#3c9a7e51-0d2b-4f6a-8e1c-7b5d9f2a4c60.zyxwvutsrqponmlkjihgfe";
const THIRD = "#6a1e9d2c-77b0-4c11-9e3f-5d0a4b8c2e10.0123456789abcdefghijkl";
// The program's trace names an invite by its room id only.
const traced = (fragment) => fragment.slice(0, fragment.indexOf("."));

let skip = false;
before(() => {
  const missing = missingForDesktop();
  if (missing.length) skip = `missing: ${missing.join(", ")}`;
});

// Installs a page hook that records every invite it is handed.
const RECORD_INVITES =
  "(window.__invites = [], window.quilloOpenInvite = (f) => { window.__invites.push(f); }, true)";

test("a later start hands its link to the loaded page once and shows the window", { timeout: 90000 }, async (t) => {
  if (skip) return t.skip(skip);
  const env = await makeEnvironment({ notifications: true });
  const app = await startDriven(env);
  try {
    await app.run(RECORD_INVITES);

    // Hidden in the tray (closeToTray is on by default), then opened by a link.
    await app.invoke("window_action", { action: "close" });
    await waitFor("the window to hide", async () => (await app.run("document.visibilityState")) === "hidden");
    const handed = startAgain(env, [`quillo://join${FIRST}`]);
    assert.equal(handed.status, 0, handed.stderr);
    await waitFor("the invite", async () => (await app.run("window.__invites.length")) > 0);
    assert.equal(await app.run("document.visibilityState"), "visible", "the window comes forward for an invite");
    await sleep(500);
    assert.deepEqual(await app.run("window.__invites"), [FIRST]);

    // Links that are not invites are dropped; another host than "join" is fine.
    for (const link of [
      `quillo://join#${ROOM.toUpperCase()}.AbCdEfGhIjKlMnOp-_1234`,
      `quillo://join#${ROOM}.AbCdEfGhIjKlMnOp-_123`,
      `quillo://join#${ROOM}.AbCdEfGhIjKlMnOp-_12345`,
      `https://quillo.chat/${SECOND}`,
      "quillo://join",
    ]) {
      assert.equal(startAgain(env, [link]).status, 0);
    }
    assert.equal(startAgain(env, ["--autostart", `quillo://elsewhere${SECOND}`]).status, 0);
    await waitFor("the second invite", async () => (await app.run("window.__invites.length")) > 1);
    await sleep(500);
    assert.deepEqual(await app.run("window.__invites"), [FIRST, SECOND]);
    assert.deepEqual(app.trace.lines("invite delivered"), [FIRST, SECOND].map(traced));
  } finally {
    await app.close();
    await env.close();
  }
});

test("a later start without arguments only shows the running window", { timeout: 90000 }, async (t) => {
  if (skip) return t.skip(skip);
  const env = await makeEnvironment();
  const app = await startDriven(env);
  try {
    await app.run(RECORD_INVITES);
    await app.run("(window.__samePage = true)");
    await app.invoke("window_action", { action: "close" });
    await waitFor("the window to hide", async () => (await app.run("document.visibilityState")) === "hidden");
    const started = Date.now();
    const again = startAgain(env, []);
    assert.equal(again.status, 0, again.stderr);
    assert.ok(Date.now() - started < 10000, "the later start ends at once");
    await waitFor("the window to show", async () => (await app.run("document.visibilityState")) === "visible");
    await sleep(300);
    assert.deepEqual(await app.run("window.__invites"), []);
    assert.equal(await app.run("window.__samePage === true"), true, "the page was not reloaded");
    // The scheme handler entry was written at start-up.
    const entry = readText(env.schemeEntry);
    assert.ok(entry, "the quillo scheme is registered for the user");
    assert.match(entry, /^MimeType=x-scheme-handler\/quillo;$/m);
    assert.ok(entry.includes(`Exec=${BIN} %u`) || entry.includes(`Exec="${BIN}" %u`), entry);
  } finally {
    await app.close();
    await env.close();
  }
});

test("a start link reaches the page when it has loaded", { timeout: 90000 }, async (t) => {
  if (skip) return t.skip(skip);
  const env = await makeEnvironment();
  const app = await startDriven(env, [`quillo://join${THIRD}`]);
  try {
    await waitFor("the delivery", () => app.trace.lines("invite delivered").length > 0);
    const trace = app.trace.text;
    assert.ok(trace.indexOf("page loaded") < trace.indexOf("invite delivered"), "delivered after the load");
    await sleep(500);
    assert.deepEqual(app.trace.lines("invite delivered"), [traced(THIRD)]);
  } finally {
    await app.close();
    await env.close();
  }
});

test("two links before the page has loaded: only the second is delivered, once", { timeout: 90000 }, async (t) => {
  if (skip) return t.skip(skip);
  const env = await makeEnvironment();
  let app = null;
  try {
    // The page's process is held still before it can finish loading, so both
    // links surely arrive first. A start whose page was quicker is retried.
    let stopped = [];
    for (let attempt = 0; attempt < 3 && stopped.length === 0; attempt++) {
      app = startDirect(env, []);
      const deadline = Date.now() + 15000;
      while (Date.now() < deadline && stopped.length === 0) {
        for (const pid of webProcessesOf(app.child.pid)) {
          process.kill(pid, "SIGSTOP");
          stopped.push(pid);
        }
        if (stopped.length === 0) await sleep(2);
      }
      if (stopped.length && app.trace.lines("page loaded").length) {
        stopped.forEach((pid) => process.kill(pid, "SIGCONT"));
        stopped = [];
      }
      if (!stopped.length) {
        await app.close();
        app = null;
      }
    }
    assert.ok(stopped.length, "the page's process was caught before it loaded");
    // The program is up on the bus once a later start ends with success.
    for (const fragment of [FIRST, SECOND]) {
      const again = startAgain(env, [`quillo://join${fragment}`]);
      assert.equal(again.status, 0, again.stderr);
    }
    await waitFor("both links to arrive", () => app.trace.lines("invite pending").length === 2);
    assert.equal(app.trace.lines("page loaded").length, 0, "still loading");
    assert.deepEqual(app.trace.lines("invite delivered"), []);
    stopped.forEach((pid) => process.kill(pid, "SIGCONT"));
    await waitFor("the delivery", () => app.trace.lines("invite delivered").length > 0, 20000);
    await sleep(800);
    assert.deepEqual(app.trace.lines("invite delivered"), [traced(SECOND)]);
  } finally {
    if (app) await app.close();
    await env.close();
  }
});
