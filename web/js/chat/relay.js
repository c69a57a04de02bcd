// Whether to ask the service for its relay. Only phones and tablets are
// offered it; the answer may be remembered on the device.

export const RELAY_QUESTION = Object.freeze({
  title: "Connect through our relay?",
  text:
    "You’re about to connect through our relay server. It’s needed on mobile data, but it never sees your messages, files or calls: they stay encrypted end to end. It only sees both IP addresses and how much data flows, and keeps no logs.",
  confirm: "Use relay",
  cancel: "Direct only",
  remember: true,
});

// relayChoice({ offersRelay, local, choose }) → boolean. `local` is the
// device's local storage (or null), `choose` the page's two-answer question.
export async function relayChoice({ offersRelay, local, choose }) {
  if (!offersRelay()) return false;
  let stored = null;
  try {
    stored = local ? local.getItem("relayChoice") : null;
  } catch {
    stored = null;
  }
  if (stored === "relay") return true;
  if (stored === "direct") return false;
  const { confirmed, remember } = await choose(RELAY_QUESTION);
  if (remember) {
    try {
      local?.setItem("relayChoice", confirmed ? "relay" : "direct");
    } catch {
      // Asked again next time.
    }
  }
  return confirmed;
}
