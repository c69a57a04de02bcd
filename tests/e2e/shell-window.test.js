// The main window's life: start mode, remembered geometry, close handling,
// quitting and the single running instance.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { startDesktop, missingForDesktop, descendants, processName, QUILLO, sleep } from "./lib/shell-driver.js";

const missing = missingForDesktop();
const skip = missing.length ? `needs ${missing.join(", ")}` : false;
const APP_ID = "chat.quillo.Quillo";

const programRunning = (app) => descendants(app.driverPid).some((pid) => processName(pid) === "quillo");

// Settings file of the program (only the keys given; the rest keep their defaults).
function withSettings(settings) {
  return ({ config }) => {
    fs.mkdirSync(path.join(config, APP_ID), { recursive: true });
    fs.writeFileSync(path.join(config, APP_ID, "settings.json"), JSON.stringify(settings));
  };
}

async function waitFor(check, ms = 10000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await check()) return true;
    await sleep(100);
  }
  return false;
}

test("--autostart exactly starts hidden with the page loaded; look-alikes show the window", { skip }, async () => {
  for (const [arg, hidden] of [["--autostart", true], ["--autostart=1", false], ["--AUTOSTART", false]]) {
    const app = await startDesktop({ args: [arg] });
    try {
      // The page loaded either way (startDesktop waited for it).
      const state = await app.sync("return document.visibilityState");
      assert.equal(state, hidden ? "hidden" : "visible", arg);
      if (hidden) {
        // The page keeps its pace in the tray: 10 ms timers are not stretched
        // (a throttled hidden page manages only a handful a second).
        const ticks = await app.run(
          "(async () => { let n = 0; const t = performance.now(); while (performance.now() - t < 2000) { await new Promise((r) => setTimeout(r, 10)); n++; } return n; })()",
        );
        assert.ok(ticks.ok >= 40, `only ${ticks.ok} timer ticks in 2 s while hidden`);
      }
    } finally {
      await app.close();
    }
  }
});

test("size and position come from .window-state.json", { skip }, async () => {
  const app = await startDesktop({
    prepare: ({ config }) => {
      fs.mkdirSync(path.join(config, APP_ID), { recursive: true });
      fs.writeFileSync(
        path.join(config, APP_ID, ".window-state.json"),
        JSON.stringify({ width: 900, height: 610, x: 40, y: 30, maximized: false }),
      );
    },
  });
  try {
    const rect = await app.windowRect();
    assert.deepEqual([rect.width, rect.height, rect.x, rect.y], [900, 610, 40, 30]);
  } finally {
    await app.close();
  }
});

test("a first start writes the default geometry", { skip }, async () => {
  const app = await startDesktop();
  try {
    const rect = await app.windowRect();
    assert.deepEqual([rect.width, rect.height], [820, 700]);
    const file = path.join(app.dirs.config, APP_ID, ".window-state.json");
    assert.ok(await waitFor(() => fs.existsSync(file)), "no .window-state.json written");
    const saved = JSON.parse(fs.readFileSync(file, "utf8"));
    assert.deepEqual([saved.width, saved.height, saved.maximized], [820, 700, false]);
  } finally {
    await app.close();
  }
});

test("closing asks the page's quit hook; the window stays until the page quits", { skip }, async () => {
  const app = await startDesktop({ prepare: withSettings({ closeToTray: false }) });
  try {
    await app.sync("window.quitAsked = 0; window.quilloRequestQuit = () => { window.quitAsked += 1; };");
    const r = await app.run("window.__QUILLO_SHELL__.invoke('window_action', { action: 'close' })");
    assert.deepEqual(r, { ok: null });
    assert.ok(await waitFor(() => app.sync("return window.quitAsked === 1")), "quit hook not called");
    assert.equal(programRunning(app), true);
    assert.equal(await app.sync("return document.visibilityState"), "visible");
    // The page answers by quitting: the process ends.
    await app.run("window.__QUILLO_SHELL__.invoke('quit_app').catch(() => null)").catch(() => null);
    assert.ok(await waitFor(() => !programRunning(app)), "the program did not exit on quit_app");
  } finally {
    await app.close();
  }
});

test("closing a page without a quit hook quits at once", { skip }, async () => {
  const app = await startDesktop({ prepare: withSettings({ closeToTray: false }) });
  try {
    assert.equal(programRunning(app), true);
    await app.run("window.__QUILLO_SHELL__.invoke('window_action', { action: 'close' }).catch(() => null)").catch(() => null);
    assert.ok(await waitFor(() => !programRunning(app)), "the program did not exit");
  } finally {
    await app.close();
  }
});

test("closing with close-to-tray on hides the window and keeps the program", { skip }, async () => {
  const app = await startDesktop({ prepare: withSettings({ closeToTray: true, trayNoticeShown: true }) });
  try {
    await app.sync("window.quitAsked = false; window.quilloRequestQuit = () => { window.quitAsked = true; }; window.focusLog = []; window.quilloWindowFocused = (v) => window.focusLog.push(v);");
    assert.deepEqual(await app.run("window.__QUILLO_SHELL__.invoke('window_action', { action: 'close' })"), { ok: null });
    assert.ok(await waitFor(() => app.sync("return document.visibilityState === 'hidden'")), "window not hidden");
    assert.equal(await app.sync("return window.quitAsked"), false);
    assert.equal(await app.sync("return window.focusLog.at(-1)"), false);
    assert.equal(programRunning(app), true);
  } finally {
    await app.close();
  }
});

test("a second start hands over to the running program and ends", { skip }, async () => {
  const app = await startDesktop();
  try {
    const second = spawnSync(QUILLO, ["quillo://join#x"], { env: app.env, timeout: 20000, encoding: "utf8" });
    assert.equal(second.status, 0, second.stderr);
    assert.equal(programRunning(app), true);
    // Only the first program's processes exist.
    assert.equal(descendants(app.driverPid).filter((pid) => processName(pid) === "quillo").length, 1);
    assert.equal(await app.url(), "quillo-app://localhost/");
  } finally {
    await app.close();
  }
});

test("a start that cannot open a window stops with the error", { skip: fs.existsSync(QUILLO) ? false : "no program" }, () => {
  const env = { ...process.env };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const r = spawnSync(QUILLO, [], { env, timeout: 20000, encoding: "utf8" });
  assert.equal(r.status, 1);
  assert.match(r.stderr, /^error while running Quillo: cannot open display$/m);
});
