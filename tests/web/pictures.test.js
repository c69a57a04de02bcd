import { test } from "node:test";
import assert from "node:assert/strict";
import { fitSize, outputType, hasTransparency } from "../../web/js/images.js";
import { clampView, clickScale, infoLine, isDrag, wheelScale, zoomAt, MAX_SCALE } from "../../web/js/viewer-view.js";
import { formatDuration } from "../../web/js/voice-player.js";

test("pictures shrink to 2560 pixels on the longer side, never grow, never below one pixel", () => {
  const cases = [
    [[4000, 3000], [2560, 1920]],
    [[3000, 4000], [1920, 2560]],
    [[1000, 800], [1000, 800]],
    [[2560, 2560], [2560, 2560]],
    [[2561, 10], [2560, 10]],
    [[100000, 1], [2560, 1]],
  ];
  for (const [[w, h], [ew, eh]] of cases) assert.deepEqual(fitSize(w, h), { width: ew, height: eh }, `${w}x${h}`);
});

test("PNG only for a source that may be transparent and is", () => {
  const cases = [
    ["image/png", true, "image/png"],
    ["image/png", false, "image/jpeg"],
    ["image/webp", true, "image/png"],
    ["image/gif", true, "image/png"],
    ["image/avif", true, "image/png"],
    ["image/jpeg", true, "image/jpeg"],
    ["image/bmp", true, "image/jpeg"],
  ];
  for (const [type, transparent, out] of cases) assert.equal(outputType(type, transparent), out, `${type} ${transparent}`);
  assert.equal(hasTransparency(Uint8ClampedArray.from([1, 2, 3, 255, 4, 5, 6, 255])), false);
  assert.equal(hasTransparency(Uint8ClampedArray.from([1, 2, 3, 255, 4, 5, 6, 254])), true);
});

test("the viewer keeps a zoomed picture within its edges", () => {
  const shown = { width: 800, height: 600 };
  const stage = { width: 1000, height: 700 };
  // At scale 2 the picture is 1600 x 1200: 300 px of play sideways, 250 up and down.
  assert.deepEqual(clampView({ scale: 2, x: 1000, y: -1000 }, shown, stage), { scale: 2, x: 300, y: -250 });
  assert.deepEqual(clampView({ scale: 2, x: 10, y: 20 }, shown, stage), { scale: 2, x: 10, y: 20 });
  // Narrower than the stage: no sideways play at all.
  assert.deepEqual(clampView({ scale: 1.1, x: 50, y: 0 }, shown, stage), { scale: 1.1, x: 0, y: 0 });
});

test("zooming keeps the point under the pointer; click and wheel scales stay within their bounds", () => {
  const v = zoomAt({ scale: 1, x: 0, y: 0 }, 2, 100, -50);
  assert.deepEqual(v, { scale: 2, x: -100, y: 50 });
  // The point under the pointer: picture coordinate (dx - x) / scale stays the same.
  const again = zoomAt(v, 3, 40, 40);
  assert.ok(Math.abs((40 - v.x) / 2 - (40 - again.x) / 3) < 1e-9);
  assert.equal(clickScale(4000, 800), MAX_SCALE);
  assert.equal(clickScale(1200, 800), 2);
  assert.equal(clickScale(2400, 800), 3);
  assert.equal(wheelScale(1, 500), 1, "wheeling out past fitted stays fitted");
  assert.equal(wheelScale(3.9, -1000), MAX_SCALE, "wheeling in stops at four times");
  assert.ok(Math.abs(wheelScale(1, -3, 1) - Math.exp(48 * 0.002)) < 1e-12, "lines count as 16 pixels");
});

test("a press that moves 3 pixels is a click, 4 pixels a drag", () => {
  assert.equal(isDrag(3, 0), false);
  assert.equal(isDrag(0, 4), true);
  assert.equal(isDrag(2.9, 2.9), true);
});

test("the info line names the sender, the time and the place among several pictures", () => {
  assert.equal(infoLine(true, "14:02", 1, 1), "You \u00b7 14:02");
  assert.equal(infoLine(false, "14:02", 2, 3), "Them \u00b7 14:02 \u00b7 2 of 3");
  assert.equal(infoLine(false, "", 1, 1), "Them");
});

test("durations are whole minutes and two-digit whole seconds, cut not rounded", () => {
  const cases = [[0, "0:00"], [7, "0:07"], [59.9, "0:59"], [83, "1:23"], [600, "10:00"], [-3, "0:00"], [NaN, "0:00"]];
  for (const [s, text] of cases) assert.equal(formatDuration(s), text, String(s));
});
