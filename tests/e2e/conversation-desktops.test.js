// Two desktop programs chatting through the real rendezvous service (at the
// origin built into the program), each with its own home folder and session
// bus: formatted text each way, a reply with its quote, a reaction, an edit
// and a delete for everyone, each done in one window and seen in the other.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer } from "./lib/chat-link-env.js";
import { makeEnvironment, missingForDesktop, startDriven, waitFor } from "./lib/desktop-env.js";
import { builtInOrigin, SET_WELCOME_ASIDE } from "./lib/common.js";
import { desktopPage } from "./lib/conversation-ends.js";

const missing = missingForDesktop();
const skip = missing.length ? `needs ${missing.join(", ")}` : false;
let server;
const envs = [];
const apps = [];

before(async () => {
  if (skip) return;
  server = await startServer({ port: Number(new URL(builtInOrigin()).port) || 80 });
});
after(async () => {
  for (const app of apps) await app.close();
  for (const env of envs) await env.close();
  await server?.stop();
});

async function openDesktop(label) {
  const env = await makeEnvironment();
  envs.push(env);
  const app = await startDriven(env);
  apps.push(app);
  return { app, end: await desktopPage(app, label) };
}

test("desktop and desktop: formatted text each way, reply, reaction, edit, delete for everyone", { skip, timeout: 300000 }, async () => {
  const [{ end: a }, { app: appB, end: b }] = await Promise.all([openDesktop("desktop A"), openDesktop("desktop B")]);

  // B takes A's link through the app's paste row; its own fresh invite may ask first.
  const link = await a.until("the invite link", "$.inviteLink()", 20000);
  await appB.run(`(() => { document.getElementById("pasteInput").value = ${JSON.stringify(link)}; return true; })()`);
  await b.click("#pasteButton");
  const asked = await waitFor("the join screen or the question", () =>
    appB
      .run("document.getElementById('appConfirmDialog').open ? 'asked' : document.readyState === 'complete' && !document.getElementById('joinScreen').hidden && 'join'")
      .catch(() => false),
  20000, 100);
  if (asked === "asked") await b.click("#appConfirmButton");
  await waitFor("the join screen", () => appB.run("document.readyState === 'complete' && !document.getElementById('joinScreen').hidden").catch(() => false), 20000, 100);
  // The reloaded page opens the first-run welcome again: set it aside.
  await waitFor("the welcome set aside", () => appB.run(`(() => { ${SET_WELCOME_ASIDE} })()`).catch(() => false), 20000, 100);
  await b.reload();
  await b.click("#joinButton");
  await a.until("the chat to open", "$.open()", 30000);
  await b.until("the chat to open", "$.open()", 30000);

  await a.send("**bold** and _italic_ from the first desktop <b>not bold</b>");
  const [fromA] = await b.until("A's text", "$.rows().length === 1 && $.rows()");
  assert.equal(fromA.text, "bold and italic from the first desktop <b>not bold</b>");
  assert.deepEqual(fromA.elements, ["strong", "em"]);
  assert.equal(fromA.mine, false);

  await b.send("`code` and ~~struck~~ from the second");
  const fromB = await a.until("B's text", "$.rows().length === 2 && $.rows()[1]");
  assert.equal(fromB.text, "code and struck from the second");
  assert.deepEqual(fromB.elements, ["code", "s"]);

  await b.menu(fromA.id, "#menuReply");
  await b.send("a reply");
  const reply = await a.until("the reply", "$.rows().length === 3 && $.rows()[2]");
  assert.equal(reply.text, "a reply");
  assert.deepEqual(reply.quote, { label: "You", snippet: fromA.text });

  await a.menu(fromB.id, "#menuReactions button:nth-child(2)");
  await b.until("the reaction", `$.rows().find((r) => r.id === ${JSON.stringify(fromB.id)}).reactions.length === 1`);
  assert.deepEqual((await b.rows()).find((r) => r.id === fromB.id).reactions, ["\u2764\uFE0F 1"]);

  // ↑ in the empty box edits A's last message.
  await a.type("");
  await a.press("ArrowUp");
  await a.until("edit mode", "$.editing()");
  await a.send("edited on the first desktop");
  const edited = await b.until("the edit", `$.rows().find((r) => r.id === ${JSON.stringify(fromA.id)}).edited && $.rows()`);
  assert.equal(edited.find((r) => r.id === fromA.id).text, "edited on the first desktop");

  await b.menu(fromB.id, "#menuDelete");
  await a.until("the deletion", `$.rows().find((r) => r.id === ${JSON.stringify(fromB.id)}).deleted`);
  const after = await a.rows();
  assert.equal(after.length, 3);
  assert.equal(after[1].text, "This message was deleted");
  assert.deepEqual(after[1].reactions, []);
});
