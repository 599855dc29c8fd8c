// The bridge as the ordering page meets it: Debian's Chromium, driven by
// playwright-core, runs docs/calvezur-client.js on a page at the shop's origin
// against the real bridge executable, whose printer is a fake one on loopback.
//
// Run it through tests/browser/run, which gives it a network namespace of its
// own; CALVEZUR_BRIDGE names a bridge built with its printer on loopback.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';

import { FakePrinter } from './fake-printer.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const clientSource = readFileSync(path.join(here, '../../docs/calvezur-client.js'), 'utf8');
const playwrightVersion = createRequire(import.meta.url)('playwright-core/package.json').version;

const shopOrigin = 'https://pedidos.example.com';
const strangerOrigin = 'https://otra.example.net';
const bridgeUrl = 'http://127.0.0.1:17853';

// ESC @, ESC B ... GS V 0, as every job must be.
const jobPrefix = Buffer.from([0x1b, 0x40, 0x1b, 0x42]);
const jobSuffix = Buffer.from([0x1d, 0x56, 0x00]);

function job(...middle) {
  return Buffer.concat([jobPrefix, ...middle, jobSuffix]);
}

// Every byte value, so nothing on the way may treat the body as text.
const ticket = job(
  Buffer.from('Mesa 4: 2 caf\xe9s\n', 'latin1'),
  Buffer.from(Array.from({ length: 256 }, (_, i) => i)),
);
// As large as the bridge takes: bigger than any single read or write.
const largestTicket = job(
  Buffer.alloc(65536 - jobPrefix.length - jobSuffix.length, 'Linea de pedido 0123456789\n'),
);

const page = `<!doctype html>
<html lang="es"><head><meta charset="utf-8"><title>Pedidos</title>
<link rel="icon" href="data:,">
<script src="/calvezur-client.js"></script>
</head><body>Pedidos</body></html>`;

// The test talks to a real program on fixed ports and lets a browser loose:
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

function findChromium() {
  try {
    return execFileSync('which', ['chromium'], { encoding: 'utf8' }).trim();
  } catch {
    throw new Error('chromium is not on PATH: scripts/setup browser installs it');
  }
}

class Bridge {
  constructor(executable) {
    this.executable = executable;
    this.console = '';
    this.exited = null;
  }

