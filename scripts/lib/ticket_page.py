"""The stand-in printer's page: the pictures of the jobs it took, newest first.

Served on 127.0.0.1 only, and answered only when the request names that
address in its Host header, so that another site's page cannot read the
tickets through a name it points at 127.0.0.1. The page asks for new tickets
once a second.
"""
import http.server
import json
import re
import sys
import threading
import time
import traceback

import ticket_picture

# The bridge's console lines that follow a job: its id, or no id at all.
SENT = re.compile(r"^\d\d:\d\d:\d\d Enviado (\S+) - ")
UNCERTAIN = "Envio incierto."
# A console line and a job belong together when they come this close to each
# other, in either order: the bridge writes its line once the printer has
# acknowledged the bytes, often before it closes the connection that ends the
# job here; and it waits 4 s for that acknowledgement before it is uncertain.
CONSOLE_WINDOW_S = 6
# Pictures kept for the page; older ones go (a demo printer runs for hours).
KEPT = 200


class Tickets:
    def __init__(self, folder=None):
        # Guards tickets, lines and next_number: the printer's loop adds, the
        # page's threads read, the console thread attaches lines.
        self.lock = threading.Lock()
        self.tickets = []
        self.lines = []         # (monotonic time, line) not yet given to a job
        self.next_number = 1
        self.folder = folder

    def add(self, job, listing, paper_dots):
        try:
            picture = ticket_picture.draw(job, paper_dots)
        except Exception as error:  # noqa: BLE001
            # A fault of the drawing must not end the stand-in printer: the
            # listing and the next jobs go on, and this job's picture says so.
            traceback.print_exc(file=sys.stderr)
            picture = ticket_picture.failed(paper_dots, f"{type(error).__name__}: {error}")
        png = ticket_picture.png(picture)
        with self.lock:
            number = self.next_number
            self.next_number += 1
            ticket = {
                "numero": number, "hora": time.strftime("%H:%M:%S"), "recibido": time.monotonic(),
                "bytes": len(job), "trabajo": None, "consola": None, "listado": listing,
                "ancho": picture.width, "alto": picture.height, "png": png,
            }
            self.tickets.append(ticket)
            del self.tickets[:-KEPT]
            self.lines = [(t, line) for t, line in self.lines if ticket["recibido"] - t <= CONSOLE_WINDOW_S]
            if self.lines:
                self.attach(ticket, self.lines.pop(0)[1])
        if self.folder:
            with open(f"{self.folder}/{number:04d}.png", "wb") as out:
                out.write(png)
        return number

    def console(self, line):
        """Gives the bridge's line about a job to the earliest job still without one."""
        if not SENT.match(line) and not line.startswith(UNCERTAIN):
            return
        now = time.monotonic()
        with self.lock:
            waiting = [t for t in self.tickets if t["consola"] is None and now - t["recibido"] <= CONSOLE_WINDOW_S]
            if waiting:
                self.attach(waiting[0], line)
            else:
                self.lines.append((now, line))

    @staticmethod
    def attach(ticket, line):
        sent = SENT.match(line)
        ticket["consola"] = line
        ticket["trabajo"] = sent.group(1) if sent else None

    def follow_console(self, path):
        """Reads the lines the bridge adds to path (scripts/run tees its output there)."""
        while True:
            try:
                with open(path, encoding="utf-8", errors="replace") as log:
                    log.seek(0, 2)
                    pending = ""
                    while True:
                        chunk = log.readline()
                        if not chunk:
                            time.sleep(0.1)
                            continue
                        pending += chunk
                        if pending.endswith("\n"):
                            self.console(pending.rstrip("\n"))
                            pending = ""
            except OSError:
                time.sleep(0.5)

    def summary(self):
        with self.lock:
            return [{k: v for k, v in t.items() if k not in ("png", "recibido")} for t in self.tickets]

    def png(self, number):
        with self.lock:
            for ticket in self.tickets:
                if ticket["numero"] == number:
                    return ticket["png"]
        return None


