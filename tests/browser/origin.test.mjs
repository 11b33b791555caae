// A real browser's Origin header, handshake and framing against the real bridge: a page served from an
// allowed origin talks to it; a page from another port sees the 1008 close with its reason.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { launchChromium } from './chromium.mjs';
import { serve, startBridge } from './bridge.mjs';

const page = `<!doctype html><title>bridge</title><script>
window.result = new Promise((resolve) => {
  const ws = new WebSocket('ws://127.0.0.1:41890');
  ws.onopen = () => ws.send(JSON.stringify({ type: 'hello' }));
  // The start-up scan's "plugins" broadcasts may come before the reply.
  ws.onmessage = (e) => {
    if (JSON.parse(e.data).type === 'plugins') return;
    resolve({ kind: 'message', data: e.data }); ws.close();
  };
  ws.onclose = (e) => resolve({ kind: 'close', code: e.code, reason: e.reason });
});
</script>`;

const answer = (req, res) => { res.writeHead(200, { 'content-type': 'text/html' }); res.end(page); };

test('a browser page from an allowed origin is served; one from another port is closed with 1008', async () => {
  const bridge = await startBridge();
  const servers = [await serve(3000, answer), await serve(3001, answer)];
  const browser = await launchChromium();
  try {
    const allowed = await browser.newPage('http://localhost:3000/');
    const ok = await allowed.evaluate('window.result');
    assert.equal(ok.kind, 'message');
    const hello = JSON.parse(ok.data);
    assert.equal(hello.type, 'hello');
    assert.equal(hello.app, 'Vellumark Bridge');
    assert.equal(hello.version, '0.1.1');

    const refused = await browser.newPage('http://localhost:3001/');
    const closed = await refused.evaluate('window.result');
    assert.deepEqual(closed, { kind: 'close', code: 1008, reason: 'origin not allowed' });

    const log = bridge.log();
    assert.match(log, /Editor connected/);
    assert.match(log, /Rejected connection from disallowed origin/);
  } finally {
    await browser.close();
    servers.forEach((s) => s.close());
    await bridge.stop();
  }
});
