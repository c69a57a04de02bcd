// The page's own file path taken apart, each stage alone, in a real web view
// (Chromium through a module page, or the desktop program's WebKit page):
// reading the file, chunk encoding, sealing and opening records one at a time
// and several at once, decoding, assembling, and the whole send and receive
// paths as the page runs them. `stagesInPage` runs inside the page; it is
// handed over as source text, so it may use nothing from this module.

// (file, options) → [[label, seconds], …] in the order run. `file` is a File
// or Blob in the page.
export async function stagesInPage(file, { window = 16 } = {}) {
  const { SecureChannel, randomSecret } = await import("/js/secure-channel.js");
  const { encodeChunk, decode, randomId } = await import("/js/messages.js");
  const { readChunks, IncomingTransfers } = await import("/js/transfer.js");
  const { readBlocks } = await import("/js/files/outgoing.js");
  const size = file.size;
  const ROOM = "3f2b8c1e-9d4a-4f6b-8a2c-1e5d7f9b0a3c";
  const FPS = { creator: "sha-256 AA", joiner: "sha-256 BB" };
  // A creator and a joiner that have run their handshake.
  const pair = async () => {
    const secret = randomSecret();
    const c = new SecureChannel("creator", ROOM, secret, FPS);
    const j = new SecureChannel("joiner", ROOM, secret, FPS);
    const hello = (await c.start()).send;
    await j.start();
    const key = (await j.receive(hello[0])).send;
    const [reveal, cReady] = (await c.receive(key[0])).send;
    const jReady = (await j.receive(reveal)).send[0];
    await j.receive(cReady);
    await c.receive(jReady);
    return [c, j];
  };
  // At most `n` promises pending at once, in order (as the outgoing file does).
  const windowed = async (items, n, start) => {
    const pending = [];
    const out = [];
    for (const item of items) {
      pending.push(start(item));
      if (pending.length >= n) out.push(await pending.shift());
    }
    for (const p of pending) out.push(await p);
    return out;
  };
  const out = [];
  const time = async (label, fn) => {
    const t0 = performance.now();
    const r = await fn();
    out.push([label, (performance.now() - t0) / 1000]);
    return r;
  };
  const id = randomId();

  await time("read 60 KiB slices", async () => {
    let n = 0;
    for await (const chunk of readChunks(file)) n += chunk.length;
    return n;
  });
  await time("read stream", async () => {
    let n = 0;
    const reader = file.stream().getReader();
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      n += value.length;
    }
    return n;
  });
  let chunks = await time("read blocks", async () => {
    const list = [];
    for await (const chunk of readBlocks(file)) list.push(chunk);
    return list;
  });
  let encoded = await time("encode, new arrays", async () => chunks.map((chunk, i) => encodeChunk(id, i, chunk)));
  // As the sender does: each chunk into one buffer, handed on before the next.
  const scratch = new Uint8Array(21 + 60 * 1024);
  await time("encode, one buffer", async () => {
    let n = 0;
    chunks.forEach((chunk, i) => (n += encodeChunk(id, i, chunk, scratch).length));
    return n;
  });
  chunks = null;

  let [c, j] = await pair();
  await time("seal 1 by 1", async () => {
    for (const m of encoded) await c.seal(m);
  });
  [c, j] = await pair();
  let sealed = await time(`seal ${window} at once`, () => windowed(encoded, window, (m) => c.seal(m)));
  await time("open 1 by 1", async () => {
    for (const f of sealed) await j.receive(f);
  });
  // Opening every frame as it comes, results taken in order: a fresh pair.
  [c, j] = await pair();
  sealed = await windowed(encoded, window, (m) => c.seal(m));
  encoded = null;
  const opened = await time("open all queued", () => Promise.all(sealed.map(async (f) => (await j.receive(f)).message)));
  sealed = null;
  const decoded = await time("decode", async () => opened.map((m) => decode(m)));
  await time("assemble", async () => {
    const tracker = new IncomingTransfers();
    tracker.offer({ id, name: "bench.bin", size, mime: "", kind: "file", caption: "" });
    let result = null;
    for (const m of decoded) result = tracker.chunk(m.id, m.index, m.data);
    await result.blob.arrayBuffer();
  });

  // The whole paths, as the page runs them: the sender reads, encodes and
  // seals with `window` chunks on their way; the receiver opens every frame
  // as it comes, decodes it and hands it to the tracker.
  [c, j] = await pair();
  const frames = [];
  await time("send path", async () => {
    const pending = [];
    let index = 0;
    for await (const chunk of readBlocks(file)) {
      pending.push(c.seal(encodeChunk(id, index++, chunk, scratch)).then((f) => frames.push(f)));
      if (pending.length >= window) await pending.shift();
    }
    await Promise.all(pending);
  });
  await time("receive path", async () => {
    const tracker = new IncomingTransfers();
    tracker.offer({ id, name: "bench.bin", size, mime: "", kind: "file", caption: "" });
    let result = null;
    let chain = Promise.resolve();
    for (const f of frames) {
      const opening = j.receive(f);
      chain = chain.then(async () => {
        const m = decode((await opening).message);
        result = tracker.chunk(m.id, m.index, m.data);
      });
    }
    await chain;
    return result.done;
  });
  return out;
}
