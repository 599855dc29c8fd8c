// The client under node, with no browser: what it makes of order references
// and jobs before anything is sent, its words for each answer, and that it
// never rejects outside a page, as under a site's server-side rendering.
// tests/browser/check-client runs it; the browser run checks the rest.
import { afterEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import * as Calvezur from '@calvezur/client';

import { expectedJobId, jobIdCases } from './job-ids.mjs';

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

  test('never calls a hostile object\'s toString', () => {
    let calls = 0;
    const hostile = { toString: () => `${++calls}` };
    assert.throws(() => jobIdFor(hostile), TypeError);
    assert.equal(calls, 0);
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
afterEach(() => {
  globalThis.fetch = saved.fetch;
  if (saved.location === undefined) delete globalThis.location;
  else globalThis.location = saved.location;
  if (saved.navigator) Object.defineProperty(globalThis, 'navigator', saved.navigator);
  else delete globalThis.navigator;
});

describe('outside a page, nothing is sent and nothing rejects', () => {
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
