// Sending one file: what it goes out as (pictures re-encoded, videos renamed),
// the offer, then its chunks in order with at most CHUNK_WINDOW of them handed
// to the link and not yet taken by it, and a cancel checked before every chunk.

// Chunks handed to the link ahead of the one it is taking: enough to keep
// reading, sealing and sending busy at once, few enough that a large file
// never floods the link and texts sent meanwhile are not held up for long.
export const CHUNK_WINDOW = 16;
// The file is read this much at a time (each read of a file slice has a fixed
// cost in web views, far above that of cutting the bytes into chunks).
export const READ_BLOCK = 64 * CHUNK_SIZE;

import { CHUNK_SIZE, MAX_FILE_SIZE } from "../config.js";
import { CHUNK_HEADER, MessageType, encode, encodeChunk, randomId } from "../messages.js";
import { genericName } from "../transfer.js";
import { baseType, kindOf, shortenName } from "./names.js";

export function tooLargeLine(name, formatBytes) {
  return "\u201c" + name + "\u201d is larger than " + formatBytes(MAX_FILE_SIZE) + ", so it can\u2019t be sent.";
}

// What the file is sent as: { blob, name, type, kind }. `type` is what the
// offer carries ("" for a plain file).
export async function prepare(file, original, forcedKind, cleanImage) {
  let blob = file;
  let name = shortenName(file.name || "file");
  let type = baseType(file.type);
  let kind = kindOf(type);
  if (forcedKind === "audio") {
    kind = "audio";
    type = String(file.type ?? "");
  } else if (!original && type.toLowerCase().startsWith("image/")) {
    try {
      const clean = await cleanImage(file);
      blob = clean.blob;
      name = clean.name;
      type = clean.type;
      kind = "image";
    } catch {
      // Not a picture this web view can read: it goes as it is.
      kind = "file";
    }
  } else if (!original && type.toLowerCase().startsWith("video/")) {
    name = genericName("video", file.name, "mp4");
  }
  if (kind === "file") type = "";
  return { blob, name, type, kind };
}

// One file's whole send. `ctx` is the files context of the chat (see index.js).
export async function sendFile(ctx, file, caption, original, forcedKind) {
  if (!ctx.isOpen()) return;
  const out = await prepare(file, original, forcedKind, ctx.cleanImage);
  if (!ctx.isOpen()) return;
  if (out.blob.size > MAX_FILE_SIZE) {
    ctx.ui.addSystem(tooLargeLine(out.name, ctx.ui.formatBytes));
    return;
  }
  const conversation = ctx.conversation;
  const id = randomId();
  const expiresIn = conversation.settings.disappearAfter;
  const size = out.blob.size;
  const transfer = { cancelled: false };
  conversation.remember(id, { from: "me", kind: out.kind, name: out.name, text: caption, transfer });
  const shownAtOnce = out.kind === "image" || out.kind === "audio";
  ctx.ui.addFile({
    id,
    from: "me",
    name: out.name,
    size,
    kind: out.kind,
    caption,
    url: shownAtOnce ? ctx.ui.objectUrl(out.blob) : null,
  });
  conversation.expireLater(id, expiresIn);
  const offer = { id, name: out.name, size, mime: out.type, kind: out.kind, caption };
  if (expiresIn) offer.expiresIn = expiresIn;
  await ctx.send(encode(MessageType.FILE_OFFER, offer));

  const stopped = () => transfer.cancelled || !ctx.isOpen() || conversation.messages.get(id)?.transfer !== transfer;
  let index = 0;
  let done = 0;
  const handed = [];
  const chunks = readBlocks(out.blob);
  // `ctx.send` takes the bytes at the call (the record is sealed from a copy
  // then), so every chunk is encoded into this one buffer.
  const scratch = new Uint8Array(CHUNK_HEADER + CHUNK_SIZE);
  try {
    for await (const chunk of chunks) {
      if (stopped()) return;
      const length = chunk.length;
      handed.push(
        ctx.send(encodeChunk(id, index++, chunk, scratch)).then(() => {
          done += length;
          if (!stopped()) ctx.ui.setFileProgress(id, done / size);
        }),
      );
      if (handed.length >= CHUNK_WINDOW) await handed.shift();
    }
    await Promise.all(handed);
  } finally {
    await chunks.return?.();
  }
  if (stopped()) return;
  const record = conversation.messages.get(id);
  record.transfer = null;
  ctx.ui.setFileState(id, "sent");
}

// The file's bytes in order, CHUNK_SIZE at a time (the last one shorter),
// read READ_BLOCK at a time: the next block is being read while the chunks of
// this one are cut and sent, so at most two blocks are held at once.
export async function* readBlocks(blob) {
  const size = blob.size;
  const read = (offset) => blob.slice(offset, Math.min(offset + READ_BLOCK, size)).arrayBuffer();
  let next = size > 0 ? read(0) : null;
  try {
    for (let offset = 0; offset < size; offset += READ_BLOCK) {
      const block = new Uint8Array(await next);
      next = offset + READ_BLOCK < size ? read(offset + READ_BLOCK) : null;
      for (let at = 0; at < block.length; at += CHUNK_SIZE) yield block.subarray(at, Math.min(at + CHUNK_SIZE, block.length));
    }
  } finally {
    // Stopped early: a read still on its way is not waited for.
    next?.catch(() => {});
  }
}
