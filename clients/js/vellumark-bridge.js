// Vellumark Bridge client: one ES module, no build step, no dependencies.
//
//   import { connect } from './vellumark-bridge.js';
//   const bridge = connect();                       // ws://127.0.0.1:41890, reconnects by itself
//   const { plugins } = await bridge.list();
//   await bridge.load('synth', plugins[0].id);
//   const { header, wav } = await bridge.render('synth', [{ p: 60, s: 0, d: 1 }]);
//
// In a browser it uses the page's WebSocket; in Node (before 22) pass one: connect(url, { WebSocket }) with
// the class of npm "ws". The messages are described in docs/protocol.md of the bridge's repository.

export const DEFAULT_URL = 'ws://127.0.0.1:41890';

/** The pages the bridge talks to (any other page's socket is closed with 1008). */
export const ALLOWED_ORIGINS = Object.freeze([
  'https://vellumark.app', 'https://www.vellumark.app', 'https://app.vellumark.app',
  'http://localhost:3000', 'http://127.0.0.1:3000',
]);

/** Messages the bridge sends without being asked; on(type) and events(type) take these and the
    client's own 'sessionsLost', 'open', 'close' and 'error'. */
export const EVENT_TYPES = Object.freeze(['plugins', 'uiClosed', 'paramChanged', 'paramsChanged', 'sessionEnded']);

const DEFAULTS = Object.freeze({
  // Named as in the well-known reconnecting WebSocket wrappers.
  minReconnectionDelay: 1000,
  maxReconnectionDelay: 10000,
  reconnectionDelayGrowFactor: 1.3,
  connectionTimeout: 4000,
  maxRetries: Infinity,
  maxEnqueuedMessages: Infinity,
  startClosed: false,
  // Ours.
  reconnectionJitter: 0.2,      // each delay is spread by ±20 %
  requestTimeout: 10000,        // hello, list, scan, unload, openUI, closeUI, getState, parameters
  loadTimeout: 60000,           // load: a plug-in may take long to make
  renderTimeout: 180000,        // render, renderFx: they wait for the settle time and for each other
});

/** Every failure the client reports. code: 'timeout' | 'disconnected' | 'closed' | 'origin' |
    'unsupported' | 'failed' | 'bad-input'. */
export class BridgeError extends Error {
  constructor(message, { code, request, reply, closeCode } = {}) {
    super(message);
    this.name = 'BridgeError';
    this.code = code;
    if (request !== undefined) this.request = request;
    if (reply !== undefined) this.reply = reply;
    if (closeCode !== undefined) this.closeCode = closeCode;
  }
}

// ---- binary frames ------------------------------------------------------------------------------------

/** One binary frame: the header's length (uint32, little-endian), the header's JSON, the payload. */
export function buildFrame(header, payload = new ArrayBuffer(0)) {
  const head = new TextEncoder().encode(JSON.stringify(header));
  const body = payload instanceof ArrayBuffer ? new Uint8Array(payload)
    : new Uint8Array(payload.buffer, payload.byteOffset, payload.byteLength);
  const frame = new Uint8Array(4 + head.length + body.length);
  new DataView(frame.buffer).setUint32(0, head.length, true);
  frame.set(head, 4);
  frame.set(body, 4 + head.length);
  return frame.buffer;
}

/** { header, wav } of a binary frame, or null when it is not one. */
export function parseFrame(data) {
  const bytes = toUint8Array(data);
  if (bytes.length < 4) return null;
  const length = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength).getUint32(0, true);
  if (4 + length > bytes.length) return null;
  let header;
  try {
    header = JSON.parse(new TextDecoder().decode(bytes.subarray(4, 4 + length)));
  } catch {
    return null;
  }
  if (header === null || typeof header !== 'object') return null;
  const start = bytes.byteOffset + 4 + length;
  return { header, wav: bytes.buffer.slice(start, bytes.byteOffset + bytes.byteLength) };
}

