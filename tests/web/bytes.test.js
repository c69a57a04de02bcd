// The shared byte helpers: views, joining, hexadecimal and base64url.
import { test } from "node:test";
import assert from "node:assert/strict";
import { concatBytes, decodeBase64Url, encodeBase64Url, fromHex, toBytes, toHex } from "../../web/js/bytes.js";

test("toBytes views buffers and views without copying, and refuses anything else", () => {
  const buffer = new ArrayBuffer(8);
  const view = new DataView(buffer, 2, 4);
  const bytes = toBytes(view);
  bytes[0] = 9;
  assert.equal(new Uint8Array(buffer)[2], 9);
  assert.equal(toBytes(buffer).length, 8);
  for (const value of ["text", [1, 2], null, undefined, {}]) assert.equal(toBytes(value), null);
});

test("hexadecimal both ways; malformed text gives null", () => {
  assert.equal(toHex(Uint8Array.of(0, 1, 171, 255)), "0001abff");
  assert.deepEqual([...fromHex("0001abFF")], [0, 1, 171, 255]);
  for (const bad of ["abc", "zz", "0x12", " 12", 12]) assert.equal(fromHex(bad), null, String(bad));
  assert.deepEqual(concatBytes([Uint8Array.of(1), new Uint8Array(0), Uint8Array.of(2, 3)]), Uint8Array.of(1, 2, 3));
});

test("unpadded base64url of the RFC 4648 vectors, and what decoding refuses", () => {
  const utf8 = new TextEncoder();
  for (const [plain, coded] of [["", ""], ["f", "Zg"], ["fo", "Zm8"], ["foo", "Zm9v"], ["foob", "Zm9vYg"], ["fooba", "Zm9vYmE"], ["foobar", "Zm9vYmFy"]]) {
    assert.equal(encodeBase64Url(utf8.encode(plain)), coded);
    assert.deepEqual(decodeBase64Url(coded), utf8.encode(plain));
  }
  assert.equal(encodeBase64Url(Uint8Array.of(251, 255)), "-_8");
  for (const bad of ["Zg==", "Z", "a+b/", "é", null]) assert.equal(decodeBase64Url(bad), null, String(bad));
});
