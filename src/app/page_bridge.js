// The page's shell bridge, window.__QUILLO_SHELL__: injected by the desktop
// program at document start into the main window's top frame only, before any
// page script, as this function called with the caller token.
//
// JSON calls go through the "quillo" script message handler (its reply is a
// JSON text: {ok}, {err} or {bytes: token} for a raw-bytes answer fetched
// afterwards; where the page decodes base64 natively, a raw-bytes answer of
// up to 16 MiB comes inside the reply instead, as the object {b64}).
// Raw-body calls and the fetched raw-bytes answers go through the page's own
// scheme under /__ipc/. Every call carries the caller token, which only this
// function holds: a sub-frame's own handler or request cannot name it.
// Event channels: the native side calls deliver(id, index, message) for each
// message in order, and deliver(id, -1) at the channel's end.
((caller) => {
  'use strict';
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quillo;
  const fetchNative = window.fetch.bind(window);
  // Taken now, before any page script could replace it.
  const fromBase64 = typeof Uint8Array.fromBase64 === 'function' ? Uint8Array.fromBase64.bind(Uint8Array) : null;
  const channels = new Map();
  let nextChannel = 1;
  const IPC = '/__ipc/';
  const errorText = (e) => (typeof e === 'string' ? e : (e && e.message) ? String(e.message) : String(e));
  const readAnswer = async (response) => {
    if (response.status === 200) {
      if ((response.headers.get('content-type') || '').startsWith('application/json')) return response.json();
      return response.arrayBuffer();
    }
    throw await response.text();
  };
  const settle = (text) => {
    if (text && typeof text === 'object') {
      if (!fromBase64 || typeof text.b64 !== 'string') throw 'malformed reply';
      let bytes;
      try { bytes = fromBase64(text.b64); } catch (e) { throw 'malformed reply'; }
      return bytes.buffer;
    }
    let reply;
    try { reply = JSON.parse(text); } catch (e) { throw 'malformed reply'; }
    if (reply && 'ok' in reply) return reply.ok;
    if (reply && typeof reply.bytes === 'string') {
      return fetchNative(IPC + '.reply/' + reply.bytes, {
        method: 'POST', cache: 'no-store', headers: { 'x-quillo-caller': caller },
      }).then(readAnswer);
    }
    throw (reply && typeof reply.err === 'string') ? reply.err : 'malformed reply';
  };
  const viaScheme = (command, body, headers, json) => {
    const h = new Headers();
    try {
      if (headers && typeof headers === 'object') {
        for (const [k, v] of Object.entries(headers)) h.set(k, String(v));
      }
    } catch (e) {
      return Promise.reject('invalid headers: ' + errorText(e));
    }
    h.set('x-quillo-body', json ? 'json' : 'raw');
    h.set('x-quillo-caller', caller);
    return fetchNative(IPC + encodeURIComponent(command), {
      method: 'POST', body, headers: h, cache: 'no-store', credentials: 'omit',
    }).then(readAnswer, (e) => { throw errorText(e); });
  };
  const invoke = (command, args = {}, options = {}) => {
    if (typeof command !== 'string' || command === '') return Promise.reject('invalid command');
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      return viaScheme(command, args, options && options.headers, false);
    }
    let text;
    const call = { c: command, a: args === undefined ? {} : args, t: caller };
    if (fromBase64) call.b = 1;
    try { text = JSON.stringify(call); } catch (e) {
      return Promise.reject('invalid args: ' + errorText(e));
    }
    if (!handler) return viaScheme(command, JSON.stringify(args === undefined ? {} : args), null, true);
    return handler.postMessage(text).then(settle, (e) => { throw errorText(e); });
  };
  class Channel {
    constructor() {
      this.id = nextChannel++;
      this.onmessage = null;
      channels.set(this.id, this);
    }
    toJSON() { return '__CHANNEL__:' + this.id; }
    close() { channels.delete(this.id); }
  }
  const deliver = (id, index, message) => {
    const channel = channels.get(id);
    if (!channel) return;
    let delivery;
    if (index < 0) { channels.delete(id); delivery = { end: true }; } else { delivery = { index, message }; }
    const receive = channel.onmessage;
    if (typeof receive === 'function') {
      try { receive.call(channel, delivery); } catch (e) { setTimeout(() => { throw e; }); }
    }
  };
  Object.defineProperty(window, '__QUILLO_SHELL__', {
    value: Object.freeze({ invoke, Channel, deliver }), writable: false, configurable: false, enumerable: false,
  });
})