function toUint8Array(data) {
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  if (Array.isArray(data)) return toUint8Array(concatBytes(data.map(toUint8Array)));   // ws's fragments
  throw new BridgeError('a binary frame must be an ArrayBuffer or a typed array', { code: 'bad-input' });
}

function concatBytes(parts) {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) { out.set(p, at); at += p.length; }
  return out;
}

// ---- WAV ----------------------------------------------------------------------------------------------

function isAudioBuffer(value) {
  return value !== null && typeof value === 'object' && typeof value.getChannelData === 'function'
    && typeof value.numberOfChannels === 'number' && typeof value.sampleRate === 'number';
}

/** A 32-bit float WAV file of an AudioBuffer or of { sampleRate, channels: Float32Array[] }. */
export function encodeWav(audio) {
  const channels = isAudioBuffer(audio)
    ? Array.from({ length: audio.numberOfChannels }, (_, c) => audio.getChannelData(c))
    : audio.channels;
  const sampleRate = Math.round(audio.sampleRate);
  if (!channels?.length || !(sampleRate > 0)) {
    throw new BridgeError('encodeWav needs an AudioBuffer or { sampleRate, channels: Float32Array[] }', { code: 'bad-input' });
  }
  const frames = Math.min(...channels.map((c) => c.length));
  const count = channels.length;
  const dataBytes = frames * count * 4;
  const out = new ArrayBuffer(44 + dataBytes);
  const view = new DataView(out);
  const tag = (at, text) => { for (let i = 0; i < 4; i++) view.setUint8(at + i, text.charCodeAt(i)); };
  tag(0, 'RIFF'); view.setUint32(4, 36 + dataBytes, true); tag(8, 'WAVE');
  tag(12, 'fmt '); view.setUint32(16, 16, true);
  view.setUint16(20, 3, true);                   // IEEE float
  view.setUint16(22, count, true);
  view.setUint32(24, sampleRate, true);
  view.setUint32(28, sampleRate * count * 4, true);
  view.setUint16(32, count * 4, true);
  view.setUint16(34, 32, true);
  tag(36, 'data'); view.setUint32(40, dataBytes, true);
  const samples = new Float32Array(out, 44, frames * count);
  if (new Uint8Array(new Float32Array([1]).buffer)[3] !== 0x3f) {
    throw new BridgeError('encodeWav needs a little-endian machine', { code: 'bad-input' });
  }
  for (let c = 0; c < count; c++) {
    const source = channels[c];
    for (let i = 0, at = c; i < frames; i++, at += count) samples[at] = source[i];
  }
  return out;
}

/** { sampleRate, channels: Float32Array[] } of a PCM (8/16/24/32-bit) or 32-bit float WAV file, such as a
    render's result; for drawing or checking samples without an AudioContext. */
export function decodeWav(wav) {
  const bytes = toUint8Array(wav);
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const text = (at) => String.fromCharCode(...bytes.subarray(at, at + 4));
  if (bytes.length < 12 || text(0) !== 'RIFF' || text(8) !== 'WAVE') {
    throw new BridgeError('not a WAV file', { code: 'bad-input' });
  }
  let format = null;
  for (let at = 12; at + 8 <= bytes.length;) {
    const id = text(at);
    const size = view.getUint32(at + 4, true);
    const body = at + 8;
    if (id === 'fmt ') {
      let tagValue = view.getUint16(body, true);
      if (tagValue === 0xfffe && size >= 26) tagValue = view.getUint16(body + 24, true);   // extensible
      format = { tag: tagValue, channels: view.getUint16(body + 2, true), sampleRate: view.getUint32(body + 4, true),
        bits: view.getUint16(body + 14, true) };
    } else if (id === 'data' && format) {
      const { tag: kind, channels: count, bits } = format;
      const width = bits / 8;
      const frames = Math.floor(Math.min(size, bytes.length - body) / (width * count));
      const channels = Array.from({ length: count }, () => new Float32Array(frames));
      const read = kind === 3 && bits === 32 ? (p) => view.getFloat32(p, true)
        : kind === 1 && bits === 16 ? (p) => view.getInt16(p, true) / 32768
        : kind === 1 && bits === 24 ? (p) => ((view.getUint8(p) | (view.getUint8(p + 1) << 8) | (view.getInt8(p + 2) << 16)) / 8388608)
        : kind === 1 && bits === 32 ? (p) => view.getInt32(p, true) / 2147483648
        : kind === 1 && bits === 8 ? (p) => (view.getUint8(p) - 128) / 128
        : null;
      if (!read) throw new BridgeError(`WAV format ${kind} with ${bits} bits is not supported`, { code: 'bad-input' });
      for (let i = 0, p = body; i < frames; i++) {
        for (let c = 0; c < count; c++, p += width) channels[c][i] = read(p);
      }
      return { sampleRate: format.sampleRate, channels };
    }
    at = body + size + (size & 1);
  }
  throw new BridgeError('the WAV file has no audio', { code: 'bad-input' });
}

