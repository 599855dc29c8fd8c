// Opens the ordering page in headful Spanish Chromium so that its first call
// to the bridge raises the local network access prompt, then saves the whole
// X display: Playwright's own screenshots hold the page only, not the prompt.
// Run through scripts/capture-prompt, which gives it a display and a network
// namespace with loopback only.
// Usage: node capture.mjs CHROMIUM SCREEN.png
import { execFileSync } from 'node:child_process';
import { chromium } from 'playwright-core';

const [executablePath, screenFile] = process.argv.slice(2);
if (!executablePath || !screenFile) {
  console.error('usage: node capture.mjs CHROMIUM SCREEN.png');
  process.exit(2);
}

const origin = 'https://pedidos.example.com';
const page = `<!doctype html>
<html lang="es"><head><meta charset="utf-8"><title>Pedidos</title>
<link rel="icon" href="data:,">
<style>body { font: 18px sans-serif; margin: 40px; color: #333 }</style>
</head><body>
<h1>Pedidos</h1>
<p>Pestaña Impresoras</p>
<script>
  // The pairing check the ordering page makes: a request with a custom header
  // from a public page to loopback, which Chromium holds until the user answers.
  addEventListener('load', () => {
    fetch('http://127.0.0.1:17853/estado', { method: 'POST', headers: { 'X-Calvezur': '000000' } })
      .catch(() => {});
  });
</script>
</body></html>`;

const browser = await chromium.launch({
  executablePath,
  headless: false,
  // Without it Chromium adds the "controlled by automated test software" bar.
  ignoreDefaultArgs: ['--enable-automation'],
  args: [
    '--lang=es',
    '--window-position=0,0',
    '--window-size=1000,640',
    '--force-device-scale-factor=2',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    '--no-first-run',
    '--disable-quic',
    '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1',
  ],
});
try {
  const context = await browser.newContext({ viewport: null, locale: 'es-ES' });
  // The page never leaves this process: its origin is only a name.
  await context.route(`${origin}/`, (route) =>
    route.fulfill({ contentType: 'text/html; charset=utf-8', body: page }),
  );
  const tab = await context.newPage();
  await tab.goto(`${origin}/`);
  const state = await tab.evaluate(async () => {
    try {
      return (await navigator.permissions.query({ name: 'local-network-access' })).state;
    } catch (error) {
      return String(error);
    }
  });
  if (state !== 'prompt') throw new Error(`local network access is "${state}", not "prompt"`);
  // The prompt's bubble animates in; wait until it has settled.
  await tab.waitForTimeout(3000);
  execFileSync('import', ['-window', 'root', screenFile]);
} finally {
  await browser.close();
}
