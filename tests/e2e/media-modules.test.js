// Picture preparation, the image viewer and the voice player in a real
// Chromium page: real decoding and encoding, real dialogs, pointer and keys,
// real audio elements. One browser for the whole file.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startModuleServer, openModulePage } from "./lib/module-page.js";
import { withExif, carriesExif } from "./lib/exif.js";

let server;
let end;
let page;

before(async () => {
  server = await startModuleServer();
  end = await openModulePage(server.origin);
  page = end.page;
});
after(async () => {
  await end?.close();
  await server?.stop();
});

// Makes a picture in the page: `kind` "jpeg", "png" or "png-alpha".
const MAKE_PICTURE = `async (w, h, kind) => {
  const c = document.createElement("canvas");
  c.width = w; c.height = h;
  const g = c.getContext("2d");
  g.fillStyle = "#3a7"; g.fillRect(0, 0, w, h);
  g.fillStyle = "#c33"; g.fillRect(0, 0, Math.ceil(w / 2), Math.ceil(h / 2));
  if (kind === "png-alpha") g.clearRect(w - 1, h - 1, 1, 1);
  const type = kind === "jpeg" ? "image/jpeg" : "image/png";
  const blob = await new Promise((r) => c.toBlob(r, type, 0.9));
  return new File([blob], "IMG_0001.secret-place." + (kind === "jpeg" ? "jpg" : "png"), { type });
}`;

async function clean(w, h, kind) {
  return page.evaluate(
    async ([make, w, h, kind]) => {
      const { cleanImage } = await import("/js/images.js");
      const file = await eval(make)(w, h, kind);
      const out = await cleanImage(file);
      const bitmap = await createImageBitmap(out.blob);
      return { name: out.name, type: out.type, blobType: out.blob.type, width: bitmap.width, height: bitmap.height };
    },
    [MAKE_PICTURE, w, h, kind],
  );
}

test("picture preparation: size, type and name", async () => {
  assert.deepEqual(await clean(4000, 3000, "jpeg"), {
    name: "photo.jpg", type: "image/jpeg", blobType: "image/jpeg", width: 2560, height: 1920,
  });
  assert.deepEqual(await clean(1000, 800, "png-alpha"), {
    name: "photo.png", type: "image/png", blobType: "image/png", width: 1000, height: 800,
  });
  assert.deepEqual(await clean(1000, 800, "png"), {
    name: "photo.jpg", type: "image/jpeg", blobType: "image/jpeg", width: 1000, height: 800,
  });
  const failed = await page.evaluate(async () => {
    const { cleanImage } = await import("/js/images.js");
    try {
      await cleanImage(new File([new Uint8Array([1, 2, 3, 4])], "x.png", { type: "image/png" }));
      return "accepted";
    } catch {
      return "failed";
    }
  });
  assert.equal(failed, "failed");
});

test("picture preparation drops the Exif location and turns a sideways photo upright", async () => {
  const plain = await page.evaluate(async (make) => {
    const file = await eval(make)(400, 200, "jpeg");
    return [...new Uint8Array(await file.arrayBuffer())];
  }, MAKE_PICTURE);
  const tagged = withExif(plain, 6); // 6: rotate 90° clockwise to show
  assert.ok(carriesExif(tagged));
  const out = await page.evaluate(async (bytes) => {
    const { cleanImage } = await import("/js/images.js");
    const result = await cleanImage(new File([new Uint8Array(bytes)], "x.jpg", { type: "image/jpeg" }));
    const bitmap = await createImageBitmap(result.blob);
    return { bytes: [...new Uint8Array(await result.blob.arrayBuffer())], width: bitmap.width, height: bitmap.height };
  }, [...tagged]);
  assert.equal(carriesExif(out.bytes), false);
  assert.deepEqual([out.width, out.height], [200, 400]);
});