/** A render's result as an AudioBuffer of the context (decoded, and resampled to its rate, by Web Audio). */
export function toAudioBuffer(result, context) {
  const wav = result instanceof ArrayBuffer ? result : result.wav;
  return context.decodeAudioData(wav.slice(0));
}

async function toWavBytes(audio) {
  if (audio instanceof ArrayBuffer) return audio;
  if (ArrayBuffer.isView(audio)) return audio.buffer.slice(audio.byteOffset, audio.byteOffset + audio.byteLength);
  if (isAudioBuffer(audio) || (audio && Array.isArray(audio.channels))) return encodeWav(audio);
  if (audio && typeof audio.arrayBuffer === 'function') return audio.arrayBuffer();   // a Blob or File
  throw new BridgeError('renderFx takes an ArrayBuffer, a typed array, a Blob or an AudioBuffer', { code: 'bad-input' });
}

// ---- the client ---------------------------------------------------------------------------------------

/** Opens a client. It connects at once (unless startClosed) and again after every drop. */
export function connect(url = DEFAULT_URL, options = {}) {
  return new BridgeClient(url, options);
}

let clientCount = 0;

export class BridgeClient {
  constructor(url = DEFAULT_URL, options = {}) {
    this.url = url;
    this.options = { ...DEFAULTS, ...options };
    this._WebSocket = options.WebSocket ?? globalThis.WebSocket;
    if (typeof this._WebSocket !== 'function') {
      throw new BridgeError('no WebSocket class: pass one as options.WebSocket (in Node, the class of npm "ws")',
        { code: 'bad-input' });
    }
    this._socket = null;
    this._live = false;         // the socket is open and the bridge has answered its "hello"
    this.bridge = null;          // that "hello": app, version, os, capabilities
    this._pending = [];          // requests waiting for their reply, oldest first
    this._queue = [];            // requests waiting for the socket to open
    this._listeners = new Map();
    this._iterators = new Set();
    this._retries = 0;
    this._timer = null;
    this._closed = false;        // close() was called
    this._fatal = null;          // a BridgeError that ends the client (1008, retries used up)
    this._sessions = new Set();  // ids this connection loaded and did not unload: the bridge releases them with it
    this._lost = null;           // those of the last connection, reported after the next open
    this._requestIds = `vb${(++clientCount).toString(36)}${Date.now().toString(36)}`;
    this._nextRequest = 0;
    this._connectedOnce = false;
    this.ready = new Promise((resolve, reject) => { this._ready = { resolve, reject }; });
    this.ready.catch(() => {});
    this._idle = !!this.options.startClosed;   // not connecting until reconnect()
    if (!this._idle) this._open();
  }

  /** 'connecting' | 'open' | 'closed' */
  get readyState() {
    if (this._live) return 'open';
    return this._closed || this._fatal || this._idle ? 'closed' : 'connecting';
  }

  // ---- calls ----

