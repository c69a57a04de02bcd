import { test } from "node:test";
import assert from "node:assert/strict";
import { parse, plainText, emojiOnly } from "../../web/js/format.js";

const t = (text) => ({ type: "text", text });
const b = (...children) => ({ type: "bold", children });
const i = (...children) => ({ type: "italic", children });
const s = (...children) => ({ type: "strike", children });
const code = (text) => ({ type: "code", text });
const pre = (text) => ({ type: "pre", text });
const link = (href, text = href) => ({ type: "link", href, text });

const TABLE = [
  // plain words with markers inside them stay plain
  ["snake_case", [t("snake_case")]],
  ["2*3*4", [t("2*3*4")]],
  ["file_names_like_this", [t("file_names_like_this")]],
  ["", []],
  // emphasis
  ["*bold*", [b(t("bold"))]],
  ["**bold**", [b(t("bold"))]],
  ["_italic_", [i(t("italic"))]],
  ["~strike~", [s(t("strike"))]],
  ["~~strike~~", [s(t("strike"))]],
  ["a *b* c", [t("a "), b(t("b")), t(" c")]],
  ["(*b*)", [t("("), b(t("b")), t(")")]],
  ["*b*.", [b(t("b")), t(".")]],
  ["*two words*", [b(t("two words"))]],
  ["*b*c", [t("*b*c")]],
  ["* b*", [t("* b*")]],
  ["*b *", [t("*b *")]],
  ["**", [t("**")]],
  ["***", [t("***")]],
  ["*a\nb*", [t("*a\nb*")]],
  ["*a*\n*b*", [b(t("a")), t("\n"), b(t("b"))]],
  ["_it *bold* it_", [i(t("it "), b(t("bold")), t(" it"))]],
  ["*bold _it_ bold*", [b(t("bold "), i(t("it")), t(" bold"))]],
  ["**a *b* c**", [b(t("a *b* c"))]],
  ["~~a ~b~ c~~", [s(t("a ~b~ c"))]],
  ["*~both~*", [b(s(t("both")))]],
  ["é*b*", [t("é*b*")]],
  ["*b*é", [t("*b*é")]],
  ["x **y** z", [t("x "), b(t("y")), t(" z")]],
  // code
  ["`x *y*`", [code("x *y*")]],
  ["a `b` c", [t("a "), code("b"), t(" c")]],
  ["``", [t("``")]],
  ["`a\nb`", [t("`a\nb`")]],
  ["```\nline 1\n  line 2\n```", [pre("line 1\n  line 2")]],
  ["```x```", [pre("x")]],
  ["```\n\nx\n\n```", [pre("\nx\n")]],
  ["before ```a``` `b` after", [t("before "), pre("a"), t(" "), code("b"), t(" after")]],
  ["```https://a.example```", [pre("https://a.example")]],
  ["`https://a.example`", [code("https://a.example")]],
  // links
  ["https://a.example", [link("https://a.example/", "https://a.example")]],
  ["see https://a.example/x.", [t("see "), link("https://a.example/x"), t(".")]],
  ["(https://a.example/x)", [t("("), link("https://a.example/x"), t(")")]],
  ["https://a.example/x_", [link("https://a.example/x_")]],
  ["https://a.example/a_b_c", [link("https://a.example/a_b_c")]],
  // a trailing star is punctuation and goes to the text after the link
  ["https://a.example/*x*", [link("https://a.example/*x"), t("*")]],
  ["HTTPS://A.Example/P", [link("https://a.example/P", "HTTPS://A.Example/P")]],
  ["https://b\u00fccher.example/", [link("https://xn--bcher-kva.example/", "https://b\u00fccher.example/")]],
  // links are cut out before emphasis, so stars around one stay text
  ["*https://a.example/*", [t("*"), link("https://a.example/"), t("*")]],
  ["http://", [t("http://")]],
  ["http://[x y", [t("http://[x y")]],
  ["xhttps://a.example", [t("xhttps://a.example")]],
  ["\u00e9https://a.example", [t("\u00e9https://a.example")]],
  ["3https://a.example", [t("3https://a.example")]],
  ["a https://a.example b *c*", [t("a "), link("https://a.example/", "https://a.example"), t(" b "), b(t("c"))]],
  ["<https://a.example>", [t("<"), link("https://a.example/", "https://a.example"), t(">")]],
  ["http://[bad *x*", [t("http://[bad "), b(t("x"))]],
  ["ftp://a.example", [t("ftp://a.example")]],
];

