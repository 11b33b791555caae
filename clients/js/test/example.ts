// Uses every call of the client as a page would; type-checked with `tsc --noEmit -p test/tsconfig.json`
// (never run). It imports the package by its name, so the "exports" map and its "types" are checked too.
import {
  BridgeClient, BridgeError, connect, decodeWav, encodeWav, buildFrame, parseFrame, toAudioBuffer,
  ALLOWED_ORIGINS, DEFAULT_URL, EVENT_TYPES,
  type PluginEntry, type RenderResult, type LoadedReply, type SessionsLostEvent,
} from '@vellumark/bridge-client';

export async function tour(context: AudioContext, dropped: File): Promise<void> {
  const bridge: BridgeClient = connect(DEFAULT_URL, {
    minReconnectionDelay: 1000, maxReconnectionDelay: 10000, reconnectionDelayGrowFactor: 1.3,
    reconnectionJitter: 0.2, connectionTimeout: 4000, maxRetries: Infinity, maxEnqueuedMessages: 100,
    startClosed: false, requestTimeout: 10000, loadTimeout: 60000, renderTimeout: 180000,
  });
  await bridge.ready;
  const state: 'connecting' | 'open' | 'closed' = bridge.readyState;
  const os = bridge.bridge?.os;

  const hello = await bridge.hello({ timeout: 2000 });
  const version: string = hello.version;
  const canRender: boolean = hello.capabilities.render;
  const { plugins, scanning, scanningFile } = await bridge.list();
  const instrument: PluginEntry | undefined = plugins.find((p) => p.isInstrument);
  const effect = plugins.find((p) => !p.isInstrument);
  await bridge.scan(true);
  if (!instrument || !effect) return;

  const loaded: LoadedReply = await bridge.load('synth', instrument.id);
  const hasEditor: boolean = loaded.hasEditor && !loaded.renderOnly;
  const fx = await bridge.load('fx', effect.id, { timeout: 30000 });
  await bridge.openUI('synth');
  await bridge.closeUI('synth');
  const saved: string = (await bridge.getState('synth')).state;
  await bridge.load('copy', instrument.id, { state: saved });
  const sent: boolean = bridge.noteOn('synth', 60, 100) && bridge.noteOff('synth', 60);

  const abort = new AbortController();
  const render: RenderResult = await bridge.render('synth', [{ p: 60, s: 0, d: 1, v: 100 }, { p: 64, s: 1 }],
    { bpm: 120, sampleRate: 48000, durationSec: 4, tailSec: 2, requestId: 'r1', timeout: 60000, signal: abort.signal });
  const ms: number = render.header.renderMs;
  const audio: AudioBuffer = await toAudioBuffer(render, context);
  const fromFile = await bridge.renderFx('fx', dropped, { tailSec: 4 });
  const fromAudio = await bridge.renderFx('fx', audio);
  const fromBytes = await bridge.renderFx('fx', encodeWav({ sampleRate: 44100, channels: [new Float32Array(512)] }));
  const samples: Float32Array[] = decodeWav(fromFile.wav).channels;
  const frame = parseFrame(buildFrame({ type: 'renderFx', sessionId: 'fx' }, fromBytes.wav));

  const params = await bridge.getParams('fx');
  const param = await bridge.setParam('fx', 0, 0.5);
  await bridge.setParam('fx', 0, '-6 dB');

  const midiSent: boolean = bridge.sendMidi('fx', { cc: 7, value: 100, channel: 2 });
  bridge.sendMidi('fx', { pitchBend: -2048 });
  await bridge.render('synth', [], { durationSec: 1, midi: [{ t: 0.5, cc: 1, value: 64 }, { t: 0.75, program: 3 }] });
  const programs: string[] = (await bridge.getPrograms('fx')).programs;
  const selected: number = (await bridge.setProgram('fx', 1)).index;
  const preset: string = (await bridge.exportPreset('fx')).preset;
  await bridge.importPreset('fx', preset);
  bridge.on('midi', (event) => { const why: string = event.error; });

  const stop = bridge.on('plugins', (event) => { const busy: boolean = event.scanning; });
  bridge.on('uiClosed', (event) => { const id: string = event.sessionId; });
  bridge.on('sessionEnded', (event) => { const why: 'crashed' | 'stopped responding' = event.reason; });
  bridge.on('paramChanged', (event) => { const id: string = event.sessionId; });
  bridge.on('sessionsLost', (event: SessionsLostEvent) => { for (const id of event.sessionIds) void bridge.load(id, instrument.id); });
  bridge.on('open', (event) => { const again: boolean = event.reconnected; });
  bridge.on('close', (event) => { const code: number = event.code; });
  bridge.once('error', (error) => { const code = error.code; });
  bridge.off('plugins', () => {});
  stop();
  for await (const event of bridge.events('uiClosed', { signal: abort.signal })) {
    if (event.sessionId === 'synth') break;
  }

  try {
    await bridge.unload('synth');
  } catch (e) {
    if (e instanceof BridgeError && (e.code === 'timeout' || e.code === 'origin')) console.log(e.message, e.reply, e.closeCode);
  }
  bridge.reconnect();
  bridge.close(1000, 'done');
  console.log(state, os, version, canRender, scanning, scanningFile, hasEditor, fx, sent, ms, samples, frame, params, param,
    ALLOWED_ORIGINS, EVENT_TYPES, new BridgeClient(DEFAULT_URL, { startClosed: true }));
}
