// The client under node, with no browser: what it makes of order references
// and tickets before anything is sent, against docs/api.md's recipe and
// sentences, its words for each answer, that it never rejects outside a
// page, as under a site's server-side rendering, and its recovery after a
// failed request against a stand-in bridge on loopback.
// tests/browser/check-client runs it; the browser run checks the rest.
import { after, afterEach, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

import * as Calvezur from '@calvezur/client';
import ReceiptPrinterEncoder from '@point-of-sale/receipt-printer-encoder';

import { blankRefs, expectedJobId, jobIdCases } from './job-ids.mjs';
import { StandInBridge } from './stand-in-bridge.mjs';

const { checkPairing, envelope, jobIdFor, localNetworkPermission, mensaje, print } = Calvezur;
const validJobId = /^[a-z0-9-]{1,90}$/;
const code = '042915';
const job = envelope([0x41, 0x0a]);

describe('jobIdFor', () => {
  for (const row of jobIdCases) {
    test(row.name, () => {
      const id = jobIdFor(row.ref);
      assert.match(id, validJobId);
      assert.equal(id, expectedJobId(row));
      assert.equal(jobIdFor(row.ref), id, 'not the same id the second time');
    });
  }

  test('different references give different ids', () => {
    const byId = new Map();
    for (const row of jobIdCases) {
      const id = jobIdFor(row.ref);
      const other = byId.get(id);
      if (other) assert.equal(row.sameAs, other, `${row.name} and ${other} give ${id}`);
      else byId.set(id, row.name);
    }
  });

  for (const [name, ref] of [
    ['undefined', undefined],
    ['null', null],
    ['NaN', NaN],
    ['Infinity', Infinity],
    ['an object', { id: 7 }],
    ['an array', ['7']],
    ['a symbol', Symbol('7')],
  ]) {
    test(`refuses ${name}`, () => {
      assert.throws(() => jobIdFor(ref), { name: 'TypeError', message: /order reference must be text or a number/ });
    });
  }

  for (const [name, ref] of blankRefs) {
    test(`refuses a reference that is ${name}`, () => {
      assert.throws(() => jobIdFor(ref), { name: 'TypeError', message: /order reference is empty or only white space/ });
    });
  }

  test('never calls a hostile object\'s toString', () => {
    let calls = 0;
    const hostile = { toString: () => `${++calls}` };
    assert.throws(() => jobIdFor(hostile), TypeError);
    assert.equal(calls, 0);
  });
});

// docs/api.md's recipe for a server, run as it is written, gives the
// client's id for every reference: the table's, long ones among them, and
// references drawn from a mix of letters, signs, marks, blanks, other
// scripts and lone surrogates, up to 600 code units long.
const apiDoc = readFileSync(path.join(path.dirname(fileURLToPath(import.meta.url)), '../../docs/api.md'), 'utf8');
const docsRecipe = [...apiDoc.matchAll(/^```js\n([\s\S]*?)^```$/gm)]
  .map((block) => block[1])
  .find((block) => block.includes("createHash('sha256')") && block.includes('function jobIdFor('));

function drawnRefs(count) {
  const pieces = ['a', 'Z', '7', '0', '-', '#', ' ', '  ', '\t', '\n', 'ñ', 'n\u0303', 'É', '\u0301', 'İ', 'ß', 'ﬁ', '注文', '🍕', '\ud800', '\udc00', '\u00a0', '\u3000', '\ufeff', '\u200b', '/', '_', 'Ø', 'Ⅻ', '٣'];
  let seed = 0x9e3779b9;
  const next = () => {
    seed ^= seed << 13;
    seed ^= seed >>> 17;
    seed ^= seed << 5;
    return (seed >>> 0) / 2 ** 32;
  };
  const refs = [];
  for (let i = 0; i < count; i++) {
    let ref = '';
    const length = Math.floor(next() * next() * 600);
    while (ref.length < length) ref += pieces[Math.floor(next() * pieces.length)];
    refs.push(ref);
  }
  return refs;
}

describe('the job id recipe in docs/api.md', () => {
  const recipe = docsRecipe && new Function('require', `${docsRecipe}\nreturn jobIdFor;`)(createRequire(import.meta.url));
  const outcome = (make, ref) => {
    try {
      return make(ref);
    } catch (error) {
      return `${error.name}`;
    }
  };

  test('is there, as a js block with createHash', () => assert.ok(recipe, 'docs/api.md has no jobIdFor recipe'));
  test('gives the client\'s ids for the table, blank references refused by both', () => {
    for (const ref of [...jobIdCases.map((row) => row.ref), ...blankRefs.map(([, ref]) => ref)]) {
      assert.equal(outcome(recipe, ref), outcome(jobIdFor, ref), JSON.stringify(String(ref).slice(0, 80)));
    }
  });
  test('gives the client\'s ids for 3000 drawn references', () => {
    for (const ref of drawnRefs(3000)) {
      assert.equal(outcome(recipe, ref), outcome(jobIdFor, ref), JSON.stringify(ref));
    }
  });
});

// Each row breaks one of the bridge's rules, and the answer, given with no
// request, says which in words. The code is right, so only the job is wrong.
const malformedCases = [
  { name: 'a job id that is not text', jobId: 17, reason: /job id must be text, not number.*jobIdFor/ },
  { name: 'an empty job id', jobId: '', reason: /job id is empty.*jobIdFor/ },
  { name: 'a job id of 91 characters', jobId: 'a'.repeat(91), reason: /job id is 91 characters long.*at most 90/ },
  { name: 'a job id in capitals', jobId: 'Pedido-1', reason: /job id holds "P" at 0.*only a-z, 0-9 and -/ },
  { name: 'a job id with a slash', jobId: 'pedido/1', reason: /job id holds "\/" at 6/ },
  { name: 'a job id with a line break', jobId: 'a\r\nx-job: b', reason: /job id holds "\\r" at 1/ },
  { name: 'no job at all', bytes: null, reason: /job must be a Uint8Array, an ArrayBuffer or a Blob/ },
  { name: 'the job as text', bytes: '\x1b@\x1bB\x01\x03A\x1dV\x00', reason: /job must be a Uint8Array/ },
  { name: 'a job of 65537 bytes', bytes: new Uint8Array(65537), reason: /job is 65537 bytes.*at most 65536/ },
  { name: 'the encoder\'s bytes without the envelope', bytes: new Uint8Array([0x1b, 0x40, 0x41, 0x1d, 0x56, 0x00]), reason: /must start with 1B 40 1B 42.*envelope/ },
  { name: 'a job without its cut', bytes: job.subarray(0, -3), reason: /must end with 1D 56 00.*envelope/ },
  { name: 'a job with a partial cut', bytes: new Uint8Array([...job.subarray(0, -1), 0x01]), reason: /must end with 1D 56 00/ },
  { name: 'a Blob without the envelope', bytes: new Blob([new Uint8Array([0x41, 0x1d, 0x56, 0x00])]), reason: /must start with 1B 40 1B 42/ },
  { name: 'a Blob without its cut', bytes: new Blob([job.subarray(0, -3)]), reason: /must end with 1D 56 00/ },
  { name: 'a DataView over a job', bytes: new DataView(job.buffer), reason: /job must be a Uint8Array, an ArrayBuffer or a Blob.*not a DataView/ },
  { name: 'a job as an array of numbers', bytes: [...job], reason: /job must be a Uint8Array.*not an Array/ },
  { name: 'the envelope of nothing, 9 bytes', bytes: new Uint8Array([0x1b, 0x40, 0x1b, 0x42, 0x01, 0x03, 0x1d, 0x56, 0x00]), reason: /nothing to print between its start and its cut.*blank paper/ },
  { name: 'the shortest job the bridge takes, 7 bytes', bytes: new Uint8Array([0x1b, 0x40, 0x1b, 0x42, 0x1d, 0x56, 0x00]), reason: /nothing to print/ },
  { name: 'a job of the encoder\'s start and feeds only', bytes: new Uint8Array([0x1b, 0x40, 0x1b, 0x42, 0x01, 0x03, 0x1b, 0x40, 0x1c, 0x2e, 0x0a, 0x0d, 0x20, 0x1b, 0x64, 0x04, 0x1d, 0x56, 0x00]), reason: /nothing to print/ },
  { name: 'a Blob of the envelope of nothing', bytes: new Blob([new Uint8Array([0x1b, 0x40, 0x1b, 0x42, 0x01, 0x03, 0x1d, 0x56, 0x00])]), reason: /nothing to print/ },
  { name: 'recover not a boolean', options: { recover: 'yes' }, reason: /recover must be true or false/ },
  { name: 'retries: 4', options: { retries: 4 }, reason: /retries must be a whole number from 0 to 3/ },
  { name: 'retries: 1.5', options: { retries: 1.5 }, reason: /retries must be a whole number/ },
  { name: 'retries as text', options: { retries: '2' }, reason: /retries must be a whole number/ },
  { name: 'onRetry not a function', options: { onRetry: 'avisar' }, reason: /onRetry must be a function/ },
  { name: 'options that are not an object', options: 3, reason: /options of print must be an object/ },
];

describe('a malformed job, refused with its reason before anything is sent', () => {
  for (const row of malformedCases) {
    test(row.name, async () => {
      const answer = await print(code, row.jobId ?? 'pedido-1', 'bytes' in row ? row.bytes : job, row.options);
      assert.equal(answer.meaning, 'malformed', JSON.stringify(answer));
      assert.equal(answer.status, 400);
      assert.match(answer.error, row.reason);
    });
  }
});

// The ticket as the encoder makes it, with commands of its own added by
// raw() where a row needs them.
const encoder = () => new ReceiptPrinterEncoder({ language: 'esc-pos', columns: 42 }).initialize().codepage('cp858');
const ticket = encoder().line('Mesa 4').line('2 cafés con leche      3,00 €').cut().encode();

// Each row hands envelope something that is not a ticket's bytes, or a
// ticket that would cut blank paper: it throws, naming what it got.
const refusedTickets = [
  { name: 'the encoder, .encode() forgotten', ticket: () => encoder().line('Mesa 4').cut(), error: TypeError, message: /not an object with an encode\(\) method: did you forget \.encode\(\)\?/ },
  { name: 'undefined', ticket: () => undefined, error: TypeError, message: /not undefined$/ },
  { name: 'null', ticket: () => null, error: TypeError, message: /not null$/ },
  { name: 'the ticket as text', ticket: () => 'Mesa 4\n', error: TypeError, message: /not a string of 7 characters: text is not a ticket/ },
  { name: 'a Promise of the bytes', ticket: () => Promise.resolve(ticket), error: TypeError, message: /not a Promise: did you forget await\?/ },
  { name: 'a Blob of the bytes', ticket: () => new Blob([ticket]), error: TypeError, message: /not a Blob: read its bytes first/ },
  { name: 'a DataView over the bytes', ticket: () => new DataView(ticket.buffer), error: TypeError, message: /not a DataView: give its bytes as new Uint8Array/ },
  { name: 'a Uint16Array', ticket: () => new Uint16Array([0x4141]), error: TypeError, message: /not a Uint16Array/ },
  { name: 'a canvas\'s pixels, a Uint8ClampedArray', ticket: () => new Uint8ClampedArray(ticket), error: TypeError, message: /not a Uint8ClampedArray/ },
  { name: 'a number', ticket: () => 5, error: TypeError, message: /not the number 5$/ },
  { name: 'a SharedArrayBuffer', ticket: () => new SharedArrayBuffer(8), error: TypeError, message: /not a SharedArrayBuffer/ },
  { name: 'an object that calls itself a Uint8Array', ticket: () => ({ [Symbol.toStringTag]: 'Uint8Array', length: 1, 0: 0x41 }), error: TypeError, message: /must be its bytes/ },
  { name: 'an array holding 256', ticket: () => [0x41, 256], error: TypeError, message: /array holds the number 256 at 1/ },
  { name: 'an array holding text', ticket: () => [0x41, 'B'], error: TypeError, message: /array holds a string of 1 character at 1/ },
  { name: 'an array with a hole', ticket: () => [0x41, , 0x42], error: TypeError, message: /array holds undefined at 1/ },
  { name: 'an empty Uint8Array', ticket: () => new Uint8Array(0), error: Error, message: /ticket is empty.*blank paper/ },
  { name: 'an empty ArrayBuffer', ticket: () => new ArrayBuffer(0), error: Error, message: /ticket is empty/ },
  { name: 'an empty array', ticket: () => [], error: Error, message: /ticket is empty/ },
  { name: 'the encoder with nothing in it', ticket: () => new ReceiptPrinterEncoder({ language: 'esc-pos' }).encode(), error: Error, message: /ticket is empty/ },
  { name: 'the encoder\'s start and cut only', ticket: () => encoder().cut().encode(), error: Error, message: /nothing to print.*blank paper/ },
  { name: 'blank lines and feeds only', ticket: () => encoder().newline().line('   ').raw([0x1b, 0x64, 0x05]).cut().encode(), error: Error, message: /nothing to print/ },
];

describe('envelope refuses what is not a ticket, naming it, and a ticket that prints nothing', () => {
  for (const row of refusedTickets) {
    test(row.name, () => {
      const value = row.ticket();
      assert.throws(() => envelope(value), (error) => {
        assert.equal(error.constructor, row.error, `${error.name}: ${error.message}`);
        assert.match(error.message, /^Calvezur\.envelope: /);
        assert.match(error.message, row.message);
        return true;
      });
    });
  }
});

// Each row is a ticket's bytes in a form envelope takes: the job is the
// same as from a Uint8Array of those bytes.
const ticketForms = [
  ['a Node.js Buffer', () => Buffer.from(ticket)],
  ['an ArrayBuffer', () => ticket.slice().buffer],
  ['a Uint8Array from another realm', () => vm.runInNewContext('Uint8Array.from(bytes)', { bytes: [...ticket] })],
  ['an ArrayBuffer from another realm', () => vm.runInNewContext('Uint8Array.from(bytes).buffer', { bytes: [...ticket] })],
  ['a view into the middle of a buffer', () => new Uint8Array([0xff, ...ticket, 0xff]).subarray(1, ticket.length + 1)],
  ['an array of byte values', () => [...ticket]],
];

describe('envelope takes the ticket\'s bytes in each form', () => {
  const expected = envelope(ticket);
  for (const [name, form] of ticketForms) {
    test(name, () => assert.deepEqual(envelope(form()), expected));
  }
  test('and keeps nothing of the caller\'s array', () => {
    const bytes = ticket.slice();
    const job = envelope(bytes);
    bytes.fill(0);
    assert.deepEqual(job, expected);
  });
});

// The walk that finds the ticket's cuts, on tickets from the encoder with
// commands added by raw(). `kept`: what of the ticket stays before the
// envelope's GS V 0: 'whole', 'cut' (all but its final cut and the line
// ends after it) or 'feed' (all but the line ends after its final
// feed-and-cut).
const statusQuery = [0x10, 0x14, 0x07, 0x01]; // DLE DC4 7 1: send a status
// A raster image 24 dots square whose every row is 1D 56 00, so its data
// ends in a cut's bytes; as the encoder takes an image outside a page.
function cutBytesImage() {
  const [width, height] = [24, 24];
  const data = new Uint8ClampedArray(width * height * 4).fill(255);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      if ((([0x1d, 0x56, 0x00][x >> 3] >> (7 - (x & 7))) & 1) === 1) data.fill(0, 4 * (y * width + x), 4 * (y * width + x) + 3);
    }
  }
  return { data, width, height };
}
const rasterEncoder = () => new ReceiptPrinterEncoder({ language: 'esc-pos', columns: 42, imageMode: 'raster' }).initialize();
const walkCases = [
  { name: 'DLE DC4 7 m, then an image whose data ends in 1D 56 00, no cut', make: () => rasterEncoder().line('Caja').raw(statusQuery).image(cutBytesImage(), 24, 24), kept: 'whole' },
  { name: 'DLE DC4 7 m, then an image whose data ends in 1D 56 00, then the cut', make: () => rasterEncoder().line('Caja').raw(statusQuery).image(cutBytesImage(), 24, 24).cut(), kept: 'cut' },
  { name: 'DLE DC4 7 m, then a QR code whose data ends in 1D 56 00, then the cut', make: () => encoder().line('Caja').raw(statusQuery).qrcode('pedido-1001 \x1dV\x00').cut(), kept: 'cut' },
  { name: 'DLE DC4 2 1 8 (power off), then an image whose data ends in 1D 56 00', make: () => rasterEncoder().line('Caja').raw([0x10, 0x14, 0x02, 0x01, 0x08]).image(cutBytesImage(), 24, 24), kept: 'whole' },
  { name: 'DLE DC4 1 m t (a pulse), then a barcode ending in 1D 56 00', make: () => encoder().line('Caja').raw([0x10, 0x14, 0x01, 0x00, 0x01]).barcode('A17\x1dV\x00', 'code128').cut(), kept: 'cut' },
  { name: 'DLE DC4 8 and its 7 bytes (clear the buffers), then a QR code', make: () => encoder().raw([0x10, 0x14, 0x08, 1, 3, 20, 1, 6, 2, 8]).line('Caja').qrcode('x\x1dV\x00').cut(), kept: 'cut' },
  { name: 'DLE DC4 of a function not known here: kept whole', make: () => encoder().line('Caja').raw([0x10, 0x14, 0x03, 0x01]).cut(), kept: 'whole' },
  { name: 'a Code 128 barcode with no unknown command before it, data ending in GS', make: () => encoder().line('Mesa 4').barcode('A17\x1dV\x00\x1d', 'code128').cut(), kept: 'cut' },
  { name: 'a final feed-and-cut, GS V 65 n', make: () => encoder().line('Mesa 4').raw([0x1d, 0x56, 0x41, 0x03]), kept: 'feed' },
  { name: 'a final feed-and-partial-cut, GS V 66 n, then line ends', make: () => encoder().line('Mesa 4').raw([0x1d, 0x56, 0x42, 0x05, 0x0a, 0x0d]), kept: 'feed' },
  { name: 'a final feed-and-cut whose n is a line feed', make: () => encoder().line('Mesa 4').raw([0x1d, 0x56, 0x41, 0x0a]), kept: 'feed' },
  { name: 'a feed-and-cut, more text, then the cut', make: () => encoder().line('Uno').raw([0x1d, 0x56, 0x41, 0x03]).line('Dos').cut(), kept: 'cut' },
];