test("viewer: opens from a thumbnail, steps through pictures, zooms, pans within edges and closes back", async () => {
  await page.setViewportSize({ width: 1200, height: 800 });
  await page.evaluate(async (make) => {
    document.body.replaceChildren();
    const messages = document.createElement("div");
    messages.id = "messages";
    const dialog = document.createElement("dialog");
    dialog.id = "viewer";
    document.body.append(messages, dialog);
    const { initViewer, addImage } = await import("/js/viewer.js");
    initViewer();
    for (let i = 0; i < 3; i++) {
      const file = await eval(make)(1600, 1200, "jpeg");
      const button = document.createElement("button");
      button.id = "thumb" + i;
      button.textContent = "picture " + i;
      messages.append(button);
      addImage(button, { url: URL.createObjectURL(file), name: `p${i}.jpg`, size: "120 KB", mine: i === 0, time: "14:0" + i });
    }
  }, MAKE_PICTURE);
  const state = () =>
    page.evaluate(async () => {
      const { viewerState } = await import("/js/viewer.js");
      const s = viewerState();
      const q = (id) => document.getElementById(id);
      return {
        open: s.open,
        view: s.view,
        name: q("viewerName").textContent,
        info: q("viewerInfo").textContent,
        prevHidden: q("viewerPrev").hidden,
        prevDisabled: q("viewerPrev").disabled,
        nextDisabled: q("viewerNext").disabled,
        download: q("viewerDownload").download,
        focused: document.activeElement?.id || document.activeElement?.className,
      };
    });

  await page.click("#thumb1");
  await page.waitForFunction(() => document.getElementById("viewerImage").complete);
  let s = await state();
  assert.equal(s.open, true);
  assert.equal(s.name, "p1.jpg");
  assert.equal(s.download, "p1.jpg");
  assert.equal(s.info, "Them \u00b7 14:01 \u00b7 2 of 3");
  assert.equal(s.prevHidden, false);
  assert.equal(s.focused, "viewer-action viewer-close");

  await page.keyboard.press("ArrowLeft");
  s = await state();
  assert.equal(s.name, "p0.jpg");
  assert.equal(s.info, "You \u00b7 14:00 \u00b7 1 of 3");
  assert.equal(s.prevDisabled, true);
  await page.keyboard.press("ArrowLeft");
  assert.equal((await state()).name, "p0.jpg", "nothing before the first");
  await page.click("#viewerNext");
  await page.click("#viewerNext");
  s = await state();
  assert.equal(s.name, "p2.jpg");
  assert.equal(s.nextDisabled, true);
  await page.waitForFunction(() => document.getElementById("viewerImage").complete);

  // A click on the picture zooms at that spot; a drag pans, clamped to the edges.
  const box = await page.locator("#viewerImage").boundingBox();
  const cx = box.x + box.width / 2;
  const cy = box.y + box.height / 2;
  await page.mouse.click(cx + 3, cy);
  s = await state();
  assert.equal(s.view.scale, 2, "1600 px shown smaller than 800 px wide zooms to at least 2");
  await page.mouse.move(cx, cy);
  await page.mouse.down();
  await page.mouse.move(cx + 2000, cy + 2000, { steps: 4 });
  await page.mouse.up();
  s = await state();
  const stage = await page.locator("#viewerStage").boundingBox();
  const limitX = Math.max(0, (box.width * 2 - stage.width) / 2);
  const limitY = Math.max(0, (box.height * 2 - stage.height) / 2);
  assert.ok(Math.abs(s.view.x - limitX) < 1 && Math.abs(s.view.y - limitY) < 1, JSON.stringify(s.view));
  assert.equal(s.view.scale, 2, "a drag does not zoom back");
  // A click while zoomed fits the picture back; the wheel zooms, at most four times.
  await page.mouse.click(cx, cy);
  assert.deepEqual((await state()).view, { scale: 1, x: 0, y: 0 });
  await page.mouse.move(cx, cy);
  for (let i = 0; i < 6; i++) await page.mouse.wheel(0, -400);
  await page.waitForTimeout(50);
  assert.equal((await state()).view.scale, 4);
  for (let i = 0; i < 6; i++) await page.mouse.wheel(0, 400);
  await page.waitForTimeout(50);
  assert.equal((await state()).view.scale, 1);

  await page.keyboard.press("Escape");
  s = await state();
  assert.equal(s.open, false);
  assert.equal(s.focused, "thumb1", "focus returns to the thumbnail it was opened from");

  // Forgetting the shown picture closes the viewer; one picture shows no side buttons.
  await page.click("#thumb0");
  await page.evaluate(async () => {
    const { forgetImages } = await import("/js/viewer.js");
    forgetImages([document.getElementById("viewerImage").src]);
    document.getElementById("thumb1").remove();
    document.getElementById("thumb2").remove();
  });
  assert.equal((await state()).open, false);
  await page.click("#thumb0");
  s = await state();
  assert.equal(s.prevHidden, true);
  assert.equal(s.info, "You \u00b7 14:00");
  await page.mouse.click(5, 400); // the dark area beside the picture
  assert.equal((await state()).open, false);
});

