// The release's packages as a person installs them: the .deb unpacked into a
// throwaway root (and checked with lintian, desktop-file-validate and
// appstreamcli), the per-user archive installed into a temporary home and
// removed again. Both installed programs start; the .deb's copy, which the
// package manager updates, never offers an update even when the feed has one.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { missingForDesktop, sleep } from "./lib/common.js";
import {
  VERSION_A,
  VERSION_B,
  releases,
  missingForReleases,
  installPerUser,
  homeEnv,
  filesBelow,
  feedOf,
  startFeedServer,
  startInstalled,
} from "./lib/release-env.js";

const tools = ["lintian", "desktop-file-validate", "appstreamcli"].filter((t) => {
  try {
    execFileSync("sh", ["-c", `command -v ${t}`], { stdio: "ignore" });
    return false;
  } catch {
    return true;
  }
});
const missing = [...missingForDesktop(), ...missingForReleases(), ...tools];
const skip = missing.length ? `missing: ${missing.join(", ")}` : false;

let made, scratch;
before(() => {
  if (skip) return;
  made = releases();
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), "quillo-packages-"));
});
after(() => scratch && fs.rmSync(scratch, { recursive: true, force: true }));

const APP_ID = "chat.quillo.Quillo";

test("the .deb: lint-clean, right contents and dependencies, starts, never offers an update", { skip, timeout: 240000 }, async () => {
  const deb = path.join(made.A, feedOf(made.A).downloads["linux-x86_64-deb"].url);
  // lintian: no errors (warnings allowed).
  execFileSync("lintian", ["--fail-on", "error", deb], { stdio: "pipe" });
  const depends = execFileSync("dpkg-deb", ["-f", deb, "Depends"], { encoding: "utf8" });
  for (const lib of ["libwebkit2gtk-4.1-0", "libgtk-3-0", "libsoup-3.0-0", "libsodium23", "glib-networking"])
    assert.match(depends, new RegExp(`\\b${lib.replace(/\./g, "\\.")}\\b`), lib);

  const root = path.join(scratch, "deb-root");
  execFileSync("dpkg-deb", ["-x", deb, root]);
  const desktop = path.join(root, `usr/share/applications/${APP_ID}.desktop`);
  execFileSync("desktop-file-validate", [desktop], { stdio: "pipe" });
  const entry = fs.readFileSync(desktop, "utf8");
  assert.match(entry, /^MimeType=x-scheme-handler\/quillo;$/m);
  assert.match(entry, /^Exec=quillo %u$/m);
  assert.match(entry, new RegExp(`^Icon=${APP_ID}$`, "m"));
  execFileSync("appstreamcli", ["validate", "--no-net", path.join(root, `usr/share/metainfo/${APP_ID}.metainfo.xml`)], {
    stdio: "pipe",
  });
  for (const size of ["32x32", "128x128", "256x256"])
    assert.ok(fs.existsSync(path.join(root, `usr/share/icons/hicolor/${size}/apps/${APP_ID}.png`)), size);

  // The installed program, with a feed offering B on the service origin.
  const home = fs.mkdtempSync(path.join(scratch, "home-"));
  const server = await startFeedServer(made.B);
  const app = await startInstalled(path.join(root, "usr/bin/quillo"), homeEnv(home));
  const started = Date.now();
  try {
    await app.attach();
    assert.equal(await app.run("window.__QUILLO_VERSION__"), VERSION_A);
    // The web-process extension came with the package and carries the page's calls.
    assert.ok(fs.existsSync(path.join(root, "usr/lib/quillo/web-extensions/libquillo-page-extension.so")));
    assert.equal(await app.run("window.__QUILLO_SHELL__.transport"), "extension");
    await app.run("(window.__offered = [], window.quilloUpdateAvailable = (u) => window.__offered.push(u), 0)");
    // Past the first check's time: nothing was offered or is pending.
    await sleep(Math.max(0, 13000 - (Date.now() - started)));
    assert.deepEqual(await app.run("window.__offered"), []);
    assert.equal(await app.invoke("get_update"), null);
    await assert.rejects(app.invoke("install_update"), (e) => e.pageError === "There's no update to install");
    assert.match(app.trace.text, /update checks off: this copy of Quillo is updated by the system's package manager/);
    assert.doesNotMatch(app.trace.text, /update checking/);
  } finally {
    await app.close();
    await server.stop();
  }
});

test("the per-user archive installs into ~/.local, starts, and uninstalls cleanly", { skip, timeout: 120000 }, async () => {
  const home = fs.mkdtempSync(path.join(scratch, "user-"));
  const { output } = installPerUser(made.A, home);
  assert.match(output, new RegExp(`Quillo ${VERSION_A.replace(/\./g, "\\.")} is installed`));
  const local = path.join(home, ".local");
  assert.equal(fs.readlinkSync(path.join(local, "lib/quillo/current")), `versions/${VERSION_A}`);
  assert.equal(fs.readFileSync(path.join(local, "lib/quillo/installation"), "utf8"), "per-user\n");
  const entry = path.join(local, `share/applications/${APP_ID}.desktop`);
  execFileSync("desktop-file-validate", [entry], { stdio: "pipe" });
  assert.match(fs.readFileSync(entry, "utf8"), new RegExp(`^Exec=${path.join(local, "bin/quillo")} %u$`, "m"));
  assert.ok(fs.existsSync(path.join(local, `share/icons/hicolor/128x128/apps/${APP_ID}.png`)));

  const app = await startInstalled(path.join(local, "bin/quillo"), homeEnv(home));
  try {
    await app.attach();
    assert.equal(await app.run("window.__QUILLO_VERSION__"), VERSION_A);
    // Started through the launcher link, it still finds its extension in its own tree.
    assert.equal(await app.run("window.__QUILLO_SHELL__.transport"), "extension");
    // This copy checks for updates (none served here: the check fails quietly).
    assert.doesNotMatch(app.trace.text, /update checks off/);
  } finally {
    await app.close();
  }

  // Installing again (for instance a newer archive) replaces it in place.
  installPerUser(made.B, home);
  assert.equal(fs.readlinkSync(path.join(local, "lib/quillo/current")), `versions/${VERSION_B}`);
  assert.deepEqual(fs.readdirSync(path.join(local, "lib/quillo/versions")), [VERSION_B]);

  const settings = path.join(home, `.config/${APP_ID}`);
  fs.mkdirSync(settings, { recursive: true });
  fs.writeFileSync(path.join(settings, "settings.json"), "{}");
  assert.equal(
    fs.readFileSync(entry, "utf8").includes(path.join(local, "lib/quillo")) || fs.readFileSync(entry, "utf8").includes(path.join(local, "bin/quillo")),
    true,
  );
  const removed = execFileSync(path.join(local, "lib/quillo/current/install.sh"), ["--uninstall"], {
    env: homeEnv(home),
    encoding: "utf8",
  });
  assert.match(removed, /Quillo is removed/);
  // Nothing of the program is left: only the shared folders' caches and the
  // person's own data (the web view's stored preferences; settings below).
  const left = filesBelow(local).filter(
    (f) => !["share/applications/mimeinfo.cache", "share/icons/hicolor/icon-theme.cache"].includes(f) && !f.startsWith(`share/${APP_ID}/`),
  );
  assert.deepEqual(left, []);
  assert.ok(filesBelow(path.join(local, `share/${APP_ID}`)).length > 0, "the program kept data of its own");
  assert.ok(fs.existsSync(path.join(settings, "settings.json")));
});
