// Types of vellumark-bridge.js. The messages are described in docs/protocol.md of the bridge's repository.

export declare const DEFAULT_URL: 'ws://127.0.0.1:41890';
export declare const ALLOWED_ORIGINS: readonly string[];
export declare const EVENT_TYPES: readonly ['plugins', 'uiClosed', 'paramChanged', 'paramsChanged', 'sessionEnded'];

/** What a WebSocket class must offer: the browser's, or npm "ws"'s. */
export interface WebSocketLike {
  readonly readyState: number;
  binaryType: string;
  onopen: ((event: any) => void) | null;
  onmessage: ((event: { data: any }) => void) | null;
  onclose: ((event: { code: number; reason: string }) => void) | null;
  onerror: ((event: any) => void) | null;
  send(data: string | ArrayBuffer | ArrayBufferView): void;
  close(code?: number, reason?: string): void;
}
export type WebSocketClass = new (url: string) => WebSocketLike;

export interface ClientOptions {
  /** The WebSocket class; defaults to the global one (browsers, Node 22+). In older Node pass npm "ws". */
  WebSocket?: WebSocketClass | (new (url: string, ...rest: any[]) => any);
  /** First reconnection delay, ms (1000). */
  minReconnectionDelay?: number;
  /** Largest reconnection delay, ms (10000). */
  maxReconnectionDelay?: number;
  /** Each further attempt waits this much longer (1.3). */
  reconnectionDelayGrowFactor?: number;
  /** Each delay is spread by ± this fraction (0.2). */
  reconnectionJitter?: number;
  /** An attempt that has not opened by then counts as failed, ms (4000). */
  connectionTimeout?: number;
  /** Attempts in a row before the client gives up (Infinity). */
  maxRetries?: number;
  /** Requests kept while the connection is down (Infinity); more are rejected. */
  maxEnqueuedMessages?: number;
  /** Do not connect until reconnect() is called (false). */
  startClosed?: boolean;
  /** Time limit of the replies to most calls, ms (10000). */
  requestTimeout?: number;
  /** Time limit of load, ms (60000). */
  loadTimeout?: number;
  /** Time limit of render and renderFx, ms (180000). */
  renderTimeout?: number;
}

export interface CallOptions {
  /** This call's time limit in ms; 0 or Infinity: none. */
  timeout?: number;
  signal?: AbortSignal;
}

export type BridgeErrorCode = 'timeout' | 'disconnected' | 'closed' | 'origin' | 'unsupported' | 'failed' | 'bad-input';

export declare class BridgeError extends Error {
  name: 'BridgeError';
  code: BridgeErrorCode;
  /** The request that failed. */
  request?: Record<string, unknown>;
  /** The bridge's answer, when it gave one ("ok": false, or "error"). */
  reply?: Record<string, unknown>;
  /** The WebSocket close code, for 'disconnected' and 'origin'. */
  closeCode?: number;
}

// ---- messages ----

export interface HelloReply {
  type: 'hello';
  app: string;
  version: string;
  os: 'windows' | 'mac' | 'linux';
  capabilities: { vst3: boolean; clap: boolean; render: boolean; ui: boolean };
}

export interface PluginEntry {
  id: string;
  name: string;
  vendor: string;
  version: string;
  format: string;
  isInstrument: boolean;
  file: string;
}

export interface PluginsMessage {
  type: 'plugins';
  scanning: boolean;
  scanningFile: string;
  plugins: PluginEntry[];
}

export interface ScanStartedReply { type: 'scanStarted' }

export interface LoadedReply {
  type: 'loaded';
  sessionId: string;
  ok: true;
  name: string;
  hasEditor: boolean;
  renderOnly: boolean;
}

export interface SessionReply<T extends string> { type: T; sessionId: string; ok: true }
export type UnloadedReply = SessionReply<'unloaded'>;
export type UiShownReply = SessionReply<'uiShown'>;
export type UiHiddenReply = SessionReply<'uiHidden'>;
export interface StateReply extends SessionReply<'state'> { state: string }

export interface UiClosedEvent { type: 'uiClosed'; sessionId: string }
export interface SessionEndedEvent { type: 'sessionEnded'; sessionId: string; reason: 'crashed' | 'stopped responding' }
export interface ParamChangedEvent { type: 'paramChanged'; sessionId: string; [key: string]: unknown }
export interface ParamsChangedEvent { type: 'paramsChanged'; sessionId: string; [key: string]: unknown }
/** The client's own: sessions the bridge released with the connection that dropped (load them again). */
export interface SessionsLostEvent { type: 'sessionsLost'; sessionIds: string[] }
/** After the socket opened and the bridge answered the client's opening "hello". */
export interface OpenEvent { url: string; reconnected: boolean; hello: HelloReply }
export interface CloseEvent { code: number; reason: string; willReconnect: boolean; delay?: number; error?: BridgeError }

export interface ParamsReply { type: 'params'; sessionId: string; [key: string]: unknown }
export interface ParamReply { type: 'param'; sessionId: string; [key: string]: unknown }

/** A short MIDI event: exactly one of cc (with value), pitchBend (-8192..8191), pressure or program. */
export type MidiEvent = ({ cc: number; value: number } | { pitchBend: number } | { pressure: number } | { program: number })
  & { channel?: number };