  hello(options) { return this._call({ type: 'hello' }, 'hello', null, options); }
  list(options) { return this._call({ type: 'list' }, 'plugins', null, options); }
  scan(rescan = false, options) { return this._call({ type: 'scan', rescan: !!rescan }, 'scanStarted', null, options); }

  load(sessionId, pluginId, options = {}) {
    const message = { type: 'load', sessionId, pluginId };
    if (options.state) message.state = options.state;
    return this._call(message, 'loaded', sessionId, { timeout: this.options.loadTimeout, ...options });
  }

  unload(sessionId, options) { return this._call({ type: 'unload', sessionId }, 'unloaded', sessionId, options); }
  openUI(sessionId, options) { return this._call({ type: 'openUI', sessionId }, 'uiShown', sessionId, options); }
  closeUI(sessionId, options) { return this._call({ type: 'closeUI', sessionId }, 'uiHidden', sessionId, options); }
  getState(sessionId, options) { return this._call({ type: 'getState', sessionId }, 'state', sessionId, options); }

  /** Plays a note live. No reply; false when there is no open connection (the note is not kept). */
  noteOn(sessionId, pitch = 60, vel = 100) { return this._sendNow({ type: 'noteOn', sessionId, pitch, vel }); }
  noteOff(sessionId, pitch = 60) { return this._sendNow({ type: 'noteOff', sessionId, pitch }); }

  /** Renders notes ({p, s, d, v} in beats) through an instrument session: { header, wav }. */
  render(sessionId, notes = [], options = {}) {
    const { timeout, requestId, signal, ...keys } = options;
    const message = { type: 'render', sessionId, requestId: requestId ?? this._requestId(), notes, ...keys };
    return this._call(message, 'render', sessionId, { timeout: timeout ?? this.options.renderTimeout, signal });
  }

  /** Runs a clip (a WAV file as ArrayBuffer or Blob, or an AudioBuffer) through an effect session. */
  async renderFx(sessionId, audio, options = {}) {
    const { timeout, requestId, signal, tailSec } = options;
    const wav = await toWavBytes(audio);
    const header = { type: 'renderFx', sessionId, requestId: requestId ?? this._requestId() };
    if (tailSec !== undefined) header.tailSec = tailSec;
    return this._call(header, 'render', sessionId,
      { timeout: timeout ?? this.options.renderTimeout, signal, frame: buildFrame(header, wav) });
  }

  /** The session's parameters ("params"). */
  getParams(sessionId, options) { return this._call({ type: 'getParams', sessionId }, 'params', sessionId, options); }

  /** Sets a parameter by its normalised value (a number) or by text in the plug-in's own units ("param"). */
  setParam(sessionId, id, valueOrText, options) {
    const message = { type: 'setParam', sessionId, id };
    message[typeof valueOrText === 'string' ? 'text' : 'value'] = valueOrText;
    return this._call(message, 'param', sessionId, options);
  }

  /** Plays a short MIDI event live: { cc, value }, { pitchBend }, { pressure } or { program }, with an
      optional channel (1..16). No reply when it is played; a refused one comes as a "midi" event with
      ok false. False when there is no open connection (the event is not kept). */
  sendMidi(sessionId, event) { return this._sendNow({ ...event, type: 'midi', sessionId }); }

  /** The plug-in's factory programs and the one selected ("programs"). */
  getPrograms(sessionId, options) { return this._call({ type: 'getPrograms', sessionId }, 'programs', sessionId, options); }

  /** Selects a factory program by its place in the list ("program"); a "paramsChanged" event follows. */
  setProgram(sessionId, index, options) {
    return this._call({ type: 'setProgram', sessionId, index }, 'program', sessionId, options);
  }

  /** The plug-in's state as a .vstpreset file in base64 ("preset", its key "preset"). */
  exportPreset(sessionId, options) { return this._call({ type: 'exportPreset', sessionId }, 'preset', sessionId, options); }

  /** Loads a .vstpreset file given in base64 ("presetImported"); a "paramsChanged" event follows. */
  importPreset(sessionId, preset, options) {
    return this._call({ type: 'importPreset', sessionId, preset }, 'presetImported', sessionId, options);
  }

