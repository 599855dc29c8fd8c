// The bridge as the ordering page meets it, in Debian's Chromium and in
// Firefox ESR: docs/prueba.html and docs/calvezur-client.js, a page that
// imports the client as a module and a site bundled by esbuild, served from
// the shop's origin, against the real bridge executable, whose printer is a
// fake one on loopback. The same table of cases runs in both engines.
//
// Run it through tests/browser/run, which gives it a network namespace of its
// own; CALVEZUR_BRIDGE names a bridge built with its printer on loopback.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { jobIdFor, mensaje } from '@calvezur/client';
import esbuild from 'esbuild';

import { launch, openPage, settledWithin, within } from './engines.mjs';
import { FakePrinter } from './fake-printer.mjs';
import { StandInBridge } from './stand-in-bridge.mjs';
import { expectedJobId, jobIdCases, rebuiltRef, transferable } from './job-ids.mjs';
import { loopbackSiteAddress, shopOrigin, startLoopbackSite, startSite, strangerOrigin } from './shop-site.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);
const puppeteerVersion = require('puppeteer-core/package.json').version;

const bridgeUrl = 'http://127.0.0.1:17853';
const testPage = `${shopOrigin}/prueba.html`;

const javascript = 'text/javascript; charset=utf-8';
const html = 'text/html; charset=utf-8';
const testPageSource = readFileSync(path.join(here, '../../docs/prueba.html'));
// The example in docs/api.md that builds a ticket with the encoder and sends
// it through the envelope: it is run as written, in the page, with its
// order reference made each engine's own.
const docsExample = [...readFileSync(path.join(here, '../../docs/api.md'), 'utf8').matchAll(/^```js\n([\s\S]*?)^```$/gm)]
  .map((block) => block[1])
  .find((block) => block.includes('new ReceiptPrinterEncoder') && block.includes('Calvezur.envelope('));
const docsExampleRef = 'Pedido #1001';
const frame = (allow) =>
  `<!doctype html><title>Tienda</title><iframe ${allow} src="${shopOrigin}/prueba.html"></iframe>`;