  // Resolves with the printer address and pairing code from the banner.
  start() {
    // No standard input: a bridge that cannot bind ends at once instead of
    // waiting for Enter.
    this.process = spawn(this.executable, [], { stdio: ['ignore', 'pipe', 'pipe'] });
    this.process.stdout.setEncoding('utf8');
    this.process.stderr.setEncoding('utf8');
    this.process.stderr.on('data', (text) => {
      this.console += text;
    });
    this.process.on('exit', (code, signal) => {
      this.exited = { code, signal };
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
    this.process.kill('SIGTERM');
    await ended;
  }
}

// What Chromium did on the wire, as DevTools reports it: the page itself sees
// only "Failed to fetch" whatever went wrong.
async function watchNetwork(context, tab) {
  const cdp = await context.newCDPSession(tab);
  const requests = new Map();
  const seen = { preflights: [], failures: [] };
  cdp.on('Network.requestWillBeSent', (event) => {
    requests.set(event.requestId, { url: event.request.url, headers: event.request.headers });
  });
  cdp.on('Network.responseReceived', (event) => {
    if (event.type !== 'Preflight') return;
    const request = requests.get(event.requestId) ?? { headers: {} };
    seen.preflights.push({
      url: event.response.url,
      status: event.response.status,
      from: `${event.response.remoteIPAddress}:${event.response.remotePort}`,
      requestedHeaders: request.headers['Access-Control-Request-Headers'] ?? '',
      headers: event.response.headers,
    });
  });
  cdp.on('Network.loadingFailed', (event) => {
    seen.failures.push({
      url: requests.get(event.requestId)?.url,
      type: event.type,
      errorText: event.errorText,
      corsError: event.corsErrorStatus?.corsError,
    });
  });
  await cdp.send('Network.enable');

  // DevTools may report a failure a moment after the page's fetch rejected.
  seen.failureOf = async (url) => {
    const deadline = Date.now() + 5000;
    for (;;) {
      const failure = seen.failures.find((f) => f.url === url && f.type === 'Fetch');
      if (failure) return failure;
      if (Date.now() > deadline) {
        throw new Error(`DevTools reported no failure for ${url}: ${JSON.stringify(seen.failures)}`);
      }
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
  };
  return seen;
}

let browser;
let bridge;
let printer;
let code;
let wrongCode;

// A fresh context each time: its own permissions, and its own preflight
// cache, so each case makes the preflight it is about.
async function openShopPage(origin, { allowLocalNetwork = true } = {}) {
  const context = await browser.newContext();
  if (allowLocalNetwork) {
    // What the user's click on "Allow" in Chromium's prompt grants.
    await context.grantPermissions(['local-network-access'], { origin });
  }
  const tab = await context.newPage();
  const network = await watchNetwork(context, tab);
  await tab.route(`${origin}/**`, (route) => {
    const { pathname } = new URL(route.request().url());
    if (pathname === '/') return route.fulfill({ contentType: 'text/html; charset=utf-8', body: page });
    if (pathname === '/calvezur-client.js') {
      return route.fulfill({ contentType: 'text/javascript; charset=utf-8', body: clientSource });
    }
    return route.abort();
  });
  await tab.goto(`${origin}/`);
  // While any route is active Playwright answers CORS preflights itself; from
  // here on every preflight must be the bridge's own answer.
  await tab.unrouteAll({ behavior: 'wait' });
  assert.equal(await tab.evaluate(() => typeof window.Calvezur?.print), 'function');
  return { context, tab, network };
}

function checkPairing(tab, pairingCode) {
  return tab.evaluate((c) => window.Calvezur.checkPairing(c), pairingCode);
}

function print(tab, pairingCode, jobId, bytes) {
  return tab.evaluate(
    ([c, id, b]) => window.Calvezur.print(c, id, new Uint8Array(b)),
    [pairingCode, jobId, [...bytes]],
  );
}

// The bridge would show a print by connecting to the printer before it
// answers; settling also waits out a connection a faulty bridge made late.
async function assertNothingPrinted(connectionsBefore) {
  await new Promise((resolve) => setTimeout(resolve, 300));
  await printer.settled();
  assert.equal(printer.connections.length, connectionsBefore, 'the printer was reached');
}

before(async () => {
  requireLoopbackOnly();
  const executable = process.env.CALVEZUR_BRIDGE;
  assert.ok(executable, 'CALVEZUR_BRIDGE must name the bridge executable');

  bridge = new Bridge(executable);
  const started = await bridge.start();
  code = started.code;
  wrongCode = String((Number(code) + 1) % 1000000).padStart(6, '0');
  const [printerHost, printerPort] = started.printerAddress.split(':');
  assert.match(printerHost, /^127\./, 'the bridge must be built with its printer on loopback');
  printer = new FakePrinter(printerHost, Number(printerPort));
  await printer.start();

  browser = await chromium.launch({
    executablePath: findChromium(),
    args: [
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
      '--disable-quic',
      // No name is looked up and no host but loopback is dialled, even by
      // Chromium's own services.
      '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1',
    ],
  });
});

after(async () => {
  await browser?.close();
  const ranThroughout = bridge && !bridge.exited;
  await bridge?.stop();
  await printer?.stop();
  if (bridge) process.stderr.write(`--- bridge console ---\n${bridge.console}`);
  assert.ok(ranThroughout, `the bridge ended during the test: ${JSON.stringify(bridge?.exited)}`);
});

test('pairing: the right code is confirmed, a wrong one gets a 403 the page can read', async (t) => {
  t.diagnostic(`Chromium ${browser.version()}, playwright-core ${playwrightVersion}`);
  const { context, tab, network } = await openShopPage(shopOrigin);
  try {
    assert.equal(await tab.evaluate(() => window.Calvezur.localNetworkPermission()), 'granted');
    assert.deepEqual(await checkPairing(tab, code), { status: 204, meaning: 'paired', mayResend: false });

    const preflight = network.preflights.find((p) => p.url === `${bridgeUrl}/estado`);
    assert.ok(preflight, 'Chromium made no preflight of its own');
    assert.equal(preflight.from, '127.0.0.1:17853');
    assert.equal(preflight.status, 204);

    assert.deepEqual(await checkPairing(tab, wrongCode), {
      status: 403,
      meaning: 'not-paired',
      mayResend: false,
    });
    assert.equal(printer.connections.length, 0);
  } finally {
    await context.close();
  }
});

test('print: a job prints once with its bytes unchanged; the same id again is refused', async () => {
  const { context, tab, network } = await openShopPage(shopOrigin);
  try {
    const before = printer.connections.length;
    assert.deepEqual(await print(tab, code, 'pedido-1001', ticket), {
      status: 204,
      meaning: 'printed',
      mayResend: false,
    });
    const jobs = await printer.settled();
    assert.equal(jobs.length, before + 1);
    assert.ok(jobs.at(-1).equals(ticket), 'the printer got other bytes than the page sent');

    const preflight = network.preflights.find((p) => p.url === `${bridgeUrl}/imprimir`);
    assert.ok(preflight, 'Chromium made no preflight of its own');
    assert.equal(preflight.from, '127.0.0.1:17853');
    assert.equal(preflight.status, 204);
    assert.deepEqual(preflight.requestedHeaders.split(',').sort(), ['content-type', 'x-calvezur', 'x-job']);

    assert.deepEqual(await print(tab, code, 'pedido-1001', ticket), {
      status: 409,
      meaning: 'already-sent',
      mayResend: false,
    });
    await assertNothingPrinted(before + 1);
  } finally {
    await context.close();
  }
});

test('print: with the printer down the page gets 503, and the same id prints once it is back', async () => {
  const { context, tab } = await openShopPage(shopOrigin);
  try {
    const before = printer.connections.length;
    await printer.stop();
    assert.deepEqual(await print(tab, code, 'pedido-1002', largestTicket), {
      status: 503,
      meaning: 'printer-unreachable',
      mayResend: true,
    });

    await printer.start();
    assert.deepEqual(await print(tab, code, 'pedido-1002', largestTicket), {
      status: 204,
      meaning: 'printed',
      mayResend: false,
    });
    const jobs = await printer.settled();
    assert.equal(jobs.length, before + 1);
    assert.ok(jobs.at(-1).equals(largestTicket), 'the printer got other bytes than the page sent');
  } finally {
    await context.close();
  }
});

test('print: a query as browsers send it, unescaped brackets and a lone %, still prints', async () => {
  const { context, tab, network } = await openShopPage(shopOrigin);
  try {
    const before = printer.connections.length;
    const url = `${bridgeUrl}/imprimir?mesa=[3]&nota=|{}^&descuento=10%`;
    const result = await tab.evaluate(
      async ([u, c, b]) => {
        try {
          const response = await fetch(u, {
            method: 'POST',
            headers: { 'X-Calvezur': c, 'X-Job': 'pedido-1004', 'Content-Type': 'application/octet-stream' },
            body: new Uint8Array(b),
          });
          return `status ${response.status}`;
        } catch (error) {
          return String(error);
        }
      },
      [url, code, [...ticket]],
    );
    assert.equal(result, 'status 204');
    // Chromium sent the query as written: the bridge saw it unescaped.
    const preflight = network.preflights.find((p) => p.url.startsWith(`${bridgeUrl}/imprimir?`));
    assert.ok(preflight, 'Chromium made no preflight of its own');
    assert.match(preflight.url, /\?mesa=\[3\]&nota=\|\{\}\^&descuento=10%$/);
    assert.equal(preflight.status, 204);
    const jobs = await printer.settled();
    assert.equal(jobs.length, before + 1);
    assert.ok(jobs.at(-1).equals(ticket), 'the printer got other bytes than the page sent');
  } finally {
    await context.close();
  }
});

test('refused before any print', async (t) => {
  // One job id for every refused attempt: at the end it must still print,
  // so no refusal spent it.
  const jobId = 'pedido-1003';

  await t.test('a page at another origin fails on the preflight', async () => {
    const before = printer.connections.length;
    const { context, tab, network } = await openShopPage(strangerOrigin);
    try {
      const result = await print(tab, code, jobId, ticket);
      assert.equal(result.status, 0);
      assert.equal(result.meaning, 'unreachable');
      assert.match(result.error, /Failed to fetch/);

      const failure = await network.failureOf(`${bridgeUrl}/imprimir`);
      assert.equal(failure.corsError, 'PreflightMissingAllowOriginHeader');
      // The bridge itself refused it: the preflight reached it and got no
      // CORS headers back.
      const preflight = network.preflights.find((p) => p.url === `${bridgeUrl}/imprimir`);
      assert.equal(preflight?.status, 403);
      assert.equal(preflight.headers['Access-Control-Allow-Origin'], undefined);
      await assertNothingPrinted(before);
    } finally {
      await context.close();
    }
  });

  await t.test('the shop page calling http://localhost:17853 fails', async () => {
    const before = printer.connections.length;
    const { context, tab, network } = await openShopPage(shopOrigin);
    try {
      const url = 'http://localhost:17853/imprimir';
      const result = await tab.evaluate(
        async ([u, c, id, b]) => {
          try {
            const response = await fetch(u, {
              method: 'POST',
              headers: { 'X-Calvezur': c, 'X-Job': id, 'Content-Type': 'application/octet-stream' },
              body: new Uint8Array(b),
            });
            return `status ${response.status}`;
          } catch (error) {
            return String(error);
          }
        },
        [url, code, jobId, [...ticket]],
      );
      assert.equal(result, 'TypeError: Failed to fetch');

      const failure = await network.failureOf(url);
      assert.equal(failure.corsError, 'PreflightMissingAllowOriginHeader');
      const preflight = network.preflights.find((p) => p.url === url);
      assert.equal(preflight?.status, 403, 'the bridge should refuse the Host localhost:17853');
      await assertNothingPrinted(before);
    } finally {
      await context.close();
    }
  });

  await t.test('a page whose user did not allow local network access fails', async () => {
    const before = printer.connections.length;
    const { context, tab, network } = await openShopPage(shopOrigin, { allowLocalNetwork: false });
    try {
      // Headless Chromium has nobody to ask, so the request fails as if the
      // user had not answered yet.
      assert.equal(await tab.evaluate(() => window.Calvezur.localNetworkPermission()), 'prompt');
      const result = await print(tab, code, jobId, ticket);
      assert.equal(result.status, 0);
      assert.equal(result.meaning, 'unreachable');

      const failure = await network.failureOf(`${bridgeUrl}/imprimir`);
      assert.equal(failure.corsError, 'LocalNetworkAccessPermissionDenied');
      // Chromium stops it before a byte is sent, so no preflight got an answer.
      assert.deepEqual(network.preflights, []);
      await assertNothingPrinted(before);
    } finally {
      await context.close();
    }
  });

  await t.test('the job id refused above still prints from the shop page', async () => {
    const before = printer.connections.length;
    const { context, tab } = await openShopPage(shopOrigin);
    try {
      assert.equal((await print(tab, code, jobId, ticket)).status, 204);
      const jobs = await printer.settled();
      assert.equal(jobs.length, before + 1);
      assert.ok(jobs.at(-1).equals(ticket));
    } finally {
      await context.close();
    }
  });
});
