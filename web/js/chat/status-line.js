// What the header's status line says in each phase before the chat opens, and
// while it is open, which state of the code check it shows.

export const PHASE_STATUS = Object.freeze({
  starting: "Starting…",
  invited: "Invitation",
  inviting: "Waiting for them to join",
  joining: "Joining…",
  connecting: "Connecting…",
});

// { text, tone } for the open chat from both confirmations.
export function verificationStatus(me, peer) {
  if (me && peer) return { text: "Verified", tone: "success" };
  if (me) return { text: "Waiting for them to confirm", tone: "warning" };
  if (peer) return { text: "They confirmed: check the code", tone: "warning" };
  return { text: "Not verified", tone: "warning" };
}
