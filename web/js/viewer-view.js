// The image viewer's zoom arithmetic, apart from the page: a view is
// { scale, x, y } on top of the fitted picture (scale 1 = fitted; x, y the
// offset of the picture's centre from the stage's centre, in pixels).

export const MAX_SCALE = 4;
export const DRAG_PX = 4;
export const WHEEL_STEP = 0.002;
export const LINE_PX = 16;

export const FITTED = Object.freeze({ scale: 1, x: 0, y: 0 });

// Keeps the offset within the picture's edges so it never slides off screen.
// `shown` is the fitted picture's size, `stage` the stage's.
export function clampView(view, shown, stage) {
  const limitX = Math.max(0, (shown.width * view.scale - stage.width) / 2);
  const limitY = Math.max(0, (shown.height * view.scale - stage.height) / 2);
  return {
    scale: view.scale,
    x: Math.min(limitX, Math.max(-limitX, view.x)),
    y: Math.min(limitY, Math.max(-limitY, view.y)),
  };
}

// The view at `scale` that keeps the point (dx, dy) from the stage's centre
// under the pointer.
export function zoomAt(view, scale, dx, dy) {
  const ratio = scale / view.scale;
  return { scale, x: dx - (dx - view.x) * ratio, y: dy - (dy - view.y) * ratio };
}

// The click zoom: the picture's own pixels, at least 2 and at most MAX_SCALE.
export function clickScale(naturalWidth, shownWidth) {
  const own = shownWidth > 0 ? naturalWidth / shownWidth : 1;
  return Math.min(MAX_SCALE, Math.max(2, Number.isFinite(own) ? own : 2));
}

// The scale after a wheel turn; `deltaMode` 1 counts lines.
export function wheelScale(scale, deltaY, deltaMode = 0) {
  const delta = deltaMode === 1 ? deltaY * LINE_PX : deltaY;
  return Math.min(MAX_SCALE, Math.max(1, scale * Math.exp(-delta * WHEEL_STEP)));
}

// Whether a press that moved by (dx, dy) is a drag rather than a click.
export function isDrag(dx, dy) {
  return Math.hypot(dx, dy) >= DRAG_PX;
}

// The info line: who sent it, when, and its place among the chat's pictures.
export function infoLine(mine, time, position, total) {
  const parts = [mine ? "You" : "Them"];
  if (time) parts.push(time);
  if (total > 1) parts.push(`${position} of ${total}`);
  return parts.join(" \u00b7 ");
}