  // ---- events ----

  /** Calls fn with every message of that type; returns a function that stops it. */
  on(type, fn) {
    if (!this._listeners.has(type)) this._listeners.set(type, new Set());
    this._listeners.get(type).add(fn);
    return () => this.off(type, fn);
  }

  off(type, fn) { this._listeners.get(type)?.delete(fn); }

  once(type, fn) {
    const off = this.on(type, (event) => { off(); fn(event); });
    return off;
  }

  /** The messages of that type as an async iterator; it ends with close() or when its loop breaks. */
  events(type, { signal } = {}) {
    const buffered = [];
    let wake = null;
    let done = false;
    const finish = () => {
      if (done) return;
      done = true;
      off();
      this._iterators.delete(finish);
      wake?.();
    };
    const off = this.on(type, (event) => { buffered.push(event); wake?.(); });
    this._iterators.add(finish);
    signal?.addEventListener('abort', finish, { once: true });
    if (this._closed || this._fatal) finish();
    return {
      [Symbol.asyncIterator]() { return this; },
      next: async () => {
        while (!buffered.length && !done) await new Promise((resolve) => { wake = resolve; });
        wake = null;
        return buffered.length ? { value: buffered.shift(), done: false } : { value: undefined, done: true };
      },
      return: async () => { finish(); return { value: undefined, done: true }; },
    };
  }

  // ---- connection ----

  /** Closes the connection for good: pending calls are rejected, no reconnection follows. */
  close(code = 1000, reason = '') {
    if (this._closed) return;
    this._closed = true;
    clearTimeout(this._timer);
    const error = new BridgeError('the client was closed', { code: 'closed' });
    this._failAll(error);
    this._ready.reject(error);
    if (this._socket) {
      const socket = this._socket;
      this._socket = null;
      this._detach(socket);
      this._live = false;
      try { socket.close(code, reason); } catch { /* already closing */ }
      this._emit('close', { code, reason, willReconnect: false });
    }
    for (const finish of [...this._iterators]) finish();
  }

  /** Drops the connection (if any) and connects again at once. */
  reconnect() {
    if (this._closed) throw new BridgeError('the client was closed', { code: 'closed' });
    this._fatal = null;
    this._idle = false;
    this._retries = 0;
    clearTimeout(this._timer);
    if (this._socket) this._dropped(this._socket, 1000, 'reconnect', true);
    else this._open();
  }

  // ---- inside ----

  _requestId() { return `${this._requestIds}-${++this._nextRequest}`; }

  _open() {
    clearTimeout(this._timer);
    let socket;
    try {
      socket = new this._WebSocket(this.url);
    } catch (e) {
      this._fatal = new BridgeError(`cannot connect to ${this.url}: ${e.message}`, { code: 'bad-input' });
      this._failAll(this._fatal);
      this._ready.reject(this._fatal);
      return;
    }
    socket.binaryType = 'arraybuffer';
    this._socket = socket;
    const timeout = setTimeout(() => {
      if (this._socket === socket && socket.readyState !== 1) this._dropped(socket, 4000, 'connection timeout');
    }, this.options.connectionTimeout);
    // Open is not yet admitted: a page from a refused origin sees its socket open and then closed with 1008.
    // A "hello" answered proves the bridge talks to us; only then do the waiting requests go out.
    socket.onopen = () => {
      clearTimeout(timeout);
      if (this._socket !== socket) return;
      const handshake = {
        message: { type: 'hello' }, expect: 'hello', sessionId: null, describe: 'the opening "hello"',
        timer: setTimeout(() => {
          if (this._socket === socket) this._dropped(socket, 4000, 'no answer to the opening "hello"');
        }, this.options.connectionTimeout),
        done: (hello) => {
          clearTimeout(handshake.timer);
          remove(this._pending, handshake);
          if (this._socket === socket) this._admitted(hello);
        },
        fail: () => { clearTimeout(handshake.timer); remove(this._pending, handshake); },
      };
      this._pending.push(handshake);
      socket.send(JSON.stringify(handshake.message));
    };
    socket.onmessage = (event) => { if (this._socket === socket) this._received(event.data); };
    socket.onerror = () => {};   // a close always follows
    socket.onclose = (event) => {
      clearTimeout(timeout);
      if (this._socket === socket) this._dropped(socket, event.code, event.reason);
    };
  }

