// The tray icon on a session bus with a status-notifier watcher (a stand-in):
// registration, image and tooltip following "set_unread", the menu and what
// its entries do.
import { test, before } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { makeEnvironment, missingForDesktop, startAgain, startDriven, waitFor, sleep } from "./lib/desktop-env.js";

let skip = false;
before(() => {
  const missing = missingForDesktop();
  if (missing.length) skip = `missing: ${missing.join(", ")}`;
});

// RGBA of one pixel of a PNG, read with ImageMagick; null where it is missing.
function pixel(file, x, y) {
  try {
    const out = execFileSync("convert", [file, "-crop", `1x1+${x}+${y}`, "-depth", "8", "txt:-"], { encoding: "utf8" });
    const m = /\((\d+),(\d+),(\d+),?(\d+)?\)/.exec(out.split("\n")[1] || "");
    return m ? [1, 2, 3, 4].map((i) => Number(m[i] ?? 255)) : null;
  } catch {
    return null;
  }
}

const settle = (app, cmd, args) =>
  app.invoke(cmd, args).then(
    (ok) => ({ ok }),
    (e) => ({ error: e.pageError ?? e.message }),
  );

test("the tray registers, follows the unread count and answers its menu", { timeout: 120000 }, async (t) => {
  if (skip) return t.skip(skip);
  const env = await makeEnvironment({ watcher: true });
  const app = await startDriven(env);
  try {
    const registered = await waitFor("the tray item", () => env.records(env.watcherLog)[0]);
    const where = [registered.sender, registered.service];
    const item = async () => (await env.fakes.ask({ item: where })).item;

    let props = await item();
    assert.equal(props.Id, "main");
    assert.equal(props.Status, "Active");
    assert.equal(props.Title, "Quillo");
    const plainName = props.IconName;
    assert.ok(plainName);

    const menu = (await env.fakes.ask({ menu: [registered.sender, props.Menu] })).menu;
    assert.deepEqual(
      menu.map((e) => [e.label, e.type, e.enabled]),
      [
        ["Show Quillo", "standard", true],
        ["Settings", "standard", true],
        ["", "separator", true],
        ["Quit", "standard", true],
      ],
    );

    for (const [count, title] of [
      [1, "Quillo: 1 new message"],
      [2, "Quillo: 2 new messages"],
      [4294967295, "Quillo: 4294967295 new messages"],
    ]) {
      assert.deepEqual(await settle(app, "set_unread", { count }), { ok: null });
      props = await item();
      assert.equal(props.Title, title);
      assert.notEqual(props.IconName, plainName, "the badged image while messages wait");
    }
    // The badged image as the desktop gets it: a red dot in the top-right corner.
    const badgedFile = path.join(props.IconThemePath, `${props.IconName}.png`);
    assert.ok(fs.existsSync(badgedFile), badgedFile);
    const dot = pixel(badgedFile, 24, 7);
    assert.ok(dot, "ImageMagick reads the image");
    assert.deepEqual(dot, [239, 68, 68, 255]);
    assert.notDeepEqual(pixel(badgedFile, 2, 30), [239, 68, 68, 255], "the rest of the icon stays");

    for (const count of [-1, 1.5, "3", 4294967296]) {
      const refused = await settle(app, "set_unread", { count });
      assert.match(refused.error ?? "", /^invalid args/, String(count));
    }
    assert.equal((await item()).Title, "Quillo: 4294967295 new messages", "a refused count changes nothing");

    await settle(app, "set_unread", { count: 0 });
    props = await item();
    assert.equal(props.Title, "Quillo");
    assert.equal(props.IconName, plainName);

    // The menu: each entry brings the hidden window forward first.
    await app.run(
      "(window.__hooks = [], window.quilloOpenSettings = () => window.__hooks.push('settings'), window.quilloRequestQuit = () => window.__hooks.push('quit'), true)",
    );
    const hidden = async () => {
      await app.invoke("window_action", { action: "close" });
      await waitFor("the window to hide", async () => (await app.run("document.visibilityState")) === "hidden");
    };
    const byLabel = (label) => menu.find((e) => e.label === label).id;
    for (const [label, hook] of [
      ["Show Quillo", null],
      ["Settings", "settings"],
      ["Quit", "quit"],
    ]) {
      await hidden();
      const before = (await app.run("window.__hooks")).length;
      const clicked = await env.fakes.ask({ menuClick: [registered.sender, props.Menu, byLabel(label)] });
      assert.equal(clicked.clicked, byLabel(label), JSON.stringify(clicked));
      await waitFor(`${label} to show the window`, async () => (await app.run("document.visibilityState")) === "visible");
      if (hook) await waitFor(`the ${hook} hook`, async () => (await app.run("window.__hooks")).length > before);
      await sleep(200);
      assert.deepEqual((await app.run("window.__hooks")).slice(before), hook ? [hook] : []);
    }
  } finally {
    await app.close();
    await env.close();
  }
});

