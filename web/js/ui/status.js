// The header's status chip and the verification dialog's code and state.

const $ = (id) => document.getElementById(id);

// setStatus(text, tone, clickable): tone is "neutral", "warning" or "success";
// a clickable chip opens the verification dialog.
export function setStatus(text, tone = "neutral", clickable = false) {
  const chip = $("statusChip");
  $("statusText").textContent = text;
  chip.dataset.tone = tone;
  chip.disabled = !clickable;
}

const VERIFY_TEXT = {
  both: "You both confirmed the codes match. Verified.",
  me: "Waiting for the other person to confirm.",
  peer: "They say the codes match. Check that you see the same code.",
  none: "",
};

// The six digits as "123 456".
export function formatCode(sas) {
  const digits = String(sas ?? "");
  return digits.length === 6 ? `${digits.slice(0, 3)} ${digits.slice(3)}` : digits;
}

export function verificationText(me, peer) {
  return VERIFY_TEXT[me && peer ? "both" : me ? "me" : peer ? "peer" : "none"];
}

// setVerification({ sas, me, peer }): fills in the verification dialog.
export function setVerification({ sas, me, peer }) {
  $("verifyCode").textContent = formatCode(sas);
  $("verifyStatus").textContent = verificationText(me, peer);
  const match = $("verifyMatch");
  match.disabled = Boolean(me);
  match.textContent = me ? "You confirmed" : "Codes match";
}