describe('the envelope\'s walk: real-time commands by their lengths, a final feed-and-cut keeps its feed', () => {
  for (const row of walkCases) {
    test(row.name, () => {
      const bytes = Buffer.from(row.make().encode());
      let end = bytes.length;
      while ([0x0a, 0x0d].includes(bytes[end - 1])) end--;
      const feedCut = Math.max(bytes.lastIndexOf(Buffer.from([0x1d, 0x56, 0x41])), bytes.lastIndexOf(Buffer.from([0x1d, 0x56, 0x42])));
      const kept = { whole: bytes, cut: bytes.subarray(0, end - 3), feed: bytes.subarray(0, feedCut + 4) }[row.kept];
      if (row.kept === 'cut') assert.deepEqual([...bytes.subarray(end - 3, end)], [0x1d, 0x56, 0x00]);
      const expected = Buffer.concat([Buffer.from([0x1b, 0x40, 0x1b, 0x42, 0x01, 0x03]), kept, Buffer.from([0x1d, 0x56, 0x00])]);
      assert.deepEqual(Buffer.from(envelope(bytes)).toString('hex'), expected.toString('hex'));
    });
  }
});

test('envelope takes an option given as undefined as not given', () => {
  assert.deepEqual(envelope([0x41], { beeps: undefined, beepLength: undefined }), envelope([0x41]));
  assert.deepEqual([...envelope([0x41], { beeps: undefined, beepLength: 2 }).subarray(0, 6)], [0x1b, 0x40, 0x1b, 0x42, 1, 2]);
  assert.throws(() => envelope([0x41], { beeps: null }), RangeError);
});

