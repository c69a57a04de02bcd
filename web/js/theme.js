// The header's theme button: follow the system, or pin light or dark. The
// choice is kept on the device; the start-up script applied it before the
// first frame, this module keeps the root and the button in step.

export const THEMES = Object.freeze(["system", "light", "dark"]);
export const LABELS = Object.freeze({
  system: "Theme: match system",
  light: "Theme: light",
  dark: "Theme: dark",
});

export function savedTheme() {
  try {
    const value = globalThis.localStorage.getItem("theme");
    return THEMES.includes(value) ? value : "system";
  } catch {
    return "system";
  }
}

export function nextTheme(current) {
  return THEMES[(THEMES.indexOf(current) + 1) % THEMES.length];
}

export function applyTheme(choice, button) {
  const root = document.documentElement;
  root.classList.toggle("theme-light", choice === "light");
  root.classList.toggle("theme-dark", choice === "dark");
  if (button) {
    button.dataset.theme = choice;
    button.setAttribute("aria-label", LABELS[choice]);
    button.title = LABELS[choice];
  }
}

export function initTheme(button) {
  let choice = savedTheme();
  applyTheme(choice, button);
  button?.addEventListener("click", () => {
    choice = nextTheme(choice);
    applyTheme(choice, button);
    try {
      globalThis.localStorage.setItem("theme", choice);
    } catch {
      // Applies until the page closes.
    }
  });
}
