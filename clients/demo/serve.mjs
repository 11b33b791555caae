// Serves the demo page on http://localhost:3000, one of the origins the bridge accepts. No dependencies:
//   node clients/demo/serve.mjs        (or `npm start` in clients/demo)
// Only the files listed here are served; it listens on the loopback addresses only.
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const root = join(here, '..', '..');
const port = 3000;

const files = {
  '/': [join(here, 'index.html'), 'text/html; charset=utf-8'],
  '/index.html': [join(here, 'index.html'), 'text/html; charset=utf-8'],
  '/demo.css': [join(here, 'demo.css'), 'text/css; charset=utf-8'],
  '/demo.js': [join(here, 'demo.js'), 'text/javascript; charset=utf-8'],
  '/pattern.js': [join(here, 'pattern.js'), 'text/javascript; charset=utf-8'],
  '/waveform.js': [join(here, 'waveform.js'), 'text/javascript; charset=utf-8'],
  '/keyboard.js': [join(here, 'keyboard.js'), 'text/javascript; charset=utf-8'],
  '/vellumark-bridge.js': [join(root, 'clients', 'js', 'vellumark-bridge.js'), 'text/javascript; charset=utf-8'],
  '/assets/wordmark.png': [join(root, 'app', 'assets', 'wordmark.png'), 'image/png'],
  '/assets/icon.png': [join(root, 'app', 'assets', 'icon.png'), 'image/png'],
};

async function answer(req, res) {
  const path = new URL(req.url, 'http://localhost').pathname;
  const file = files[path];
  if (!file || (req.method !== 'GET' && req.method !== 'HEAD')) {
    res.writeHead(404, { 'content-type': 'text/plain' });
    res.end('not found');
    return;
  }
  try {
    const body = await readFile(file[0]);
    res.writeHead(200, { 'content-type': file[1], 'cache-control': 'no-store' });
    res.end(req.method === 'HEAD' ? undefined : body);
  } catch (e) {
    res.writeHead(500, { 'content-type': 'text/plain' });
    res.end(String(e.message));
  }
}

// Both loopback addresses, so that "localhost" works whichever the browser tries first.
const servers = [];
for (const host of ['127.0.0.1', '::1']) {
  const server = createServer(answer);
  const listening = await new Promise((resolve) => {
    server.once('error', (e) => resolve(e));
    server.listen(port, host, () => resolve(null));
  });
  if (listening === null) servers.push(server);
  else if (host === '127.0.0.1') {
    console.error(`cannot listen on ${host}:${port}: ${listening.message}`);
    process.exit(1);
  }
}
console.log(`Vellumark Bridge demo on http://localhost:${port}/ (start the bridge, then open this address)`);

for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => { servers.forEach((s) => s.close()); process.exit(0); });
}
