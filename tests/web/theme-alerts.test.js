// The theme choice cycle and the alert preferences: which tone, which
// notification, and when either plays.
import { test, beforeEach, mock } from "node:test";
import assert from "node:assert/strict";

function memoryStorage(items = {}, { broken = false } = {}) {
  const map = new Map(Object.entries(items));
  return {
    getItem: (k) => {
      if (broken) throw new Error("blocked");
      return map.has(k) ? map.get(k) : null;
    },
    setItem: (k, v) => {
      if (broken) throw new Error("blocked");
      map.set(k, String(v));
    },
  };
}

function fakeClassList() {
  const set = new Set();
  return { set, toggle: (name, on) => (on ? set.add(name) : set.delete(name)), contains: (n) => set.has(n) };
}

function fakeButton() {
  const listeners = [];
  const attrs = {};
  return {
    dataset: {},
    attrs,
    title: "",
    setAttribute: (k, v) => (attrs[k] = v),
    addEventListener: (type, fn) => listeners.push(fn),
    press: () => listeners.forEach((fn) => fn()),
  };
}

test("theme: stored choice, cycle system → light → dark → system, blocked storage", async () => {
  const theme = await import("../../web/js/theme.js");
  for (const [stored, broken, first] of [
    [undefined, false, "system"],
    ["dark", false, "dark"],
    ["purple", false, "system"],
    ["dark", true, "system"],
  ]) {
    const root = { classList: fakeClassList() };
    globalThis.document = { documentElement: root };
    globalThis.localStorage = memoryStorage(stored === undefined ? {} : { theme: stored }, { broken });
    const button = fakeButton();
    theme.initTheme(button);
    assert.equal(button.dataset.theme, first);
    const seen = [];
    for (let i = 0; i < 3; i++) {
      button.press();
      seen.push([button.dataset.theme, button.attrs["aria-label"], [...root.classList.set].join(" ")]);
    }
    const order = ["system", "light", "dark"];
    const start = order.indexOf(first);
    const expected = [1, 2, 3].map((k) => order[(start + k) % 3]);
    assert.deepEqual(seen.map((s) => s[0]), expected);
    for (const [choice, label, classes] of seen) {
      assert.equal(label, theme.LABELS[choice]);
      assert.equal(classes, choice === "system" ? "" : `theme-${choice}`);
    }
    if (!broken) assert.equal(globalThis.localStorage.getItem("theme"), expected[2]);
  }
});

// ---- alerts ----

let notes;
let oscillators;
let permission;
let asked;

function install({ stored = {}, perm = "default", answer = "granted", hidden = false } = {}) {
  notes = [];
  oscillators = [];
  permission = perm;
  asked = 0;
  globalThis.localStorage = memoryStorage(stored);
  globalThis.document = { hidden };
  globalThis.Notification = class {
    static get permission() {
      return permission;
    }
    static async requestPermission() {
      asked++;
      permission = answer;
      return answer;
    }
    constructor(title, options) {
      notes.push({ title, ...options });
    }
  };
  globalThis.AudioContext = class {
    currentTime = 10;
    destination = {};
    createOscillator() {
      const o = { frequency: {}, start: (t) => (o.at = t), stop: (t) => (o.until = t), connect() {} };
      oscillators.push(o);
      return o;
    }
    createGain() {
      const ramp = () => {};
      return { gain: { setValueAtTime: ramp, exponentialRampToValueAtTime: ramp }, connect() {} };
    }
  };
}

const alerts = await import("../../web/js/alerts.js");
beforeEach(() => {
  alerts.stopRinging();
  alerts.configureAlerts({ background: () => globalThis.document.hidden === true });
});

test("alert preferences: defaults, unknown tone, denied permission", () => {
  install();
  assert.deepEqual(alerts.preferences(), { sound: true, notify: false });
  assert.equal(alerts.tone(), "chime");
  install({ stored: { alertTone: "siren", alertSound: "yes", alertNotify: "1" }, perm: "denied" });
  assert.equal(alerts.tone(), "chime");
  assert.deepEqual(alerts.preferences(), { sound: false, notify: false });
  assert.equal(alerts.notificationsBlocked(), true);
  alerts.setTone("toString");
  alerts.setTone("bell");
  assert.equal(alerts.tone(), "bell");
});

test("setNotify asks once when undecided and never when denied", async () => {
  install({ perm: "default", answer: "granted" });
  assert.equal(await alerts.setNotify(true), true);
  assert.equal(asked, 1);
  assert.equal(globalThis.localStorage.getItem("alertNotify"), "1");
  install({ perm: "denied" });
  assert.equal(await alerts.setNotify(true), false);
  assert.equal(asked, 0);
  assert.equal(globalThis.localStorage.getItem("alertNotify"), "0");
});

test("a message alerts only in the background: the tone's notes and a notification without content", () => {
  install({ stored: { alertNotify: "1", alertTone: "pop" }, perm: "granted", hidden: false });
  alerts.alertMessage();
  assert.equal(oscillators.length, 0);
  assert.equal(notes.length, 0);
  globalThis.document.hidden = true;
  alerts.alertMessage();
  assert.deepEqual(oscillators.map((o) => [o.type, o.frequency.value, +(o.at - 10).toFixed(2)]), [
    ["triangle", 1200, 0],
    ["triangle", 1600, 0.07],
  ]);
  assert.deepEqual(notes, [{ title: "Quillo", body: "New message", tag: "quillo" }]);
});

test("ringing: twice now and every 3 s, in front too; a notification only in the background; none with sound off", () => {
  mock.timers.enable({ apis: ["setInterval"] });
  try {
    install({ stored: { alertNotify: "1" }, perm: "granted", hidden: false });
    alerts.startRinging();
    assert.equal(notes.length, 0);
    assert.deepEqual(oscillators.map((o) => +(o.at - 10).toFixed(2)), [0, 0.12, 0.6, 0.72]);
    mock.timers.tick(3000);
    assert.equal(oscillators.length, 8);
    alerts.stopRinging();
    mock.timers.tick(6000);
    assert.equal(oscillators.length, 8);
    install({ stored: { alertNotify: "1", alertSound: "0" }, perm: "granted", hidden: true });
    alerts.startRinging();
    mock.timers.tick(6000);
    assert.equal(oscillators.length, 0);
    assert.deepEqual(notes.map((n) => n.body), ["Incoming call"]);
  } finally {
    mock.timers.reset();
  }
});