test("without a tray watcher the program still runs and counts", { timeout: 90000 }, async (t) => {
  if (skip) return t.skip(skip);
  const env = await makeEnvironment();
  const app = await startDriven(env);
  try {
    assert.deepEqual(await settle(app, "set_unread", { count: 3 }), { ok: null });
    assert.deepEqual(await settle(app, "set_unread", { count: 0 }), { ok: null });
    assert.equal(await app.run("document.visibilityState"), "visible");
  } finally {
    await app.close();
    await env.close();
  }
});

test("started at login: hidden, in the tray, opened from its menu", { timeout: 90000 }, async (t) => {
  if (skip) return t.skip(skip);
  const env = await makeEnvironment({ watcher: true });
  const app = await startDriven(env, ["--autostart"]);
  try {
    const registered = await waitFor("the tray item", () => env.records(env.watcherLog)[0]);
    assert.equal(await app.run("document.visibilityState"), "hidden");
    const props = (await env.fakes.ask({ item: [registered.sender, registered.service] })).item;
    const menu = (await env.fakes.ask({ menu: [registered.sender, props.Menu] })).menu;
    const show = menu.find((e) => e.label === "Show Quillo").id;
    await env.fakes.ask({ menuClick: [registered.sender, props.Menu, show] });
    await waitFor("the window to show", async () => (await app.run("document.visibilityState")) === "visible");
  } finally {
    await app.close();
    await env.close();
  }
});

// Whether the window "Quillo" carries the X11 urgency hint (the attention request).
const urgent = (env) =>
  /urgency hint bit is set/i.test(execFileSync("xprop", ["-name", "Quillo", "WM_HINTS"], { encoding: "utf8", env: env.env }));

// Another window that takes the keyboard focus while it lives.
async function focusThief(env) {
  const source = [
    "import gi",
    "gi.require_version('Gtk', '3.0')",
    "from gi.repository import Gtk",
    "w = Gtk.Window(title='other')",
    "w.show_all()",
    "w.present()",
    "print('up', flush=True)",
    "Gtk.main()",
  ].join("\n");
  const child = spawn("/usr/bin/python3", ["-c", source], { env: env.env, stdio: ["ignore", "pipe", "ignore"] });
  await new Promise((resolve, reject) => {
    child.stdout.once("data", resolve);
    child.once("exit", () => reject(new Error("the other window did not open")));
  });
  return { close: () => child.kill("SIGKILL") };
}

test("a growing count asks for attention only while the window is unfocused", { timeout: 90000 }, async (t) => {
  if (skip) return t.skip(skip);
  try {
    execFileSync("xprop", ["-version"], { stdio: "ignore" });
  } catch {
    return t.skip("xprop is missing");
  }
  const env = await makeEnvironment();
  const app = await startDriven(env);
  let thief = null;
  try {
    assert.equal(await app.run("document.hasFocus()"), true);
    await app.invoke("set_unread", { count: 1 });
    await sleep(200);
    assert.equal(urgent(env), false, "focused: no attention request");

    thief = await focusThief(env);
    await waitFor("the focus to leave", async () => (await app.run("document.hasFocus()")) === false);
    await app.invoke("set_unread", { count: 1 });
    await app.invoke("set_unread", { count: 0 });
    await sleep(200);
    assert.equal(urgent(env), false, "the same or a lower count: no attention request");
    await app.invoke("set_unread", { count: 2 });
    await waitFor("the attention request", () => urgent(env), 5000);

    // Coming back to the window ends it.
    assert.equal(startAgain(env, []).status, 0);
    await waitFor("the focus to return", async () => (await app.run("document.hasFocus()")) === true);
    await waitFor("the request to end", () => !urgent(env), 5000);
  } finally {
    thief?.close();
    await app.close();
    await env.close();
  }
});
