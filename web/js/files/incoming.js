// Files from the other end: offers and chunks go through the connection's
// incoming-transfer tracker, which keeps them within hard limits (breaking
// them raises and ends the chat) and within the chat's receive budget
// (an offer past it is declined and the chat goes on).

import { MessageType, encode } from "../messages.js";
import { safeFileName } from "../transfer.js";

export function declinedLine(name) {
  return (
    "Declined \u201c" +
    safeFileName(name) +
    "\u201d: this chat has already received a lot of data. Start a new chat to receive more."
  );
}

export function receiveOffer(ctx, offer) {
  const conversation = ctx.conversation;
  if (conversation.messages.has(offer.id)) return;
  const result = ctx.tracker.offer(offer);
  if (result.declined) {
    ctx.send(encode(MessageType.FILE_CANCEL, { id: offer.id }));
    ctx.ui.addSystem(declinedLine(offer.name));
    return;
  }
  const { transfer } = result;
  conversation.remember(offer.id, { from: "them", kind: transfer.kind, name: transfer.name, text: transfer.caption });
  ctx.ui.addFile({
    id: offer.id,
    from: "them",
    name: transfer.name,
    size: transfer.size,
    kind: transfer.kind,
    caption: transfer.caption,
    url: null,
  });
  conversation.expireLater(offer.id, transfer.expiresIn);
  conversation.incoming();
  if (result.done) complete(ctx, result);
}

export function receiveChunk(ctx, { id, index, data }) {
  const result = ctx.tracker.chunk(id, index, data);
  if (result === null) return;
  if (result.done) {
    complete(ctx, result);
    return;
  }
  const { transfer } = result;
  ctx.ui.setFileProgress(id, transfer.size > 0 ? transfer.received / transfer.size : 1);
}

function complete(ctx, { transfer, blob }) {
  const url = ctx.ui.objectUrl(blob);
  ctx.ui.completeFile(transfer.id, { url, kind: transfer.kind, name: transfer.name, size: transfer.size });
  ctx.send(encode(MessageType.RECEIPT, { id: transfer.id }));
}
