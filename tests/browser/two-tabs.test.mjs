// The ordering page open in two tabs of one window, each sending its first
// ticket before anyone has answered the browser's question: each tab gets a
// prompt of its own. The test answers them as the staff would, in a window
// on the Xvfb display: Permitir in the tab in front prints that tab's ticket
// and no other; the other tab's ticket waits until someone switches to that
// tab and answers its prompt there, and then prints. One ticket each,
// nothing lost or doubled, in Chromium and in Firefox ESR.
//
// Run it through tests/browser/run, which gives it a network namespace and
// a display of its own; CALVEZUR_BRIDGE names a bridge built with its
// printer on loopback.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { launch, settledWithin, within } from './engines.mjs';
import { FakePrinter } from './fake-printer.mjs';
import { shopOrigin, startSite } from './shop-site.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const testPage = `${shopOrigin}/prueba.html`;
const javascript = 'text/javascript; charset=utf-8';
const siteFiles = {
  '/prueba.html': { type: 'text/html; charset=utf-8', body: readFileSync(path.join(here, '../../docs/prueba.html')) },
  '/calvezur-client.js': { type: javascript, body: readFileSync(path.join(here, '../../docs/calvezur-client.js')) },
  '/receipt-printer-encoder.umd.js': {
    type: javascript,
    body: readFileSync(
      path.join(here, 'node_modules/@point-of-sale/receipt-printer-encoder/dist/receipt-printer-encoder.umd.js'),
    ),
  },
};

// How long the second tab's ticket is watched, unanswered, after the first
// tab's Permitir: past the bridge's 8 s read time-out, so a ticket that the
// first answer let through late would be seen.
const unansweredMs = 10000;

// Each row: the engine; `remember`, whether Firefox's box «Recordar mi
// elección para este sitio» is ticked before the first Permitir; the
// permission the tab behind reads once the tab in front was answered
// (Chromium grants the origin, Firefox's Permitir with the box unticked only
// the tab it was given in), and whether the client sent the tab behind's
// request a second time (Chromium's, held past the bridge's 8 s, fails at the
// click; Firefox opens no connection until the answer). Either way the tab
// behind waits for its own prompt. The row that remembers the choice runs
// last: it leaves the permission granted for the site.
const rows = [
  { engine: 'chromium', behindAfterFirstAnswer: 'granted', resentBehind: true },
  { engine: 'firefox', remember: false, behindAfterFirstAnswer: 'prompt', resentBehind: false },
  { engine: 'firefox', remember: true, behindAfterFirstAnswer: 'granted', resentBehind: false },
];

// The bridge and the browsers talk to fixed ports on this machine: refuse to
// run where anything but loopback is there.
function requireLoopbackOnly() {
  for (const [name, addresses] of Object.entries(os.networkInterfaces())) {
    if (addresses.some((address) => !address.internal)) {
      throw new Error(`network interface ${name} is present: run this test through tests/browser/run`);
    }
  }
}

