// Headless Firefox (Debian's firefox-esr) for the end-to-end tests and
// benchmarks, driven over WebDriver BiDi by puppeteer-core: the installed
// program only, never a downloaded browser. Each launch gets a fresh profile
// whose preferences let peer connections use this machine's own addresses
// without hiding them behind mDNS names.
import fs from "node:fs";

export const FIREFOX = process.env.QUILLO_FIREFOX || "/usr/bin/firefox-esr";

// Why the Firefox tests cannot run here, or null.
export function firefoxMissing() {
  return fs.existsSync(FIREFOX) ? null : `needs ${FIREFOX} (Debian's firefox-esr package)`;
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
