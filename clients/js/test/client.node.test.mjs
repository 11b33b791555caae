// The client in Node against the real program: every call, the reply matching, render frames both ways,
// the errors a user meets (refused origin, failure replies, time-outs, unknown requests), events, and
// reconnection after a drop with the sessions the bridge released.
// Needs VB_APP_PATH (the program) and VB_FIXTURE_BUNDLES (the fixture plug-ins); run in a test stack.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import WebSocket from 'ws';
import { BridgeError, connect, decodeWav, encodeWav, parseFrame, buildFrame, ALLOWED_ORIGINS } from '../vellumark-bridge.js';
import { fixtureBundles, startBridge, waitFor } from '../../../tests/browser/bridge.mjs';

const URL = 'ws://127.0.0.1:41890';
let bridge;
let synthId;
let delayId;

/** A sine of frames frames on every channel, a different pitch per channel. */
function sine(frames, sampleRate, channelCount) {
  return {
    sampleRate,
    channels: Array.from({ length: channelCount }, (_, c) =>
      Float32Array.from({ length: frames }, (_, i) => 0.5 * Math.sin((2 * Math.PI * (220 * (c + 1)) * i) / sampleRate))),
  };
}

before(async () => {
  bridge = await startBridge({ bundles: fixtureBundles() });
  const client = connect(URL, { WebSocket });
  try {
    // The start-up scan runs because the catalogue is empty.
    assert.ok(await waitFor(async () => {
      const { scanning, plugins } = await client.list();
      synthId = plugins.find((p) => p.name === 'VB Test Synth')?.id;
      delayId = plugins.find((p) => p.name === 'VB Test Delay')?.id;
      return !scanning && synthId && delayId;
    }, 60000, 250), 'the scan did not find the fixture plug-ins');
  } finally {
    client.close();
  }
});

after(async () => { await bridge?.stop(); });

