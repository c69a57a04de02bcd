// The web site's about and download pages as quillo-server serves them, in
// Chromium: the download page lists the release's packages with their sizes
// and SHA-256 (from the feed) and shows the signing key; the about page
// explains a chat with its picture. Both follow the dark theme.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { BIN_DIR, SOURCE_DIR, freePort, sleep } from "./lib/common.js";
import { releases, missingForReleases, feedOf } from "./lib/release-env.js";

const missing = missingForReleases();
if (!fs.existsSync(path.join(BIN_DIR, "quillo-server"))) missing.push("quillo-server");
if (!fs.existsSync("/usr/bin/chromium")) missing.push("/usr/bin/chromium");
const skip = missing.length ? `missing: ${missing.join(", ")}` : false;

let made, server, origin, browser;

before(async () => {
  if (skip) return;
  made = releases();
  const port = await freePort();
  origin = `http://127.0.0.1:${port}`;
  server = spawn(
    path.join(BIN_DIR, "quillo-server"),
    ["--listen", `127.0.0.1:${port}`, "--web-root", path.join(SOURCE_DIR, "web"), "--downloads", made.A, "--rate-limit", "0"],
    { stdio: "ignore" },
  );
  for (let i = 0; ; i++) {
    const ok = await fetch(`${origin}/healthz`).then((r) => r.ok, () => false);
    if (ok) break;
    if (i > 100) throw new Error("quillo-server did not start");
    await sleep(100);
  }
  const { chromium } = await import("playwright-core");
  browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--no-sandbox", "--disable-gpu"], headless: true });
});

after(async () => {
  if (browser) await browser.close();
  if (server) server.kill("SIGTERM");
});

test("the download page lists both packages with size, SHA-256 and the signing key", { skip }, async () => {
  const page = await browser.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  page.on("console", (m) => m.type() === "error" && errors.push(m.text()));
  await page.goto(`${origin}/download`);
  await page.waitForSelector("#downloadTable:not([hidden])");
  const feed = feedOf(made.A);
  assert.equal(await page.textContent("#releaseVersion"), `Version ${feed.version}`);
  const rows = await page.$$eval("#downloadRows tr", (trs) =>
    trs.map((tr) => ({ text: tr.cells[0].textContent, href: tr.querySelector("a").href, size: tr.cells[1].textContent, hash: tr.cells[2].textContent })),
  );
  assert.equal(rows.length, 2);
  for (const d of Object.values(feed.downloads)) {
    const r = rows.find((x) => x.href.endsWith(`/downloads/${d.url}`));
    assert.ok(r, d.url);
    const bytes = fs.readFileSync(path.join(made.A, d.url));
    assert.equal(r.hash, crypto.createHash("sha256").update(bytes).digest("hex"));
    assert.match(r.size, /^\d+(\.\d)? (KB|MB)$/);
    // The link downloads the very file.
    const fetched = Buffer.from(await (await fetch(r.href)).arrayBuffer());
    assert.ok(fetched.equals(bytes), d.url);
  }
  assert.match(rows[0].text, /^Debian package/);
  const key = fs.readFileSync(path.join(made.A, "quillo.pub"), "utf8").trim();
  assert.equal(await page.textContent("#signingKey"), key);
  assert.equal(await page.textContent("#keyInline"), key.split("\n")[1]);
  assert.deepEqual(
    await page.$$eval(".version-slot", (s) => [...new Set(s.map((x) => x.textContent))]),
    [feed.version],
  );
  assert.deepEqual(errors, []);
  await page.close();
});

test("without a feed the download page says so instead of listing", { skip }, async () => {
  const page = await browser.newPage();
  await page.route("**/downloads/update.json", (route) => route.fulfill({ status: 200, body: "not json" }));
  await page.goto(`${origin}/download.html`);
  await page.waitForSelector("#releaseVersion.failed");
  assert.equal(await page.textContent("#releaseVersion"), "The downloads can’t be listed right now. Please try again later.");
  assert.equal(await page.$eval("#downloadTable", (t) => t.hidden), true);
  await page.close();
});

test("the about page explains a chat with a picture, in light and dark", { skip }, async () => {
  const page = await browser.newPage();
  await page.goto(`${origin}/about`);
  assert.equal(await page.textContent("h1"), "How a chat works");
  assert.ok((await page.$$("ol li")).length >= 5);
  const box = await page.$eval(".diagram svg", (s) => s.getBoundingClientRect().width);
  assert.ok(box > 200);
  const colours = () => page.$eval("body", (b) => getComputedStyle(b).backgroundColor);
  const light = await colours();
  await page.emulateMedia({ colorScheme: "dark" });
  const dark = await colours();
  assert.notEqual(light, dark);
  assert.equal(dark, "rgb(9, 9, 11)");
  await page.close();
});
