// The demo page as a user meets it: served by serve.mjs on http://localhost:3000, in headless Chromium,
// against the real program with the fixture plug-ins. Clicks and key presses go through the browser's
// input; screenshots of each stage land in VB_SCREENSHOT_DIR (default: a temporary folder) to be looked at.
// Needs VB_APP_PATH and VB_FIXTURE_BUNDLES; run in a test stack.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchChromium } from '../../../tests/browser/chromium.mjs';
import { fixtureBundles, startBridge, waitFor } from '../../../tests/browser/bridge.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const shots = process.env.VB_SCREENSHOT_DIR ?? mkdtempSync(join(tmpdir(), 'vb-demo-'));
mkdirSync(shots, { recursive: true });

async function startServer() {
  const child = spawn(process.execPath, [join(here, '..', 'serve.mjs')], { stdio: ['ignore', 'pipe', 'inherit'] });
  let output = '';
  child.stdout.on('data', (chunk) => { output += chunk; });
  assert.ok(await waitFor(() => output.includes('http://localhost:3000/'), 10000), 'serve.mjs did not start');
  return child;
}

/** The centre of the element the expression finds, in page coordinates (waits for it to exist). */
async function centre(page, expression) {
  return page.evaluate(`(() => { const e = ${expression}; if (!e) return undefined;
    e.scrollIntoView({ block: 'center' }); const r = e.getBoundingClientRect();
    return { x: r.x + r.width / 2, y: r.y + r.height / 2 }; })()`);
}

async function clickOn(page, expression) {
  const { x, y } = await centre(page, expression);
  await page.click(x, y);
}

const pluginButton = (name) =>
  `[...document.querySelectorAll('.plugin')].find((li) => li.querySelector('b').textContent === '${name}')?.querySelector('button')`;

test('the demo page: catalogue, loads, editor, keyboard, a render and a dropped clip through the effect', async () => {
  const bridge = await startBridge({ bundles: fixtureBundles() });
  const server = await startServer();
  const browser = await launchChromium();
  try {
    const page = await browser.newPage('http://localhost:3000/');
    await page.setViewport(1280, 960);

    // Connected (the page's script has run, after its stylesheet), in the status window's palette and artwork.
    assert.match(await page.evaluate(`document.querySelector('#status.good')?.textContent`), /^Connected to Vellumark Bridge 0\.1\.1/);
    assert.equal(await page.evaluate(`getComputedStyle(document.body).backgroundColor`), 'rgb(24, 24, 27)');
    assert.equal(await page.evaluate(`document.querySelector('.wordmark').complete ? document.querySelector('.wordmark').naturalWidth : undefined`), 1611);
    await page.screenshot(join(shots, 'demo-1-start.png'));

    // The start-up scan ends with the fixtures in the list.
    await page.evaluate(`(document.body.dataset.scanning === 'false' && ${pluginButton('VB Test Delay')}) ? true : undefined`, 60000);
    assert.match(await page.evaluate(`document.querySelector('#scan').textContent`), /^\d+ plug-ins in the catalogue$/);

    await clickOn(page, pluginButton('VB Test Synth'));
    await page.evaluate(`document.querySelector('#instrument[data-loaded=true]') ? true : undefined`, 30000);
    await clickOn(page, pluginButton('VB Test Delay'));
    await page.evaluate(`document.querySelector('#effect[data-loaded=true]') ? true : undefined`, 30000);
    assert.match(await page.evaluate(`document.querySelector('#instrument .loaded').textContent`), /^VB Test Synth — Vellumark Fixtures/);

    // Live notes: a computer key and a mouse press hold a key down and let it go.
    await page.key('down', 'a', 'KeyA');
    assert.equal(await page.evaluate(`document.querySelector('.key[data-pitch="60"]').classList.contains('down')`), true);
    await page.key('up', 'a', 'KeyA');
    assert.equal(await page.evaluate(`document.querySelector('.key[data-pitch="60"]').classList.contains('down')`), false);
    const key = await centre(page, `document.querySelector('.key[data-pitch="67"]')`);
    await page.click(key.x, key.y);
    assert.equal(await page.evaluate(`document.querySelectorAll('.key.down').length`), 0);

    // The editor window opens on the desktop and closes again.
    await clickOn(page, `document.querySelector('#instrument .editor')`);
    await page.evaluate(`document.querySelector('#instrument .editor').textContent === 'Close editor' ? true : undefined`, 20000);

    // The pattern's render, then a WAV file dropped on the effect.
    await clickOn(page, `document.querySelector('#instrument .render')`);
    await page.evaluate(`document.querySelector('#instrument[data-rendered=true]') ? true : undefined`, 90000);
    await page.evaluate(`import('/vellumark-bridge.js').then(({ encodeWav }) => {
      const tone = Float32Array.from({ length: 44100 }, (_, i) => 0.6 * Math.sin(2 * Math.PI * 440 * i / 44100) * (1 - i / 44100));
      const files = new DataTransfer();
      files.items.add(new File([encodeWav({ sampleRate: 44100, channels: [tone] })], 'tone.wav', { type: 'audio/wav' }));
      document.querySelector('#drop').dispatchEvent(new DragEvent('drop', { dataTransfer: files, bubbles: true, cancelable: true }));
      return true;
    })`);
    await page.evaluate(`document.querySelector('#effect[data-rendered=true]') ? true : undefined`, 90000);
    await page.screenshot(join(shots, 'demo-2-rendered.png'));

    for (const id of ['instrument', 'effect']) {
      const inked = await page.evaluate(`(() => { const c = document.querySelector('#${id} .wave');
        const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data; let n = 0;
        for (let i = 3; i < d.length; i += 4) if (d[i]) n++; return n; })()`);
      assert.ok(inked > 2000, `the ${id}'s waveform is drawn (${inked} pixels)`);
      assert.match(await page.evaluate(`document.querySelector('#${id} .download').href`), /^blob:http:\/\/localhost:3000\//);
      assert.equal(await page.evaluate(`document.querySelector('#${id} .play').disabled`), false);
    }
    assert.match(await page.evaluate(`document.querySelector('#effect .info').textContent`), /^tone\.wav through VB Test Delay: 1\.\d\d s/);

    await clickOn(page, `document.querySelector('#instrument .editor')`);
    await page.evaluate(`document.querySelector('#instrument .editor').textContent === 'Open editor' ? true : undefined`, 20000);

    // A rescan shows its progress and ends with the catalogue back.
    await page.evaluate(`window.scanSeen = false; new MutationObserver(() => {
      if (document.body.dataset.scanning === 'true') window.scanSeen = document.querySelector('#scan').textContent;
    }).observe(document.body, { attributes: true }); true`);
    await clickOn(page, `document.querySelector('#rescan')`);
    assert.match(await page.evaluate(`window.scanSeen || undefined`, 20000), /^Scanning/);
    await page.screenshot(join(shots, 'demo-3-rescan.png'));
    await page.evaluate(`(document.body.dataset.scanning === 'false' && ${pluginButton('VB Test Delay')}) ? true : undefined`, 60000);
    assert.match(await page.evaluate(`document.querySelector('#log').textContent`), /Rescanning every plug-in/);
    assert.match(bridge.log(), /Rendered demo-instrument/);
    assert.match(bridge.log(), /Processed demo-effect/);
  } finally {
    await browser.close();
    server.kill('SIGTERM');
    await bridge.stop();
  }
});