describe('calls and replies', () => {
  test('hello, list and scan resolve to their typed replies; a scan reports through "plugins" events', async () => {
    const client = connect(URL, { WebSocket });
    try {
      const hello = await client.hello();
      assert.deepEqual(client.bridge, hello, 'the opening "hello" is kept');
      assert.deepEqual(Object.keys(hello), ['type', 'app', 'version', 'os', 'capabilities']);
      assert.equal(hello.app, 'Vellumark Bridge');

      const list = await client.list();
      assert.equal(list.type, 'plugins');
      const synth = list.plugins.find((p) => p.id === synthId);
      assert.equal(synth.isInstrument, true);
      assert.equal(list.plugins.find((p) => p.id === delayId).isInstrument, false);

      // The iterator sees the broadcasts of the scan up to its end.
      const events = client.events('plugins');
      assert.equal((await client.scan(false)).type, 'scanStarted');
      let last;
      for await (const event of events) {
        last = event;
        if (!event.scanning) break;
      }
      assert.equal(last.scanning, false);
      assert.ok(last.plugins.some((p) => p.id === synthId));
    } finally {
      client.close();
    }
  });

  test('a session round trip: load, state, editor, notes, unload; failures reject with the reply', async () => {
    const client = connect(URL, { WebSocket });
    try {
      const loaded = await client.load('node-synth', synthId);
      assert.deepEqual({ ...loaded, name: undefined },
        { type: 'loaded', sessionId: 'node-synth', ok: true, name: undefined, hasEditor: true, renderOnly: false });

      const state = await client.getState('node-synth');
      assert.ok(state.state.length > 0);
      // The state loads into a second session.
      assert.equal((await client.load('node-synth-2', synthId, { state: state.state })).ok, true);

      assert.equal((await client.openUI('node-synth')).ok, true);
      assert.equal((await client.closeUI('node-synth')).ok, true);

      // The user closes the editor window on the desktop: every connection hears "uiClosed".
      const closedEvents = client.events('uiClosed');
      const heard = new Promise((resolve) => client.once('uiClosed', resolve));
      await client.openUI('node-synth');
      // As the desktop tests do: find the window by name with xdotool, close it through the window manager.
      let window = '';
      assert.ok(await waitFor(() => {
        window = spawnSync('xdotool', ['search', '--onlyvisible', '--name', 'VB Test Synth'], { encoding: 'utf8' }).stdout.trim().split('\n')[0];
        return window !== '';
      }, 10000, 200), 'the editor window did not appear');
      assert.equal(spawnSync('wmctrl', ['-i', '-c', window]).status, 0);
      const late = new Promise((_, reject) => setTimeout(() => reject(new Error('no "uiClosed" within 10 s of the close')), 10000).unref());
      assert.deepEqual(await Promise.race([heard, late]), { type: 'uiClosed', sessionId: 'node-synth' });
      assert.deepEqual((await closedEvents.next()).value, { type: 'uiClosed', sessionId: 'node-synth' });
      await closedEvents.return();
      // A window that was never opened cannot be hidden.
      await assert.rejects(client.closeUI('node-synth-2'), (e) => e instanceof BridgeError && e.code === 'failed'
        && e.reply.type === 'uiHidden' && /"closeUI" for session "node-synth-2" failed/.test(e.message));

      assert.equal(client.noteOn('node-synth', 64, 90), true);
      assert.equal(client.noteOff('node-synth', 64), true);

      await assert.rejects(client.load('nothing', 'no such plug-in'), (e) => e.code === 'failed'
        && e.message.includes('Plugin not found — try rescanning') && e.reply.ok === false);

      assert.equal((await client.unload('node-synth')).ok, true);
      await assert.rejects(client.unload('node-synth'), (e) => e.code === 'failed' && e.reply.type === 'unloaded');
      await assert.rejects(client.getState('node-synth'), (e) => e.code === 'failed' && e.reply.state === '');
      await client.unload('node-synth-2');
    } finally {
      client.close();
    }
    assert.equal(client.noteOn('node-synth'), false, 'a closed client sends no notes');
  });

  test('replies of one type are matched by session id, not by arrival order', async () => {
    const client = connect(URL, { WebSocket });
    try {
      await Promise.all([client.load('match-a', synthId), client.load('match-b', delayId)]);
      const [a, b, c] = await Promise.all([client.getState('match-b'), client.getState('match-a'), client.getState('match-b')]);
      assert.deepEqual([a.sessionId, b.sessionId, c.sessionId], ['match-b', 'match-a', 'match-b']);
      assert.notEqual(a.state, b.state);
    } finally {
      client.close();
    }
  });

  test('a request the bridge does not know rejects as unsupported; a late reply rejects as a time-out', async () => {
    const client = connect(URL, { WebSocket });
    try {
      await client.ready;
      await assert.rejects(client._call({ type: 'noSuchRequest', sessionId: 'x' }, 'noSuchReply', 'x'),
        (e) => e.code === 'unsupported' && /does not know "noSuchRequest"/.test(e.message));

      await client.load('timing', synthId);
      // A render waits for the session to settle (4 s after its load): far longer than 50 ms.
      await assert.rejects(client.render('timing', [{ p: 60 }], { timeout: 50 }),
        (e) => e.code === 'timeout' && e.message === '"render" for session "timing" timed out after 50 ms without its render frame');
      await client.unload('timing');
    } finally {
      client.close();
    }
  });
});