test("voice player: the length from the file, one playing at a time, the bar waits for a length", async () => {
  const result = await page.evaluate(async () => {
    document.body.replaceChildren();
    // Two short WebM/Opus recordings made with the page's own recorder.
    async function recordTone(ms, frequency) {
      const ctx = new AudioContext();
      const osc = ctx.createOscillator();
      osc.frequency.value = frequency;
      const dest = ctx.createMediaStreamDestination();
      osc.connect(dest);
      osc.start();
      const rec = new MediaRecorder(dest.stream, { mimeType: "audio/webm;codecs=opus" });
      const parts = [];
      rec.ondataavailable = (e) => parts.push(e.data);
      const stopped = new Promise((r) => (rec.onstop = r));
      rec.start();
      await new Promise((r) => setTimeout(r, ms));
      rec.stop();
      await stopped;
      osc.stop();
      await ctx.close();
      return new Blob(parts, { type: "audio/webm" });
    }
    const [one, two] = await Promise.all([recordTone(2300, 440), recordTone(1200, 660)]);
    const { voicePlayer, currentlyPlaying } = await import("/js/voice-player.js");
    const p1 = voicePlayer(URL.createObjectURL(one), one);
    const p2 = voicePlayer(URL.createObjectURL(two), two);
    const initial = p1.querySelector(".voice-time").textContent;
    document.body.append(p1, p2);
    const time = (p) => p.querySelector(".voice-time").textContent;
    const wait = async (check, ms = 8000) => {
      const until = performance.now() + ms;
      while (!check() && performance.now() < until) await new Promise((r) => setTimeout(r, 20));
      return check();
    };
    await wait(() => time(p1) !== "\u2013:\u2013\u2013" && time(p2) !== "\u2013:\u2013\u2013");
    const lengths = [time(p1), time(p2)];
    const labels = [p1.querySelector(".voice-play").getAttribute("aria-label")];
    p1.querySelector(".voice-play").click();
    await wait(() => p1.classList.contains("playing"));
    labels.push(p1.querySelector(".voice-play").getAttribute("aria-label"));
    p2.querySelector(".voice-play").click();
    await wait(() => p2.classList.contains("playing") && !p1.classList.contains("playing"));
    const exclusive = {
      first: p1.classList.contains("playing"),
      second: p2.classList.contains("playing"),
      current: currentlyPlaying() === p2.querySelector("audio"),
    };
    await wait(() => !p2.classList.contains("playing"), 5000);
    await wait(() => time(p2) === lengths[1], 2000);
    return { initial, lengths, labels, exclusive, afterEnd: time(p2), seekDisabled: p1.querySelector(".voice-seek").disabled };
  });
  assert.equal(result.initial, "\u2013:\u2013\u2013");
  assert.deepEqual(result.lengths, ["0:02", "0:01"]);
  assert.deepEqual(result.labels, ["Play", "Pause"]);
  assert.deepEqual(result.exclusive, { first: false, second: true, current: true });
  assert.equal(result.afterEnd, "0:01", "an ended message shows its length again");
});
