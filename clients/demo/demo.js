// The demo page: the catalogue with its scan, an instrument and an effect session, live notes, the
// pattern's render, an uploaded clip through the effect, playback with Web Audio and downloads. All of it
// through the client module (clients/js).
import { connect, toAudioBuffer } from './vellumark-bridge.js';
import { patternNotes } from './pattern.js';
import { drawWaveform, clearWaveform } from './waveform.js';
import { buildKeyboard, noteName } from './keyboard.js';

const $ = (selector, root = document) => root.querySelector(selector);
const bridge = connect();
window.bridge = bridge; // for the console (and the page's tests)

const sessions = {
  instrument: { id: 'demo-instrument', panel: $('#instrument'), plugin: null, editorOpen: false, result: null },
  effect: { id: 'demo-effect', panel: $('#effect'), plugin: null, editorOpen: false, result: null },
};
let catalogue = [];
let audioContext = null;

// ---- log and status ----

function log(text, kind = '') {
  const item = document.createElement('li');
  if (kind) item.className = kind;
  const time = document.createElement('time');
  time.textContent = new Date().toLocaleTimeString();
  item.append(time, text);
  const list = $('#log');
  list.prepend(item);
  while (list.children.length > 200) list.lastChild.remove();
}

function setStatus(text, kind) {
  const status = $('#status');
  status.textContent = text;
  status.className = `status ${kind}`;
}

bridge.on('open', ({ hello, reconnected }) => {
  setStatus(`Connected to ${hello.app} ${hello.version} (${hello.os})`, 'good');
  log(reconnected ? 'Reconnected to the bridge' : `Connected to ${hello.app} ${hello.version}`, 'good');
  refreshCatalogue();
});
bridge.on('close', ({ willReconnect, delay, error }) => {
  if (error) {
    setStatus(error.message, 'bad');   // the "error" event logs it
  } else if (willReconnect) {
    setStatus(`Not connected — is the bridge running? Trying again in ${Math.max(1, Math.round(delay / 1000))} s`, 'bad');
  }
  for (const session of Object.values(sessions)) session.editorOpen = false;
  updateSessions();
});
bridge.on('sessionsLost', ({ sessionIds }) => {
  for (const session of Object.values(sessions)) {
    if (sessionIds.includes(session.id) && session.plugin) {
      log(`${session.plugin.name} was unloaded when the connection dropped — load it again`, 'bad');
      session.plugin = null;
    }
  }
  updateSessions();
});
bridge.on('sessionEnded', ({ sessionId, reason }) => {
  const session = Object.values(sessions).find((s) => s.id === sessionId);
  if (!session?.plugin) return;
  log(`${session.plugin.name} ${reason === 'crashed' ? 'crashed' : 'stopped responding'} and was unloaded`, 'bad');
  session.plugin = null;
  updateSessions();
});
bridge.on('uiClosed', ({ sessionId }) => {
  const session = Object.values(sessions).find((s) => s.id === sessionId);
  if (session) { session.editorOpen = false; updateSessions(); }
});
bridge.on('error', (error) => log(error.message, 'bad'));

// ---- catalogue ----

async function refreshCatalogue() {
  try {
    showCatalogue(await bridge.list());
  } catch (e) {
    log(`Could not read the catalogue: ${e.message}`, 'bad');
  }
}

bridge.on('plugins', showCatalogue);

function showCatalogue(message) {
  catalogue = message.plugins;
  const file = message.scanningFile.split('/').pop();
  $('#scan').textContent = message.scanning
    ? `Scanning${file ? ` ${file}` : ''}… ${catalogue.length} found so far`
    : `${catalogue.length} plug-in${catalogue.length === 1 ? '' : 's'} in the catalogue`;
  $('#scan-progress').hidden = !message.scanning;
  document.body.dataset.scanning = String(message.scanning);

  const list = $('#plugins');
  list.replaceChildren(...[...catalogue]
    .sort((a, b) => Number(b.isInstrument) - Number(a.isInstrument) || a.name.localeCompare(b.name))
    .map((plugin) => {
      const item = document.createElement('li');
      item.className = 'plugin';
      item.dataset.id = plugin.id;
      const kind = plugin.isInstrument ? 'instrument' : 'effect';
      item.innerHTML = `<div class="name"><b></b><small></small></div><span class="tag ${kind}">${kind}</span><button>Load</button>`;
      $('b', item).textContent = plugin.name;
      $('small', item).textContent = `${plugin.vendor} · ${plugin.version}`;
      item.title = plugin.file;
      $('button', item).addEventListener('click', () => load(plugin));
      return item;
    }));
  updateSessions();
}

$('#rescan').addEventListener('click', async () => {
  try {
    await bridge.scan(true);
    log('Rescanning every plug-in');
  } catch (e) {
    log(`Rescan: ${e.message}`, 'bad');
  }
});

// ---- sessions ----

async function load(plugin) {
  const session = plugin.isInstrument ? sessions.instrument : sessions.effect;
  $('.loaded', session.panel).textContent = `Loading ${plugin.name}…`;
  try {
    const reply = await bridge.load(session.id, plugin.id);
    session.plugin = { ...plugin, name: reply.name, hasEditor: reply.hasEditor, renderOnly: reply.renderOnly };
    session.editorOpen = false;
    log(`Loaded ${reply.name}`, 'good');
  } catch (e) {
    session.plugin = null;
    log(`Could not load ${plugin.name}: ${e.reply?.error ?? e.message}`, 'bad');
  }
  updateSessions();
}