describe('renders', () => {
  test('render resolves to its header and a float WAV; renders in flight get their own frames', async () => {
    const client = connect(URL, { WebSocket });
    try {
      await client.load('render-synth', synthId);
      const [one, two] = await Promise.all([
        client.render('render-synth', [{ p: 69, s: 0, d: 1, v: 100 }], { bpm: 120, sampleRate: 48000, tailSec: 0 }),
        client.render('render-synth', [{ p: 57, s: 0, d: 2 }], { sampleRate: 22050, tailSec: 0, requestId: 'mine' }),
      ]);
      assert.deepEqual(Object.keys(one.header), ['type', 'requestId', 'sessionId', 'ok', 'renderMs']);
      assert.equal(two.header.requestId, 'mine');
      assert.notEqual(one.header.requestId, 'mine');

      const audio = decodeWav(one.wav);
      assert.equal(audio.sampleRate, 48000);
      assert.equal(audio.channels.length, 2);
      assert.equal(audio.channels[0].length, 24000, 'one beat at 120 bpm and no tail');
      assert.ok(Math.max(...audio.channels[0].map(Math.abs)) > 0.05, 'the note is heard');
      assert.equal(decodeWav(two.wav).sampleRate, 22050);

      await assert.rejects(client.render('render-synth', [], { tailSec: 0 }),
        (e) => e.code === 'failed' && e.message.endsWith(': Empty render window') && e.reply.requestId === e.request.requestId);
      await assert.rejects(client.render('no-such-session'), (e) => e.message.endsWith(': No such session'));
      await client.unload('render-synth');
    } finally {
      client.close();
    }
  });

  test('renderFx takes an ArrayBuffer, a Blob or plain samples; the effect gives the clip back sample for sample', async () => {
    const client = connect(URL, { WebSocket });
    try {
      await client.load('fx', delayId);   // delays by 1000 samples and says so: compensated, it is transparent
      const clip = sine(4800, 48000, 2);
      const wav = encodeWav(clip);
      for (const input of [wav, new Blob([wav]), clip, new Uint8Array(wav)]) {
        const { header, wav: out } = await client.renderFx('fx', input, { tailSec: 0 });
        assert.equal(header.ok, true);
        const result = decodeWav(out);
        assert.equal(result.sampleRate, 48000);
        for (let c = 0; c < 2; c++) {
          assert.deepEqual(result.channels[c].subarray(0, 4800), clip.channels[c], `channel ${c} of ${input.constructor.name}`);
        }
      }
      // A mono clip feeds both inputs.
      const mono = decodeWav((await client.renderFx('fx', sine(1024, 44100, 1), { tailSec: 0 })).wav);
      assert.deepEqual(mono.channels[1].subarray(0, 1024), mono.channels[0].subarray(0, 1024));

      await assert.rejects(client.renderFx('fx', new ArrayBuffer(100)), (e) => e.message.endsWith(': Could not decode the audio'));
      await assert.rejects(client.renderFx('fx', 'not audio'), (e) => e.code === 'bad-input');
      await client.unload('fx');
    } finally {
      client.close();
    }
  });

  test('frames and WAV files are built and read as the reference lays them out', () => {
    const frame = new Uint8Array(buildFrame({ type: 'renderFx', sessionId: 'a' }, new Uint8Array([1, 2, 3])));
    const length = new DataView(frame.buffer).getUint32(0, true);
    assert.equal(length, '{"type":"renderFx","sessionId":"a"}'.length);
    assert.deepEqual([...frame.subarray(4 + length)], [1, 2, 3]);
    assert.deepEqual(parseFrame(frame.subarray(0, 4 + length - 1)), null, 'a length past the end is no frame');

    const wav = new Uint8Array(encodeWav({ sampleRate: 44100, channels: [new Float32Array([0.25, -1]), new Float32Array([0.5, 1])] }));
    assert.equal(String.fromCharCode(...wav.subarray(0, 4)), 'RIFF');
    const view = new DataView(wav.buffer);
    assert.deepEqual([view.getUint16(20, true), view.getUint16(22, true), view.getUint32(24, true), view.getUint16(34, true)], [3, 2, 44100, 32]);
    assert.deepEqual([0, 1, 2, 3].map((i) => view.getFloat32(44 + 4 * i, true)), [0.25, 0.5, -1, 1], 'interleaved');
  });
});

