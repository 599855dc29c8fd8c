// The ordering site and a stranger's site, served from memory over HTTPS on
// 127.0.0.1:443. The browsers resolve both names to loopback and are told to
// take that address for a public one, so a page here meets the bridge as a
// page on the internet would: a public origin reaching into loopback, gated
// by the browser's local network permission.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';

export const shopOrigin = 'https://pedidos.example.com';
export const strangerOrigin = 'https://otra.example.net';
export const siteAddress = '127.0.0.1:443';
export const siteHosts = ['pedidos.example.com', 'otra.example.net'];

// A certificate made for this run only; the browsers are told to accept it.
function makeCertificate() {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'calvezur-site-'));
  try {
    execFileSync(
      'openssl',
      [
        'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
        '-subj', `/CN=${siteHosts[0]}`,
        '-addext', `subjectAltName=${siteHosts.map((host) => `DNS:${host}`).join(',')}`,
        '-days', '2',
        '-keyout', path.join(dir, 'key.pem'),
        '-out', path.join(dir, 'cert.pem'),
      ],
      { stdio: ['ignore', 'ignore', 'pipe'] },
    );
    return { key: readFileSync(path.join(dir, 'key.pem')), cert: readFileSync(path.join(dir, 'cert.pem')) };
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// Serves `files` (path -> { type, body, headers }) on `address` until stopped.
async function serveFiles(createServer, address, files) {
  const server = createServer((request, response) => {
    const file = files[new URL(request.url, 'http://x').pathname];
    if (!file) {
      response.writeHead(404).end();
      return;
    }
    response
      .writeHead(200, { 'Content-Type': file.type, 'Cache-Control': 'no-store', ...file.headers })
      .end(file.body);
  });
  const [host, port] = address.split(':');
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen({ host, port: Number(port), exclusive: true }, resolve);
  });
  return {
    stop: () =>
      new Promise((resolve) => {
        server.closeAllConnections();
        server.close(resolve);
      }),
  };
}

// The same files on every host.
export function startSite(files) {
  return serveFiles((handler) => https.createServer(makeCertificate(), handler), siteAddress, files);
}

// The same files over plain HTTP from a loopback address, as a developer's
// own copy of the page: the browsers ask no permission for it.
export const loopbackSiteAddress = '127.0.0.1:8080';

export function startLoopbackSite(files) {
  return serveFiles((handler) => http.createServer(handler), loopbackSiteAddress, files);
}
