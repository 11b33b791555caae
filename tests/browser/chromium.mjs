// Drives a headless Chromium through its DevTools protocol over a pipe (--remote-debugging-pipe): the
// browser reads commands from its fd 3 and writes replies and events to its fd 4, one JSON message per
// NUL-terminated record. Needs nothing beyond Node's own modules, so it runs on any Node the system
// ships (Debian 12's is 18).
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export async function launchChromium(executablePath = '/usr/bin/chromium') {
  const profile = mkdtempSync(join(tmpdir(), 'vb-chromium-'));
  const child = spawn(executablePath, [
    '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--remote-debugging-pipe', `--user-data-dir=${profile}`, 'about:blank',
  ], { stdio: ['ignore', 'ignore', 'ignore', 'pipe', 'pipe'] });
  const toBrowser = child.stdio[3];
  const fromBrowser = child.stdio[4];

  let nextId = 1;
  const pending = new Map();
  let buffered = Buffer.alloc(0);
  const exited = new Promise((resolve) => child.once('exit', resolve));
  exited.then(() => {
    for (const { reject } of pending.values()) reject(new Error('chromium exited'));
    pending.clear();
  });
  fromBrowser.on('data', (chunk) => {
    buffered = Buffer.concat([buffered, chunk]);
    let end;
    while ((end = buffered.indexOf(0)) >= 0) {
      const message = JSON.parse(buffered.subarray(0, end).toString('utf8'));
      buffered = buffered.subarray(end + 1);
      const waiter = message.id !== undefined && pending.get(message.id);
      if (!waiter) continue; // an event; nothing here waits for those
      pending.delete(message.id);
      if (message.error) waiter.reject(new Error(`${waiter.method}: ${message.error.message}`));
      else waiter.resolve(message.result);
    }
  });

  function send(method, params = {}, sessionId = undefined) {
    const id = nextId++;
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject, method });
      toBrowser.write(JSON.stringify({ id, method, params, ...(sessionId ? { sessionId } : {}) }) + '\0');
    });
  }

  // Opens a page at url; evaluate(expression) awaits the expression's value (a promise is awaited) in the
  // page, retrying until the page's own script has defined it or timeoutMs passes.
  async function newPage(url) {
    const { targetId } = await send('Target.createTarget', { url });
    const { sessionId } = await send('Target.attachToTarget', { targetId, flatten: true });
    return {
      async evaluate(expression, timeoutMs = 15000) {
        const end = Date.now() + timeoutMs;
        for (;;) {
          const { result, exceptionDetails } = await send('Runtime.evaluate',
            { expression, awaitPromise: true, returnByValue: true }, sessionId);
          if (!exceptionDetails && result.type !== 'undefined') return result.value;
          if (Date.now() > end) throw new Error(`${expression} stayed undefined on ${url}`);
          await new Promise((r) => setTimeout(r, 50));
        }
      },
      // Lays the page out at width x height CSS pixels (before a screenshot).
      async setViewport(width, height) {
        await send('Emulation.setDeviceMetricsOverride', { width, height, deviceScaleFactor: 1, mobile: false }, sessionId);
      },
      // Writes a PNG of what the page shows to path.
      async screenshot(path) {
        const { data } = await send('Page.captureScreenshot', { format: 'png' }, sessionId);
        writeFileSync(path, Buffer.from(data, 'base64'));
      },
      // Input as a user gives it: a click at page coordinates, a key press (key as in KeyboardEvent.key,
      // code as in KeyboardEvent.code) and its release.
      async click(x, y) {
        for (const type of ['mousePressed', 'mouseReleased']) {
          await send('Input.dispatchMouseEvent', { type, x, y, button: 'left', clickCount: 1 }, sessionId);
        }
      },
      async key(type, key, code) {
        await send('Input.dispatchKeyEvent', { type: type === 'down' ? 'keyDown' : 'keyUp', key, code }, sessionId);
      },
    };
  }

  async function close() {
    try {
      await Promise.race([send('Browser.close'), exited]);
    } catch { /* it is going anyway */ }
    const gone = await Promise.race([exited.then(() => true), new Promise((r) => setTimeout(() => r(false), 5000))]);
    if (!gone) child.kill('SIGKILL');
    await exited;
    rmSync(profile, { recursive: true, force: true });
  }

  return { newPage, close };
}
