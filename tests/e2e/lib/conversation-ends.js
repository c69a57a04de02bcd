// Ends of the conversation tests: the real chat page in headless Chromium
// (driven with real clicks and keys through Playwright) or in the desktop
// program (driven through WebKitWebDriver), with one set of actions and
// page queries for both, so each test reads as what a person does.
import { sleep } from "./common.js";
import { CHROMIUM_ARGS } from "./chat-link-env.js";
import { webDriverRequest as request } from "./common.js";

// What the tests read from the page, evaluated there.
const QUERIES = `(() => {
  const $ = (id) => document.getElementById(id);
  const visible = (node) => !!node && !node.hidden && !node.closest("[hidden]");
  window.__conv = {
    rows: () => [...document.querySelectorAll("#messages .msg-row")].map((row) => {
      const bubble = row.querySelector(".bubble");
      const quote = row.querySelector(".quote");
      const text = bubble && bubble.querySelector(".text");
      return {
        id: row.dataset.id,
        mine: row.classList.contains("me"),
        text: text ? text.textContent : bubble ? bubble.textContent : "",
        deleted: !!row.querySelector(".bubble.deleted"),
        edited: !!row.querySelector(".edited"),
        strong: text ? [...text.querySelectorAll("strong")].map((n) => n.textContent) : [],
        elements: text ? [...text.querySelectorAll("*")].map((n) => n.tagName.toLowerCase()) : [],
        quote: quote ? { label: quote.querySelector(".quote-label").textContent, snippet: quote.querySelector(".quote-snippet").textContent } : null,
        reactions: [...row.querySelectorAll(".reaction")].map((c) => c.textContent),
        tick: row.querySelector(".tick") ? row.querySelector(".tick").dataset.state || "sending" : null,
        continues: row.classList.contains("continues"),
      };
    }),
    system: () => [...document.querySelectorAll("#messages .system-line")].map((n) => n.textContent),
    typing: () => visible($("typingIndicator")),
    status: () => $("statusText").textContent,
    ended: () => (visible($("endedScreen")) ? { title: $("endedTitle").textContent, text: $("endedText").textContent } : null),
    open: () => !$("messageInput").disabled,
    title: () => document.title,
    jump: () => (visible($("jumpButton")) ? $("jumpButton").textContent : null),
    inviteLink: () => { const t = $("inviteLink").textContent; return t.startsWith("http") ? t : null; },
    editing: () => visible($("editBar")),
    box: () => $("messageInput").value,
    menuItems: () => visible($("messageMenu")) ? [...document.querySelectorAll("#messageMenu > button")].filter(visible).map((b) => b.id) : null,
  };
  return true;
})()`;

// Waits until `expression` is truthy in the page; CONV_TRACE=1 prints how long each wait took.
async function until(end, what, expression, ms = 15000) {
  const started = Date.now();
  try {
    return await poll(end, what, expression, ms);
  } finally {
    if (process.env.CONV_TRACE) console.error(`[${end.label}] ${what}: ${Date.now() - started} ms`);
  }
}

async function poll(end, what, expression, ms) {
  const deadline = Date.now() + ms;
  let last;
  for (;;) {
    last = await end.run(expression);
    if (last) return last;
    if (Date.now() > deadline) {
      // What the page said at that moment tells a slow connection from a stuck one.
      const status = await end.run("window.__conv ? window.__conv.status() : ''").catch(() => "");
      throw new Error(`${end.label}: timed out waiting for ${what} (${expression}); status line: "${status}"`);
    }
    await sleep(100);
  }
}

