// Element helpers. Every element the page builds goes through these: properties
// are assigned and children appended as nodes or text nodes, so nothing is ever
// parsed as markup.

const SVG_NS = "http://www.w3.org/2000/svg";

function assignProps(node, props) {
  for (const [key, value] of Object.entries(props)) {
    if (value === undefined) continue;
    if (key === "style" && value !== null && typeof value === "object") {
      Object.assign(node.style, value);
    } else if (key === "dataset" && value !== null && typeof value === "object") {
      Object.assign(node.dataset, value);
    } else if (key === "attrs" && value !== null && typeof value === "object") {
      for (const [name, v] of Object.entries(value)) {
        if (v === false || v === null || v === undefined) continue;
        node.setAttribute(name, v === true ? "" : String(v));
      }
    } else if (key === "innerHTML" || key === "outerHTML") {
      // Markup is never read; treat it as plain text.
      node.textContent = String(value);
    } else {
      node[key] = value;
    }
  }
}

function appendChildren(node, children) {
  const doc = node.ownerDocument;
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    if (Array.isArray(child)) {
      appendChildren(node, child);
    } else if (typeof child === "string" || typeof child === "number") {
      node.appendChild(doc.createTextNode(String(child)));
    } else {
      node.appendChild(child);
    }
  }
}

// el(tag, properties, children): a new element with the properties assigned and
// the children (strings become text nodes) appended.
export function el(tag, props = {}, children = []) {
  const node = globalThis.document.createElement(tag);
  if (props) assignProps(node, props);
  appendChildren(node, Array.isArray(children) ? children : [children]);
  return node;
}

// icon(viewBox, paths): an inline vector icon, one path per path string, hidden
// from screen readers (whatever holds it carries the label).
export function icon(viewBox, paths) {
  const doc = globalThis.document;
  const svg = doc.createElementNS(SVG_NS, "svg");
  svg.setAttribute("viewBox", viewBox);
  svg.setAttribute("aria-hidden", "true");
  svg.setAttribute("focusable", "false");
  const list = Array.isArray(paths) ? paths : [paths];
  for (const d of list) {
    const path = doc.createElementNS(SVG_NS, "path");
    path.setAttribute("d", d);
    svg.appendChild(path);
  }
  return svg;
}