function updateSessions() {
  for (const [kind, session] of Object.entries(sessions)) {
    const { panel, plugin } = session;
    const live = bridge.readyState === 'open';
    $('.loaded', panel).textContent = plugin
      ? `${plugin.name} — ${plugin.vendor}${plugin.renderOnly ? ' (best rendered, not played live)' : ''}`
      : `Load ${kind === 'instrument' ? 'an instrument' : 'an effect'} from the list.`;
    $('.loaded', panel).classList.toggle('muted', !plugin);
    const editor = $('.editor', panel);
    editor.disabled = !plugin || !live;
    editor.textContent = session.editorOpen ? 'Close editor' : 'Open editor';
    panel.dataset.loaded = String(!!plugin);
  }
  $('#rescan').disabled = bridge.readyState !== 'open' || document.body.dataset.scanning === 'true';
  $('.render', sessions.instrument.panel).disabled = !sessions.instrument.plugin;
  $('#keyboard').classList.toggle('off', !sessions.instrument.plugin);
  $('#use-render').disabled = !sessions.effect.plugin || !sessions.instrument.result;
  for (const item of document.querySelectorAll('.plugin')) {
    item.classList.toggle('loaded', Object.values(sessions).some((s) => s.plugin?.id === item.dataset.id));
  }
}

for (const session of Object.values(sessions)) {
  $('.editor', session.panel).addEventListener('click', async () => {
    const opening = !session.editorOpen;
    try {
      await (opening ? bridge.openUI(session.id) : bridge.closeUI(session.id));
      session.editorOpen = opening;
    } catch (e) {
      log(`${opening ? 'Could not open' : 'Could not close'} the editor of ${session.plugin?.name}`, 'bad');
      session.editorOpen = false;
    }
    updateSessions();
  });
}

// ---- live notes ----

buildKeyboard($('#keyboard'), (pitch, on) => {
  if (!sessions.instrument.plugin) return;
  if (on) bridge.noteOn(sessions.instrument.id, pitch, 100);
  else bridge.noteOff(sessions.instrument.id, pitch);
}, (octave) => { $('#octave').textContent = octave; });
$('#octave').textContent = noteName(60);

// ---- renders ----

function showResult(session, result, label) {
  session.result = result;
  const { panel } = session;
  const { seconds } = drawWaveform($('.wave', panel), result.wav);
  $('.play', panel).disabled = false;
  const link = $('.download', panel);
  if (link.href) URL.revokeObjectURL(link.href);
  link.href = URL.createObjectURL(new Blob([result.wav], { type: 'audio/wav' }));
  link.classList.remove('disabled');
  $('.info', panel).textContent = `${label}: ${seconds.toFixed(2)} s, rendered in ${result.header.renderMs} ms`;
  panel.dataset.rendered = 'true';
  updateSessions();
}

function busy(session, text) {
  const { panel } = session;
  $('.info', panel).textContent = text;
  clearWaveform($('.wave', panel));
  panel.dataset.rendered = 'false';
}

async function play(session) {
  audioContext ??= new AudioContext();
  await audioContext.resume();
  const source = audioContext.createBufferSource();
  source.buffer = await toAudioBuffer(session.result, audioContext);
  source.connect(audioContext.destination);
  source.start();
}

for (const session of Object.values(sessions)) {
  $('.play', session.panel).addEventListener('click', () => play(session).catch((e) => log(`Cannot play: ${e.message}`, 'bad')));
}

$('.render', sessions.instrument.panel).addEventListener('click', async () => {
  const session = sessions.instrument;
  const bpm = Number($('#bpm').value) || 112;
  busy(session, 'Rendering… (a freshly loaded plug-in first settles for a few seconds)');
  try {
    const result = await bridge.render(session.id, patternNotes(), { bpm, sampleRate: 48000, tailSec: 3 });
    showResult(session, result, `4 bars at ${bpm} bpm`);
    log(`Rendered the pattern through ${session.plugin.name} in ${result.header.renderMs} ms`, 'good');
  } catch (e) {
    $('.info', session.panel).textContent = '';
    log(`Render failed: ${e.reply?.error ?? e.message}`, 'bad');
  }
});

async function processClip(clip, name) {
  const session = sessions.effect;
  if (!session.plugin) {
    log('Load an effect first, then drop the file on it', 'bad');
    return;
  }
  busy(session, `Processing ${name}…`);
  try {
    const result = await bridge.renderFx(session.id, clip, { tailSec: 2 });
    showResult(session, result, `${name} through ${session.plugin.name}`);
    log(`Processed ${name} through ${session.plugin.name}`, 'good');
    play(session).catch(() => { /* the browser wants a click first: the Play button is there */ });
  } catch (e) {
    $('.info', session.panel).textContent = '';
    log(`Processing ${name} failed: ${e.reply?.error ?? e.message}`, 'bad');
  }
}

const drop = $('#drop');
drop.addEventListener('dragover', (e) => { e.preventDefault(); drop.classList.add('over'); });
drop.addEventListener('dragleave', () => drop.classList.remove('over'));
drop.addEventListener('drop', (e) => {
  e.preventDefault();
  drop.classList.remove('over');
  const file = e.dataTransfer?.files?.[0];
  if (file) processClip(file, file.name);
});
$('#file').addEventListener('change', (e) => {
  const file = e.target.files?.[0];
  if (file) processClip(file, file.name);
  e.target.value = '';
});
$('#use-render').addEventListener('click', () => {
  if (sessions.instrument.result) processClip(sessions.instrument.result.wav, 'the pattern');
});

updateSessions();
