// Prepares a picture before it is sent: redrawing it drops everything hidden
// in the file (location, camera, other metadata), very large photos shrink to
// IMAGE_MAX_DIMENSION on their longer side, and the result gets a generic name
// because a file's name is metadata too.

import { IMAGE_MAX_DIMENSION } from "./config.js";

export const MAY_HAVE_TRANSPARENCY = Object.freeze(["image/png", "image/gif", "image/webp", "image/avif"]);
export const JPEG_QUALITY = 0.85;

// The drawn size of a picture: the longer side at most `max`, each side at
// least one pixel, never enlarged.
export function fitSize(width, height, max = IMAGE_MAX_DIMENSION) {
  const scale = Math.min(1, max / Math.max(width, height));
  return {
    width: Math.max(1, Math.round(width * scale)),
    height: Math.max(1, Math.round(height * scale)),
  };
}

// PNG only when the source may be transparent and is; JPEG otherwise.
export function outputType(sourceType, transparent) {
  const base = String(sourceType ?? "").split(";")[0].trim().toLowerCase();
  return MAY_HAVE_TRANSPARENCY.includes(base) && transparent ? "image/png" : "image/jpeg";
}

// Whether any pixel of the RGBA data has an alpha below 255.
export function hasTransparency(data) {
  for (let i = 3; i < data.length; i += 4) if (data[i] !== 255) return true;
  return false;
}

// Decodes with the orientation the file's metadata gives applied.
async function decode(file) {
  const g = globalThis;
  if (typeof g.createImageBitmap === "function") {
    try {
      return await g.createImageBitmap(file, { imageOrientation: "from-image" });
    } catch (err) {
      // Web views without the option object still decode upright by default.
      if (!(err instanceof TypeError)) throw err;
      return g.createImageBitmap(file);
    }
  }
  // Fallback: an image element, which applies the orientation too.
  const url = URL.createObjectURL(file);
  try {
    const img = new Image();
    img.src = url;
    await img.decode();
    return { width: img.naturalWidth, height: img.naturalHeight, source: img, close() {} };
  } finally {
    URL.revokeObjectURL(url);
  }
}

function makeCanvas(width, height) {
  const canvas = globalThis.document.createElement("canvas");
  canvas.width = width;
  canvas.height = height;
  return canvas;
}

function encode(canvas, type) {
  return new Promise((resolve) => canvas.toBlob(resolve, type, JPEG_QUALITY));
}

// The prepared picture: { blob, type, name }. Fails when the picture cannot be
// read, or with "Could not encode image" when the encoder yields nothing.
export async function cleanImage(file) {
  const bitmap = await decode(file);
  try {
    const { width, height } = fitSize(bitmap.width, bitmap.height);
    const canvas = makeCanvas(width, height);
    const context = canvas.getContext("2d", { willReadFrequently: true });
    context.drawImage(bitmap.source ?? bitmap, 0, 0, width, height);
    let transparent = false;
    if (MAY_HAVE_TRANSPARENCY.includes(String(file.type ?? "").split(";")[0].trim().toLowerCase())) {
      transparent = hasTransparency(context.getImageData(0, 0, width, height).data);
    }
    const type = outputType(file.type, transparent);
    const blob = await encode(canvas, type);
    if (!blob || blob.size === 0) throw new Error("Could not encode image");
    // Free the canvas's memory at once rather than at the next collection.
    canvas.width = canvas.height = 0;
    return { blob, type, name: type === "image/png" ? "photo.png" : "photo.jpg" };
  } finally {
    bitmap.close?.();
  }
}
