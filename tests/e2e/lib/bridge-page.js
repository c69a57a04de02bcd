// Page-side helpers for driving the peer-connection bridge's commands from
// the desktop program's page: window.__bridgeTest with open (rtc_create with an
// event channel that records events), call, send (rtc_send with its header),
// batch/split (the batch layout) and frame(k, n) (bytes derived from k).
export const bridgeHelpers = `(() => {
  const S = window.__QUILLO_SHELL__;
  const T = (window.__bridgeTest = {});
  T.open = async (config) => {
    const channel = new S.Channel();
    const events = [];
    channel.onmessage = (d) => { if (d && d.message) events.push(d.message); };
    const id = await S.invoke("rtc_create", { config, events: channel });
    return { id, events };
  };
  T.until = async (pred, ms = 20000) => {
    const end = Date.now() + ms;
    while (!pred()) {
      if (Date.now() > end) throw new Error("timed out");
      await new Promise((r) => setTimeout(r, 10));
    }
  };
  T.frame = (k, n) => {
    const out = new Uint8Array(n);
    let x = (k * 2654435761 + 1) >>> 0;
    for (let i = 0; i < n; i++) { x ^= x << 13; x >>>= 0; x ^= x >>> 17; x ^= x << 5; x >>>= 0; out[i] = x & 255; }
    return out;
  };
  T.batch = (frames) => {
    const size = frames.reduce((s, f) => s + 4 + f.length, 0);
    const out = new Uint8Array(size);
    const view = new DataView(out.buffer);
    let pos = 0;
    for (const f of frames) { view.setUint32(pos, f.length, true); out.set(f, pos + 4); pos += 4 + f.length; }
    return out;
  };
  T.split = (buffer) => {
    const bytes = new Uint8Array(buffer);
    const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    const frames = [];
    for (let pos = 0; pos < bytes.length; ) {
      const n = view.getUint32(pos, true);
      frames.push(bytes.subarray(pos + 4, pos + 4 + n));
      pos += 4 + n;
    }
    return frames;
  };
  T.send = (id, body, header = String(id)) => S.invoke("rtc_send", body, { headers: { "x-rtc-peer": header } });
  T.call = (c, a) => S.invoke(c, a);
  return true;
})()`;
