// The invite link's QR code, drawn on a canvas: error correction M, the
// smallest version that holds the link, a quiet zone of four modules, black on
// white whatever the theme.

import qrcode from "../../vendor/qrcode.mjs";

const QUIET = 4;

// The link's modules: { count, isDark(row, col) }.
export function qrModules(text) {
  const qr = qrcode(0, "M");
  qr.addData(String(text), "Byte");
  qr.make();
  const count = qr.getModuleCount();
  return { count, isDark: (row, col) => qr.isDark(row, col) };
}

// Draws `text` on `canvas`; answers the module count.
export function drawQr(canvas, text) {
  const { count, isDark } = qrModules(text);
  const cell = Math.max(2, Math.floor(240 / (count + 2 * QUIET)));
  const size = (count + 2 * QUIET) * cell;
  canvas.width = size;
  canvas.height = size;
  const ctx = canvas.getContext("2d");
  ctx.fillStyle = "#ffffff";
  ctx.fillRect(0, 0, size, size);
  ctx.fillStyle = "#000000";
  for (let row = 0; row < count; row++) {
    for (let col = 0; col < count; col++) {
      if (isDark(row, col)) ctx.fillRect((col + QUIET) * cell, (row + QUIET) * cell, cell, cell);
    }
  }
  return count;
}
