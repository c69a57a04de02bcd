// The desktop program saves what its page downloads into the user's download
// folder, byte for byte, never over an existing file; and its page may record
// a voice message with the microphone (here WebKit's stand-in capture device;
// under WebDriver, WebKit grants capture without asking the program, so the
// program's own decision is tested natively).
import { test, before } from "node:test";
import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { makeEnvironment, missingForDesktop, startDriven, waitFor } from "./lib/desktop-env.js";

let skip = false;
before(() => {
  const missing = missingForDesktop();
  if (missing.length) skip = `missing: ${missing.join(", ")}`;
});

const sha256 = (bytes) => crypto.createHash("sha256").update(bytes).digest("hex");

// Page side: a pseudo-random file of `size` bytes saved through a download link.
const SAVE = (size, name) => `(async () => {
  const bytes = new Uint8Array(${size});
  let x = 7;
  for (let i = 0; i < bytes.length; i++) { x = (x * 1103515245 + 12345) >>> 0; bytes[i] = x >>> 24; }
  const digest = [...new Uint8Array(await crypto.subtle.digest("SHA-256", bytes))].map((b) => b.toString(16).padStart(2, "0")).join("");
  const a = document.createElement("a");
  a.href = URL.createObjectURL(new Blob([bytes]));
  a.download = ${JSON.stringify(name)};
  document.body.append(a);
  a.click();
  a.remove();
  return digest;
})()`;

test("downloads land in the download folder, byte for byte, never overwriting", { timeout: 120000 }, async (t) => {
  if (skip) return t.skip(skip);
  const env = await makeEnvironment();
  // An own download folder named by the desktop's user-dirs file.
  const folder = path.join(env.home, "Saved here");
  fs.mkdirSync(path.join(env.home, "config"), { recursive: true });
  fs.writeFileSync(path.join(env.home, "config", "user-dirs.dirs"), `XDG_DOWNLOAD_DIR="$HOME/Saved here"\n`);
  fs.mkdirSync(folder);
  fs.writeFileSync(path.join(folder, "report.pdf"), "the user's own file");
  const app = await startDriven(env);
  try {
    const big = await app.run(SAVE(5 * 1024 * 1024 + 3, "report.pdf"));
    const saved = path.join(folder, "report (1).pdf");
    await waitFor("the download", () => fs.existsSync(saved) && fs.statSync(saved).size === 5 * 1024 * 1024 + 3, 90000);
    await waitFor("the download to finish", () => app.trace.text.includes(`download: saved ${saved}`), 60000);
    assert.equal(sha256(fs.readFileSync(saved)), big);
    assert.equal(fs.readFileSync(path.join(folder, "report.pdf"), "utf8"), "the user's own file");

    // A name that tries to leave the folder stays inside it.
    const small = await app.run(SAVE(10, "../../escape.txt"));
    // The name is reserved on disk before the bytes arrive: read the file only
    // once the program reports it saved.
    const savedLine = () => app.trace.lines("download: saved ").find((l) => l.includes("escape"));
    await waitFor("the second download to finish", savedLine, 60000);
    const escaped = savedLine();
    assert.equal(path.dirname(escaped), folder);
    assert.equal(sha256(fs.readFileSync(escaped)), small);
    assert.ok(!fs.existsSync(path.join(env.home, "escape.txt")));
  } finally {
    await app.close();
    await env.close();
  }
});

test("the page records a voice message from the microphone", { timeout: 120000 }, async (t) => {
  if (skip) return t.skip(skip);
  const env = await makeEnvironment();
  env.env.QUILLO_TEST_MOCK_CAPTURE = "1";
  const app = await startDriven(env);
  try {
    const result = await app.run(`(async () => {
      const media = await import("./js/media.js");
      const out = { canRecord: media.canRecord() };
      const handle = await media.startRecording();
      await new Promise((r) => setTimeout(r, 2000));
      const blob = await handle.stop();
      out.size = blob.size;
      out.type = blob.type;
      out.name = media.voiceMessageName(blob.type);
      return out;
    })()`);
    assert.equal(result.canRecord, true);
    assert.ok(result.size > 1000, `recorded ${result.size} bytes`);
    assert.match(result.type, /^audio\//);
    assert.match(result.name, /^Voice message\.(m4a|ogg|webm)$/);
  } finally {
    await app.close();
    await env.close();
  }
});
