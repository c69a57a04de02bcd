import { test } from "node:test";
import assert from "node:assert/strict";
import { formatSize, packagesOf } from "../../web/site.js";

test("sizes read like a download page's", () => {
  for (const [bytes, text] of [
    [512, "512 bytes"],
    [999, "999 bytes"],
    [1000, "1 KB"],
    [571460, "571 KB"],
    [1_400_000, "1.4 MB"],
    [-1, ""],
    [NaN, ""],
  ])
    assert.equal(formatSize(bytes), text, String(bytes));
});

const entry = (over = {}) => ({
  url: "quillo_1.2.0_amd64.deb",
  size: 1234,
  sha256: "a".repeat(64),
  signature: "quillo_1.2.0_amd64.deb.minisig",
  kind: "deb",
  ...over,
});

test("the feed's packages are listed, the Debian package first", () => {
  const release = packagesOf({
    version: "1.2.0",
    downloads: {
      "linux-x86_64": entry({ url: "quillo-1.2.0-linux-x86_64.tar.gz", signature: "x.minisig", kind: "archive" }),
      "linux-x86_64-deb": entry(),
    },
  });
  assert.equal(release.version, "1.2.0");
  assert.deepEqual(
    release.packages.map((p) => [p.name, p.kind, p.size]),
    [
      ["quillo_1.2.0_amd64.deb", "deb", 1234],
      ["quillo-1.2.0-linux-x86_64.tar.gz", "archive", 1234],
    ],
  );
});

test("malformed feeds and entries are not shown", () => {
  for (const feed of [null, "x", {}, { version: "1.2" }, { version: 3 }]) assert.equal(packagesOf(feed), null, JSON.stringify(feed));
  const release = packagesOf({
    version: "1.2.0",
    downloads: {
      a: entry({ url: "../../etc/passwd" }),
      b: entry({ url: "https://evil.example/x.deb" }),
      c: entry({ url: "<img src=x onerror=alert(1)>" }),
      d: entry({ size: 0 }),
      e: entry({ size: "12" }),
      f: entry({ sha256: "not-a-hash", signature: "bad/path", kind: "constructor" }),
      g: null,
    },
  });
  assert.deepEqual(release.packages, [
    { name: "quillo_1.2.0_amd64.deb", kind: null, size: 1234, sha256: "", signature: "" },
  ]);
});
