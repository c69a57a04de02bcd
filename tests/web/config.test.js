import { test } from "node:test";
import assert from "node:assert/strict";
import * as config from "../../web/js/config.js";

test("shared limits and timings", () => {
  assert.deepEqual(
    { ...config },
    {
      CHUNK_SIZE: 61440,
      MAX_FILE_SIZE: 104857600,
      MAX_TEXT_LENGTH: 10000,
      MAX_INCOMING_TRANSFERS: 3,
      MAX_INCOMING_TOTAL: 524288000,
      INLINE_IMAGE_TYPES: ["image/jpeg", "image/png", "image/gif", "image/webp"],
      INLINE_AUDIO_TYPES: ["audio/webm", "audio/ogg", "audio/mp4"],
      IMAGE_MAX_DIMENSION: 2560,
      MAX_RECORDING_MS: 300000,
      CONNECT_TIMEOUT_MS: 20000,
      HANDSHAKE_TIMEOUT_MS: 10000,
      TYPING_SEND_INTERVAL_MS: 3000,
      TYPING_DISPLAY_MS: 6000,
      CALL_RING_TIMEOUT_MS: 45000,
    },
  );
  // A file chunk plus its headers and the record's overhead stays within one
  // data-channel frame.
  assert.ok(1 + 21 + config.CHUNK_SIZE + 16 <= 64 * 1024);
  // The type lists cannot be changed by a module that imports them.
  assert.throws(() => config.INLINE_IMAGE_TYPES.push("image/svg+xml"));
});
