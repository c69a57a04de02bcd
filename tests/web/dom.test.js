import { test, beforeEach, afterEach } from "node:test";
import assert from "node:assert/strict";
import { el, icon } from "../../web/js/dom.js";

// A small stand-in for the page's document: it records how nodes are made.
// It has no markup parser at all, so any attempt to parse would show up as a
// string stored where a node was expected.
class FakeNode {
  constructor(doc) {
    this.ownerDocument = doc;
    this.childNodes = [];
  }
  appendChild(child) {
    assert.ok(child instanceof FakeNode, `appended a non-node: ${child}`);
    this.childNodes.push(child);
    return child;
  }
  get textContent() {
    return this.childNodes.map((c) => c.textContent).join("");
  }
  set textContent(text) {
    this.childNodes = [new FakeText(this.ownerDocument, String(text))];
  }
}
class FakeText extends FakeNode {
  constructor(doc, data) {
    super(doc);
    this.data = data;
    this.nodeType = 3;
  }
  get textContent() {
    return this.data;
  }
}
class FakeElement extends FakeNode {
  constructor(doc, tag, ns = null) {
    super(doc);
    this.tagName = tag;
    this.namespaceURI = ns;
    this.nodeType = 1;
    this.attributes = new Map();
    this.style = {};
    this.dataset = {};
  }
  setAttribute(name, value) {
    this.attributes.set(name, String(value));
  }
  getAttribute(name) {
    return this.attributes.has(name) ? this.attributes.get(name) : null;
  }
}
const fakeDocument = () => {
  const doc = {
    createElement: (tag) => new FakeElement(doc, tag, "http://www.w3.org/1999/xhtml"),
    createElementNS: (ns, tag) => new FakeElement(doc, tag, ns),
    createTextNode: (text) => new FakeText(doc, text),
  };
  return doc;
};

beforeEach(() => {
  globalThis.document = fakeDocument();
});
afterEach(() => {
  delete globalThis.document;
});

test("el assigns properties and appends children, strings as text nodes", () => {
  const inner = el("span", { className: "inner" }, ["x"]);
  const onclick = () => {};
  const node = el("button", { className: "send", type: "button", onclick, disabled: true, title: "Send" }, [
    "<b>not markup</b>",
    inner,
    42,
    null,
    undefined,
    false,
  ]);
  assert.equal(node.tagName, "button");
  assert.equal(node.className, "send");
  assert.equal(node.type, "button");
  assert.equal(node.onclick, onclick);
  assert.equal(node.disabled, true);
  assert.equal(node.title, "Send");
  assert.equal(node.childNodes.length, 3);
  assert.equal(node.childNodes[0].nodeType, 3);
  assert.equal(node.childNodes[0].data, "<b>not markup</b>");
  assert.equal(node.childNodes[1], inner);
  assert.equal(node.childNodes[2].data, "42");
});

test("el takes style, dataset, attributes, nested lists and a single child", () => {
  const node = el(
    "div",
    { style: { width: "10px" }, dataset: { id: "abc" }, attrs: { "aria-label": "Close", hidden: true, role: false } },
    [["a", ["b"]], "c"],
  );
  assert.deepEqual(node.style, { width: "10px" });
  assert.deepEqual(node.dataset, { id: "abc" });
  assert.equal(node.getAttribute("aria-label"), "Close");
  assert.equal(node.getAttribute("hidden"), "");
  assert.equal(node.getAttribute("role"), null);
  assert.equal(node.textContent, "abc");
  assert.equal(el("p", {}, "only").textContent, "only");
  assert.equal(el("p").childNodes.length, 0);
});

test("el never hands markup to the element", () => {
  const node = el("div", { innerHTML: "<img src=x onerror=alert(1)>" });
  assert.equal(node.innerHTML, undefined);
  assert.equal(node.childNodes.length, 1);
  assert.equal(node.childNodes[0].data, "<img src=x onerror=alert(1)>");
});

test("icon builds a hidden vector image with one path per string", () => {
  const svg = icon("0 0 24 24", ["M0 0h24v24H0z", "M7 5h3.5v14H7z"]);
  assert.equal(svg.tagName, "svg");
  assert.equal(svg.namespaceURI, "http://www.w3.org/2000/svg");
  assert.equal(svg.getAttribute("viewBox"), "0 0 24 24");
  assert.equal(svg.getAttribute("aria-hidden"), "true");
  assert.equal(svg.childNodes.length, 2);
  for (const [i, d] of ["M0 0h24v24H0z", "M7 5h3.5v14H7z"].entries()) {
    assert.equal(svg.childNodes[i].tagName, "path");
    assert.equal(svg.childNodes[i].namespaceURI, "http://www.w3.org/2000/svg");
    assert.equal(svg.childNodes[i].getAttribute("d"), d);
  }
  assert.equal(icon("0 0 16 16", "M1 1z").childNodes.length, 1);
});
