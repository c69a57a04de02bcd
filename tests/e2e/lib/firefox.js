// Headless Firefox (Debian's firefox-esr) for the end-to-end tests and
// benchmarks, driven over WebDriver BiDi by puppeteer-core: the installed
// program only, never a downloaded browser. Each launch gets a fresh profile
// whose preferences let peer connections use this machine's own addresses
// without hiding them behind mDNS names.
import fs from "node:fs";

export const FIREFOX = process.env.QUILLO_FIREFOX || "/usr/bin/firefox-esr";

// What the Firefox tests miss here (nothing: an empty list). On CI, where
// scripts/install-deps installs it, a missing Firefox is an error instead.
export function firefoxMissing() {
  if (fs.existsSync(FIREFOX)) return [];
  if (process.env.CI) throw new Error(`cannot run the Firefox tests, missing: ${FIREFOX}`);
  return [`${FIREFOX} (Debian's firefox-esr package)`];
}

export const FIREFOX_PREFS = {
  "media.peerconnection.ice.loopback": true,
  "media.peerconnection.ice.obfuscate_host_addresses": false,
  // No first-run pages, updates, telemetry or remote settings traffic.
  "browser.shell.checkDefaultBrowser": false,
  "app.update.enabled": false,
  "datareporting.policy.dataSubmissionEnabled": false,
  "toolkit.telemetry.enabled": false,
  "network.connectivity-service.enabled": false,
  "network.captive-portal-service.enabled": false,
};

export async function launchFirefox() {
  // Nothing is fetched: the launch names the installed program.
  process.env.PUPPETEER_SKIP_DOWNLOAD = "1";
  const { default: puppeteer } = await import("puppeteer-core");
  return puppeteer.launch({
    browser: "firefox",
    protocol: "webDriverBiDi",
    executablePath: FIREFOX,
    headless: true,
    extraPrefsFirefox: FIREFOX_PREFS,
  });
}

// A chat-link end (tests/e2e/lib/chat-link-env.js) in a page of a running
// Firefox, in a context of its own: the harness page from the service at
// `origin` with the in-page helpers set up.
export async function openFirefoxEnd(browser, origin) {
  const { HARNESS_PAGE, SETUP_SOURCE } = await import("./chat-link-env.js");
  const context = await browser.createBrowserContext();
  const page = await context.newPage();
  await page.goto(`${origin}/${HARNESS_PAGE}`);
  await page.evaluate(`(${SETUP_SOURCE})(${JSON.stringify(origin + "/js/")})`);
  return {
    kind: "firefox",
    page,
    run: (expression) => page.evaluate(expression),
    async close() {
      await context.close().catch(() => {});
    },
  };
}
