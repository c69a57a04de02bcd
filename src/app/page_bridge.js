// The page's shell bridge, window.__QUILLO_SHELL__: injected by the desktop
// program at document start into the main window's top frame only, before any
// page script, as this function called with the caller token.
//
// Where the program's web-process extension loaded, it has left a function
// under window.__QUILLO_EXTENSION__ (top frame, main script world only),
// which this script takes and deletes before any page script runs: every
// call then goes through it as one message to the program, and a raw-bytes
// answer comes back as an ArrayBuffer (no base64, no second request). A call
// the program did not take up ("unhandled") is made again the other way, and
// the extension is not used again.
//
// Without the extension, JSON calls go through the "quillo" script message
// handler (its reply is a JSON text: {ok}, {err} or {bytes: token} for a
// raw-bytes answer fetched afterwards; where the page decodes base64
// natively, a raw-bytes answer of up to 16 MiB comes inside the reply
// instead, as the object {b64}). Raw-body calls and the fetched raw-bytes
// answers go through the page's own scheme under /__ipc/. Every call, by any
// path, carries the caller token, which only this function holds: a
// sub-frame's own handler or request cannot name it.
// Event channels: the native side calls deliver(id, index, message) for each
// message in order, and deliver(id, -1) at the channel's end.
((caller) => {
  'use strict';
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quillo;
  let extension = null;
  try {
    if (typeof window.__QUILLO_EXTENSION__ === 'function') extension = window.__QUILLO_EXTENSION__;
    delete window.__QUILLO_EXTENSION__;
  } catch (e) {
    extension = null;
  }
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
  const headerObject = (headers) => {
    const h = new Headers();
    if (headers && typeof headers === 'object') {
      for (const [k, v] of Object.entries(headers)) h.set(k, String(v));
    }
    return h;
  };
  const viaScheme = (command, body, headers, json) => {
    let h;
    try {
      h = headerObject(headers);
    } catch (e) {
      return Promise.reject('invalid headers: ' + errorText(e));
    }
    h.set('x-quillo-body', json ? 'json' : 'raw');
    h.set('x-quillo-caller', caller);
    return fetchNative(IPC + encodeURIComponent(command), {
      method: 'POST', body, headers: h, cache: 'no-store', credentials: 'omit',
    }).then(readAnswer, (e) => { throw errorText(e); });
  };
  // One call through the extension; `otherwise` makes it the other way when
  // the program did not take it up.
  const viaExtension = (command, raw, text, body, otherwise) => new Promise((resolve, reject) => {
    const done = (kind, value) => {
      if (kind === 'bytes' && value instanceof ArrayBuffer) {
        resolve(value);
      } else if (kind === 'ok' && typeof value === 'string') {
        try { resolve(JSON.parse(value)); } catch (e) { reject('malformed reply'); }
      } else if (kind === 'unhandled') {
        extension = null;
        resolve(otherwise());
      } else {
        reject(kind === 'err' && typeof value === 'string' ? value : 'malformed reply');
      }
    };
    try {
      extension(caller, command, raw, text, body, done);
    } catch (e) {
      reject(errorText(e));
    }
  });
  const viaHandler = (command, args) => {
    let text;
    const call = { c: command, a: args === undefined ? {} : args, t: caller };
    if (fromBase64) call.b = 1;
    try { text = JSON.stringify(call); } catch (e) {
      return Promise.reject('invalid args: ' + errorText(e));
    }
    if (!handler) return viaScheme(command, JSON.stringify(args === undefined ? {} : args), null, true);
    return handler.postMessage(text).then(settle, (e) => { throw errorText(e); });
  };
  const invoke = (command, args = {}, options = {}) => {
    if (typeof command !== 'string' || command === '') return Promise.reject('invalid command');
    const headers = options && options.headers;
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      if (!extension) return viaScheme(command, args, headers, false);
      let text;
      try {
        const h = headerObject(headers);
        const fields = {};
        h.forEach((value, name) => { fields[name] = value; });
        text = JSON.stringify(fields);
      } catch (e) {
        return Promise.reject('invalid headers: ' + errorText(e));
      }
      const body = args instanceof ArrayBuffer ? args : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
      return viaExtension(command, true, text, body, () => viaScheme(command, args, headers, false));
    }
    if (!extension) return viaHandler(command, args);
    let text;
    try { text = JSON.stringify(args === undefined ? {} : args); } catch (e) {
      return Promise.reject('invalid args: ' + errorText(e));
    }
    return viaExtension(command, false, text === undefined ? '{}' : text, null, () => viaHandler(command, args));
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
    value: Object.freeze({
      invoke,
      Channel,
      deliver,
      // Which way calls go now: "extension" or "message handler".
      get transport() { return extension ? 'extension' : 'message handler'; },
    }),
    writable: false, configurable: false, enumerable: false,
  });
})