test('envelope returns an array over an ArrayBuffer of its own', () => {
  const made = envelope(new Uint8Array([0x41, 0x41, 0x41]).subarray(1));
  assert.ok(made.buffer instanceof ArrayBuffer);
  assert.equal(made.byteOffset, 0);
  assert.equal(made.buffer.byteLength, made.length);
});

// What the bridge's answers are called, read from the declarations: each
// one the client can give has a sentence of its own.
const declaredMeanings = [
  ...readFileSync(path.join(path.dirname(fileURLToPath(import.meta.resolve('@calvezur/client'))), 'calvezur.d.ts'), 'utf8').matchAll(
    /extends Answer<[^,]+, '([a-z-]+)'/g,
  ),
].map((m) => m[1]);

describe('mensaje', () => {
  test('a sentence of its own for each answer', () => {
    assert.ok(declaredMeanings.length >= 10, `meanings read from calvezur.d.ts: ${declaredMeanings}`);
    const sentences = declaredMeanings.map((meaning) => mensaje({ meaning }));
    assert.equal(new Set(sentences).size, declaredMeanings.length, 'two answers share a sentence');
    for (const sentence of sentences) assert.match(sentence, /^[A-ZÁÉÍÓÚÑ][^:]+: .+\.$/);
  });

  // The table in docs/api.md: each row's answer, written as an object,
  // and its sentence, which must be mensaje's; and every sentence the
  // client has is in it.
  test('docs/api.md lists every sentence, each as the client says it', () => {
    const rows = [...apiDoc.matchAll(/^\| `(\{ meaning: [^`]+\})` \| (.+) \|$/gm)].map(([, answer, sentence]) => ({
      answer: new Function(`return (${answer});`)(),
      sentence,
    }));
    for (const { answer, sentence } of rows) assert.equal(sentence, mensaje(answer), JSON.stringify(answer));
    const listed = new Set(rows.map((row) => row.sentence));
    for (const answer of [...declaredMeanings.map((meaning) => ({ meaning })), { meaning: 'not-paired', recovery: 'restarted' }]) {
      assert.ok(listed.has(mensaje(answer)), `docs/api.md does not list the sentence for ${JSON.stringify(answer)}`);
    }
    assert.equal(rows.length, listed.size, 'a sentence listed twice');
  });

  test('the uncertain sentence: the console\'s word, paper, cover and buffer first, what to do', () => {
    assert.match(
      mensaje({ meaning: 'uncertain' }),
      /^Envio incierto: [^.]*sin papel[^.]*tapa abierta[^.]*memoria llena.*ya no saldrá entero más tarde.*si no ha salido entero.*vuelve a imprimirlo/,
    );
    assert.match(mensaje({ meaning: 'unreachable' }), /mira el papel/);
  });

  for (const [name, answer] of [
    ['nothing', undefined],
    ['null', null],
    ['a word the client never gives', { meaning: 'printed-twice' }],
    ['a word inherited by every object', { meaning: 'constructor' }],
    ['a number', 204],
  ]) {
    test(`the sentence for an unexpected answer, given ${name}`, () => {
      assert.equal(mensaje(answer), mensaje({ meaning: 'unexpected' }));
    });
  }
});

// Each row is an environment a site's code may run in that is not a page;
// `set` changes node's globals for the row, and they are put back after it.
// Nothing in them reaches a network: node's own fetch is never called.
const outsidePageCases = [
  { name: 'node as it is (its own fetch, no location)', set: () => {} },
  { name: 'no fetch either', set: () => (globalThis.fetch = undefined) },
  { name: 'a location but no fetch', set: () => Object.assign(globalThis, { fetch: undefined, location: { hostname: 'pedidos.example.com' } }) },
];

const saved = { fetch: globalThis.fetch, location: globalThis.location, navigator: Object.getOwnPropertyDescriptor(globalThis, 'navigator') };
function restoreGlobals() {
  globalThis.fetch = saved.fetch;
  if (saved.location === undefined) delete globalThis.location;
  else globalThis.location = saved.location;
  if (saved.navigator) Object.defineProperty(globalThis, 'navigator', saved.navigator);
  else delete globalThis.navigator;
}

describe('outside a page, nothing is sent and nothing rejects', () => {
  afterEach(restoreGlobals);

  for (const row of outsidePageCases) {
    test(row.name, async () => {
      const fetched = [];
      const realFetch = globalThis.fetch;
      globalThis.fetch = (...args) => {
        fetched.push(args);
        return realFetch(...args);
      };
      row.set();
      const notInPage = { status: 0, meaning: 'unreachable', mayResend: false, error: /not in a browser page/ };
      for (const answer of [await checkPairing(code), await print(code, 'pedido-1', job, { retries: 3 })]) {
        assert.deepEqual({ ...answer, error: undefined }, { ...notInPage, error: undefined });
        assert.match(answer.error, notInPage.error);
        assert.match(mensaje(answer), /^Sin respuesta:/);
      }
      assert.equal(await localNetworkPermission(), 'unknown');
      assert.deepEqual(fetched, []);
    });
  }

  // As though in a page whose browser misbehaves: each function still
  // resolves, and says what went wrong.
  test('a fetch that throws at once, and a permissions query that throws', async () => {
    Object.assign(globalThis, {
      location: { hostname: 'pedidos.example.com' },
      fetch: () => {
        throw new TypeError('fetch is broken here');
      },
    });
    Object.defineProperty(globalThis, 'navigator', {
      configurable: true,
      value: { permissions: { query: () => Promise.reject(new TypeError('no permissions here')) } },
    });
    assert.deepEqual(await checkPairing(code), { status: 0, meaning: 'unreachable', mayResend: false, error: 'fetch is broken here' });
    assert.deepEqual(await print(code, 'pedido-1', job), { status: 0, meaning: 'unreachable', mayResend: false, error: 'fetch is broken here' });
    assert.equal(await localNetworkPermission(), 'unknown');
  });

  test('a location whose host name cannot be read', async () => {
    Object.assign(globalThis, {
      fetch: () => Promise.reject(new Error('not reached')),
      location: {
        get hostname() {
          throw new Error('no host name');
        },
      },
    });
    for (const answer of [await checkPairing(code), await print(code, 'pedido-1', job)]) {
      assert.equal(answer.meaning, 'unreachable');
      assert.match(answer.error, /no host name/);
    }
    assert.equal(await localNetworkPermission(), 'unknown');
  });
});

// print with recover, as in a page (a location, and fetch), against a
// stand-in bridge on loopback that drops the connection: each row its own
// stand-in, found by the row's code, so that the rows run at once. Nothing
// goes to the bridge's own port: a code with no stand-in fails the fetch.
const recoveryCases = [
  {
    name: 'dropped after printing: the same id again gets 409, already printed',
    bridge: { script: ['drop-after'] },
    answer: { status: 409, meaning: 'already-printed', mayResend: false, resent: true, recovery: 'resent' },
    printed: 1,
    prints: 2,
  },
  {
    name: 'dropped before printing: the resend prints it',
    bridge: { script: ['drop-before'] },
    answer: { status: 204, meaning: 'printed', mayResend: false, resent: true, recovery: 'resent' },
    printed: 1,
    prints: 2,
  },
  {
    name: 'the bridge restarted after printing: 403, nothing sent again',
    bridge: { script: ['drop-after'], restartOnDrop: '999999' },
    answer: { status: 403, meaning: 'not-paired', mayResend: false, recovery: 'restarted' },
    sentence: /^No emparejado: Calvezur se ha cerrado y se ha vuelto a abrir.*Mira el papel/,
    printed: 1,
    prints: 1,
  },
  {
    name: 'no answer at all: given up after 5 tries and 10 s of waiting',
    bridge: { silent: true },
    answer: { status: 0, meaning: 'unreachable', mayResend: false, error: 'fetch failed', recovery: 'gave-up' },
    printed: 0,
    prints: 1,
    probes: 5,
    tookMs: [10000, 25000],
  },
  {
    name: 'without recover: the failed request is given back, and nothing is asked',
    recover: false,
    bridge: { script: ['drop-after'] },
    answer: { status: 0, meaning: 'unreachable', mayResend: false, error: 'fetch failed' },
    printed: 1,
    prints: 1,
    probes: 0,
  },
  {
    name: 'a 503, the resend dropped after printing, then the recovery: 409',
    retries: 1,
    bridge: { script: ['503', 'drop-after'] },
    answer: { status: 409, meaning: 'already-printed', mayResend: false, resent: true, recovery: 'resent', retried: 1 },
    printed: 1,
    prints: 3,
  },
  {
    name: 'a 503 and an onRetry that throws: the resend still goes, and prints',
    retries: 1,
    onRetryThrows: true,
    bridge: { script: ['503'] },
    answer: { status: 204, meaning: 'printed', mayResend: false, retried: 1 },
    printed: 1,
    prints: 2,
    probes: 0,
  },
];

describe('print with recover, against a stand-in bridge that drops the connection', { concurrency: true }, () => {
  const bridges = new Map();
  const reported = [];
  before(async () => {
    const realFetch = saved.fetch;
    globalThis.location = { hostname: 'pedidos.example.com' };
    globalThis.reportError = (error) => reported.push(error);
    globalThis.fetch = (url, init) => {
      const bridge = bridges.get(init.headers['X-Calvezur']);
      if (!bridge?.server) return Promise.reject(new TypeError('fetch failed'));
      return realFetch(url.replace(Calvezur.endpoint, `http://127.0.0.1:${bridge.port}`), init);
    };
    for (const [i, row] of recoveryCases.entries()) {
      const bridge = new StandInBridge({ code: `1000${String(i).padStart(2, '0')}`, ...row.bridge });
      await bridge.start();
      bridges.set(bridge.code, bridge);
      row.code = bridge.code;
    }
  });
  after(async () => {
    for (const bridge of bridges.values()) await bridge.stop();
    delete globalThis.reportError;
    restoreGlobals();
  });

  for (const row of recoveryCases) {
    test(row.name, async () => {
      const bridge = bridges.get(row.code);
      const onRetry = row.onRetryThrows
        ? () => {
            throw new Error(`the page's onRetry ${row.code}`);
          }
        : undefined;
      const started = Date.now();
      const answer = await print(row.code, jobIdFor(`Pedido ${row.code}`), job, {
        recover: row.recover ?? true,
        retries: row.retries,
        onRetry,
      });
      const tookMs = Date.now() - started;
      assert.deepEqual(answer, row.answer);
      assert.equal(bridge.printed.length, row.printed, 'tickets printed');
      if (row.printed) assert.deepEqual(bridge.printed[0], Buffer.from(job));
      assert.equal(bridge.count('/imprimir'), row.prints, JSON.stringify(bridge.log));
      if (row.probes !== undefined) assert.equal(bridge.count('/estado'), row.probes, JSON.stringify(bridge.log));
      if (row.tookMs) assert.ok(tookMs >= row.tookMs[0] && tookMs < row.tookMs[1], `took ${tookMs} ms`);
      if (row.sentence) assert.match(mensaje(answer), row.sentence);
      if (row.onRetryThrows) assert.ok(reported.some((error) => error.message.includes(row.code)), 'the fault was not reported');
    });
  }
});

