// Settings, start at login, the close-to-tray path and the commands without
// a platform path, with the real program and its real files.
import { test, before } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { makeEnvironment, missingForDesktop, startDriven, sleep, waitFor, readText, BIN } from "./lib/desktop-env.js";

let skip = false;
before(() => {
  const missing = missingForDesktop();
  if (missing.length) skip = `missing: ${missing.join(", ")}`;
});

const fileText = (s) =>
  "{\n" +
  ["closeToTray", "blockScreenshots", "privacyBlur", "launchAtStartup", "welcomed", "trayNoticeShown"]
    .map((k) => `  "${k}": ${s[k]}`)
    .join(",\n") +
  "\n}";

const DEFAULTS = {
  closeToTray: true,
  blockScreenshots: true,
  privacyBlur: false,
  launchAtStartup: false,
  welcomed: false,
  trayNoticeShown: false,
};

// The page's call, resolved as { ok } or { error }.
const settle = (app, cmd, args) =>
  app.invoke(cmd, args).then(
    (ok) => ({ ok }),
    (e) => ({ error: e.pageError ?? e.message }),
  );

test("set_settings writes the file and brings start at login in line", { timeout: 90000 }, async (t) => {
  if (skip) return t.skip(skip);
  const env = await makeEnvironment();
  const app = await startDriven(env, [], { welcome: true });
  try {
    assert.deepEqual(await app.invoke("get_settings"), DEFAULTS);
    assert.equal(readText(env.settingsFile), null, "nothing is written before a change");
    assert.equal(readText(env.autostartEntry), null);

    const on = await app.invoke("set_settings", { settings: { launchAtStartup: true, privacyBlur: true, trayNoticeShown: true } });
    const expected = { ...DEFAULTS, launchAtStartup: true, privacyBlur: true };
    assert.deepEqual(on, expected, "trayNoticeShown is not the page's to change");
    assert.equal(readText(env.settingsFile), fileText(expected));
    assert.equal(fs.existsSync(env.settingsFile + ".tmp"), false);
    const entry = readText(env.autostartEntry);
    assert.ok(entry, "the autostart entry appears");
    assert.match(entry, /^Name=Quillo$/m);
    assert.ok(entry.includes(`Exec=${BIN} --autostart\n`) || entry.includes(`Exec="${BIN}" --autostart\n`), entry);

    // Refused arguments change nothing.
    for (const settings of [{ launchAtStartup: "no" }, { colour: true }, [true, true, true, true, true, true, true]]) {
      const refused = await settle(app, "set_settings", { settings });
      assert.match(refused.error ?? "", /^invalid args/, JSON.stringify(settings));
    }
    assert.equal(readText(env.settingsFile), fileText(expected));

    // The array form, and turning start at login off again.
    const off = await app.invoke("set_settings", { settings: [false] });
    assert.deepEqual(off, { ...DEFAULTS, closeToTray: false });
    assert.equal(readText(env.autostartEntry), null, "the autostart entry disappears");
    assert.deepEqual(await app.invoke("get_settings"), off);
    assert.equal(readText(env.settingsFile), fileText(off));
  } finally {
    await app.close();
    await env.close();
  }
});

test("a failed save is the call's error and changes nothing", { timeout: 90000 }, async (t) => {
  if (skip) return t.skip(skip);
  const env = await makeEnvironment();
  const app = await startDriven(env, [], { welcome: true });
  try {
    // A folder that is not empty stands where the file goes: the temporary
    // file is written, the rename over it fails.
    fs.mkdirSync(path.join(env.settingsFile, "occupied"), { recursive: true });
    const failed = await settle(app, "set_settings", { settings: { launchAtStartup: true } });
    assert.ok(failed.error && !failed.error.startsWith("invalid args"), JSON.stringify(failed));
    assert.deepEqual(await app.invoke("get_settings"), DEFAULTS);
    assert.equal(readText(env.autostartEntry), null, "no registration after a failed save");
    assert.equal(fs.existsSync(env.settingsFile + ".tmp"), false, "no temporary file is left");
  } finally {
    await app.close();
    await env.close();
  }
});

test("settings from the file are used at start; an invalid file gives the defaults untouched", { timeout: 120000 }, async (t) => {
  if (skip) return t.skip(skip);
  for (const [text, expected] of [
    ['{"closeToTray": false, "welcomed": true}', { ...DEFAULTS, closeToTray: false, welcomed: true }],
    ['{"closeToTray": false, "closeToTray": false}', DEFAULTS],
  ]) {
    const env = await makeEnvironment();
    fs.mkdirSync(env.configDir, { recursive: true });
    fs.writeFileSync(env.settingsFile, text);
    const app = await startDriven(env, [], { welcome: true });
    try {
      assert.deepEqual(await app.invoke("get_settings"), expected, text);
      assert.equal(readText(env.settingsFile), text, "loading never rewrites the file");
    } finally {
      await app.close();
      await env.close();
    }
  }
});

test("closing to the tray shows the one-time notice once", { timeout: 90000 }, async (t) => {
  if (skip) return t.skip(skip);
  const env = await makeEnvironment({ notifications: true });
  const app = await startDriven(env, [], { welcome: true });
  try {
    for (let i = 0; i < 2; i++) {
      await app.invoke("window_action", { action: "close" });
      await waitFor("the window to hide", async () => (await app.run("document.visibilityState")) === "hidden");
      await app.run("(window.__QUILLO_SHELL__.invoke('get_settings'), true)");
      const notified = () => env.records(env.notificationLog).filter((r) => r.method === "Notify");
      await waitFor("the tray notice", () => notified().length > 0);
      await sleep(400); // a second notice would have come by now
      const notices = notified();
      assert.equal(notices.length, 1, `after close ${i + 1}`);
      assert.equal(notices[0].summary, "Quillo is still running");
      assert.equal(notices[0].body, "It's in the tray, so your chat stays open. Quit from the tray icon's menu.");
      // Clicking the notice brings the window back.
      if (i === 0) {
        env.fakes.send({ click: notices[0].id });
        await waitFor("the window to show", async () => (await app.run("document.visibilityState")) === "visible");
      } else {
        await app.invoke("window_action", { action: "minimize" }).catch(() => {});
      }
    }
    assert.equal(JSON.parse(readText(env.settingsFile)).trayNoticeShown, true);
  } finally {
    await app.close();
    await env.close();
  }
});

test("copy_text, get_update and install_update", { timeout: 90000 }, async (t) => {
  if (skip) return t.skip(skip);
  const env = await makeEnvironment();
  const app = await startDriven(env, [], { welcome: true });
  try {
    assert.deepEqual(await settle(app, "copy_text", { text: "" }), { error: "not available" });
    assert.deepEqual(await app.run(
      "window.__QUILLO_SHELL__.invoke('copy_text', { text: 'x'.repeat(1048577) }).then(() => 'ok', (e) => String(e.message ?? e))",
    ), "text too long");
    assert.deepEqual(await app.run(
      "window.__QUILLO_SHELL__.invoke('copy_text', { text: 'x'.repeat(1048576) }).then(() => 'ok', (e) => String(e.message ?? e))",
    ), "not available");
    assert.deepEqual(await settle(app, "get_update", {}), { ok: null });
    assert.deepEqual(await settle(app, "install_update", {}), { error: "There's no update to install" });
  } finally {
    await app.close();
    await env.close();
  }
});