PAGE = """<!doctype html>
<html lang="es">
<meta charset="utf-8">
<title>Impresora de prueba</title>
<style>
  body { font-family: sans-serif; background: #ddd; margin: 1rem; }
  article { display: flex; gap: 1.5rem; align-items: flex-start; margin-bottom: 2rem; }
  img { background: white; box-shadow: 0 0 4px #888; image-rendering: pixelated; }
  pre { font-size: .8rem; background: white; padding: .5rem; max-width: 40rem; overflow-x: auto; }
  h2 { font-size: 1rem; margin: 0 0 .3rem; }
  p { margin: .2rem 0; }
</style>
<h1>Impresora de prueba: __PAPER__ mm</h1>
<p>Cada trabajo, tal como saldría en el papel, el más reciente arriba. En rojo, lo que el papel no muestra:
el corte y los comandos que esta impresora no sabe dibujar; en azul, el pitido y el cajón.</p>
<main id="tickets"><p id="nada">Aún no ha llegado ningún trabajo.</p></main>
<script>
  const shown = new Map();
  function describe(ticket, node) {
    node.querySelector('h2').textContent = 'Trabajo ' + ticket.numero + ' · ' + ticket.hora + ' · ' +
      ticket.bytes + (ticket.bytes === 1 ? ' byte' : ' bytes') + (ticket.trabajo ? ' · ' + ticket.trabajo : '');
    node.querySelector('.consola').textContent = ticket.consola || 'Sin línea del puente para este trabajo.';
  }
  async function refresh() {
    try {
      const answer = await fetch('tickets.json', { cache: 'no-store' });
      const tickets = await answer.json();
      const list = document.getElementById('tickets');
      for (const ticket of tickets) {
        let node = shown.get(ticket.numero);
        if (!node) {
          node = document.createElement('article');
          node.innerHTML = '<img alt=""><div><h2></h2><p class="consola"></p><pre></pre></div>';
          const img = node.querySelector('img');
          img.src = 'ticket/' + ticket.numero + '.png';
          img.width = ticket.ancho;
          img.height = ticket.alto;
          img.alt = 'Ticket ' + ticket.numero;
          node.querySelector('pre').textContent = ticket.listado.join('\\n');
          shown.set(ticket.numero, node);
          list.prepend(node);
          document.getElementById('nada')?.remove();
        }
        describe(ticket, node);
      }
    } catch (error) {
      // The printer was stopped or is restarting: the next round tries again.
    }
    setTimeout(refresh, 1000);
  }
  refresh();
</script>
</html>
"""


class Handler(http.server.BaseHTTPRequestHandler):
    tickets = None
    paper_mm = 80

    def log_message(self, *args):
        # The terminal shows the jobs; the page's requests would bury them.
        pass

    def answer(self, status, kind, body):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.send_header("X-Content-Type-Options", "nosniff")
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        port = self.server.server_address[1]
        if self.headers.get("Host") not in (f"127.0.0.1:{port}", f"localhost:{port}"):
            self.answer(421, "text/plain; charset=utf-8", b"Abre la p\xc3\xa1gina en http://127.0.0.1:%d/\n" % port)
            return
        path = self.path.split("?", 1)[0]
        if path == "/":
            body = PAGE.replace("__PAPER__", str(self.paper_mm)).encode()
            self.answer(200, "text/html; charset=utf-8", body)
        elif path == "/tickets.json":
            self.answer(200, "application/json", json.dumps(self.tickets.summary(), ensure_ascii=False).encode())
        elif (found := re.fullmatch(r"/ticket/(\d{1,9})\.png", path)) and \
                (png := self.tickets.png(int(found.group(1)))) is not None:
            self.answer(200, "image/png", png)
        else:
            self.answer(404, "text/plain; charset=utf-8", b"No existe.\n")


def start(tickets, port, paper_mm=80):
    """Serves the page on 127.0.0.1:port in a thread of its own; the server."""
    handler = type("TicketPageHandler", (Handler,), {"tickets": tickets, "paper_mm": paper_mm})
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server