test("parse table", () => {
  for (const [input, want] of TABLE) {
    assert.deepEqual(parse(input), want, JSON.stringify(input));
  }
});

test("parse never yields markup, only segment objects", () => {
  const segs = parse("<b>x</b> <script>alert(1)</script> *<i>y</i>*");
  const walk = (list) =>
    list.flatMap((seg) => (seg.children ? walk(seg.children) : [seg]));
  const texts = walk(segs).map((seg) => seg.text).join("");
  assert.equal(texts, "<b>x</b> <script>alert(1)</script> <i>y</i>");
  assert.equal(segs.at(-1).type, "bold");
});

test("plainText drops markers and fences, keeps links as typed", () => {
  const table = [
    ["**word**", "word"],
    ["_a_ and ~b~", "a and b"],
    ["`x` ```\ny\n```", "x y"],
    ["go to https://A.example/x.", "go to https://A.example/x."],
    ["2*3*4", "2*3*4"],
  ];
  for (const [input, want] of table) assert.equal(plainText(input), want, input);
});

test("emojiOnly counts emoji clusters", () => {
  const table = [
    ["\u{1F600} \u{1F44D}  \u{1F389}", 3],
    ["\u{1F1EB}\u{1F1F7}", 1],
    ["\u{1F468}\u200D\u{1F469}\u200D\u{1F467}\u200D\u{1F466}", 1],
    ["1\uFE0F\u20E3", 1],
    ["#\u20E3", 1],
    ["\u{1F44D}\u{1F3FD}", 1],
    ["\u2764\uFE0F\u2764\uFE0F", 2],
    ["\u{1F600}a", 0],
    ["a", 0],
    ["1", 0],
    ["", 0],
    ["   ", 0],
    ["\u{1F600}\n\u{1F600}", 2],
    [":)", 0],
  ];
  for (const [input, want] of table) assert.equal(emojiOnly(input), want, JSON.stringify(input));
});

// Texts made to have the parser search again and again: markers that open and
// never close, and an address followed by a long run of punctuation. At ten
// times the longest message a parser that does quadratic work needs minutes;
// a linear one needs milliseconds. Each runs in a worker so a stuck parser can
// be stopped.
test("parse does work in proportion to the text on hostile input", async () => {
  const n = 100_000;
  const texts = {
    "*a ": "*a ".repeat(n / 3),
    "**a ": "**a ".repeat(n / 4),
    "_a ": "_a ".repeat(n / 3),
    "~~a ~a ": "~~a ~a ".repeat(n / 7),
    "*_~a ": "*_~a ".repeat(n / 5),
    "address and dots": "http://a" + ".".repeat(n) + "b",
    "address and brackets": "https://a.example/" + ")]}".repeat(n / 3) + "x",
  };
  const { Worker } = await import("node:worker_threads");
  const source = `
    const { parentPort, workerData } = require("node:worker_threads");
    import(workerData.module).then(({ parse }) => {
      for (const [name, text] of Object.entries(workerData.texts)) {
        parse(text);
        parentPort.postMessage(name);
      }
      parentPort.postMessage(null);
    });`;
  const module = new URL("../../web/js/format.js", import.meta.url).href;
  const worker = new Worker(source, { eval: true, workerData: { module, texts } });
  const done = [];
  const finished = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => resolve(false), 10_000);
    worker.on("error", reject);
    worker.on("message", (name) => {
      if (name !== null) return done.push(name);
      clearTimeout(timer);
      resolve(true);
    });
  });
  await worker.terminate();
  const stuck = Object.keys(texts).find((name) => !done.includes(name));
  assert.ok(finished, `parse did not finish "${stuck}" within 10 s`);
});
