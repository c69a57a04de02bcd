// Voice messages: the microphone button opens the microphone and starts the
// recorder; the recording bar's time ticks every 250 ms; "cancel" discards,
// "send" (or reaching the time limit) queues the recording as a voice message.

import { MAX_RECORDING_MS } from "../config.js";

export const RECORDING_TICK_MS = 250;

export function microphoneLine(hint) {
  return "Couldn\u2019t use your microphone. " + hint;
}

export async function record(ctx, action) {
  const state = ctx.recordingState;
  if (action === "start") {
    if (state.recording || state.recordingStarting || !ctx.isOpen()) return;
    state.recordingStarting = true;
    let handle;
    try {
      handle = await ctx.startRecording();
    } catch {
      state.recordingStarting = false;
      if (ctx.isOpen()) ctx.ui.addSystem(microphoneLine(ctx.permissionHint));
      return;
    }
    state.recordingStarting = false;
    if (!ctx.isOpen()) {
      // The chat ended while the microphone was being opened.
      await handle.cancel();
      return;
    }
    state.recording = handle;
    state.startedAt = ctx.now();
    ctx.ui.showRecording(true);
    const tick = () => {
      const elapsed = ctx.now() - state.startedAt;
      ctx.ui.setRecordingTime(Math.min(elapsed, MAX_RECORDING_MS));
      if (elapsed >= MAX_RECORDING_MS) {
        record(ctx, "send");
        return;
      }
      state.recordingTimer = ctx.timers.setTimeout(tick, RECORDING_TICK_MS);
    };
    state.recordingTimer = ctx.timers.setTimeout(tick, RECORDING_TICK_MS);
    return;
  }
  if (action !== "cancel" && action !== "send") return;
  const handle = state.recording;
  if (!handle) return;
  stopTick(ctx);
  state.recording = null;
  ctx.ui.showRecording(false);
  if (action === "cancel") {
    await handle.cancel();
    return;
  }
  const blob = await handle.stop();
  if (!blob || blob.size === 0 || !ctx.isOpen()) return;
  const file = new File([blob], ctx.voiceMessageName(blob.type), { type: blob.type });
  ctx.queue(file, "", true, "audio");
}

function stopTick(ctx) {
  const state = ctx.recordingState;
  if (state.recordingTimer !== null) ctx.timers.clearTimeout(state.recordingTimer);
  state.recordingTimer = null;
}

// At the chat's end: the tick stops and any recording is thrown away.
export function cancelRecording(ctx) {
  const state = ctx.recordingState;
  stopTick(ctx);
  const handle = state.recording;
  state.recording = null;
  if (handle) {
    ctx.ui.showRecording(false);
    handle.cancel().catch(() => {});
  }
}