describe('connection', () => {
  test('a refused origin rejects every call with the allowed origins named, and is not retried', async () => {
    let attempts = 0;
    class ForeignPage extends WebSocket {
      constructor(url) { super(url, { origin: 'http://localhost:3001' }); attempts++; }
    }
    const client = connect(URL, { WebSocket: ForeignPage, minReconnectionDelay: 10 });
    const pending = client.hello();
    await assert.rejects(client.ready, (e) => e.code === 'origin' && e.closeCode === 1008
      && ALLOWED_ORIGINS.every((o) => e.message.includes(o)));
    await assert.rejects(pending, (e) => e.code === 'origin');
    await assert.rejects(client.list(), (e) => e.code === 'origin');
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(attempts, 1);
    assert.equal(client.readyState, 'closed');
  });

  test('after a drop, calls in flight reject, the client reconnects, and "sessionsLost" names what the bridge released', async () => {
    const client = connect(URL, { WebSocket, minReconnectionDelay: 200 });
    try {
      await client.load('lost-a', synthId);
      await client.load('lost-b', delayId);
      await client.load('kept', synthId);
      await client.unload('kept');

      const lost = new Promise((resolve) => client.once('sessionsLost', resolve));
      const closed = new Promise((resolve) => client.once('close', resolve));
      const inFlight = client.render('lost-a', [{ p: 60 }]);
      client._socket.terminate();   // the network goes, no close frame
      await assert.rejects(inFlight, (e) => e.code === 'disconnected' && /before the answer to "render" for session "lost-a"/.test(e.message));
      const close = await closed;
      assert.equal(close.willReconnect, true);
      assert.ok(close.delay >= 160 && close.delay <= 240, `first delay ${close.delay} ms`);

      assert.deepEqual((await lost).sessionIds.sort(), ['lost-a', 'lost-b']);
      assert.equal(client.readyState, 'open');
      // The bridge unloaded them with the old connection.
      assert.ok(await waitFor(async () => {
        try { await client.getState('lost-a'); return false; } catch (e) { return e.code === 'failed'; }
      }, 10000, 100));
    } finally {
      client.close();
    }
  });

  test('reconnection waits grow by the factor up to the largest delay, with jitter', async () => {
    const starts = [];
    class Unreachable {
      constructor() {
        starts.push(Date.now());
        this.readyState = 0;
        setTimeout(() => { this.readyState = 3; this.onclose?.({ code: 1006, reason: '' }); }, 0);
      }
      close() {}
    }
    const client = connect(URL, { WebSocket: Unreachable, minReconnectionDelay: 40, maxReconnectionDelay: 200,
      reconnectionDelayGrowFactor: 2, reconnectionJitter: 0.2, maxRetries: 6 });
    const queued = client.hello({ timeout: 0 });
    await assert.rejects(client.ready, (e) => e.code === 'disconnected' && /gave up after 6 attempts/.test(e.message));
    await assert.rejects(queued, (e) => e.code === 'disconnected');
    const waits = starts.slice(1).map((t, i) => t - starts[i]);
    const expected = [40, 80, 160, 200, 200, 200];
    assert.equal(waits.length, expected.length);
    waits.forEach((w, i) => assert.ok(w >= expected[i] * 0.8 - 5 && w <= expected[i] * 1.2 + 150, `wait ${i}: ${w} ms, expected about ${expected[i]}`));
  });

  test('requests made before the socket opens are sent when it does; close() rejects what is left', async () => {
    const client = connect(URL, { WebSocket, startClosed: true });
    const hello = client.hello();
    assert.equal(client.readyState, 'closed');
    client.reconnect();
    assert.equal((await hello).type, 'hello');
    const stuck = client.render('no-session-yet', [{ p: 60 }], { timeout: 0 });
    client.close();
    await assert.rejects(stuck, (e) => e.code === 'closed');
    await assert.rejects(client.hello(), (e) => e.code === 'closed');
  });
});
