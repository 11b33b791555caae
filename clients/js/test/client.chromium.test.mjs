// The client in a real browser page (headless Chromium) against the real program: the page's own
// WebSocket, Blob and Web Audio (an AudioBuffer into renderFx, a render's WAV decoded by the browser),
// and a page from an origin the bridge refuses.
// Needs VB_APP_PATH and VB_FIXTURE_BUNDLES; run in a test stack.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchChromium } from '../../../tests/browser/chromium.mjs';
import { fixtureBundles, serve, startBridge } from '../../../tests/browser/bridge.mjs';

const moduleText = readFileSync(join(dirname(fileURLToPath(import.meta.url)), '..', 'vellumark-bridge.js'));

const page = `<!doctype html><title>client</title><script type="module">
import { connect, decodeWav, toAudioBuffer } from '/vellumark-bridge.js';
window.result = (async () => {
  const bridge = connect();
  const hello = await bridge.hello();
  // The start-up scan: wait for its last "plugins" event unless the catalogue is already complete.
  let catalogue = await bridge.list();
  if (catalogue.scanning) for await (const event of bridge.events('plugins')) { catalogue = event; if (!event.scanning) break; }
  const synth = catalogue.plugins.find((p) => p.name === 'VB Test Synth');
  const delay = catalogue.plugins.find((p) => p.name === 'VB Test Delay');
  const loaded = await Promise.all([bridge.load('web-synth', synth.id), bridge.load('web-fx', delay.id)]);

  const render = await bridge.render('web-synth', [{ p: 69, s: 0, d: 1 }], { sampleRate: 48000, tailSec: 0 });
  const context = new OfflineAudioContext(2, 48000, 48000);
  const decoded = await toAudioBuffer(render, context);
  let peak = 0;
  for (const x of decoded.getChannelData(0)) peak = Math.max(peak, Math.abs(x));

  // An AudioBuffer made by the page goes through the effect and comes back unchanged.
  const clip = context.createBuffer(2, 4800, 48000);
  for (let c = 0; c < 2; c++) {
    const data = clip.getChannelData(c);
    for (let i = 0; i < data.length; i++) data[i] = 0.5 * Math.sin(2 * Math.PI * 330 * (c + 1) * i / 48000);
  }
  const fx = decodeWav((await bridge.renderFx('web-fx', clip, { tailSec: 0 })).wav);
  let fxDifference = 0;
  for (let c = 0; c < 2; c++)
    for (let i = 0; i < 4800; i++) fxDifference = Math.max(fxDifference, Math.abs(fx.channels[c][i] - clip.getChannelData(c)[i]));

  // A Blob (a file the user dropped) too.
  const fromBlob = decodeWav((await bridge.renderFx('web-fx', new Blob([render.wav]), { tailSec: 0 })).wav);

  bridge.close();
  return { hello: hello.app, loaded: loaded.map((l) => l.ok), renderHeader: render.header, decodedRate: decoded.sampleRate,
           decodedFrames: decoded.length, peak, fxFrames: fx.channels[0].length, fxDifference,
           blobFrames: fromBlob.channels[0].length, renderFrames: decodeWav(render.wav).channels[0].length };
})().catch((e) => ({ error: e.message, code: e.code }));
</script>`;

const refusedPage = `<!doctype html><title>refused</title><script type="module">
import { connect } from '/vellumark-bridge.js';
window.result = connect().ready.then(() => ({ opened: true }), (e) => ({ code: e.code, message: e.message }));
</script>`;

function answer(html) {
  return (req, res) => {
    if (req.url === '/vellumark-bridge.js') {
      res.writeHead(200, { 'content-type': 'text/javascript' });
      res.end(moduleText);
    } else {
      res.writeHead(200, { 'content-type': 'text/html' });
      res.end(html);
    }
  };
}

test('in Chromium the client loads, renders, decodes with Web Audio and sends AudioBuffers and Blobs', async () => {
  const bridge = await startBridge({ bundles: fixtureBundles() });
  const servers = [await serve(3000, answer(page)), await serve(3001, answer(refusedPage))];
  const browser = await launchChromium();
  try {
    const result = await (await browser.newPage('http://localhost:3000/')).evaluate('window.result', 90000);
    assert.equal(result.error, undefined, `the page failed: ${result.error} (${result.code})`);
    assert.equal(result.hello, 'Vellumark Bridge');
    assert.deepEqual(result.loaded, [true, true]);
    assert.equal(result.renderHeader.ok, true);
    assert.equal(result.decodedRate, 48000);
    assert.equal(result.decodedFrames, result.renderFrames);
    assert.ok(result.peak > 0.05, `peak ${result.peak}`);
    assert.equal(result.fxFrames, 4800);
    assert.equal(result.fxDifference, 0);
    assert.equal(result.blobFrames, result.renderFrames);

    const refused = await (await browser.newPage('http://localhost:3001/')).evaluate('window.result');
    assert.equal(refused.code, 'origin');
    assert.match(refused.message, /^the bridge refused this page's origin \(http:\/\/localhost:3001\): it accepts pages from https:\/\/vellumark\.app, .*http:\/\/localhost:3000, http:\/\/127\.0\.0\.1:3000$/);
  } finally {
    await browser.close();
    servers.forEach((s) => s.close());
    await bridge.stop();
  }
});