function common(end) {
  if (process.env.CONV_TRACE) {
    for (const name of ["click", "rightClick", "type", "press"]) {
      const fn = end[name];
      end[name] = async (...args) => {
        const t0 = Date.now();
        try {
          return await fn(...args);
        } finally {
          console.error(`[${end.label}] ${name} ${args[0]}: ${Date.now() - t0} ms`);
        }
      };
    }
  }
  end.q = (expression) => end.run(`window.__conv.${expression}`);
  end.until = (what, expression, ms) => until(end, what, `window.__conv && (${expression.replace(/\$\./g, "window.__conv.")})`, ms);
  end.rows = () => end.q("rows()");
  end.lastRow = async () => (await end.rows()).at(-1);
  end.send = async (text) => {
    await end.type(text);
    await end.press("Enter");
  };
  // The message menu of the row with `id`, opened with a right click.
  end.menu = async (id, item) => {
    await end.rightClick(`#messages .msg-row[data-id="${id}"] .msg-line`);
    await end.until("the message menu", "$.menuItems()");
    await end.click(item);
  };
  end.openSettings = () => end.click("#settingsButton");
  end.closeSettings = () => end.click("#settingsDialog [data-close]");
  return end;
}

// One Chromium program; each page gets its own context (its own storage).
export async function launchChromium() {
  const { chromium } = await import("playwright-core");
  return chromium.launch({ executablePath: "/usr/bin/chromium", args: CHROMIUM_ARGS, headless: true });
}

export async function openBrowserPage(browser, url, label) {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(url);
  await page.waitForFunction(() => document.documentElement.dataset.ready === "true");
  await page.evaluate(QUERIES);
  const end = {
    label,
    kind: "browser",
    page,
    run: (expression) => page.evaluate(expression),
    click: (css) => page.click(css),
    rightClick: (css) => page.click(css, { button: "right" }),
    type: (text) => page.fill("#messageInput", text),
    press: (key) => page.press("#messageInput", key),
    async goto(target) {
      await page.goto(target);
      await page.waitForFunction(() => document.documentElement.dataset.ready === "true");
      await page.evaluate(QUERIES);
    },
    // The page going to the background and back, as when the tab is switched.
    async background(hidden) {
      await page.evaluate((h) => {
        Object.defineProperty(document, "hidden", { configurable: true, get: () => h });
        Object.defineProperty(document, "visibilityState", { configurable: true, get: () => (h ? "hidden" : "visible") });
        document.dispatchEvent(new Event("visibilitychange"));
      }, hidden);
    },
    close: () => context.close().catch(() => {}),
  };
  return common(end);
}

// The desktop program's own page, from startDriven (desktop-env.js), with
// its WebDriver session for real clicks and keys.
export async function desktopPage(app, label = "desktop") {
  const { base, session } = app.driver;
  const element = async (css) => {
    const found = await request(base, "POST", `/session/${session}/element`, { using: "css selector", value: css });
    return Object.values(found)[0];
  };
  const keys = async (text) => {
    const id = await element("#messageInput");
    await request(base, "POST", `/session/${session}/element/${id}/value`, { text });
  };
  const KEYS = { Enter: "\uE007", ArrowUp: "\uE013", Escape: "\uE00C" };
  const end = {
    label,
    kind: "desktop",
    run: (expression) => app.run(expression),
    async click(css) {
      const id = await element(css);
      await request(base, "POST", `/session/${session}/element/${id}/click`, {});
    },
    async rightClick(css) {
      const id = await element(css);
      await request(base, "POST", `/session/${session}/actions`, {
        actions: [
          {
            type: "pointer",
            id: "mouse",
            parameters: { pointerType: "mouse" },
            actions: [
              { type: "pointerMove", origin: { "element-6066-11e4-a52e-4f735466cecf": id }, x: 0, y: 0 },
              { type: "pointerDown", button: 2 },
              { type: "pointerUp", button: 2 },
            ],
          },
        ],
      });
      await request(base, "DELETE", `/session/${session}/actions`).catch(() => {});
    },
    async type(text) {
      const id = await element("#messageInput");
      await request(base, "POST", `/session/${session}/element/${id}/clear`, {});
      // Clearing through the driver reports no input, as deleting by hand would.
      if (!text) await app.run('document.getElementById("messageInput").dispatchEvent(new Event("input")), true');
      else await keys(text);
    },
    press: (key) => keys(KEYS[key] ?? key),
    close: () => app.close(),
  };
  await app.run(QUERIES);
  end.reload = () => app.run(QUERIES);
  return common(end);
}
