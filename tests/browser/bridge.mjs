// The real program for the Node and browser tests: started with a HOME of its own (its catalogue, log and
// ~/.vst3 there), the given plug-in bundles linked into that ~/.vst3, and stopped with SIGTERM. Also a
// bounded wait and a small HTTP server for pages on localhost.
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { basename, join } from 'node:path';

export async function waitFor(predicate, ms, pauseMs = 50) {
  const end = Date.now() + ms;
  for (;;) {
    if (await predicate()) return true;
    if (Date.now() > end) return false;
    await new Promise((r) => setTimeout(r, pauseMs));
  }
}

/** The fixture bundles CMake hands the tests (VB_FIXTURE_BUNDLES, separated by ";"). */
export function fixtureBundles() {
  return (process.env.VB_FIXTURE_BUNDLES ?? '').split(';').filter(Boolean);
}

export async function startBridge({ bundles = [], env = {} } = {}) {
  if (!process.env.VB_APP_PATH) throw new Error('VB_APP_PATH must name the bridge program');
  const home = mkdtempSync(join(tmpdir(), 'vb-node-'));
  const logFile = join(home, '.config', 'Vellumark Bridge', 'bridge.log');
  mkdirSync(join(home, '.vst3'));
  for (const bundle of bundles) symlinkSync(bundle, join(home, '.vst3', basename(bundle)));

  const child = spawn(process.env.VB_APP_PATH, [], { env: { ...process.env, HOME: home, ...env }, stdio: 'ignore' });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const log = () => (existsSync(logFile) ? readFileSync(logFile, 'utf8') : '');
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    const gone = await Promise.race([exited.then(() => true), new Promise((r) => setTimeout(() => r(false), 20000))]);
    if (!gone) { child.kill('SIGKILL'); await exited; }
    rmSync(home, { recursive: true, force: true });
  };
  if (!await waitFor(() => log().includes('Listening on ws://'), 20000)) {
    await stop();
    throw new Error('the bridge did not start listening');
  }
  return { home, log, stop, child };
}

/** An HTTP server on 127.0.0.1:port answering every request with handler(req, res). */
export function serve(port, handler) {
  const server = createServer(handler);
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => resolve(server));
  });
}
