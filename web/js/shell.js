// The one place that reads the desktop or phone shell's bridge, which the
// native side places in the page's global scope before any script runs. Every
// other module asks here.

// The shell bridge (with its command call), or null on the web site.
export function shellBridge() {
  const shell = globalThis.__QUILLO_SHELL__;
  return shell && typeof shell.invoke === "function" ? shell : null;
}
