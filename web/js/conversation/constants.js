// Limits and timings of the conversation's rules.

export const EDIT_WINDOW_MS = 15 * 60 * 1000;
export const EDIT_ACCEPT_MS = 16 * 60 * 1000;
export const SEEN_DELAY_MS = 400;
export const DURATIONS = Object.freeze({ 30: "30 seconds", 300: "5 minutes", 3600: "1 hour" });
export const QUOTE_LENGTH = 120;
export const UNAVAILABLE_SNIPPET = "Original message isn\u2019t available";
export const CALLS_UNAVAILABLE_LINE = "Calls aren\u2019t in the Linux app yet. For calls, open Quillo in a browser.";
export const DECLINED_CALL_LINE =
  "They tried to call. Calls aren\u2019t in the Linux app yet; use Quillo in a browser for calls.";
export const PEER_NO_CALLS_LINE = "They\u2019re using the Linux app, which can\u2019t take calls yet.";

// The features this end announces when the chat opens.
export function ownFeatures(callsAvailable) {
  return callsAvailable ? ["edit", "seen", "screen", "pad"] : ["edit", "seen", "pad", "no-calls"];
}

// The system line for a change of the disappearing time by "You" or "They".
export function disappearingLine(who, seconds) {
  if (seconds === 0) return `${who} turned off disappearing messages.`;
  return `${who} turned on disappearing messages. New messages vanish after ${DURATIONS[seconds]}.`;
}
