// Names the failed tests of a ctest JUnit file (ctest --output-junit), each with the last lines of its
// output; exits 1 when none failed. Usage: node scripts/junit-failures.mjs <file.xml> [lines]
import { readFileSync } from 'node:fs';

const [file, lines = '25'] = process.argv.slice(2);
const xml = readFileSync(file, 'utf8');
const unescape = (s) => s.replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&quot;/g, '"')
  .replace(/&apos;/g, "'").replace(/&#(\d+);/g, (_, n) => String.fromCodePoint(Number(n))).replace(/&amp;/g, '&');
let failed = 0;
for (const [, attributes, body] of xml.matchAll(/<testcase\b([^>]*)>([\s\S]*?)<\/testcase>/g)) {
  const status = /\bstatus="([^"]*)"/.exec(attributes)?.[1];
  if (status !== 'fail') continue;
  failed++;
  const name = unescape(/\bname="([^"]*)"/.exec(attributes)?.[1] ?? '?');
  const output = unescape(/<system-out>([\s\S]*?)<\/system-out>/.exec(body)?.[1] ?? '');
  console.log(`--- ${name}: end of its output`);
  console.log(output.trimEnd().split('\n').slice(-Number(lines)).join('\n'));
}
process.exit(failed > 0 ? 0 : 1);
