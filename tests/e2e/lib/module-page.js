// One headless Chromium page on a tiny loopback server of the front end's
// files, for testing page modules that need a real web view (canvas, media,
// dialogs) without a chat around them.
import http from "node:http";
import fs from "node:fs";
import path from "node:path";
import { SOURCE_DIR } from "./common.js";
import { CHROMIUM_ARGS } from "./chat-link-env.js";

const TYPES = {
  ".js": "text/javascript",
  ".html": "text/html",
  ".css": "text/css",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".jpg": "image/jpeg",
  ".webm": "audio/webm",
  ".ogg": "audio/ogg",
};

const BLANK =
  '<!doctype html><html><head><meta charset="utf-8"><link rel="stylesheet" href="/theme.css">' +
  '<link rel="stylesheet" href="/styles.css"><title>module page</title></head><body></body></html>\n';

// Serves web/ (and `extra`: URL path → file path) on 127.0.0.1.
export async function startModuleServer(extra = {}) {
  const root = path.join(SOURCE_DIR, "web");
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, "http://x");
    if (url.pathname === "/blank.html") {
      res.writeHead(200, { "content-type": "text/html" });
      res.end(BLANK);
      return;
    }
    const file = extra[url.pathname] ?? path.join(root, path.normalize(url.pathname).replace(/^(\.\.[/\\])+/, ""));
    if (!file.startsWith(root) && !extra[url.pathname]) {
      res.writeHead(404).end();
      return;
    }
    fs.readFile(file, (err, data) => {
      if (err) {
        res.writeHead(404).end();
        return;
      }
      res.writeHead(200, { "content-type": TYPES[path.extname(file)] ?? "application/octet-stream" });
      res.end(data);
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return { origin, stop: () => new Promise((resolve) => server.close(resolve)) };
}

export async function openModulePage(origin, extraArgs = []) {
  const { chromium } = await import("playwright-core");
  const browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: [...CHROMIUM_ARGS, "--autoplay-policy=no-user-gesture-required", ...extraArgs],
    headless: true,
  });
  const page = await browser.newPage();
  await page.goto(`${origin}/blank.html`);
  return { browser, page, close: () => browser.close().catch(() => {}) };
}
