// The wire reference (docs/protocol.md) against the code that speaks the protocol: every message type the
// server dispatches or sends, every key it reads or writes and every error text that can reach a client
// must appear in it. Everything is read from the sources, so a new message or error text without its line
// in the reference fails here.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const reference = readFileSync(join(root, 'docs', 'protocol.md'), 'utf8');

function sources(folder, keep = () => true) {
  return readdirSync(join(root, folder))
    .filter((name) => /\.(cpp|h)$/.test(name) && keep(name))
    .map((name) => ({ name: `${folder}/${name}`, text: readFileSync(join(root, folder, name), 'utf8') }));
}

// The server answers; host/ gives the load failures; the offline renders give the render failures. Live
// playback's errors (audio/Live*) only reach the log.
const server = sources('server');
const host = sources('host');
const offline = sources('audio', (name) => name.startsWith('Offline'));

/** The text of a C++ string literal's body, its \x escapes read as UTF-8 bytes. */
function literalText(body) {
  const bytes = [];
  for (let i = 0; i < body.length; i++) {
    const c = body[i];
    if (c !== '\\') { bytes.push(...Buffer.from(c, 'utf8')); continue; }
    const next = body[++i];
    if (next === 'x') { bytes.push(parseInt(body.substr(i + 1, 2), 16)); i += 2; }
    else bytes.push(...Buffer.from({ n: '\n', t: '\t', r: '\r' }[next] ?? next, 'utf8'));
  }
  return Buffer.from(bytes).toString('utf8');
}

function literals(code) {
  return [...code.matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((m) => literalText(m[1]));
}

/** Every match of pattern in the files, as { file, found } with found the literals of the match (or of
    its first group when it has one). */
function collect(files, pattern, { group = false } = {}) {
  const out = [];
  for (const { name, text } of files) {
    const code = text.replace(/\/\/[^\n]*/g, '');   // not the comments
    for (const m of code.matchAll(pattern))
      for (const found of group ? [m[1]] : literals(m[0])) out.push({ file: name, found });
  }
  return out;
}

function missing(items, isPresent) {
  const seen = new Set();
  return items.filter(({ found }) => {
    if (seen.has(found)) return false;
    seen.add(found);
    return !isPresent(found);
  }).map(({ file, found }) => `${found}  (${file})`);
}

const quoted = (word) => reference.includes(`"${word}"`);

test('every message type the server dispatches or sends is in the reference', () => {
  const dispatched = collect(server, /\btype\s*[!=]=\s*"(\w*)"|toString\s*\(\)\s*!=\s*"(\w+)"/g)
    .filter(({ found }) => found !== '');
  const sent = collect(server, /\bmake\w*Reply\s*\([^;)]*\)/g);
  assert.ok(dispatched.length >= 10, `only ${dispatched.length} dispatched types found: has the dispatch moved?`);
  assert.ok(sent.length >= 8, `only ${sent.length} sent types found: has the reply builder moved?`);
  assert.deepEqual(missing([...dispatched, ...sent], quoted), [], 'message types missing from docs/protocol.md');
});

test('every key the server reads or writes is in the reference', () => {
  const keys = [
    ...collect(server, /\b(?:getProperty|setProperty|readNumber|readInt)\s*\(\s*(?:\w+\s*,\s*)?"(\w+)"/g, { group: true }),
    ...collect(server, /\bIdentifier\s[^;]*;/g),
  ];
  assert.ok(keys.length >= 20, `only ${keys.length} keys found`);
  assert.deepEqual(missing(keys, quoted), [], 'keys missing from docs/protocol.md');
});

test('every error text that can reach a client is in the reference', () => {
  const texts = [
    // error = "...", failure = "...", stoppedError = "..."
    ...collect([...server, ...host, ...offline], /\b\w*(?:error|failure|Error)\s*=(?!=)[^;]*;/g),
    // a load's completion with ok false
    ...collect(host, /\bonDone\s*\(\s*false\s*,[^;]*;/g),
    // functions that return an error text
    ...collect([...host, ...offline], /\breturn\s+"(?:[^"\\]|\\.)*"/g),
    // the error reply and errors set straight into a reply
    ...collect(server, /\bsetProperty\s*\(\s*"(?:message|error)"\s*,[^;]*;/g)
      .filter(({ found }) => found !== 'message' && found !== 'error'),
    // close reasons
    ...collect(server, /->close\s*\(\s*\d+\s*,\s*"((?:[^"\\]|\\.)*)"/g, { group: true }),
  ].map(({ file, found }) => ({ file, found: found.trim() }))
    .filter(({ found }) => found.length > 2);   // the ")" closing a text built around a plug-in's own words

  for (const expected of ['No such session', 'unknown message type:', 'origin not allowed', 'Plugin not found — try rescanning'])
    assert.ok(texts.some(({ found }) => found === expected), `the extraction no longer finds "${expected}"`);
  assert.deepEqual(missing(texts, (text) => reference.includes(text)), [], 'error texts missing from docs/protocol.md');
});

test("the reference's worked frame is a frame: its length field counts its JSON header", () => {
  const dump = reference.split('Worked example')[1].split('```')[1];
  const bytes = Buffer.from(dump.trim().split('\n')
    .flatMap((line) => line.slice(6, 53).trim().split(/\s+/)).map((hex) => parseInt(hex, 16)));
  const length = bytes.readUInt32LE(0);
  assert.equal(bytes.length, 4 + length, 'the frame has no payload, so it is the length field plus the header');
  const header = JSON.parse(bytes.subarray(4).toString('utf8'));
  assert.deepEqual(Object.keys(header), ['type', 'requestId', 'sessionId', 'ok', 'renderMs', 'error']);
  // The bridge's separators: ": " and ", ".
  assert.equal(bytes.subarray(4).toString('utf8'), JSON.stringify(header).replace(/":/g, '": ').replace(/,"/g, ', "'));
});