/** A render's MIDI event, at t seconds from its start. */
export type TimedMidiEvent = MidiEvent & { t: number };
/** The answer to a refused live "midi" message. */
export interface MidiRefusedEvent { type: 'midi'; sessionId: string; ok: false; error: string }

export interface ProgramsReply extends SessionReply<'programs'> { current: number; programs: string[] }
export interface ProgramReply extends SessionReply<'program'> { index: number }
export interface PresetReply extends SessionReply<'preset'> { preset: string }
export type PresetImportedReply = SessionReply<'presetImported'>;

export interface EventMap {
  plugins: PluginsMessage;
  uiClosed: UiClosedEvent;
  paramChanged: ParamChangedEvent;
  paramsChanged: ParamsChangedEvent;
  midi: MidiRefusedEvent;
  sessionEnded: SessionEndedEvent;
  sessionsLost: SessionsLostEvent;
  open: OpenEvent;
  close: CloseEvent;
  error: BridgeError;
}

/** One note of a render: pitch, start and length in beats, velocity. */
export interface RenderNote {
  p?: number;
  s?: number;
  d?: number;
  v?: number;
}

export interface RenderOptions extends CallOptions {
  bpm?: number;
  sampleRate?: number;
  durationSec?: number;
  tailSec?: number;
  /** Controllers, pitch bend, pressure and program changes at their times. */
  midi?: TimedMidiEvent[];
  /** Made by the client when left out. */
  requestId?: string;
}

export interface RenderFxOptions extends CallOptions {
  tailSec?: number;
  requestId?: string;
}

export interface RenderHeader {
  type: 'render';
  requestId: string;
  sessionId: string;
  ok: true;
  renderMs: number;
}

/** A render's answer: its header and the WAV file (2 channels, 32-bit float). */
export interface RenderResult {
  header: RenderHeader;
  wav: ArrayBuffer;
}

/** Samples for encodeWav and renderFx when there is no AudioBuffer at hand. */
export interface PlainAudio {
  sampleRate: number;
  channels: Float32Array[];
}

export type ClipInput = ArrayBuffer | ArrayBufferView | Blob | AudioBuffer | PlainAudio;

export declare class BridgeClient {
  constructor(url?: string, options?: ClientOptions);
  readonly url: string;
  /** 'open' once the bridge has answered the opening "hello" (a refused page's socket opens, then closes). */
  readonly readyState: 'connecting' | 'open' | 'closed';
  /** The bridge's answer to the opening "hello" of the current connection. */
  readonly bridge: HelloReply | null;
  /** Resolves at the first open; rejects when the origin is refused, on close() or when retries run out. */
  readonly ready: Promise<BridgeClient>;

  hello(options?: CallOptions): Promise<HelloReply>;
  list(options?: CallOptions): Promise<PluginsMessage>;
  scan(rescan?: boolean, options?: CallOptions): Promise<ScanStartedReply>;
  load(sessionId: string, pluginId: string, options?: CallOptions & { state?: string }): Promise<LoadedReply>;
  unload(sessionId: string, options?: CallOptions): Promise<UnloadedReply>;
  openUI(sessionId: string, options?: CallOptions): Promise<UiShownReply>;
  closeUI(sessionId: string, options?: CallOptions): Promise<UiHiddenReply>;
  getState(sessionId: string, options?: CallOptions): Promise<StateReply>;
  noteOn(sessionId: string, pitch?: number, vel?: number): boolean;
  noteOff(sessionId: string, pitch?: number): boolean;
  render(sessionId: string, notes?: RenderNote[], options?: RenderOptions): Promise<RenderResult>;
  renderFx(sessionId: string, audio: ClipInput, options?: RenderFxOptions): Promise<RenderResult>;
  getParams(sessionId: string, options?: CallOptions): Promise<ParamsReply>;
  setParam(sessionId: string, id: number | string, valueOrText: number | string, options?: CallOptions): Promise<ParamReply>;
  sendMidi(sessionId: string, event: MidiEvent): boolean;
  getPrograms(sessionId: string, options?: CallOptions): Promise<ProgramsReply>;
  setProgram(sessionId: string, index: number, options?: CallOptions): Promise<ProgramReply>;
  exportPreset(sessionId: string, options?: CallOptions): Promise<PresetReply>;
  importPreset(sessionId: string, preset: string, options?: CallOptions): Promise<PresetImportedReply>;

  on<K extends keyof EventMap>(type: K, fn: (event: EventMap[K]) => void): () => void;
  off<K extends keyof EventMap>(type: K, fn: (event: EventMap[K]) => void): void;
  once<K extends keyof EventMap>(type: K, fn: (event: EventMap[K]) => void): () => void;
  events<K extends keyof EventMap>(type: K, options?: { signal?: AbortSignal }): AsyncIterableIterator<EventMap[K]>;

  close(code?: number, reason?: string): void;
  reconnect(): void;
}

export declare function connect(url?: string, options?: ClientOptions): BridgeClient;

export declare function buildFrame(header: object, payload?: ArrayBuffer | ArrayBufferView): ArrayBuffer;
export declare function parseFrame(data: ArrayBuffer | ArrayBufferView): { header: any; wav: ArrayBuffer } | null;
export declare function encodeWav(audio: AudioBuffer | PlainAudio): ArrayBuffer;
export declare function decodeWav(wav: ArrayBuffer | ArrayBufferView): PlainAudio;
export declare function toAudioBuffer(result: RenderResult | ArrayBuffer, context: BaseAudioContext): Promise<AudioBuffer>;