  _admitted(hello) {
    this._live = true;
    this.bridge = hello;
    this._retries = 0;
    const reconnected = this._connectedOnce;
    this._connectedOnce = true;
    this._ready.resolve(this);
    this._emit('open', { url: this.url, reconnected, hello });
    for (const entry of this._queue.splice(0)) this._transmit(entry);
    if (this._lost?.length) this._emit('sessionsLost', { type: 'sessionsLost', sessionIds: this._lost });
    this._lost = null;
  }

  _detach(socket) {
    socket.onopen = socket.onmessage = socket.onclose = null;
    socket.onerror = () => {};
  }

  _dropped(socket, code, reason, now = false) {
    this._detach(socket);
    this._socket = null;
    this._live = false;
    try { if (socket.readyState <= 1) socket.close(); } catch { /* closing */ }

    if (this._sessions.size) {
      this._lost = [...new Set([...(this._lost ?? []), ...this._sessions])];
      this._sessions.clear();
    }

    if (code === 1008) {
      const origin = globalThis.location?.origin;
      this._fatal = new BridgeError(
        `the bridge refused this page's origin${origin ? ` (${origin})` : ''}: it accepts pages from ${ALLOWED_ORIGINS.join(', ')}`,
        { code: 'origin', closeCode: code });
      this._failAll(this._fatal);
      this._ready.reject(this._fatal);
      this._emit('close', { code, reason, willReconnect: false, error: this._fatal });
      this._emit('error', this._fatal);
      for (const finish of [...this._iterators]) finish();
      return;
    }

    const detail = `connection to ${this.url} closed (code ${code}${reason ? `, ${reason}` : ''})`;
    for (const entry of this._pending.splice(0)) {
      entry.fail(new BridgeError(`${detail} before the answer to ${entry.describe} arrived`,
        { code: 'disconnected', request: entry.message, closeCode: code }));
    }

    const retries = this._retries++;
    if (retries >= this.options.maxRetries) {
      this._fatal = new BridgeError(`${detail}; gave up after ${retries} attempts to reconnect`, { code: 'disconnected', closeCode: code });
      this._failAll(this._fatal);
      this._ready.reject(this._fatal);
      this._emit('close', { code, reason, willReconnect: false, error: this._fatal });
      for (const finish of [...this._iterators]) finish();
      return;
    }
    const { minReconnectionDelay: min, maxReconnectionDelay: max, reconnectionDelayGrowFactor: grow,
      reconnectionJitter: jitter } = this.options;
    const base = now ? 0 : Math.min(max, min * grow ** retries);
    const delay = Math.max(0, Math.round(base * (1 + jitter * (2 * Math.random() - 1))));
    this._emit('close', { code, reason, willReconnect: true, delay });
    this._timer = setTimeout(() => this._open(), delay);
  }

  _failAll(error) {
    for (const entry of this._pending.splice(0)) entry.fail(error);
    for (const entry of this._queue.splice(0)) entry.fail(error);
  }

  _sendNow(message) {
    if (!this._live) return false;
    this._socket.send(JSON.stringify(message));
    return true;
  }