// The bridge as the shop starts it; resolves with its printer and code.
function startBridge(executable) {
  const run = spawn(executable, [], { stdio: ['ignore', 'pipe', 'pipe'] });
  let shown = '';
  run.stdout.setEncoding('utf8');
  run.stderr.setEncoding('utf8');
  run.stderr.on('data', (text) => (shown += text));
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no banner from the bridge:\n${shown}`)), 15000);
    run.on('error', reject);
    run.on('exit', (code, signal) => reject(new Error(`the bridge ended (${code ?? signal}):\n${shown}`)));
    run.stdout.on('data', (text) => {
      shown += text;
      const banner = /^CALVEZUR - Jaltech (\S+)\nCodigo para la pestana Impresoras: (\d{6})\n/m.exec(shown);
      if (banner) {
        clearTimeout(timer);
        resolve({ run, printerAddress: banner[1], code: banner[2], console: () => shown });
      }
    });
  });
}

let bridge;
let printer;
let site;

before(async () => {
  requireLoopbackOnly();
  assert.ok(process.env.CALVEZUR_BRIDGE, 'CALVEZUR_BRIDGE must name the bridge executable');
  bridge = await startBridge(process.env.CALVEZUR_BRIDGE);
  const [host, port] = bridge.printerAddress.split(':');
  assert.match(host, /^127\./, 'the bridge must be built with its printer on loopback');
  printer = new FakePrinter(host, Number(port));
  await printer.start();
  site = await startSite(siteFiles);
});

after(async () => {
  if (bridge) {
    bridge.run.removeAllListeners('exit');
    const ended = new Promise((resolve) => bridge.run.once('exit', resolve));
    bridge.run.kill('SIGTERM');
    await ended;
    process.stderr.write(`--- bridge console ---\n${bridge.console()}`);
  }
  await printer?.stop();
  await site?.stop();
});

function evaluate(tab, what, fn, ...args) {
  return within(30000, what, tab.evaluate(fn, ...args));
}

// The test page's answer once it shows one, as its data-meaning names it.
function answerOf(tab, ms) {
  return within(
    ms,
    'the page showing an answer',
    tab.waitForFunction(() => document.getElementById('resultado').dataset.meaning, { timeout: 0 }),
  ).then(() => evaluate(tab, 'reading the answer', () => document.getElementById('resultado').dataset.meaning));
}

// A tab of the test page that keeps the code from an earlier pairing, as the
// ordering page does, with its order number typed in.
async function orderTab(context, code, orderId) {
  const tab = await within(10000, 'new tab', context.newPage());
  await within(20000, `loading ${testPage}`, tab.goto(testPage));
  await evaluate(tab, 'the code kept', (c) => {
    pairedCode = c;
    document.getElementById('imprimir').disabled = false;
  }, code);
  await within(5000, 'clearing the order number', tab.$eval('#pedido', (input) => (input.value = '')));
  await within(10000, 'typing the order number', tab.type('#pedido', orderId));
  return tab;
}

// The tab in front, as a click on its tab would leave it; the prompt of a
// tab shows only while it is in front.
async function toFront(tab) {
  await within(10000, 'bringing the tab to front', tab.bringToFront());
  await new Promise((resolve) => setTimeout(resolve, 1500));
}

async function sendTicket(tab) {
  await toFront(tab);
  await evaluate(tab, 'clearing the answer', () => document.getElementById('resultado').removeAttribute('data-meaning'));
  await within(5000, 'clicking #imprimir', tab.click('#imprimir'));
}

const jobOf = async (tab) => Buffer.from(await evaluate(tab, 'reading the job', () => [...window.ultimoTrabajo]));

for (const engineName of ['chromium', 'firefox']) {
  describe(`${engineName} in a window, two tabs`, () => {
    let engine;
    before(async () => {
      engine = await launch(engineName, { window: true });
    });
    after(async () => {
      await engine?.close();
    });

    for (const row of rows.filter((r) => r.engine === engineName)) {
      const name = `two tabs, two prompts: Permitir in each prints that tab's ticket, once${
        row.remember === undefined ? '' : row.remember ? ', the choice remembered' : ', the choice not remembered'
      }`;
      const id = (n) => `${engineName}${row.remember ? '-recordado' : ''}-pestana-${n}`;
      test(name, async (t) => {
        t.diagnostic(engine.version);
        const before = printer.connections.length;
        const context = await within(10000, 'new browser context', engine.browser.createBrowserContext());
        try {
          const first = await orderTab(context, bridge.code, id(1));
          const second = await orderTab(context, bridge.code, id(2));
          for (const tab of [first, second]) {
            assert.equal(await evaluate(tab, 'the permission', () => Calvezur.localNetworkPermission()), 'prompt');
          }
          // Both tickets out, both tabs asking; the second tab is in front.
          await sendTicket(first);
          await sendTicket(second);
          assert.ok((await settledWithin(2000, answerOf(first, 60000))).pending, 'the first tab did not wait on its prompt');

          if (row.remember) engine.clickPrompt('remember');
          engine.clickPrompt('permitir');
          const answered = Date.now();
          assert.equal(await answerOf(second, 15000), 'printed');
          let jobs = await printer.settled();
          assert.equal(jobs.length, before + 1, 'Permitir in one tab did not print exactly one ticket');
          assert.ok(jobs.at(-1).equals(await jobOf(second)), 'the printer got another ticket than the tab in front sent');

          // The other tab's ticket still waits on that tab's own prompt,
          // whatever the permission now reads there.
          assert.equal(
            await evaluate(first, 'the permission', () => Calvezur.localNetworkPermission()),
            row.behindAfterFirstAnswer,
          );
          assert.ok(
            (await settledWithin(unansweredMs, answerOf(first, 60000))).pending,
            'the tab behind answered without its own prompt',
          );
          assert.equal((await printer.settled()).length, before + 1, 'the tab behind printed without its own prompt');

          await toFront(first);
          assert.ok(
            (await settledWithin(3000, answerOf(first, 60000))).pending,
            'the tab behind answered as soon as it came to front, unasked',
          );
          engine.clickPrompt('permitir');
          assert.equal(await answerOf(first, 15000), 'printed');
          t.diagnostic(`the tab behind printed ${Date.now() - answered} ms after the first Permitir`);
          const given = await evaluate(first, 'the client\'s answer', () => window.ultimaRespuesta);
          assert.equal(Boolean(given.resent), row.resentBehind, `sent again: ${JSON.stringify(given)}`);
          jobs = await printer.settled();
          assert.equal(jobs.length, before + 2, 'the two tabs did not print one ticket each');
          assert.ok(jobs.at(-1).equals(await jobOf(first)), 'the printer got another ticket than the tab behind sent');
          for (const tab of [first, second]) {
            assert.equal(await evaluate(tab, 'the permission', () => Calvezur.localNetworkPermission()), 'granted');
          }
        } finally {
          await within(20000, 'closing the context', context.close());
        }
        // Nothing more comes out late.
        await new Promise((resolve) => setTimeout(resolve, 300));
        assert.equal((await printer.settled()).length, before + 2);
      });
    }
  });
}
