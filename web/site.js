// The web site's own pages. On the download page: the latest release from the
// update feed (each package with its size, SHA-256 and signature) and the
// signing key, all built as elements and text, never from markup.
const server = globalThis.__QUILLO_SERVER__;
const downloads = `${typeof server === "string" ? server : ""}/downloads/`;

const KINDS = {
  deb: ["Debian package", "for Debian, Ubuntu and related systems"],
  archive: ["Per-user archive", "installs into ~/.local, no administrator rights needed"],
};

// "1.4 MB", "820 KB", "512 bytes"
export function formatSize(bytes) {
  if (!Number.isFinite(bytes) || bytes < 0) return "";
  if (bytes < 1000) return `${bytes} bytes`;
  if (bytes < 1000 * 1000) return `${Math.round(bytes / 1000)} KB`;
  return `${(bytes / (1000 * 1000)).toFixed(1)} MB`;
}

const VERSION = /^\d+\.\d+\.\d+$/;
const HASH = /^[0-9a-f]{64}$/;
const FILE = /^[A-Za-z0-9._+-]+$/;

// The packages listed in a feed that are safe to show: [{ name, kind, size, sha256, signature }].
export function packagesOf(feed) {
  if (!feed || typeof feed !== "object" || typeof feed.version !== "string" || !VERSION.test(feed.version)) return null;
  const out = [];
  for (const entry of Object.values(feed.downloads ?? {})) {
    if (!entry || typeof entry !== "object") continue;
    const { url, size, sha256, signature, kind } = entry;
    if (typeof url !== "string" || !FILE.test(url)) continue;
    if (!Number.isSafeInteger(size) || size <= 0) continue;
    out.push({
      name: url,
      kind: Object.hasOwn(KINDS, kind) ? kind : null,
      size,
      sha256: typeof sha256 === "string" && HASH.test(sha256) ? sha256 : "",
      signature: typeof signature === "string" && FILE.test(signature) ? signature : "",
    });
  }
  // The Debian package first, then the archive.
  out.sort((a, b) => (a.kind === "deb" ? 0 : 1) - (b.kind === "deb" ? 0 : 1));
  return { version: feed.version, packages: out };
}

function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (k === "className") node.className = v;
    else node.setAttribute(k, v);
  }
  for (const c of children) node.append(c);
  return node;
}

function row(p) {
  const [label, note] = p.kind ? KINDS[p.kind] : [p.name, ""];
  const name = el("td", {}, el("a", { href: downloads + p.name, download: "" }, label));
  if (note) name.append(el("span", { className: "kind" }, note));
  name.append(el("span", { className: "kind" }, p.name));
  const signature = el("td");
  if (p.signature) signature.append(el("a", { href: downloads + p.signature, download: "" }, ".minisig"));
  return el(
    "tr",
    {},
    name,
    el("td", {}, formatSize(p.size)),
    el("td", { className: "hash" }, p.sha256),
    signature,
  );
}

async function showRelease() {
  const status = document.getElementById("releaseVersion");
  try {
    const response = await fetch(downloads + "update.json", { cache: "no-cache" });
    if (!response.ok) throw new Error(String(response.status));
    const release = packagesOf(await response.json());
    if (!release || !release.packages.length) throw new Error("no packages");
    status.textContent = `Version ${release.version}`;
    document.getElementById("downloadRows").replaceChildren(...release.packages.map(row));
    document.getElementById("downloadTable").hidden = false;
    for (const slot of document.querySelectorAll(".version-slot")) slot.textContent = release.version;
  } catch {
    status.textContent = "The downloads can’t be listed right now. Please try again later.";
    status.classList.add("failed");
  }
}

async function showKey() {
  const block = document.getElementById("signingKey");
  try {
    const response = await fetch(downloads + "quillo.pub", { cache: "no-cache" });
    if (!response.ok) throw new Error(String(response.status));
    const text = (await response.text()).trim();
    const lines = text.split("\n");
    if (lines.length !== 2 || !/^RW[A-Za-z0-9+/=]{54}$/.test(lines[1])) throw new Error("not a key");
    block.textContent = text;
    document.getElementById("keyInline").textContent = lines[1];
  } catch {
    block.textContent = "The key can’t be shown right now.";
  }
}

if (typeof document !== "undefined" && document.getElementById("downloadTable")) {
  showRelease();
  showKey();
}
