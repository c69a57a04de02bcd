// Copying the invite link: through the clipboard (or the native copy command
// where the app gives one), with a short "Copied to clipboard!" notice; when
// writing fails the link's text is selected so it can be copied by hand.

const NOTICE_MS = 1500;
const COPIED = "Copied to clipboard!";

let link = "";
let noticeTimer = null;
let writeText = (text) => navigator.clipboard.writeText(text);

// The link the box shows once known ("" before).
export function setInviteLink(value) {
  link = value;
  const box = document.getElementById("inviteLink");
  clearTimeout(noticeTimer);
  noticeTimer = null;
  box.classList.remove("copied");
  box.textContent = value || "Creating a link…";
}

export function inviteLink() {
  return link;
}

// Replaces the clipboard writer (the Windows app copies natively).
export function useClipboardWriter(writer) {
  if (typeof writer === "function") writeText = writer;
}

function selectBox(box) {
  const range = document.createRange();
  range.selectNodeContents(box);
  const selection = window.getSelection();
  selection.removeAllRanges();
  selection.addRange(range);
}

export async function copyInvite() {
  if (!link) return;
  const box = document.getElementById("inviteLink");
  const copying = link;
  try {
    await writeText(copying);
  } catch {
    selectBox(box);
    return;
  }
  if (link !== copying) return;
  box.textContent = COPIED;
  box.classList.add("copied");
  clearTimeout(noticeTimer);
  noticeTimer = setTimeout(() => {
    noticeTimer = null;
    box.classList.remove("copied");
    box.textContent = link;
  }, NOTICE_MS);
}
