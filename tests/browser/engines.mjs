// Debian's Chromium and Firefox ESR, both driven by puppeteer-core: Chromium
// over DevTools, Firefox over WebDriver BiDi.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import puppeteer from 'puppeteer-core';

import { siteAddress, siteHosts } from './shop-site.mjs';

// A browser call that never settles (one left on a permission prompt waits
// minutes) fails the test at its own bound instead of at the suite's.
export function within(ms, what, promise) {
  let timer;
  const bound = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no answer within ${ms} ms`)), ms);
  });
  return Promise.race([promise, bound]).finally(() => clearTimeout(timer));
}

// For a call that may rightly stay pending: its value, or `pending` once
// `ms` have passed.
export function settledWithin(ms, promise) {
  let timer;
  const pending = new Promise((resolve) => {
    timer = setTimeout(() => resolve({ pending: true }), ms);
  });
  return Promise.race([promise.then((value) => ({ value }), (error) => ({ error })), pending]).finally(() => clearTimeout(timer));
}

function onPath(name) {
  try {
    return execFileSync('which', [name], { encoding: 'utf8' }).trim();
  } catch {
    throw new Error(`${name} is not on PATH: scripts/setup browser installs it`);
  }
}

const asRoot = process.getuid?.() === 0;

// What each engine needs to reach the test's site on loopback and take it
// for a public one, and to stay off any network but loopback.
const engines = {
  chromium: () => ({
    executablePath: onPath('chromium'),
    args: [
      // Chromium refuses to start as root with its sandbox on.
      ...(asRoot ? ['--no-sandbox'] : []),
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
      '--disable-quic',
      `--host-resolver-rules=${siteHosts.map((host) => `MAP ${host} 127.0.0.1`).join(', ')}, ` +
        'MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1',
      `--ip-address-space-overrides=${siteAddress}=public`,
    ],
  }),
  firefox: (home) => ({
    browser: 'firefox',
    executablePath: onPath('firefox-esr'),
    // Firefox as root, or with no home of its own, has nowhere to keep its
    // per-user files; the profile itself is puppeteer's temporary one.
    env: { ...process.env, HOME: home },
    extraPrefsFirefox: {
      'network.dns.localDomains': siteHosts.join(','),
      'network.lna.address_space.public.override': siteAddress,
    },
  }),
};

// A windowed browser draws its real prompt, which a click on the X display
// answers as the user's would. The window is placed and sized so that the
// prompt's buttons are where `clickPrompt` clicks: Permitir (Chromium, in
// Spanish) or Allow (Firefox), Chromium's x that closes the prompt, and
// Firefox's box that remembers the choice for the site. It
// needs the display tests/browser/run gives.
const windowed = {
  chromium: {
    args: ['--window-position=0,0', '--window-size=1000,640', '--lang=es'],
    // The bar saying the browser is automated would push the prompt down.
    ignoreDefaultArgs: ['--enable-automation'],
    env: { LANGUAGE: 'es' },
    buttons: { permitir: [373, 241], close: [412, 111] },
  },
  firefox: { args: ['--width=1000', '--height=640'], buttons: { permitir: [690, 203], remember: [350, 172] } },
};

export async function launch(name, { window = false } = {}) {
  const home = mkdtempSync(path.join(os.tmpdir(), `calvezur-${name}-home-`));
  const options = engines[name](home);
  if (window) {
    const extra = windowed[name];
    options.args = [...(options.args ?? []), ...extra.args];
    options.env = { ...process.env, ...options.env, ...extra.env };
    options.ignoreDefaultArgs = extra.ignoreDefaultArgs;
    options.defaultViewport = null;
  }
  const browser = await within(
    60000,
    `starting ${name}`,
    puppeteer.launch({ headless: !window, acceptInsecureCerts: true, ...options }),
  );
  return {
    name,
    version: await within(10000, 'browser version', browser.version()),
    browser,
    // Clicks a button of the prompt the window shows: 'permitir', 'close'
    // (Chromium) or 'remember' (Firefox).
    clickPrompt(button) {
      const [x, y] = windowed[name].buttons[button];
      execFileSync('xdotool', ['mousemove', String(x), String(y), 'click', '1']);
    },
    async close() {
      await within(20000, `closing ${name}`, browser.close()).catch(() => browser.process()?.kill('SIGKILL'));
      rmSync(home, { recursive: true, force: true });
    },
  };
}

// The permission the user's answer to the prompt sets, for the page's origin
// and any others named: Permitir is 'granted', Bloquear is 'denied', and
// `null` leaves it unasked. Both engines name the permission for loopback
// `loopback-network`.
export async function openPage(engine, url, permission, origins = [new URL(url).origin]) {
  const context = await within(10000, 'new browser context', engine.browser.createBrowserContext());
  try {
    for (const origin of permission ? origins : []) {
      await within(
        10000,
        'setting the permission',
        context.setPermission(origin, { permission: { name: 'loopback-network' }, state: permission }),
      );
    }
    const tab = await within(10000, 'new tab', context.newPage());
    const network = engine.name === 'chromium' ? await watchNetwork(tab) : null;
    await within(20000, `loading ${url}`, tab.goto(url));
    return { context, tab, network, close: () => within(20000, 'closing the context', context.close()) };
  } catch (error) {
    await context.close().catch(() => {});
    throw error;
  }
}

// What Chromium did on the wire, as DevTools reports it: the page itself sees
// only "Failed to fetch" whatever went wrong. Firefox has no such view over
// BiDi, so its cases rest on what the page and the printer saw.
async function watchNetwork(tab) {
  const cdp = await within(10000, 'DevTools session', tab.createCDPSession());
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
  await within(10000, 'Network.enable', cdp.send('Network.enable'));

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
  seen.preflightOf = (url) => seen.preflights.find((p) => p.url === url);
  return seen;
}