const scripts = {
  'calvezur-client.js': readFileSync(path.join(here, '../../docs/calvezur-client.js')),
  'receipt-printer-encoder.umd.js': readFileSync(
    path.join(here, 'node_modules/@point-of-sale/receipt-printer-encoder/dist/receipt-printer-encoder.umd.js'),
  ),
};
// The client as an ES module, found through its package as a bundler finds
// it, and its declarations beside it.
const clientModule = fileURLToPath(import.meta.resolve('@calvezur/client'));
const clientTypes = readFileSync(path.join(path.dirname(clientModule), 'calvezur.d.ts'), 'utf8');
// What the declarations say the module offers.
const declaredExports = [...clientTypes.matchAll(/^export declare (?:const|function) (\w+)/gm)].map((m) => m[1]).sort();
const projectVersion = /^project\(calvezur VERSION ([0-9.]+)/m.exec(
  readFileSync(path.join(here, '../../CMakeLists.txt'), 'utf8'),
)[1];
const modulePage = `${shopOrigin}/modulo/pedidos.html`;
// A site built with a bundler: types/example.ts, which tsc checks, with the
// client and the encoder found by their package names, in one file.
const bundle = await esbuild.build({
  entryPoints: [path.join(here, 'types/site.ts')],
  bundle: true,
  format: 'esm',
  platform: 'browser',
  write: false,
  logLevel: 'silent',
});
const bundledPage = `${shopOrigin}/empaquetado/index.html`;
// The test page in a folder, with the scripts beside it, as the docs say to
// put it; `headers` go with the page.
function testPageIn(folder, headers = {}) {
  const files = { [`${folder}/prueba.html`]: { type: html, body: testPageSource, headers } };
  for (const [name, body] of Object.entries(scripts)) files[`${folder}/${name}`] = { type: javascript, body };
  return files;
}
const siteFiles = {
  ...testPageIn(''),
  // On a site whose Content Security Policy limits connect-src.
  ...testPageIn('/csp-sin-puente', { 'Content-Security-Policy': "connect-src 'self'" }),
  ...testPageIn('/csp-con-puente', { 'Content-Security-Policy': "connect-src 'self' http://127.0.0.1:17853" }),
  // Another site showing the ordering page in a frame.
  '/marco.html': { type: html, body: frame('') },
  '/marco-permitido.html': { type: html, body: frame('allow="loopback-network; local-network-access"') },
  // An ordering page that imports the client as a module.
  '/modulo/pedidos.html': { type: html, body: readFileSync(path.join(here, 'module-page.html')) },
  '/modulo/calvezur.js': { type: javascript, body: readFileSync(clientModule) },
  '/modulo/receipt-printer-encoder.esm.js': {
    type: javascript,
    body: readFileSync(
      path.join(here, 'node_modules/@point-of-sale/receipt-printer-encoder/dist/receipt-printer-encoder.esm.js'),
    ),
  },
  // A site built with a bundler: one page, one file.
  '/empaquetado/index.html': {
    type: html,
    body: '<!doctype html><meta charset="utf-8"><title>Pedidos</title><script type="module" src="app.js"></script>',
  },
  '/empaquetado/app.js': { type: javascript, body: bundle.outputFiles[0].contents },
};

// Every answer the client gave in this run, with which function gave it:
// checked at the end against the declarations, by the TypeScript compiler.
const seenAnswers = [];
function saw(kind, answer) {
  seenAnswers.push({ kind, answer });
  return answer;
}

// ESC @, ESC B ... GS V 0, as every job must be.
const jobPrefix = Buffer.from([0x1b, 0x40, 0x1b, 0x42]);
const jobSuffix = Buffer.from([0x1d, 0x56, 0x00]);

// As large as the bridge takes, with every byte value in it, so nothing on
// the way may treat the body as text or take a single read for all of it.
const largestJob = Buffer.concat([
  jobPrefix,
  Buffer.from(Array.from({ length: 256 }, (_, i) => i)),
  Buffer.alloc(65536 - jobPrefix.length - 256 - jobSuffix.length, 'Linea de pedido 0123456789\n'),
  jobSuffix,
]);

// How the page puts each answer in words, by its first words: the client's
// own sentence (Calvezur.mensaje), followed by any detail.
const words = {
  paired: /^Emparejado:/,
  printed: /^Enviado: .*Mira el papel/,
  'already-sent': /^Ya enviado:.* no se imprime dos veces/,
  'already-printed': /^Enviado en el primer intento:.*Mira el papel; no se imprime dos veces/,
  'printer-unreachable': /^Impresora no disponible: no se ha enviado nada/,
  uncertain: /^Envio incierto: .*sin papel.*ya no saldrá entero.*vuelve a imprimirlo/,
  'not-paired': /^No emparejado:/,
  unreachable: /^Sin respuesta:/,
};
const permissionWords = {
  granted: /^Permitido/,
  prompt: /Haz clic en «Permitir»: el envío espera tu respuesta/,
  denied: /^Bloqueado/,
  'not-needed': /^No hace falta permiso/,
};
// What fetch rejects with, in each engine, whatever the cause.
const fetchFailure = {
  chromium: 'Failed to fetch',
  firefox: 'NetworkError when attempting to fetch resource.',
};

// The test talks to a real program on fixed ports and lets browsers loose:
// refuse to run where either could reach anything but this machine.
function requireLoopbackOnly() {
  for (const [name, addresses] of Object.entries(os.networkInterfaces())) {
    for (const address of addresses) {
      if (!address.internal) {
        throw new Error(
          `network interface ${name} (${address.address}) is present: ` +
            'run this test through tests/browser/run, which gives it loopback only',
        );
      }
    }
  }
}

class Bridge {
  constructor(executable) {
    this.executable = executable;
    // The console of the current run, and of every run before it.
    this.console = '';
    this.earlierConsoles = '';
    this.exited = null;
    this.unexpectedExits = [];
  }

  // Resolves with the printer address and pairing code from the banner.
  start() {
    this.earlierConsoles += this.console;
    this.console = '';
    this.exited = null;
    // No standard input: a bridge that cannot bind ends at once instead of
    // waiting for Enter.
    this.process = spawn(this.executable, [], { stdio: ['ignore', 'pipe', 'pipe'] });
    this.process.stdout.setEncoding('utf8');
    this.process.stderr.setEncoding('utf8');
    this.process.stderr.on('data', (text) => {
      this.console += text;
    });
    const run = this.process;
    run.stopping = false;
    run.on('exit', (code, signal) => {
      this.exited = { code, signal };
      if (!run.stopping) this.unexpectedExits.push(this.exited);
    });
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no banner from the bridge:\n${this.console}`)), 15000);
      this.process.on('error', (error) => {
        clearTimeout(timer);
        reject(error);
      });
      this.process.on('exit', () => {
        clearTimeout(timer);
        reject(new Error(`the bridge ended before its banner:\n${this.console}`));
      });
      this.process.stdout.on('data', (text) => {
        this.console += text;
        const banner = /^CALVEZUR - Jaltech (\S+)\nCodigo para la pestana Impresoras: (\d{6})\n/m.exec(
          this.console,
        );
        if (banner) {
          clearTimeout(timer);
          resolve({ printerAddress: banner[1], code: banner[2] });
        }
      });
    });
  }

  async stop() {
    if (this.exited) return;
    const ended = new Promise((resolve) => this.process.once('exit', resolve));
    this.process.stopping = true;
    this.process.kill('SIGTERM');
    await ended;
  }

  // The code is drawn afresh at each start, and about one start in ten
  // draws one with a leading zero: the one a page that takes the code for
  // a number gets wrong. Restart until one comes up, a bounded number of
  // times (200 starts miss it once in about 10^9 runs).
  async startWithLeadingZero(maxStarts = 200) {
    for (let starts = 1; starts <= maxStarts; starts++) {
      const started = await this.start();
      if (started.code.startsWith('0')) return { ...started, starts };
      await this.stop();
    }
    throw new Error(`no pairing code with a leading zero in ${maxStarts} starts`);
  }
}

let bridge;
let printer;
let site;
let loopbackSite;
let code;
let wrongCode;

// The bridge would show a print by connecting to the printer before it
// answers; settling also waits out a connection a faulty bridge made late.
async function assertNothingPrinted(connectionsBefore) {
  await new Promise((resolve) => setTimeout(resolve, 300));
  await printer.settled();
  assert.equal(printer.connections.length, connectionsBefore, 'the printer was reached');
}

async function assertPrintedOnce(connectionsBefore, bytes) {
  const jobs = await printer.settled();
  assert.equal(jobs.length, connectionsBefore + 1, 'the printer was not reached exactly once');
  assert.ok(jobs.at(-1).equals(Buffer.from(bytes)), 'the printer got other bytes than the page made');
}

// The page's own controls, as the staff use them; each answer is read off
// the page in words, with the meaning the page gives it.
async function readAnswer(tab) {
  await within(
    15000,
    'the page showing an answer',
    tab.waitForFunction(() => document.getElementById('resultado').dataset.meaning, { timeout: 0 }),
  );
  return within(
    5000,
    'reading the answer',
    tab.evaluate(() => {
      const shown = document.getElementById('resultado');
      return { meaning: shown.dataset.meaning, text: shown.textContent };
    }),
  );
}

async function clickFor(tab, selector) {
  await within(5000, 'clearing the answer', tab.evaluate(() => document.getElementById('resultado').removeAttribute('data-meaning')));
  await within(5000, `clicking ${selector}`, tab.click(selector));
  return readAnswer(tab);
}

async function typeInto(tab, selector, text) {
  await within(5000, `clearing ${selector}`, tab.$eval(selector, (input) => (input.value = '')));
  await within(10000, `typing into ${selector}`, tab.type(selector, text));
}

function assertWords(answer, meaning) {
  assert.equal(answer.meaning, meaning, `the page says: ${answer.text}`);
  assert.match(answer.text, words[meaning]);
  assert.ok(answer.text.startsWith(mensaje({ meaning })), `not the client's sentence: ${answer.text}`);
}

async function pair(tab, typed) {
  await typeInto(tab, '#codigo', typed);
  return clickFor(tab, '#emparejar');
}

async function printTestTicket(tab, orderId) {
  await typeInto(tab, '#pedido', orderId);
  const answer = await clickFor(tab, '#imprimir');
  const job = await within(5000, 'reading the job', tab.evaluate(() => [...window.ultimoTrabajo]));
  return { ...answer, job };
}

function evaluate(tab, what, fn, ...args) {
  return within(30000, what, tab.evaluate(fn, ...args));
}

async function clientPrint(tab, jobId, bytes, pairingCode = code) {
  const answer = await evaluate(
    tab,
    'Calvezur.print',
    ([c, id, b]) => window.Calvezur.print(c, id, new Uint8Array(b)),
    [pairingCode, jobId, [...bytes]],
  );
  return saw('print', answer);
}

// Runs in the page: Calvezur.print with `retries`, given [code, job id,
// bytes, retries, whether fetch fails after its answer came, whether the
// page's onRetry throws], and when each attempt went out and each wait
// began (performance.now(), in ms).
async function printWithRetries([pairingCode, jobId, bytes, retries, failAfterAnswer, onRetryThrows]) {
  const sent = [];
  const waits = [];
  const realFetch = window.fetch;
  window.fetch = async (...args) => {
    sent.push(performance.now());
    const response = await realFetch(...args);
    // The answer lost on its way back, after the bridge had handled the job.
    if (failAfterAnswer) throw new TypeError('Failed to fetch');
    return response;
  };
  try {
    const onRetry = (wait) => {
      waits.push({ ...wait, at: performance.now() });
      if (onRetryThrows) throw new Error('the page\'s own fault');
    };
    const answer = await window.Calvezur.print(pairingCode, jobId, new Uint8Array(bytes), { retries, onRetry });
    return { answer, sent, waits };
  } finally {
    window.fetch = realFetch;
  }
}

async function permissionIn(tab) {
  return saw('permission', await evaluate(tab, 'localNetworkPermission', () => window.Calvezur.localNetworkPermission()));
}

// A fetch as a page could write it, to an address the client does not use;
// it runs in the page, given [url, code, job id, bytes].
async function rawPrint([url, pairingCode, jobId, bytes]) {
  try {
    const response = await fetch(url, {
      method: 'POST',
      headers: { 'X-Calvezur': pairingCode, 'X-Job': jobId, 'Content-Type': 'application/octet-stream' },
      body: new Uint8Array(bytes),
    });
    return { status: response.status };
  } catch (error) {
    return { status: 0, error: error.message };
  }
}

// cp858 as the encoder must write it for the test ticket's Spanish text.
function cp858(text) {
  const table = { ñ: 0xa4, Ñ: 0xa5, á: 0xa0, é: 0x82, í: 0xa1, ó: 0xa2, ú: 0xa3, ü: 0x81, '¿': 0xa8, '¡': 0xad, '€': 0xd5 };
  return Buffer.from([...text].map((c) => table[c] ?? c.charCodeAt(0)));
}

// Each row names what the user did with the code field, and what the page
// and the bridge must make of it. The bridge's code has a leading zero.
const pairingCases = [
  { name: 'the code as the window shows it', typed: () => code, meaning: 'paired', status: 204 },
  { name: 'the code typed with blanks around and inside', typed: () => ` ${code.slice(0, 3)} ${code.slice(3)} `, meaning: 'paired', status: 204 },
  { name: 'the code digit by digit, pasted with blanks', typed: () => `  ${[...code].join(' ')}  `, meaning: 'paired', status: 204 },
  { name: 'a wrong code', typed: () => wrongCode, meaning: 'not-paired', status: 403 },
  { name: 'the code without its leading zero, as Number() leaves it', typed: () => String(Number(code)), meaning: 'not-paired', status: 403 },
];

// Each row is a way a print must fail with nothing printed: the page's
// origin, the address it calls, and what the user answered the browser's
// prompt (null: never asked). `chromium` checks what DevTools saw.
const refusalCases = [
  {
    name: 'a page at another origin',
    origin: strangerOrigin,
    permission: 'granted',
    url: `${bridgeUrl}/imprimir`,
    outcome: { chromium: 'rejected', firefox: 'rejected' },
    chromium(network, url) {
      // The bridge itself refused it: the preflight reached it and got no
      // CORS headers back.
      const preflight = network.preflightOf(url);
      assert.equal(preflight?.status, 403);
      assert.equal(preflight.headers['Access-Control-Allow-Origin'], undefined);
      return 'PreflightMissingAllowOriginHeader';
    },
  },
  {
    name: 'the shop page calling http://localhost:17853',
    origin: shopOrigin,
    permission: 'granted',
    url: 'http://localhost:17853/imprimir',
    outcome: { chromium: 'rejected', firefox: 'rejected' },
    chromium(network, url) {
      assert.equal(network.preflightOf(url)?.status, 403, 'the bridge should refuse the Host localhost:17853');
      return 'PreflightMissingAllowOriginHeader';
    },
  },
  {
    name: 'the shop page after the user blocked local network access',
    origin: shopOrigin,
    permission: 'denied',
    url: `${bridgeUrl}/imprimir`,
    outcome: { chromium: 'rejected', firefox: 'rejected' },
    chromium(network) {
      // Stopped before a byte is sent, so no preflight got an answer.
      assert.deepEqual(network.preflights, []);
      return 'LocalNetworkAccessPermissionDenied';
    },
  },
  {
    // Headless Chromium has nobody to ask and fails the request at once;
    // Firefox holds it on its prompt (for up to 5 minutes). The client
    // sends nothing again: headless Chromium takes the failure for the
    // answer, and Firefox's request is still out.
    name: 'the shop page before the user answered the prompt',
    origin: shopOrigin,
    permission: null,
    url: `${bridgeUrl}/imprimir`,
    outcome: { chromium: 'rejected', firefox: 'pending' },
    chromium(network) {
      assert.deepEqual(network.preflights, []);
      return 'LocalNetworkAccessPermissionDenied';
    },
  },
];

async function startBridge(unlike = null) {
  let started;
  do {
    started = await bridge.startWithLeadingZero();
    if (started.code === unlike) await bridge.stop();
  } while (started.code === unlike);
  code = started.code;
  process.stderr.write(`bridge code ${code} after ${started.starts} starts\n`);
  // A wrong code that keeps the leading zero, so only the digits differ.
  wrongCode = `0${String((Number(code.slice(1)) + 1) % 100000).padStart(5, '0')}`;
  return started;
}

// How the ordering site itself may stand in the way: each row a page of the
// site, and whether a print from it goes through, with the permission
// granted to the site in the address bar (the one a prompt asks for).
const siteSetupCases = [
  { id: 'csp-sin-puente', name: "a connect-src that leaves the bridge out", url: `${shopOrigin}/csp-sin-puente/prueba.html`, prints: false },
  { id: 'csp-con-puente', name: 'a connect-src that lists http://127.0.0.1:17853', url: `${shopOrigin}/csp-con-puente/prueba.html`, prints: true },
  {
    // Firefox holds a frame from another origin to its allow attribute;
    // Chromium 156 let it use the top site's permission without one.
    id: 'marco',
    name: 'the page in a frame on another site, without allow',
    url: `${strangerOrigin}/marco.html`,
    framed: true,
    prints: { chromium: true, firefox: false },
  },
  { id: 'marco-permitido', name: 'the page in a frame with allow="loopback-network; local-network-access"', url: `${strangerOrigin}/marco-permitido.html`, framed: true, prints: true },
];

// Runs in the page: a ticket from the encoder, given [kind, whether the
// encoder cuts], and what Calvezur.envelope made of it. The images' dots and
// the QR codes' and the barcode's text hold the bytes 1D 56 00, a cut's own
// bytes, in their data.
function encoderTicket([kind, cut]) {
  const encoder = (mode) =>
    new ReceiptPrinterEncoder({ language: 'esc-pos', columns: 42, imageMode: mode }).initialize().codepage('cp858');
  function image(mode, width = 24) {
    const height = 24;
    const data = new Uint8ClampedArray(width * height * 4).fill(255);
    const bit = (byte, k) => (byte >> (7 - k)) & 1;
    for (let y = 0; y < height; y++) {
      for (let x = 0; x < width; x++) {
        // Raster rows are 1D 56 00 each, so the image's data ends in them;
        // column bands go down each column, 00 1D 56 in every other one and
        // 00 00 00 between.
        const black =
          mode === 'raster'
            ? bit([0x1d, 0x56, 0x00][x >> 3], x & 7)
            : x % 2 === 0 && y >= 8 && bit([0x1d, 0x56][(y >> 3) - 1], y & 7);
        if (black) data.fill(0, 4 * (y * width + x), 4 * (y * width + x) + 3);
      }
    }
    return new ImageData(data, width, height);
  }
  // ESC r 1, a command the envelope does not know, written with raw().
  const unknown = [0x1b, 0x72, 0x01];
  let e;
  if (kind === 'raster' || kind === 'column') e = encoder(kind).line('Logo:').image(image(kind), 24, 24).line('Año ñ, 5,50 €');
  if (kind === 'image-last') e = encoder('raster').line('Logo:').image(image('raster'), 24, 24);
  if (kind === 'qr') e = encoder('raster').qrcode('\x1dV\x00 pedido-1001').line('¿Todo bien?');
  // A band 576 dots wide (0x240: ESC * 33 40 02), and a QR code whose
  // GS ( k length is over 255: read by their low bytes only, both would
  // land in their data and take its 1D 56 00 for a cut.
  if (kind === 'column-576') e = encoder('column').line('Logo:').image(image('column', 576), 576, 24).line('Gracias');
  if (kind === 'qr-300') e = encoder('raster').qrcode(`${'x'.repeat(150)}\x1dV\x00${'y'.repeat(150)}`).line('Gracias');
  if (kind === 'pulse-then-cut') e = encoder('raster').line('Caja').pulse();
  if (kind === 'raw') e = encoder('raster').line('Caja').raw([0x1b, 0xff, 0x1d, 0x56]).line('Gracias');
  if (kind === 'raw-image') e = encoder('raster').line('Caja').raw(unknown).image(image('raster'), 24, 24);
  if (kind === 'raw-qr') e = encoder('raster').line('Caja').raw(unknown).qrcode('pedido-1001 \x1dV\x00');
  if (kind === 'raw-barcode') e = encoder('raster').line('Caja').raw(unknown).barcode('A17\x1dV\x00', 'code128');
  // DLE DC4 7 1, a real-time status request of 4 bytes, straight before an
  // image; a Code 128 barcode with nothing unknown before it, its data
  // ending in GS; a feed-and-cut of the site's own at the end.
  if (kind === 'dle-image') e = encoder('raster').line('Caja').raw([0x10, 0x14, 0x07, 0x01]).image(image('raster'), 24, 24);
  if (kind === 'barcode') e = encoder('raster').line('Mesa 4').barcode('A17\x1dV\x00\x1d', 'code128');
  if (kind === 'feed-cut') e = encoder('raster').line('Mesa 4').raw([0x1d, 0x56, 0x41, 0x03]);
  if (cut) e = e.cut();
  if (kind === 'cut-then-pulse') e = encoder('raster').line('Caja').cut().pulse();
  if (kind === 'cut-then-text') e = encoder('raster').line('Caja').cut().line('Gracias');
  const ticket = e.encode();
  try {
    return { ticket: [...ticket], job: [...Calvezur.envelope(ticket)] };
  } catch (error) {
    return { ticket: [...ticket], error: `${error.name}: ${error.message}` };
  }
}

// Tickets as the encoder makes them; `holdsCutBytes`: its data holds 1D 56 00;
// `keptWhole`: it holds a command the envelope does not know, so every byte
// of it is kept, its own cut too, and GS V 0 follows.
const envelopeCases = [
  { id: 'raster', name: 'a raster image holding 1D 56 00, no cut', kind: 'raster', cut: false, holdsCutBytes: true },
  { id: 'raster-corte', name: 'a raster image holding 1D 56 00, then the cut', kind: 'raster', cut: true, holdsCutBytes: true },
  { id: 'columnas', name: 'a column-mode image holding 1D 56 00, no cut', kind: 'column', cut: false, holdsCutBytes: true },
  { id: 'columnas-corte', name: 'a column-mode image holding 1D 56 00, then the cut', kind: 'column', cut: true, holdsCutBytes: true },
  { id: 'imagen-final', name: 'a raster image holding 1D 56 00 as the last thing, no cut', kind: 'image-last', cut: false, holdsCutBytes: true },
  { id: 'imagen-final-corte', name: 'a raster image holding 1D 56 00 as the last thing, then the cut', kind: 'image-last', cut: true, holdsCutBytes: true },
  { id: 'qr', name: 'a QR code whose text holds 1D 56 00, no cut', kind: 'qr', cut: false, holdsCutBytes: true },
  { id: 'qr-corte', name: 'a QR code whose text holds 1D 56 00, then the cut', kind: 'qr', cut: true, holdsCutBytes: true },
  { id: 'pulso-corte', name: 'a drawer pulse, then the cut', kind: 'pulse-then-cut', cut: true },
  { id: 'pulso', name: 'a drawer pulse and no cut', kind: 'pulse-then-cut', cut: false },
  { id: 'columnas-576', name: 'a column-mode band 576 dots wide holding 1D 56 00, no cut', kind: 'column-576', cut: false, holdsCutBytes: true },
  { id: 'columnas-576-corte', name: 'a column-mode band 576 dots wide holding 1D 56 00, then the cut', kind: 'column-576', cut: true, holdsCutBytes: true },
  { id: 'qr-300', name: 'a QR code of 303 bytes holding 1D 56 00, no cut', kind: 'qr-300', cut: false, holdsCutBytes: true },
  { id: 'qr-300-corte', name: 'a QR code of 303 bytes holding 1D 56 00, then the cut', kind: 'qr-300', cut: true, holdsCutBytes: true },
  { id: 'crudo', name: 'a command the envelope does not know, no cut', kind: 'raw', cut: false, keptWhole: true },
  { id: 'crudo-corte', name: 'a command the envelope does not know, then the cut', kind: 'raw', cut: true, keptWhole: true },
  { id: 'crudo-imagen', name: 'an unknown command, then an image whose data ends in 1D 56 00, no cut', kind: 'raw-image', cut: false, holdsCutBytes: true, keptWhole: true },
  { id: 'crudo-imagen-corte', name: 'an unknown command, then an image whose data ends in 1D 56 00, then the cut', kind: 'raw-image', cut: true, holdsCutBytes: true, keptWhole: true },
  { id: 'crudo-qr', name: 'an unknown command, then a QR code whose data ends in 1D 56 00, no cut', kind: 'raw-qr', cut: false, holdsCutBytes: true, keptWhole: true },
  { id: 'crudo-qr-corte', name: 'an unknown command, then a QR code whose data ends in 1D 56 00, then the cut', kind: 'raw-qr', cut: true, holdsCutBytes: true, keptWhole: true },
  { id: 'crudo-barras', name: 'an unknown command, then a barcode whose data ends in 1D 56 00, no cut', kind: 'raw-barcode', cut: false, holdsCutBytes: true, keptWhole: true },
  { id: 'crudo-barras-corte', name: 'an unknown command, then a barcode whose data ends in 1D 56 00, then the cut', kind: 'raw-barcode', cut: true, holdsCutBytes: true, keptWhole: true },
  { id: 'dle-imagen', name: 'DLE DC4 7 m, then an image whose data ends in 1D 56 00, no cut', kind: 'dle-image', cut: false, holdsCutBytes: true },
  { id: 'dle-imagen-corte', name: 'DLE DC4 7 m, then an image whose data ends in 1D 56 00, then the cut', kind: 'dle-image', cut: true, holdsCutBytes: true },
  { id: 'barras-corte', name: 'a Code 128 barcode with no unknown command before it, then the cut: one cut', kind: 'barcode', cut: true, holdsCutBytes: true },
  { id: 'avance-corte', name: 'a final feed-and-cut (GS V 65 3): its feed kept', kind: 'feed-cut', cut: false, feedCut: true },
  { name: 'the cut, then a drawer pulse: refused', kind: 'cut-then-pulse', refused: true },
  { name: 'the cut, then more text: refused', kind: 'cut-then-text', refused: true },
];

const loopbackPages = [`http://${loopbackSiteAddress}/prueba.html`, `http://localhost:${loopbackSiteAddress.split(':')[1]}/prueba.html`];

// The prompt answered `delay` ms after the staff's click, in a window, with
// Permitir unless `answer` says otherwise. `resent`: whether the client must
// have sent the request a second time; only Chromium past the bridge's 8 s,
// or a first answer lost. `engines`: where the row runs, if not in both.
const promptCases = [
  { id: 'p3', name: 'pairing, Permitir after 3 s', action: 'pair', delay: 3000, meaning: 'paired', resent: { chromium: false, firefox: false } },
  { id: 'p9', name: 'pairing, Permitir after 9.5 s', action: 'pair', delay: 9500, meaning: 'paired', resent: { chromium: true, firefox: false } },
  { id: 't6', name: 'the first ticket, Permitir after 6 s', action: 'print', delay: 6000, meaning: 'printed', resent: { chromium: false, firefox: false } },
  { id: 't12', name: 'the first ticket, Permitir after 12 s', action: 'print', delay: 12000, meaning: 'printed', resent: { chromium: true, firefox: false } },
  {
    id: 't2-perdida',
    name: 'the first ticket printed but its answer lost, Permitir after 2 s',
    action: 'print',
    delay: 2000,
    loseFirstAnswer: true,
    meaning: 'already-printed',
    resent: { chromium: true, firefox: true },
  },
  {
    // Firefox's prompt has no x of its own.
    id: 'x9',
    name: 'pairing, the prompt closed with its x after 9.5 s',
    action: 'pair',
    delay: 9500,
    answer: 'close',
    meaning: 'unreachable',
    resent: { chromium: false },
    engines: ['chromium'],
  },
  {
    // Both fail the request at once, still asking (Chromium shows its
    // prompt, Firefox none): the page says so within a second, unanswered.
    id: 'sin-puente',
    name: 'pairing with the bridge not running: no answer, within a second',
    action: 'pair',
    bridgeStopped: true,
    answer: null,
    meaning: 'unreachable',
    resent: { chromium: false, firefox: false },
  },
];

before(async () => {
  requireLoopbackOnly();
  const executable = process.env.CALVEZUR_BRIDGE;
  assert.ok(executable, 'CALVEZUR_BRIDGE must name the bridge executable');

  bridge = new Bridge(executable);
  const started = await startBridge();
  const [printerHost, printerPort] = started.printerAddress.split(':');
  assert.match(printerHost, /^127\./, 'the bridge must be built with its printer on loopback');
  printer = new FakePrinter(printerHost, Number(printerPort));
  await printer.start();
  site = await startSite(siteFiles);
  loopbackSite = await startLoopbackSite(testPageIn(''));
});

after(async () => {
  // Stopped only where a case stops it itself: any other end is a crash.
  const ranThroughout = bridge && !bridge.exited && bridge.unexpectedExits.length === 0;
  await bridge?.stop();
  await printer?.stop();
  await site?.stop();
  await loopbackSite?.stop();
  if (bridge) process.stderr.write(`--- bridge console ---\n${bridge.earlierConsoles}${bridge.console}`);
  assert.ok(ranThroughout, `the bridge ended during the test: ${JSON.stringify(bridge?.unexpectedExits)}`);
});

for (const engineName of ['chromium', 'firefox']) {
  describe(engineName, () => {
    let engine;
    // Job ids are spent for the bridge's whole run, so each engine has its own.
    const id = (name) => `${engineName}-${name}`;

    before(async () => {
      engine = await launch(engineName);
    });
    after(async () => {
      await engine?.close();
    });

    test('pairing, with the code typed as text', async (t) => {
      t.diagnostic(`${engine.version}, puppeteer-core ${puppeteerVersion}`);
      const before = printer.connections.length;
      const page = await openPage(engine, testPage, 'granted');
      try {
        const { tab } = page;
        assert.equal(await permissionIn(tab), 'granted');
        assert.match(await evaluate(tab, 'the permission shown', () => document.getElementById('permiso').textContent), permissionWords.granted);
        assert.deepEqual(
          await evaluate(tab, 'the script\'s fields', () => Object.keys(window.Calvezur).sort()),
          declaredExports,
          'window.Calvezur has other fields than calvezur.d.ts declares',
        );
        for (const row of pairingCases) {
          await t.test(row.name, async () => {
            const typed = row.typed();
            assertWords(await pair(tab, typed), row.meaning);
            const answer = saw('checkPairing', await evaluate(tab, 'Calvezur.checkPairing', (c) => window.Calvezur.checkPairing(c), typed));
            assert.equal(answer.status, row.status);
            assert.equal(answer.meaning, row.meaning);
          });
        }
        await t.test('the code given as a number', async () => {
          const answer = saw('checkPairing', await evaluate(tab, 'Calvezur.checkPairing', (c) => window.Calvezur.checkPairing(Number(c)), code));
          assert.equal(answer.meaning, 'not-paired');
          assert.match(answer.error, /as text/);
        });
        if (page.network) {
          const preflight = page.network.preflightOf(`${bridgeUrl}/estado`);
          assert.ok(preflight, 'Chromium made no preflight of its own');
          assert.equal(preflight.from, '127.0.0.1:17853');
          assert.equal(preflight.status, 204);
        }
        await assertNothingPrinted(before);
      } finally {
        await page.close();
      }
    });

    test('the test ticket arrives byte for byte; the same order again is refused', async () => {
      const page = await openPage(engine, testPage, 'granted');
      try {
        const { tab, network } = page;
        assertWords(await pair(tab, code), 'paired');
        const before = printer.connections.length;
        const printed = await printTestTicket(tab, id('prueba-1'));
        assertWords(printed, 'printed');
        await assertPrintedOnce(before, printed.job);

        // What the encoder and the envelope made: ESC @, ESC B 1 3, the
        // encoder's own start, its Spanish text in code page 858 (selected
        // with ESC t 19), and exactly one cut at the end.
        const job = Buffer.from(printed.job);
        assert.ok(job.subarray(0, 6).equals(Buffer.from([0x1b, 0x40, 0x1b, 0x42, 0x01, 0x03])));
        assert.ok(job.subarray(6, 8).equals(Buffer.from([0x1b, 0x40])), 'the encoder\'s own ESC @ was not kept');
        assert.ok(job.subarray(-3).equals(jobSuffix));
        assert.equal(job.indexOf(Buffer.from([0x1d, 0x56])), job.length - 3, 'more than one cut');
        assert.ok(job.includes(Buffer.from([0x1b, 0x74, 19])), 'code page 858 is never selected');
        for (const text of ['Año: ñ Ñ á é í ó ú ü', '¿Todo bien? ¡Sí!', '2 cafés con leche', '5,50 €']) {
          assert.ok(job.includes(cp858(text)), `"${text}" is not in the job in code page 858`);
        }
        assert.ok(!job.includes(Buffer.from('ñ', 'utf8')), 'UTF-8 in the job');

        if (network) {
          const preflight = network.preflightOf(`${bridgeUrl}/imprimir`);
          assert.ok(preflight, 'Chromium made no preflight of its own');
          assert.equal(preflight.from, '127.0.0.1:17853');
          assert.equal(preflight.status, 204);
          assert.deepEqual(preflight.requestedHeaders.split(',').sort(), ['content-type', 'x-calvezur', 'x-job']);
        }

        assertWords(await clickFor(tab, '#imprimir'), 'already-sent');
        // The order number typed made the job id.
        assert.equal((await clientPrint(tab, jobIdFor(id('prueba-1')), printed.job)).status, 409);
        await assertNothingPrinted(before + 1);
      } finally {
        await page.close();
      }
    });

    test('the example in docs/api.md prints, its Spanish in code page 858', async () => {
      assert.ok(docsExample, 'docs/api.md has no example with the encoder and the envelope');
      assert.ok(docsExample.includes(`'${docsExampleRef}'`), `the example has no order ${docsExampleRef}`);
      const page = await openPage(engine, testPage, 'granted');
      try {
        const before = printer.connections.length;
        // The example's order, made this engine's own: ids are spent for
        // the bridge's whole run.
        const orderRef = `${docsExampleRef} (${engineName})`;
        const example = docsExample.replaceAll(`'${docsExampleRef}'`, JSON.stringify(orderRef));
        const { answer, shown } = await evaluate(
          page.tab,
          'the example',
          ([source, c]) => {
            const AsyncFunction = (async () => {}).constructor;
            return new AsyncFunction(
              'code',
              `${source}\nreturn { answer, shown: document.getElementById('resultado').textContent };`,
            )(c);
          },
          [example, code],
        );
        assert.deepEqual(saw('print', answer), { status: 204, meaning: 'printed', mayResend: false });
        assert.equal(shown, mensaje(answer));
        const jobs = await printer.settled();
        assert.equal(jobs.length, before + 1, 'the printer was not reached exactly once');
        const job = jobs.at(-1);
        assert.ok(job.subarray(0, 8).equals(Buffer.from([0x1b, 0x40, 0x1b, 0x42, 0x01, 0x03, 0x1b, 0x40])));
        assert.equal(job.indexOf(Buffer.from([0x1d, 0x56])), job.length - 3, 'not one cut, at the end');
        for (const text of ['Mesa 4', '2 cafés con leche', 'jamón', '3,00 €']) {
          assert.ok(job.includes(cp858(text)), `"${text}" is not in the job in code page 858`);
        }
        // Its job id was the order's.
        assert.equal((await clientPrint(page.tab, jobIdFor(orderRef), job)).meaning, 'already-sent');
        await assertNothingPrinted(before + 1);
      } finally {
        await page.close();
      }
    });

    test('the client imported as an ES module pairs and prints, and sets no global', async () => {
      const page = await openPage(engine, modulePage, 'granted');
      try {
        const { tab } = page;
        await within(10000, 'the page\'s module', tab.waitForFunction(() => window.tienda, { timeout: 0 }));
        const loaded = await evaluate(tab, 'the module', () => ({
          exported: [...window.tienda.exported].sort(),
          version: window.tienda.version,
          endpoint: window.tienda.endpoint,
          global: typeof window.Calvezur,
        }));
        assert.deepEqual(loaded.exported, declaredExports, 'the module exports other names than calvezur.d.ts declares');
        assert.deepEqual(loaded, { exported: declaredExports, version: projectVersion, endpoint: bridgeUrl, global: 'undefined' });
        assert.equal(saw('permission', await evaluate(tab, 'localNetworkPermission', () => window.tienda.permission())), 'granted');
        assert.equal(await evaluate(tab, 'pairingCode', (c) => window.tienda.code(` ${c.slice(0, 3)} ${c.slice(3)} `), code), code);

        const before = printer.connections.length;
        assert.deepEqual(saw('checkPairing', await evaluate(tab, 'checkPairing', (c) => window.tienda.pair(c), code)), {
          status: 204,
          meaning: 'paired',
          mayResend: false,
        });
        const printed = await evaluate(tab, 'print', ([c, orderId]) => window.tienda.printOrder(c, orderId), [code, id('modulo-1')]);
        assert.deepEqual(saw('print', printed.answer), { status: 204, meaning: 'printed', mayResend: false });
        const job = Buffer.from(printed.job);
        // The envelope with the page's two short beeps, then the encoder's
        // own ESC @; its Spanish in code page 858.
        assert.ok(job.subarray(0, 8).equals(Buffer.from([0x1b, 0x40, 0x1b, 0x42, 0x02, 0x02, 0x1b, 0x40])));
        assert.ok(job.includes(cp858('1 café con leche       1,50 €')));
        await assertPrintedOnce(before, job);

        const again = await evaluate(tab, 'print', ([c, orderId]) => window.tienda.printOrder(c, orderId), [code, id('modulo-1')]);
        assert.deepEqual(saw('print', again.answer), { status: 409, meaning: 'already-sent', mayResend: false });

        // Refused as malformed by the client, as the bridge would, each
        // with its reason: a ticket without the envelope's start, an id the
        // bridge would refuse.
        for (const [orderId, bytes, reason] of [
          [id('modulo-sin-sobre'), [0x41, 0x0a, 0x1d, 0x56, 0x00], /^the job must start with 1B 40 1B 42/],
          ['Pedido 1', [...job], /^the job id holds "P" at 0/],
        ]) {
          const answer = saw('print', await evaluate(tab, 'print', ([c, o, b]) => window.tienda.printBytes(c, o, b), [code, orderId, bytes]));
          assert.deepEqual({ ...answer, error: undefined }, { status: 400, meaning: 'malformed', mayResend: false, error: undefined }, orderId);
          assert.match(answer.error, reason);
        }
        await assertNothingPrinted(before + 1);
      } finally {
        await page.close();
      }
    });

    test('a site bundled with esbuild, the client imported by its package name, prints', async () => {
      const page = await openPage(engine, bundledPage, 'granted');
      try {
        const { tab } = page;
        await within(10000, 'the bundle', tab.waitForFunction(() => window.tienda, { timeout: 0 }));
        // envelope([A, LF]): ESC @ ESC B 1 3, the two bytes, GS V 0.
        assert.equal(
          await evaluate(tab, 'status', () => window.tienda.status()),
          `Calvezur ${projectVersion} at ${bridgeUrl} (true), 11 bytes: Allowed.`,
        );
        const before = printer.connections.length;
        const orderId = id('empaquetado-1');
        const printOrder = (typed) => evaluate(tab, 'printOrder', ([c, o]) => window.tienda.printOrder(c, o), [typed, orderId]);
        assert.equal(await printOrder(` ${code} `), 'Printed: check the paper.');
        const jobs = await printer.settled();
        assert.equal(jobs.length, before + 1, 'the printer was not reached exactly once');
        const job = jobs.at(-1);
        assert.ok(job.subarray(0, 8).equals(Buffer.from([0x1b, 0x40, 0x1b, 0x42, 0x02, 0x02, 0x1b, 0x40])));
        assert.ok(job.includes(Buffer.from(`Pedido ${orderId}`)));
        assert.ok(job.subarray(-3).equals(jobSuffix));
        assert.equal(await printOrder(code), 'Already sent: not printed twice.');
        assert.equal(await printOrder(wrongCode), 'Not paired.');
        assert.equal(await printOrder('12345'), 'Type the six digits in the Calvezur window.');
        await assertNothingPrinted(before + 1);
      } finally {
        await page.close();
      }
    });

    test('a printer refusing connections: 503 in words, then the same order prints', async () => {
      const page = await openPage(engine, testPage, 'granted');
      try {
        const { tab } = page;
        assertWords(await pair(tab, code), 'paired');
        const before = printer.connections.length;
        await printer.stop();
        try {
          assertWords(await printTestTicket(tab, id('prueba-2')), 'printer-unreachable');
        } finally {
          await printer.start();
        }
        const printed = await printTestTicket(tab, id('prueba-2'));
        assertWords(printed, 'printed');
        await assertPrintedOnce(before, printed.job);
      } finally {
        await page.close();
      }
    });

    // Each row: what the printer does, the retries asked for, and what the
    // client must answer after how many attempts. Only 503 is sent again,
    // 5 s and then 10 s after the answer before.
    test('print with retries: 503 sent again, 5 and 10 s apart; nothing else sent again', async (t) => {
      const page = await openPage(engine, testPage, 'granted');
      const { tab } = page;
      const sendWithRetries = (jobId, retries, failAfterAnswer = false, onRetryThrows = false) =>
        within(
          60000,
          'Calvezur.print with retries',
          tab.evaluate(printWithRetries, [code, jobId, [...largestJob], retries, failAfterAnswer, onRetryThrows]),
        );
      const assertSpacing = (sent, waits, delays) => {
        assert.equal(sent.length, delays.length + 1, `attempts at ${sent.map(Math.round)} ms`);
        assert.deepEqual(waits.map(({ retry, delayMs }) => ({ retry, delayMs })), delays.map((delayMs, i) => ({ retry: i + 1, delayMs })));
        delays.forEach((delayMs, i) => {
          const gap = sent[i + 1] - sent[i];
          // A 503 from a printer that refuses comes at once; the bound
          // above leaves room for a busy machine, and stays short of the
          // next wait's length.
          assert.ok(gap >= delayMs && gap < delayMs + 3000, `resend ${i + 1} came ${Math.round(gap)} ms after the attempt before`);
        });
      };
      try {
        await t.test('the printer back before the first resend: printed, once', async () => {
          const before = printer.connections.length;
          await printer.stop();
          const restart = new Promise((resolve) => setTimeout(resolve, 2000)).then(() => printer.start());
          let made;
          try {
            made = await sendWithRetries(id('reintento-1'), 3);
          } finally {
            await restart;
          }
          assert.deepEqual(saw('print', made.answer), { status: 204, meaning: 'printed', mayResend: false, retried: 1 });
          assertSpacing(made.sent, made.waits, [5000]);
          await assertPrintedOnce(before, largestJob);
          // The same id again is refused at once, not retried.
          const again = await sendWithRetries(id('reintento-1'), 3);
          assert.deepEqual(saw('print', again.answer), { status: 409, meaning: 'already-sent', mayResend: false });
          assert.equal(again.sent.length, 1);
          await assertNothingPrinted(before + 1);
        });

        await t.test('an onRetry that throws: the resend after 503 still goes, and prints', async () => {
          const before = printer.connections.length;
          await printer.stop();
          const restart = new Promise((resolve) => setTimeout(resolve, 2000)).then(() => printer.start());
          let made;
          try {
            made = await sendWithRetries(id('reintento-lanza'), 1, false, true);
          } finally {
            await restart;
          }
          assert.deepEqual(saw('print', made.answer), { status: 204, meaning: 'printed', mayResend: false, retried: 1 });
          assertSpacing(made.sent, made.waits, [5000]);
          await assertPrintedOnce(before, largestJob);
        });

        await t.test('the printer off throughout: 503 after the resends asked for', async () => {
          const before = printer.connections.length;
          await printer.stop();
          let made;
          try {
            made = await sendWithRetries(id('reintento-2'), 2);
          } finally {
            await printer.start();
          }
          assert.deepEqual(saw('print', made.answer), { status: 503, meaning: 'printer-unreachable', mayResend: true, retried: 2 });
          assertSpacing(made.sent, made.waits, [5000, 10000]);
          await assertNothingPrinted(before);
        });

        await t.test('a fetch that fails after the ticket printed: never sent again', async () => {
          const before = printer.connections.length;
          const made = await sendWithRetries(id('reintento-3'), 3, true);
          assert.deepEqual(saw('print', made.answer), { status: 0, meaning: 'unreachable', mayResend: false, error: 'Failed to fetch' });
          assertSpacing(made.sent, made.waits, []);
          await assertPrintedOnce(before, largestJob);
        });

        await t.test('a printer that resets mid-ticket: uncertain, never sent again', async () => {
          const before = printer.connections.length;
          printer.mode = 'resets';
          let made;
          try {
            made = await sendWithRetries(id('reintento-4'), 3);
          } finally {
            printer.mode = 'reads';
          }
          assert.deepEqual(saw('print', made.answer), { status: 502, meaning: 'uncertain', mayResend: false });
          assertSpacing(made.sent, made.waits, []);
          const jobs = await printer.settled();
          assert.equal(jobs.length, before + 1, 'the printer was not reached exactly once');
        });
      } finally {
        await page.close();
      }
    });

    test('jobIdFor: the ids worked out under node, and a hostile order reference prints once', async () => {
      const page = await openPage(engine, testPage, 'granted');
      try {
        const { tab } = page;
        const ids = await evaluate(
          tab,
          'Calvezur.jobIdFor',
          ([source, refs]) => {
            const rebuilt = new Function(`return ${source}`)();
            return refs.map((ref) => window.Calvezur.jobIdFor(rebuilt(ref)));
          },
          [rebuiltRef.toString(), jobIdCases.map(transferable)],
        );
        jobIdCases.forEach((row, i) => assert.equal(ids[i], expectedJobId(row), row.name));

        const before = printer.connections.length;
        const ref = `${engineName}: Pedido #A-17/3\r\nX-Job: otro\u0000 <b>ñ</b> \ud800`;
        const sendTwice = ([source, c, r, bytes]) => {
          const jobId = window.Calvezur.jobIdFor(new Function(`return ${source}`)()(r));
          const job = new Uint8Array(bytes);
          return (async () => ({ jobId, first: await window.Calvezur.print(c, jobId, job), second: await window.Calvezur.print(c, jobId, job) }))();
        };
        const sent = await evaluate(tab, 'printing twice', sendTwice, [rebuiltRef.toString(), code, transferable({ ref }), [...largestJob]]);
        assert.equal(sent.jobId, jobIdFor(ref));
        assert.deepEqual(saw('print', sent.first), { status: 204, meaning: 'printed', mayResend: false });
        assert.deepEqual(saw('print', sent.second), { status: 409, meaning: 'already-sent', mayResend: false });
        await assertPrintedOnce(before, largestJob);
      } finally {
        await page.close();
      }
    });

    test('the largest job, every byte value in it: 503, then 204 with its bytes unchanged', async () => {
      const page = await openPage(engine, testPage, 'granted');
      try {
        const { tab } = page;
        const before = printer.connections.length;
        await printer.stop();
        try {
          assert.deepEqual(await clientPrint(tab, id('pedido-grande'), largestJob), {
            status: 503,
            meaning: 'printer-unreachable',
            mayResend: true,
          });
        } finally {
          await printer.start();
        }
        assert.deepEqual(await clientPrint(tab, id('pedido-grande'), largestJob), {
          status: 204,
          meaning: 'printed',
          mayResend: false,
        });
        await assertPrintedOnce(before, largestJob);
      } finally {
        await page.close();
      }
    });

    test('a printer that resets mid-ticket: uncertain in words, and the order is spent', async () => {
      const page = await openPage(engine, testPage, 'granted');
      try {
        const { tab } = page;
        assertWords(await pair(tab, code), 'paired');
        // A long ticket from the same encoder, so the printer's reset comes
        // while the bridge is still writing.
        const longJob = await evaluate(tab, 'a long ticket', () => {
          let encoder = new ReceiptPrinterEncoder({ language: 'esc-pos', columns: 42 }).initialize().codepage('cp858');
          for (let line = 1; line <= 1400; line++) encoder = encoder.line(`${line}: café con leche y tostada, 3,00 €`);
          return [...Calvezur.envelope(encoder.cut().encode())];
        });
        assert.ok(longJob.length > 48000 && longJob.length <= 65536, `the long ticket is ${longJob.length} bytes`);

        const before = printer.connections.length;
        printer.mode = 'resets';
        let shown;
        try {
          await evaluate(tab, 'clearing the answer', () => document.getElementById('resultado').removeAttribute('data-meaning'));
          const answer = saw('print', await evaluate(tab, 'enviar', ([orderId, job]) => enviar(orderId, new Uint8Array(job)), [id('pedido-largo'), longJob]));
          assert.deepEqual(answer, { status: 502, meaning: 'uncertain', mayResend: false });
          shown = await readAnswer(tab);
        } finally {
          printer.mode = 'reads';
        }
        assertWords(shown, 'uncertain');
        const jobs = await printer.settled();
        assert.equal(jobs.length, before + 1);
        assert.ok(jobs.at(-1).length < longJob.length, 'the whole ticket reached a printer that reset');
        assert.ok(Buffer.from(longJob).subarray(0, jobs.at(-1).length).equals(jobs.at(-1)), 'the printer got other bytes');

        await evaluate(tab, 'clearing the answer', () => document.getElementById('resultado').removeAttribute('data-meaning'));
        saw('print', await evaluate(tab, 'enviar', ([orderId, job]) => enviar(orderId, new Uint8Array(job)), [id('pedido-largo'), longJob]));
        assertWords(await readAnswer(tab), 'already-sent');
        await assertNothingPrinted(before + 1);
      } finally {
        await page.close();
      }
    });

    test('the envelope takes up to the bridge\'s bound and refuses a byte more, with nothing sent', async (t) => {
      const page = await openPage(engine, testPage, 'granted');
      const { tab } = page;
      try {
        // An encoder's output with no cut: the envelope adds ESC @ ESC B n t
        // (6 bytes) and GS V 0 (3), so 65527 bytes make a job of 65536.
        for (const [length, fits] of [[65527, true], [65528, false]]) {
          await t.test(`${length} bytes of ticket`, async () => {
            const before = printer.connections.length;
            const made = await evaluate(tab, 'Calvezur.envelope', (n) => {
              try {
                return { job: [...Calvezur.envelope(new Uint8Array(n).fill(0x41))] };
              } catch (error) {
                return { error: `${error.name}: ${error.message}` };
              }
            }, length);
            if (!fits) {
              assert.match(made.error, /^RangeError: .*65536/);
              await assertNothingPrinted(before);
              return;
            }
            assert.equal(made.job.length, 65536);
            assert.equal((await clientPrint(tab, id(`pedido-${length}`), made.job)).status, 204);
            await assertPrintedOnce(before, made.job);
          });
        }
      } finally {
        await page.close();
      }
    });

    test('a query as browsers send it, unescaped brackets and a lone %, still prints', async () => {
      const page = await openPage(engine, testPage, 'granted');
      try {
        const { tab, network } = page;
        const before = printer.connections.length;
        const url = `${bridgeUrl}/imprimir?mesa=[3]&nota=|{}^&descuento=10%`;
        const result = await evaluate(tab, 'fetch', rawPrint, [url, code, id('pedido-query'), [...largestJob]]);
        assert.deepEqual(result, { status: 204 });
        if (network) {
          // Chromium sent the query as written: the bridge saw it unescaped.
          const preflight = network.preflights.find((p) => p.url.startsWith(`${bridgeUrl}/imprimir?`));
          assert.ok(preflight, 'Chromium made no preflight of its own');
          assert.match(preflight.url, /\?mesa=\[3\]&nota=\|\{\}\^&descuento=10%$/);
          assert.equal(preflight.status, 204);
        }
        await assertPrintedOnce(before, largestJob);
      } finally {
        await page.close();
      }
    });

    test('refused before any print', async (t) => {
      // One job id for every refused attempt: at the end it must still
      // print, so no refusal spent it.
      const jobId = id('pedido-rechazado');
      const refused = Buffer.concat([largestJob.subarray(0, 300), jobSuffix]);

      for (const row of refusalCases) {
        await t.test(row.name, async () => {
          const before = printer.connections.length;
          const page = await openPage(engine, `${row.origin}/prueba.html`, row.permission);
          try {
            const { tab, network } = page;
            const state = await permissionIn(tab);
            assert.equal(state, row.permission ?? 'prompt');
            assert.match(await evaluate(tab, 'the permission shown', () => document.getElementById('permiso').textContent), permissionWords[state]);

            // A request that waits on the prompt is given 3 s to show that
            // it waits; one that fails has the usual bound.
            const pending = row.outcome[engineName] === 'pending';
            if (row.url.startsWith(bridgeUrl)) {
              // The page's own pairing meets the same refusal, in words.
              await typeInto(tab, '#codigo', code);
              if (pending) {
                await within(5000, 'clicking #emparejar', tab.click('#emparejar'));
                assert.ok((await settledWithin(3000, readAnswer(tab))).pending, 'the pairing did not wait on the prompt');
                assert.match(
                  await evaluate(tab, 'the page while it waits', () => document.getElementById('resultado').textContent),
                  /Si el navegador pregunta, pulsa Permitir\./,
                );
              } else {
                assertWords(await clickFor(tab, '#emparejar'), 'unreachable');
              }
            }
            const sending = [row.url, code, jobId, [...refused]];
            if (pending) {
              const settled = await settledWithin(3000, tab.evaluate(rawPrint, sending));
              assert.deepEqual(settled, { pending: true }, 'the request did not wait on the prompt');
            } else {
              assert.deepEqual(await evaluate(tab, 'fetch', rawPrint, sending), { status: 0, error: fetchFailure[engineName] });
            }
            if (network) {
              const reason = row.chromium(network, row.url);
              assert.equal((await network.failureOf(row.url)).corsError, reason);
            }
            await assertNothingPrinted(before);
          } finally {
            await page.close();
          }
          await assertNothingPrinted(before);
        });
      }

      await t.test('the job id refused above still prints from the shop page', async () => {
        const before = printer.connections.length;
        const page = await openPage(engine, testPage, 'granted');
        try {
          assert.equal((await clientPrint(page.tab, jobId, refused)).status, 204);
          await assertPrintedOnce(before, refused);
        } finally {
          await page.close();
        }
      });
    });

    test('the site\'s own setup: its Content Security Policy, a frame on another site', async (t) => {
      for (const row of siteSetupCases) {
        await t.test(row.name, async () => {
          const before = printer.connections.length;
          const page = await openPage(engine, row.url, 'granted');
          try {
            const where = row.framed
              ? await within(10000, 'the frame', page.tab.waitForFrame((f) => f.url() === testPage))
              : page.tab;
            await within(10000, 'the client in the page', where.waitForFunction(() => window.Calvezur, { timeout: 0 }));
            const jobId = id(`pedido-${row.id}`);
            const answer = saw('print', await within(
              30000,
              'Calvezur.print',
              where.evaluate(
                ([c, jobId, b]) => window.Calvezur.print(c, jobId, new Uint8Array(b)),
                [code, jobId, [...largestJob]],
              ),
            ));
            if (typeof row.prints === 'boolean' ? row.prints : row.prints[engineName]) {
              assert.equal(answer.status, 204, JSON.stringify(answer));
              await assertPrintedOnce(before, largestJob);
            } else {
              assert.deepEqual(answer, {
                status: 0,
                meaning: 'unreachable',
                mayResend: false,
                error: fetchFailure[engineName],
              });
              await assertNothingPrinted(before);
            }
          } finally {
            await page.close();
          }
        });
      }
    });

    test('the bridge stopped, then started again with a new code', async () => {
      const page = await openPage(engine, testPage, 'granted');
      try {
        const { tab } = page;
        assertWords(await pair(tab, code), 'paired');
        const before = printer.connections.length;
        const oldCode = code;
        await bridge.stop();
        try {
          assertWords(await clickFor(tab, '#emparejar'), 'unreachable');
          const answer = await clientPrint(tab, id('pedido-sin-puente'), largestJob);
          assert.deepEqual(answer, { status: 0, meaning: 'unreachable', mayResend: false, error: fetchFailure[engineName] });
        } finally {
          await startBridge(oldCode);
        }
        // The page still holds the code of the bridge's last run.
        assert.deepEqual(await clientPrint(tab, id('pedido-sin-puente'), largestJob, oldCode), {
          status: 403,
          meaning: 'not-paired',
          mayResend: false,
        });
        assertWords(await pair(tab, oldCode), 'not-paired');
        assertWords(await pair(tab, code), 'paired');
        await assertNothingPrinted(before);
      } finally {
        await page.close();
      }
    });

    // The bridge's port taken by a stand-in that drops the connection, the
    // real bridge stopped meanwhile; the stand-in hands each ticket to the
    // fake printer. Each row: what the first print request meets, and what
    // print with recover answers.
    test('print with recover: a connection dropped, /estado asked, the same id sent once more', async (t) => {
      const standInCode = '123456';
      const rows = [
        {
          name: 'dropped after printing: 409, already printed, printed once',
          bridge: { script: ['drop-after'] },
          answer: { status: 409, meaning: 'already-printed', mayResend: false, resent: true, recovery: 'resent' },
          printed: true,
        },
        {
          name: 'dropped before printing: the resend prints it',
          bridge: { script: ['drop-before'] },
          answer: { status: 204, meaning: 'printed', mayResend: false, resent: true, recovery: 'resent' },
          printed: true,
        },
        {
          name: 'restarted after printing: 403, nothing sent again, and the page says to look at the paper',
          bridge: { script: ['drop-after'], restartOnDrop: '654321' },
          answer: { status: 403, meaning: 'not-paired', mayResend: false, recovery: 'restarted' },
          printed: true,
          shown: /^No emparejado: Calvezur se ha cerrado y se ha vuelto a abrir.*Mira el papel/,
        },
      ];
      const page = await openPage(engine, testPage, 'granted');
      await bridge.stop();
      try {
        for (const [i, row] of rows.entries()) {
          await t.test(row.name, async () => {
            const before = printer.connections.length;
            const standIn = new StandInBridge({
              code: standInCode,
              origin: shopOrigin,
              printer: { host: printer.host, port: printer.port },
              port: 17853,
              ...row.bridge,
            });
            await standIn.start();
            try {
              const made = await evaluate(
                page.tab,
                'Calvezur.print with recover',
                ([c, jobId, b]) =>
                  window.Calvezur.print(c, jobId, new Uint8Array(b), { recover: true }).then((answer) => ({
                    answer,
                    shown: window.Calvezur.mensaje(answer),
                  })),
                [standInCode, id(`recuperado-${i}`), [...largestJob]],
              );
              assert.deepEqual(saw('print', made.answer), row.answer, JSON.stringify(standIn.log));
              if (row.shown) assert.match(made.shown, row.shown);
              await assertPrintedOnce(before, largestJob);
              assert.ok(standIn.count('/estado') >= 1, JSON.stringify(standIn.log));
              const resends = standIn.log.filter((entry) => entry.jobId !== undefined && !entry.did.startsWith('dropped'));
              assert.equal(resends.length, row.answer.recovery === 'resent' ? 1 : 0, JSON.stringify(standIn.log));
            } finally {
              await standIn.stop();
            }
          });
        }
      } finally {
        await page.close();
        await startBridge(code);
      }
    });

    test('envelope refuses what is not a ticket\'s bytes, and print a job with nothing to print', async () => {
      const page = await openPage(engine, testPage, 'granted');
      try {
        const before = printer.connections.length;
        const made = await evaluate(page.tab, 'envelope and print', async (c) => {
          const encoder = () => new ReceiptPrinterEncoder({ language: 'esc-pos', columns: 42 }).initialize();
          const ticket = encoder().line('Mesa 4').cut().encode();
          const frame = document.body.appendChild(document.createElement('iframe'));
          const tries = {
            'the encoder, .encode() forgotten': () => encoder().line('Mesa 4').cut(),
            undefined: () => undefined,
            'a Promise': () => Promise.resolve(ticket),
            'a Blob': () => new Blob([ticket]),
            'a DataView': () => new DataView(ticket.buffer),
            'an empty ticket': () => new Uint8Array(0),
            'the encoder\'s start and cut only': () => encoder().cut().encode(),
            'a Uint8Array of another frame': () => new frame.contentWindow.Uint8Array(ticket),
          };
          const results = {};
          for (const [name, make] of Object.entries(tries)) {
            try {
              results[name] = { length: window.Calvezur.envelope(make()).length };
            } catch (error) {
              results[name] = { error: `${error.name}: ${error.message}` };
            }
          }
          const blank = new Uint8Array([0x1b, 0x40, 0x1b, 0x42, 0x01, 0x03, 0x1d, 0x56, 0x00]);
          return { results, expected: window.Calvezur.envelope(ticket).length, blank: await window.Calvezur.print(c, 'pedido-en-blanco', blank) };
        }, code);
        const { results } = made;
        assert.match(results['the encoder, .encode() forgotten'].error, /^TypeError: .*did you forget \.encode\(\)\?/);
        assert.match(results.undefined.error, /^TypeError: .*not undefined$/);
        assert.match(results['a Promise'].error, /^TypeError: .*not a Promise: did you forget await\?/);
        assert.match(results['a Blob'].error, /^TypeError: .*not a Blob/);
        assert.match(results['a DataView'].error, /^TypeError: .*not a DataView/);
        assert.match(results['an empty ticket'].error, /^Error: .*ticket is empty/);
        assert.match(results['the encoder\'s start and cut only'].error, /^Error: .*nothing to print/);
        assert.deepEqual(results['a Uint8Array of another frame'], { length: made.expected });
        assert.deepEqual({ ...saw('print', made.blank), error: undefined }, { status: 400, meaning: 'malformed', mayResend: false, error: undefined });
        assert.match(made.blank.error, /nothing to print/);
        await assertNothingPrinted(before);
      } finally {
        await page.close();
      }
    });

    test('the envelope keeps the ticket\'s bytes, 1D 56 in its data included, and refuses bytes after the cut', async (t) => {
      const page = await openPage(engine, testPage, 'granted');
      try {
        for (const row of envelopeCases) {
          await t.test(row.name, async () => {
            const before = printer.connections.length;
            const made = await evaluate(page.tab, 'the ticket and its envelope', encoderTicket, [row.kind, row.cut]);
            const ticket = Buffer.from(made.ticket);
            if (row.holdsCutBytes) {
              const data = row.cut ? ticket.subarray(0, ticket.lastIndexOf(jobSuffix)) : ticket;
              assert.ok(data.includes(jobSuffix), 'the ticket\'s data does not hold 1D 56 00');
            }
            if (row.refused) {
              assert.match(made.error, /^Error: Calvezur\.envelope: the ticket goes on after its last cut.*Put a drawer pulse before the cut/);
              await assertNothingPrinted(before);
              return;
            }
            assert.equal(made.error, undefined);
            // Only the encoder's cut at the end, and the line ends after it,
            // give way to the envelope's GS V 0, and only where every
            // command is known; every other byte stays.
            let kept = ticket;
            if (row.feedCut) kept = ticket.subarray(0, ticket.lastIndexOf(Buffer.from([0x1d, 0x56, 0x41])) + 4);
            if (row.cut) {
              let end = ticket.length;
              while ([0x0a, 0x0d].includes(ticket[end - 1])) end--;
              assert.ok(ticket.subarray(end - 3, end).equals(jobSuffix), 'the encoder put no cut at the end');
              if (!row.keptWhole) kept = ticket.subarray(0, end - 3);
            }
            const expected = Buffer.concat([Buffer.from([0x1b, 0x40, 0x1b, 0x42, 0x01, 0x03]), kept, jobSuffix]);
            assert.ok(Buffer.from(made.job).equals(expected), 'the envelope changed the ticket\'s bytes');
            assert.deepEqual(await clientPrint(page.tab, id(`pedido-sobre-${row.id}`), made.job), {
              status: 204,
              meaning: 'printed',
              mayResend: false,
            });
            await assertPrintedOnce(before, expected);
          });
        }
      } finally {
        await page.close();
      }
    });

    test('a page served from a loopback address is never asked, and the test page says so', async (t) => {
      for (const url of loopbackPages) {
        await t.test(url, async () => {
          const before = printer.connections.length;
          const page = await openPage(engine, url, null);
          try {
            const { tab } = page;
            assert.equal(await permissionIn(tab), 'not-needed');
            const shown = await evaluate(tab, 'the permission shown', () => document.getElementById('permiso').textContent);
            assert.match(shown, permissionWords['not-needed']);
            assert.doesNotMatch(shown, /Permitir/);
            // The bridge serves the ordering site only: a developer's copy
            // reaches it, unasked, and is refused, with no word of a prompt.
            await typeInto(tab, '#codigo', code);
            const answer = await clickFor(tab, '#emparejar');
            assertWords(answer, 'unreachable');
            assert.doesNotMatch(answer.text, /Permitir/);
            await assertNothingPrinted(before);
          } finally {
            await page.close();
          }
        });
      }
    });
  });

  // The real prompt, in a window, answered as the user would at several
  // delays on both sides of the bridge's 8 s read time-out, which Chromium's
  // connection opened before the prompt runs into.
  describe(`${engineName} in a window, the real prompt`, () => {
    let engine;
    const id = (name) => `${engineName}-ventana-${name}`;

    before(async () => {
      engine = await launch(engineName, { window: true });
    });
    after(async () => {
      await engine?.close();
    });

    for (const row of promptCases.filter((r) => !r.engines || r.engines.includes(engineName))) {
      test(row.name, async (t) => {
        t.diagnostic(engine.version);
        const before = printer.connections.length;
        const page = await openPage(engine, testPage, null);
        try {
          const { tab } = page;
          assert.equal(await permissionIn(tab), 'prompt');
          if (row.loseFirstAnswer) {
            // The first answer lost on its way back, as when the bridge's
            // answer is cut off: the ticket printed, the page saw a failure.
            await evaluate(tab, 'losing the first answer', () => {
              const realFetch = window.fetch;
              let calls = 0;
              window.fetch = async (...args) => {
                const response = await realFetch(...args);
                if (calls++ === 0) throw new TypeError('Failed to fetch');
                return response;
              };
            });
          }
          let button = '#emparejar';
          if (row.action === 'pair') {
            await typeInto(tab, '#codigo', code);
          } else {
            // The first ticket is the first request: the page keeps the code
            // from an earlier pairing, as the ordering page does.
            await evaluate(tab, 'the code kept', (c) => {
              pairedCode = c;
              document.getElementById('imprimir').disabled = false;
            }, code);
            await typeInto(tab, '#pedido', id(row.id));
            button = '#imprimir';
          }
          await within(5000, 'clearing the answer', tab.evaluate(() => document.getElementById('resultado').removeAttribute('data-meaning')));
          const answer = row.answer === undefined ? 'permitir' : row.answer;
          let shown;
          if (row.bridgeStopped) await bridge.stop();
          try {
            const clicked = Date.now();
            await within(5000, `clicking ${button}`, tab.click(button));
            if (answer) {
              await new Promise((resolve) => setTimeout(resolve, row.delay - (Date.now() - clicked)));
              assert.match(
                await evaluate(tab, 'the page while it waits', () => document.getElementById('resultado').textContent),
                /Si el navegador pregunta, pulsa Permitir\./,
                'the page did not wait for the answer',
              );
              engine.clickPrompt(answer);
            }
            shown = await readAnswer(tab);
            // Given back after the client's one look at the permission (1 s),
            // not held while nobody may be asked.
            if (!answer) assert.ok(Date.now() - clicked < 2000, `the answer took ${Date.now() - clicked} ms`);
          } finally {
            if (row.bridgeStopped) await startBridge(code);
          }
          assert.equal(
            await permissionIn(tab),
            answer === 'permitir' ? 'granted' : 'prompt',
            'the click missed the prompt\'s button',
          );
          assertWords(shown, row.meaning);
          const given = saw(row.action === 'pair' ? 'checkPairing' : 'print', await evaluate(tab, 'the client\'s answer', () => window.ultimaRespuesta));
          assert.equal(Boolean(given.resent), row.resent[engineName], `sent again: ${JSON.stringify(given)}`);
          if (row.action === 'pair') {
            await assertNothingPrinted(before);
          } else {
            await assertPrintedOnce(before, await evaluate(tab, 'reading the job', () => [...window.ultimoTrabajo]));
          }
        } finally {
          await page.close();
        }
      });
    }
  });
}

// The answers the client gave above, each as a typed constant of the kind
// its function declares: the compiler refuses one whose meaning, status,
// mayResend or other fields the declarations do not allow for it.
test('every answer the client gave is one calvezur.d.ts declares for its function', () => {
  const types = { checkPairing: 'CheckPairingAnswer', print: 'PrintAnswer', permission: 'LocalNetworkPermission' };
  const distinct = new Map(seenAnswers.map(({ kind, answer }) => [`${kind} ${JSON.stringify(answer)}`, { kind, answer }]));
  assert.ok(distinct.size > 0, 'no answers were seen');
  const lines = [
    `import type { ${Object.values(types).join(', ')} } from ${JSON.stringify(clientModule)};`,
    ...[...distinct.values()].map(
      ({ kind, answer }, i) => `export const seen${i}: ${types[kind]} = ${JSON.stringify(answer)};`,
    ),
  ];
  const dir = mkdtempSync(path.join(os.tmpdir(), 'calvezur-answers-'));
  try {
    writeFileSync(path.join(dir, 'seen.ts'), `${lines.join('\n')}\n`);
    writeFileSync(
      path.join(dir, 'tsconfig.json'),
      JSON.stringify({ extends: path.join(here, 'types/tsconfig.json'), files: ['seen.ts'] }),
    );
    try {
      execFileSync(path.join(here, 'node_modules/.bin/tsc'), ['-p', dir], { encoding: 'utf8', stdio: 'pipe' });
    } catch (error) {
      assert.fail(`answers the declarations do not allow:\n${error.stdout}${error.stderr}\n${lines.join('\n')}`);
    }
    const meanings = new Set([...distinct.values()].map(({ kind, answer }) => `${kind}:${answer.meaning ?? answer}`));
    process.stderr.write(`answers checked against calvezur.d.ts: ${[...meanings].sort().join(', ')}\n`);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
