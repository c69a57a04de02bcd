// The desktop shell's figures: the command transport (with and without the
// web-process extension; `--transport-only` stops after it), start-up time
// to the start page loaded, and the memory (PSS) of all the program's
// processes with the start page loaded.
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { BUILD_DIR, startDesktop, descendants, pssKiB, processName, missingForDesktop, sleep } from "../tests/e2e/lib/shell-driver.js";

const missing = missingForDesktop();
if (missing.length) {
  console.log(`shell bench skipped: needs ${missing.join(", ")}`);
  process.exit(0);
}

// 1. Transport (its own small program with bench commands and the same shell),
// through the web-process extension, then through the message handler and
// the scheme: a copy of the program in a folder without the extension (it
// looks for it beside its own executable only), back to back.
const transport = path.join(BUILD_DIR, "bin", "shell-transport-bench");
if (fs.existsSync(transport)) {
  const bare = fs.mkdtempSync(path.join(os.tmpdir(), "quillo-transport-bare-"));
  fs.mkdirSync(path.join(bare, "bin"));
  fs.copyFileSync(transport, path.join(bare, "bin", "shell-transport-bench"));
  fs.chmodSync(path.join(bare, "bin", "shell-transport-bench"), 0o755);
  for (const [label, program] of [
    ["with the web-process extension", transport],
    ["without it (message handler and scheme)", path.join(bare, "bin", "shell-transport-bench")],
  ]) {
    const home = fs.mkdtempSync(path.join(os.tmpdir(), "quillo-transport-"));
    const r = spawnSync(program, [], {
      encoding: "utf8",
      timeout: 300000,
      env: {
        ...process.env,
        XDG_CONFIG_HOME: path.join(home, "config"),
        XDG_DATA_HOME: path.join(home, "data"),
        XDG_CACHE_HOME: path.join(home, "cache"),
        WEBKIT_DISABLE_COMPOSITING_MODE: "1",
      },
    });
    fs.rmSync(home, { recursive: true, force: true });
    console.log(`transport ${label} (load ${os.loadavg()[0].toFixed(1)}):`);
    process.stdout.write(r.stdout);
    if (r.status !== 0) console.log(`transport bench failed (${r.status}): ${r.stderr.slice(-400)}`);
  }
  fs.rmSync(bare, { recursive: true, force: true });
}

if (process.argv.includes("--transport-only")) process.exit(0);

// 2. Start-up and memory of the real program (three runs).
const times = [];
let memory = null;
for (let run = 0; run < 3; run++) {
  const app = await startDesktop();
  try {
    times.push(app.startedMs);
    if (run === 0) {
      await sleep(2000); // let the page settle before measuring memory
      const pids = descendants(app.driverPid);
      memory = pids.map((pid) => ({ name: processName(pid), kib: pssKiB(pid) })).filter((p) => p.kib > 0);
    }
  } finally {
    await app.close();
  }
}
times.sort((a, b) => a - b);
console.log(
  `start-up to start page loaded (WebDriver session request to page ready): median ${times[1].toFixed(0)} ms (runs: ${times.map((t) => t.toFixed(0)).join(", ")} ms)`,
);
const total = memory.reduce((s, p) => s + p.kib, 0);
console.log(
  `memory with the start page loaded (PSS): ${(total / 1024).toFixed(1)} MiB total: ` +
    memory.map((p) => `${p.name} ${(p.kib / 1024).toFixed(1)} MiB`).join(", "),
);
