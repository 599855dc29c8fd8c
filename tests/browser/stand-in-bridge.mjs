// A stand-in for the bridge, for the client's recovery after a failed
// request: it answers /estado and /imprimir as the bridge does (the origin
// and the code, each job id printed at most once), and a script says what
// each print request meets, one step per request: 'answer' (as the bridge),
// '503' (the printer takes no connection), 'drop-before' (the connection
// breaks before anything printed) or 'drop-after' (it breaks once the
// ticket has gone to the printer). After a drop, every print request is
// dropped the same way until /estado is asked, as a connection that stays
// broken for a moment would, which also covers a browser that sends a
// broken request again by itself. `restartOnDrop` makes the drop a restart:
// a new code, and no record of the ids sent.
import http from 'node:http';
import net from 'node:net';

export const corsHeaders = (origin) => ({
  'Access-Control-Allow-Origin': origin,
  'Access-Control-Allow-Headers': 'Content-Type, X-Calvezur, X-Job',
  'Access-Control-Allow-Methods': 'POST, OPTIONS',
  'Access-Control-Allow-Private-Network': 'true',
});

export class StandInBridge {
  // `origin`: the page's origin, whose CORS requests it answers, or null for
  // a caller that sends none (node). `printer`: a fake printer's { host,
  // port } to hand each ticket to, or null to keep the tickets here.
  constructor({ code, script = [], restartOnDrop = null, silent = false, origin = null, printer = null, port = 0 }) {
    Object.assign(this, { code, script: [...script], restartOnDrop, silent, origin, printer, port });
    this.sentJobs = new Set();
    this.dropping = null;
    // What it did, in order: { path, jobId, did }.
    this.log = [];
    this.printed = [];
    this.server = null;
  }

  async start() {
    this.server = http.createServer((request, response) => this.handle(request, response));
    await new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen({ host: '127.0.0.1', port: this.port, exclusive: true }, resolve);
    });
    this.port = this.server.address().port;
  }

  async stop() {
    if (!this.server) return;
    const server = this.server;
    this.server = null;
    server.closeAllConnections();
    await new Promise((resolve) => server.close(resolve));
  }

  count(path) {
    return this.log.filter((entry) => entry.path === path).length;
  }

  handle(request, response) {
    const chunks = [];
    request.on('data', (chunk) => chunks.push(chunk));
    request.on('end', () => {
      this.answer(request, response, Buffer.concat(chunks)).catch(() => request.socket.destroy());
    });
  }

  async answer(request, response, body) {
    const path = new URL(request.url, 'http://x').pathname;
    const jobId = request.headers['x-job'];
    const done = (status, did = String(status)) => {
      this.log.push({ path, jobId, did });
      response.writeHead(status, { Connection: 'close' }).end();
    };
    const drop = (did) => {
      this.log.push({ path, jobId, did });
      request.socket.destroy();
    };
    if (this.silent) return drop('silent');
    if (this.origin !== null) {
      if (request.headers.origin !== this.origin) return done(403);
      for (const [name, value] of Object.entries(corsHeaders(this.origin))) response.setHeader(name, value);
      if (request.method === 'OPTIONS') return done(204, 'preflight');
    }
    if (request.method !== 'POST' || request.headers['x-calvezur'] !== this.code) return done(403);
    if (path === '/estado') {
      this.dropping = null;
      return done(204);
    }
    if (path !== '/imprimir') return done(400);
    const step = this.dropping ?? this.script.shift() ?? 'answer';
    if (step === '503') return done(503);
    if (step === 'drop-before') {
      this.dropping = step;
      return drop('dropped before printing');
    }
    if (this.sentJobs.has(jobId) && step === 'answer') return done(409);
    if (!this.sentJobs.has(jobId)) {
      this.sentJobs.add(jobId);
      await this.deliver(body);
    }
    if (step === 'answer') return done(204);
    this.dropping = step;
    if (this.restartOnDrop !== null) {
      this.code = this.restartOnDrop;
      this.sentJobs.clear();
      this.dropping = null;
    }
    return drop('dropped after printing');
  }

  async deliver(body) {
    this.printed.push(body);
    if (this.printer === null) return;
    await new Promise((resolve, reject) => {
      const socket = net.connect(this.printer, () => socket.end(body));
      socket.on('close', resolve);
      socket.on('error', reject);
    });
  }
}
