// A stand-in receipt printer: accepts raw-printing connections and keeps the
// bytes of each one, so a test can say exactly what would have come out.
import net from 'node:net';

export class FakePrinter {
  constructor(host, port) {
    this.host = host;
    this.port = port;
    // One entry per accepted connection, even one that sends nothing: an
    // empty connection is still the bridge reaching the printer.
    this.connections = [];
    this.server = null;
    // 'reads' takes every byte; 'resets' takes the first bytes that arrive,
    // then resets the connection, as a printer that fails mid-ticket.
    this.mode = 'reads';
  }

  async start() {
    if (this.server) return;
    const server = net.createServer((socket) => {
      const record = { chunks: [], ended: false };
      this.connections.push(record);
      const resets = this.mode === 'resets';
      socket.on('data', (chunk) => {
        record.chunks.push(chunk);
        if (resets) socket.resetAndDestroy();
      });
      socket.on('close', () => {
        record.ended = true;
      });
      socket.on('error', () => {});
    });
    await new Promise((resolve, reject) => {
      server.once('error', reject);
      server.listen({ host: this.host, port: this.port, exclusive: true }, resolve);
    });
    this.server = server;
  }

  // Stops listening, so a dial is refused as by a printer that is off.
  async stop() {
    const server = this.server;
    if (!server) return;
    this.server = null;
    await new Promise((resolve) => server.close(resolve));
  }

  jobs() {
    return this.connections.map((record) => Buffer.concat(record.chunks));
  }

  // The bridge closes its connection before it answers the page, but the
  // close can reach us a moment after the page has its answer.
  async settled(timeoutMs = 10000) {
    const deadline = Date.now() + timeoutMs;
    while (this.connections.some((record) => !record.ended)) {
      if (Date.now() > deadline) throw new Error('a printer connection stayed open');
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    return this.jobs();
  }
}