  _call(message, expect, sessionId, { timeout = this.options.requestTimeout, signal, frame } = {}) {
    return new Promise((resolve, reject) => {
      if (this._closed) return reject(new BridgeError('the client was closed', { code: 'closed' }));
      if (this._fatal) return reject(this._fatal);
      const describe = `"${message.type}"${sessionId != null ? ` for session "${sessionId}"` : ''}`;
      const entry = {
        message, expect, sessionId, describe, frame,
        requestId: expect === 'render' ? message.requestId : undefined,
        timer: null,
        settle: (fn, value) => {
          clearTimeout(entry.timer);
          signal?.removeEventListener('abort', entry.abort);
          remove(this._pending, entry);
          remove(this._queue, entry);
          fn(value);
        },
        done: (value) => entry.settle(resolve, value),
        fail: (error) => entry.settle(reject, error),
        abort: () => entry.fail(new BridgeError(`${describe} was aborted`, { code: 'closed', request: message })),
      };
      if (timeout > 0 && Number.isFinite(timeout)) {
        entry.timer = setTimeout(() => entry.fail(new BridgeError(
          `${describe} timed out after ${timeout} ms without ${expect === 'render' ? 'its render frame' : `"${expect}"`}`,
          { code: 'timeout', request: message })), timeout);
      }
      if (signal?.aborted) return entry.abort();
      signal?.addEventListener('abort', entry.abort, { once: true });
      if (this._live) this._transmit(entry);
      else if (this._queue.length >= this.options.maxEnqueuedMessages) {
        entry.fail(new BridgeError(`${describe} not sent: ${this._queue.length} requests already wait for the connection`,
          { code: 'disconnected', request: message }));
      } else {
        this._queue.push(entry);   // sent when the socket opens (after reconnect() for startClosed)
      }
    });
  }

  _transmit(entry) {
    this._pending.push(entry);
    const { message } = entry;
    if (message.type === 'load') this._sessions.add(message.sessionId);
    if (message.type === 'unload') this._sessions.delete(message.sessionId);
    this._socket.send(entry.frame ?? JSON.stringify(message));
  }

  _received(data) {
    if (typeof data !== 'string') {
      const frame = parseFrame(data);
      if (!frame || frame.header.type !== 'render') return;
      const entry = this._pending.find((e) => e.expect === 'render' && e.requestId === frame.header.requestId);
      if (!entry) return;
      if (frame.header.ok) entry.done(frame);
      else entry.fail(this._failure(entry, frame.header, frame.header.error));
      return;
    }

    let message;
    try { message = JSON.parse(data); } catch { return; }
    if (message === null || typeof message !== 'object') return;
    const { type } = message;

    if (type === 'error') {
      const unknown = /^unknown message type: (.*)$/s.exec(message.message ?? '');
      const entry = unknown && this._pending.find((e) => e.message.type === unknown[1]);
      if (entry) {
        entry.fail(new BridgeError(`the bridge does not know ${entry.describe}: it may be older than this client`,
          { code: 'unsupported', request: entry.message, reply: message }));
      } else {
        this._emit('error', new BridgeError(message.message ?? 'error', { code: 'failed', reply: message }));
      }
      return;
    }

    if (type === 'sessionEnded') this._sessions.delete(message.sessionId);

    const entry = this._pending.find((e) => e.expect === type
      && (e.sessionId == null || message.sessionId === undefined || e.sessionId === message.sessionId));
    if (entry) {
      if (type === 'loaded' && !message.ok) this._sessions.delete(entry.sessionId);
      if (message.ok === false) entry.fail(this._failure(entry, message, message.error));
      else entry.done(message);
    }
    if (EVENT_TYPES.includes(type)) this._emit(type, message);
  }

  _failure(entry, reply, text) {
    const why = text ? `: ${text}` : reply.type === 'state' || reply.type === 'unloaded' || reply.type === 'uiShown'
      || reply.type === 'uiHidden' ? ' (no such session, or nothing to do)' : '';
    return new BridgeError(`${entry.describe} failed${why}`, { code: 'failed', request: entry.message, reply });
  }

  _emit(type, event) {
    for (const fn of [...(this._listeners.get(type) ?? [])]) {
      try { fn(event); } catch (e) { setTimeout(() => { throw e; }); }
    }
  }
}

function remove(list, item) {
  const at = list.indexOf(item);
  if (at >= 0) list.splice(at, 1);
}
