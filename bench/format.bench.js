// Text formatting on the longest text a message may carry: the time `parse`
// takes on texts made to make it search again and again (markers that open
// and never close, nested markers, addresses followed by punctuation), on
// ordinary chat text, and on random texts drawn from the characters the rules
// react to. Prints each family's median and the worst text found.
//   node bench/format.bench.js
import { parse } from "../web/js/format.js";
import { MAX_TEXT_LENGTH } from "../web/js/config.js";

const N = MAX_TEXT_LENGTH;
const fill = (unit, prefix = "", suffix = "") =>
  prefix + unit.repeat(Math.ceil((N - prefix.length - suffix.length) / unit.length)).slice(0, N - prefix.length - suffix.length) + suffix;

const families = {
  "ordinary chat text": fill("Hello *there*, see https://quillo.example/a_b and `code` ~~old~~ _new_.\n"),
  '"*a " repeated': fill("*a "),
  '"**a " repeated': fill("**a "),
  '"_a " repeated': fill("_a "),
  '"~~a " repeated': fill("~~a "),
  '"*_~a " repeated': fill("*_~a "),
  '"**_~~a " repeated': fill("**_~~a "),
  '"*a *" nested openers': fill("*a _b ~c "),
  "address, dots, letter": fill(".", "http://a", "b"),
  "address, dots": fill(".", "http://a"),
  "address, brackets, letter": fill(")]}", "https://a.example/", "x"),
  '"https://" repeated': fill("https://"),
  '"http://a." repeated': fill("http://a."),
  '"`a" repeated': fill("`a"),
  '"```a" repeated': fill("```a "),
  '"```" then text': fill("a", "```\n"),
  "one marker per line": fill("*a\n"),
};

let seed = 0x5eed;
const random = () => ((seed = (seed * 1103515245 + 12345) >>> 0) / 2 ** 32);
const PIECES = ["*", "**", "_", "~", "~~", "`", "```", "a", " ", "\n", ".", ")", "http://a", "é"];
function randomText() {
  let s = "";
  while (s.length < N) s += PIECES[Math.floor(random() * PIECES.length)];
  return s.slice(0, N);
}

function median(text, runs = 7) {
  parse(text); // warm-up
  const times = [];
  for (let i = 0; i < runs; i++) {
    const t0 = performance.now();
    parse(text);
    times.push(performance.now() - t0);
  }
  times.sort((a, b) => a - b);
  return times[runs >> 1];
}

let worst = { name: "", ms: 0 };
const note = (name, ms) => {
  if (ms > worst.ms) worst = { name, ms };
};
console.log(`parse of ${N}-character texts (median of 7 runs):`);
for (const [name, text] of Object.entries(families)) {
  const ms = median(text);
  note(name, ms);
  console.log(`  ${name.padEnd(28)} ${ms.toFixed(2)} ms`);
}
let randomWorst = 0;
for (let i = 0; i < 200; i++) {
  const ms = median(randomText(), 3);
  randomWorst = Math.max(randomWorst, ms);
}
note("random marker text", randomWorst);
console.log(`  ${"random marker text (200)".padEnd(28)} ${randomWorst.toFixed(2)} ms at worst`);
console.log(`worst case: ${worst.name}, ${worst.ms.toFixed(2)} ms`);
