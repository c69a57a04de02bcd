// Self-update end to end: version A installed per-user by its installer,
// a real quillo-server serving version B's feed and packages. A finds B and
// the page's update bar offers it; an altered package or signature is refused
// (the native error, and the page's failure text) with nothing installed;
// then "Update and restart" installs B and the program restarts into it in
// place.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { SET_WELCOME_ASIDE, missingForDesktop, sleep } from "./lib/common.js";
import {
  VERSION_A,
  VERSION_B,
  releases,
  missingForReleases,
  installPerUser,
  homeEnv,
  startFeedServer,
  startInstalled,
} from "./lib/release-env.js";

const missing = [...missingForDesktop(), ...missingForReleases()];
const skip = missing.length ? `missing: ${missing.join(", ")}` : false;

let made, home, served, server;

before(async () => {
  if (skip) return;
  made = releases();
  home = installPerUser(made.A).home;
  // A copy of B's downloads folder that the test may spoil and mend.
  served = fs.mkdtempSync(path.join(home, "served-"));
  fs.cpSync(made.B, served, { recursive: true });
  server = await startFeedServer(served);
});

after(async () => {
  if (server) await server.stop();
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

const root = () => path.join(home, ".local/lib/quillo");
const current = () => fs.readlinkSync(path.join(root(), "current"));

async function waitFor(what, check, ms) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(200);
  }
}

test("A finds B, refuses altered downloads, then installs B and restarts into it", { skip, timeout: 180000 }, async () => {
  const program = path.join(home, ".local/bin/quillo");
  const app = await startInstalled(program, homeEnv(home));
  try {
    await app.attach();
    assert.equal(await app.run("window.__QUILLO_VERSION__"), VERSION_A);
    // The page (with a chat starting) shows the update bar about 10 seconds after start.
    const showsBar = async () => {
      await waitFor("the page", () => app.run(`(() => { ${SET_WELCOME_ASIDE} })()`).catch(() => false), 30000);
      return waitFor("the update bar", () => app.run("!document.getElementById('updateBar').hidden && document.getElementById('updateText').textContent"), 30000);
    };
    assert.equal(await showsBar(), `Version ${VERSION_B} of Quillo is ready.`);
    assert.deepEqual(await app.invoke("get_update"), { version: VERSION_B, notes: "Version B for the tests." });
    // "Update and restart" asks first while a chat is starting, then installs.
    const pressUpdate = async () => {
      await app.click("#updateInstall");
      await waitFor("the question", () => app.run("document.getElementById('appConfirmDialog').open"), 10000);
      assert.equal(await app.run("document.getElementById('appConfirmTitle').textContent"), "Update now?");
      await app.click("#appConfirmButton");
    };

    const archive = path.join(served, `quillo-${VERSION_B}-linux-x86_64.tar.gz`);
    const good = fs.readFileSync(archive);
    const goodSig = fs.readFileSync(archive + ".minisig", "utf8");
    const spoiled = [
      ["an altered package", () => {
        const bad = Buffer.from(good);
        bad[bad.length >> 1] ^= 0x40;
        fs.writeFileSync(archive, bad);
      }, "the update's signature does not verify"],
      ["an altered signature", () => {
        fs.writeFileSync(archive, good);
        const lines = goodSig.split("\n");
        lines[2] = lines[2].replace(VERSION_B, "9.9.9");
        fs.writeFileSync(archive + ".minisig", lines.join("\n"));
      }, "the update's signature does not verify"],
    ];
    for (const [name, spoil, text] of spoiled) {
      spoil();
      // The native error, and what the page shows.
      await assert.rejects(app.invoke("install_update"), (e) => e.pageError === text, name);
      await app.run("(location.reload(), 0)").catch(() => {});
      await sleep(500);
      assert.equal(await showsBar(), `Version ${VERSION_B} of Quillo is ready.`, name);
      await pressUpdate();
      await waitFor("the failure", () => app.run("document.getElementById('updateText').textContent === 'The update couldn\u2019t be installed. It will be offered again later.'"), 60000);
      assert.deepEqual(
        await app.run("[document.getElementById('updateInstall').hidden, document.getElementById('updateLater').hidden]"),
        [true, false],
        name,
      );
      assert.equal(current(), `versions/${VERSION_A}`, name);
      assert.deepEqual(fs.readdirSync(path.join(root(), "versions")), [VERSION_A], name);
      assert.equal(await app.run("window.__QUILLO_VERSION__"), VERSION_A, name);
      // Still offered.
      assert.equal((await app.invoke("get_update")).version, VERSION_B, name);
    }

    fs.writeFileSync(archive + ".minisig", goodSig);
    const pid = app.child.pid;
    await app.run("(location.reload(), 0)").catch(() => {});
    await sleep(500);
    await showsBar();
    await pressUpdate();
    await waitFor("the switch to B", () => current() === `versions/${VERSION_B}`, 60000);
    // The same process, now running B, serves a page again.
    await waitFor("B's page", async () => {
      try {
        await app.attach();
        return (await app.run("window.__QUILLO_VERSION__")) === VERSION_B;
      } catch {
        return false;
      }
    }, 60000);
    assert.equal(app.child.pid, pid);
    assert.equal(app.child.exitCode, null);
    assert.deepEqual(fs.readdirSync(path.join(root(), "versions")), [VERSION_B]);
    // B finds nothing newer in the same feed.
    assert.equal(await app.invoke("get_update"), null);
  } finally {
    await app.close();
  }
});
