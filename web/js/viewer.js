// The full-window image viewer: a picture from the chat opens as large as the
// window allows, with its name and size above and who sent it below. A click
// zooms in on that spot and a second click fits it back; while zoomed,
// dragging moves it and the wheel zooms; the arrow keys and the side buttons
// step through the chat's other pictures. It only ever shows the chat's own
// object addresses. Its elements are drawn into the page's `viewer` dialog.

import { el, icon } from "./dom.js";
import { FITTED, clampView, clickScale, infoLine, isDrag, wheelScale, zoomAt } from "./viewer-view.js";

const CLOSE_ICON = "M6.4 5 5 6.4l5.6 5.6L5 17.6 6.4 19l5.6-5.6 5.6 5.6 1.4-1.4-5.6-5.6L19 6.4 17.6 5 12 10.6z";
const PREV_ICON = "M15.4 7.4 14 6l-6 6 6 6 1.4-1.4L10.8 12z";
const NEXT_ICON = "M8.6 16.6 10 18l6-6-6-6-1.4 1.4 4.6 4.6z";
const DOWNLOAD_ICON = "M11 4h2v8.2l3.3-3.3 1.4 1.4L12 16l-5.7-5.7 1.4-1.4 3.3 3.3zM5 18h14v2H5z";

const images = new WeakMap();
let parts = null;
let current = null;
let opener = null;
let view = FITTED;
let press = null;
let saveOperation = null;

function build(dialog) {
  const name = el("span", { id: "viewerName", className: "viewer-name" });
  const size = el("span", { id: "viewerSize", className: "viewer-size" });
  const download = el(
    "a",
    { id: "viewerDownload", className: "viewer-action", title: "Download", attrs: { "aria-label": "Download" } },
    [icon("0 0 24 24", DOWNLOAD_ICON)],
  );
  const close = el(
    "button",
    { type: "button", className: "viewer-action viewer-close", title: "Close (Esc)", attrs: { "aria-label": "Close" } },
    [icon("0 0 24 24", CLOSE_ICON)],
  );
  const image = el("img", { id: "viewerImage", className: "viewer-image", alt: "", draggable: false });
  const stage = el("div", { id: "viewerStage", className: "viewer-stage" }, [image]);
  const info = el("p", { id: "viewerInfo", className: "viewer-info" });
  const prev = el(
    "button",
    { type: "button", id: "viewerPrev", className: "viewer-side viewer-prev", title: "Previous image (\u2190)", attrs: { "aria-label": "Previous image" } },
    [icon("0 0 24 24", PREV_ICON)],
  );
  const next = el(
    "button",
    { type: "button", id: "viewerNext", className: "viewer-side viewer-next", title: "Next image (\u2192)", attrs: { "aria-label": "Next image" } },
    [icon("0 0 24 24", NEXT_ICON)],
  );
  const bar = el("div", { className: "viewer-top" }, [
    el("div", { className: "viewer-title" }, [name, size]),
    el("div", { className: "viewer-actions" }, [download, close]),
  ]);
  dialog.replaceChildren(bar, stage, info, prev, next);
  dialog.setAttribute("aria-label", "Image viewer");
  dialog.classList.add("viewer");
  return { dialog, name, size, download, close, image, stage, info, prev, next };
}

// The chat's pictures: registered thumbnails on the page, oldest first.
function allImages() {
  const list = document.getElementById("messages") ?? document;
  return [...list.querySelectorAll("button")].filter((b) => images.has(b) && b.isConnected);
}

function loaded() {
  return parts.image.complete && parts.image.naturalWidth > 0;
}

function shownSize() {
  return { width: parts.image.offsetWidth, height: parts.image.offsetHeight };
}

function stageSize() {
  return { width: parts.stage.clientWidth, height: parts.stage.clientHeight };
}

function setView(next) {
  view = next.scale <= 1 ? FITTED : clampView(next, shownSize(), stageSize());
  const image = parts.image;
  if (view.scale === 1) {
    image.style.transform = "";
    image.classList.remove("zoomed");
  } else {
    image.style.transform = `translate(${view.x}px, ${view.y}px) scale(${view.scale})`;
    image.classList.add("zoomed");
  }
}

function pointerOffset(event) {
  const rect = parts.stage.getBoundingClientRect();
  return { dx: event.clientX - (rect.left + rect.width / 2), dy: event.clientY - (rect.top + rect.height / 2) };
}

function show(button) {
  const info = images.get(button);
  if (!info) return;
  current = button;
  const { image, download, name, size } = parts;
  image.src = info.url;
  image.alt = info.name;
  download.href = info.url;
  download.download = info.name;
  name.textContent = info.name;
  size.textContent = info.size ?? "";
  press = null;
  setView(FITTED);
  const list = allImages();
  const position = list.indexOf(button) + 1;
  const time = typeof info.time === "function" ? info.time() : info.time;
  parts.info.textContent = infoLine(info.mine === true, time ?? "", position, list.length);
  const several = list.length > 1;
  parts.prev.hidden = parts.next.hidden = !several;
  parts.prev.disabled = position <= 1;
  parts.next.disabled = position >= list.length;
}

