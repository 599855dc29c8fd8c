#!/usr/bin/env node
// Makes docs/calvezur-client.js, the client as a classic script that sets
// window.Calvezur, from client/calvezur.js, the ES module that holds the
// code: the module's exports become the object's fields, and nothing else
// changes but the indent. A site vendors either file on its own.
// Usage: scripts/make-client.mjs          writes docs/calvezur-client.js
//        scripts/make-client.mjs --check  fails if it is not what the module makes
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.join(path.dirname(fileURLToPath(import.meta.url)), '..');
const modulePath = path.join(root, 'client/calvezur.js');
const scriptPath = path.join(root, 'docs/calvezur-client.js');

function fail(message) {
  process.stderr.write(`scripts/make-client.mjs: ${message}\n`);
  process.exit(1);
}

const args = process.argv.slice(2);
if (args.length > 1 || (args.length === 1 && args[0] !== '--check')) {
  process.stderr.write('usage: scripts/make-client.mjs [--check]\n');
  process.exit(2);
}

const lines = readFileSync(modulePath, 'utf8').split('\n');
// The module's opening comment speaks of the module; the script has its own.
let start = 0;
while (lines[start].startsWith('//')) start++;

const names = [];
const body = lines.slice(start).map((line, i) => {
  const declared = /^export ((?:async )?function|const) (\w+)/.exec(line);
  if (declared) {
    names.push(declared[2]);
    return `  ${line.slice('export '.length)}`;
  }
  // Only the forms above are turned into fields: any other import or export
  // would be lost from the script without a word.
  if (/^\s*(import|export)\b/.test(line)) fail(`client/calvezur.js:${start + i + 1}: not a form made into a field: ${line}`);
  return line === '' ? '' : `  ${line}`;
});
while (body.length > 0 && body[0] === '') body.shift();
while (body.length > 0 && body.at(-1) === '') body.pop();

const script = `// A small client for the Calvezur print bridge, for the shop's ordering page,
// as a classic script: include it with a <script> tag and use window.Calvezur.
// No build step is needed to use it. It is made from client/calvezur.js, the
// same client as an ES module, by scripts/make-client.mjs: change that file and
// run it, not this one. See docs/api.md for what each answer means.
(function () {
  'use strict';

${body.join('\n')}

  window.Calvezur = { ${names.join(', ')} };
})();
`;

if (args[0] === '--check') {
  if (readFileSync(scriptPath, 'utf8') !== script) {
    fail('docs/calvezur-client.js is not what client/calvezur.js makes: run scripts/make-client.mjs');
  }
} else {
  writeFileSync(scriptPath, script);
}