// Tickets drawn from the encoder's own commands, text whose bytes hold
// ESC, DLE, DC4, GS V and NUL, QR codes, Code 128 barcodes, raster and
// column images of random dots, and the real-time commands a site adds with
// raw(): each one's job is ESC @ ESC B 1 3, the ticket as the encoder made
// it without its cut, and GS V 0. The same steps are encoded twice, with
// and without .cut(), so the expected job owes nothing to the envelope's
// walk: a byte dropped, a cut kept twice or a ticket refused all show.
test('envelope of 2000 drawn encoder tickets: the ticket whole, one cut', () => {
  let seed = 0x2545f491;
  const next = () => {
    seed ^= seed << 13;
    seed ^= seed >>> 17;
    seed ^= seed << 5;
    return (seed >>> 0) / 2 ** 32;
  };
  const pick = (list) => list[Math.floor(next() * list.length)];
  const text = () => Array.from({ length: Math.floor(next() * 30) }, () => pick(['a', 'Ñ', 'é', '€', ' ', '\x1d', 'V', '\x00', '\x1b', '\x10', '\x14', '7'])).join('');
  const dots = (width, height) => {
    const data = new Uint8ClampedArray(width * height * 4).fill(255);
    for (let i = 0; i < width * height; i++) if (next() < 0.5) data.fill(0, 4 * i, 4 * i + 3);
    return { data, width, height };
  };
  const realTime = [[0x10, 0x14, 0x07, 0x01], [0x10, 0x14, 0x01, 0x00, 0x02], [0x10, 0x14, 0x08, 1, 3, 20, 1, 6, 2, 8]];
  const drawStep = () => {
    const [words, width, height, bold, align, raw] = [text(), 8 * (1 + Math.floor(next() * 4)), 8 * (1 + Math.floor(next() * 3)), next() < 0.5, pick(['left', 'center', 'right']), pick(realTime)];
    const image = dots(width, height);
    return pick([
      (e) => e.line(`x${words}`),
      (e) => e.bold(bold).line(`B${words}`).bold(false),
      (e) => e.qrcode(`q${words}`),
      (e) => e.barcode(`A${words.replace(/[^\x00-\x7f]/g, 'z')}`, 'code128'),
      (e) => e.image(image, width, height, 'threshold', 128),
      (e) => e.align(align).line(`c${words}`).align('left'),
      (e) => e.rule(),
      (e) => e.raw(raw),
      (e) => e.size(2, 2).line('S').size(1, 1),
    ]);
  };
  for (let i = 0; i < 2000; i++) {
    const steps = Array.from({ length: 1 + Math.floor(next() * 8) }, drawStep);
    const imageMode = pick(['raster', 'column']);
    const build = () => {
      const e = new ReceiptPrinterEncoder({ language: 'esc-pos', columns: 42, imageMode }).initialize().codepage('cp858');
      // Something to print, whatever the steps draw: a ticket of real-time
      // commands alone is refused, and other rows show it.
      if (i % 2 === 0) e.line(`Pedido ${i}`);
      for (const step of steps) step(e);
      if (i % 2 === 1) e.line(`Pedido ${i}`);
      return e;
    };
    const content = build().encode();
    const cut = next() < 0.7;
    const expected = Buffer.from([0x1b, 0x40, 0x1b, 0x42, 0x01, 0x03, ...content, 0x1d, 0x56, 0x00]);
    const job = Buffer.from(envelope(cut ? build().cut().encode() : content));
    assert.equal(job.toString('hex'), expected.toString('hex'), `ticket ${i}${cut ? ', with its cut' : ''}`);
  }
});