function step(by) {
  if (!current) return;
  const list = allImages();
  const at = list.indexOf(current);
  const target = list[at + by];
  if (at >= 0 && target) show(target);
}

function open(button) {
  if (!parts) return;
  opener = button;
  show(button);
  if (!parts.dialog.open) {
    parts.dialog.showModal();
    parts.close.focus();
  }
}

function close() {
  if (parts?.dialog.open) parts.dialog.close();
}

function onClosed() {
  current = null;
  press = null;
  setView(FITTED);
  const back = opener;
  opener = null;
  if (back && back.isConnected) back.focus({ preventScroll: true });
}

function wire() {
  const { dialog, stage, image, prev, next, download } = parts;
  parts.close.addEventListener("click", close);
  prev.addEventListener("click", () => step(-1));
  next.addEventListener("click", () => step(1));
  dialog.addEventListener("close", onClosed);
  dialog.addEventListener("click", (event) => {
    if (event.target === dialog) close();
  });
  dialog.addEventListener("keydown", (event) => {
    if (event.key === "ArrowLeft" || event.key === "ArrowRight") {
      event.preventDefault();
      step(event.key === "ArrowLeft" ? -1 : 1);
    }
  });
  download.addEventListener("click", (event) => {
    if (!saveOperation || !current) return;
    event.preventDefault();
    const info = images.get(current);
    if (info) saveOperation(info.url, info.name);
  });

  stage.addEventListener("pointerdown", (event) => {
    if (event.button !== 0) return;
    event.preventDefault();
    stage.setPointerCapture?.(event.pointerId);
    press = {
      id: event.pointerId,
      x: event.clientX,
      y: event.clientY,
      start: view,
      moved: false,
      onPicture: event.target === image,
    };
  });
  stage.addEventListener("pointermove", (event) => {
    if (!press || event.pointerId !== press.id) return;
    const dx = event.clientX - press.x;
    const dy = event.clientY - press.y;
    if (!press.moved && isDrag(dx, dy)) {
      press.moved = true;
      image.classList.add("dragging");
    }
    if (!press.moved || view.scale === 1) return;
    setView({ scale: view.scale, x: press.start.x + dx, y: press.start.y + dy });
  });
  stage.addEventListener("pointerup", (event) => {
    if (!press || event.pointerId !== press.id) return;
    const done = press;
    press = null;
    image.classList.remove("dragging");
    if (done.moved) return;
    if (!done.onPicture) {
      close();
      return;
    }
    if (!loaded()) return;
    if (view.scale > 1) {
      setView(FITTED);
    } else {
      const { dx, dy } = pointerOffset(event);
      setView(zoomAt(view, clickScale(image.naturalWidth, image.offsetWidth), dx, dy));
    }
  });
  stage.addEventListener("pointercancel", () => {
    press = null;
    image.classList.remove("dragging");
  });
  stage.addEventListener(
    "wheel",
    (event) => {
      event.preventDefault();
      if (!loaded()) return;
      const scale = wheelScale(view.scale, event.deltaY, event.deltaMode);
      if (scale === view.scale) return;
      if (scale <= 1) {
        setView(FITTED);
        return;
      }
      const { dx, dy } = pointerOffset(event);
      setView(zoomAt(view, scale, dx, dy));
    },
    { passive: false },
  );
  window.addEventListener("resize", () => {
    if (current) setView(view);
  });
}

// Wires the viewer once at start. `save` (phone app only) takes the address
// and the name instead of the download link.
export function initViewer(save) {
  saveOperation = typeof save === "function" ? save : null;
  if (parts) return;
  const dialog = document.getElementById("viewer");
  if (!dialog) return;
  parts = build(dialog);
  wire();
}

// Makes a thumbnail open the viewer. `info`: url, name, size (formatted),
// mine (this person's row) and time (the row's shown time, or a function
// giving it).
export function addImage(button, info) {
  images.set(button, { ...info });
  button.addEventListener("click", () => open(button));
}

// Closes the viewer if it shows one of these addresses.
export function forgetImages(urls) {
  if (!current) return;
  const info = images.get(current);
  if (info && [...urls].includes(info.url)) close();
}

// The chat ended: close and let go of the picture.
export function resetViewer() {
  close();
  current = null;
  if (parts) {
    parts.image.removeAttribute("src");
    parts.download.removeAttribute("href");
  }
}

// The view now applied (for tests).
export function viewerState() {
  return { open: !!parts?.dialog.open, view: { ...view }, current };
}
