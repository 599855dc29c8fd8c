"""Tests of scripts/demo-printer: its decoding, and the program on loopback."""
import http.client
import importlib.machinery
import importlib.util
import io
import json
import os
import queue
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import tempfile
import unittest

from PIL import Image

SCRIPT = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "demo-printer")


def load_script():
    # The script has no .py suffix, so it is loaded by its path.
    loader = importlib.machinery.SourceFileLoader("demo_printer", SCRIPT)
    spec = importlib.util.spec_from_loader(loader.name, loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


demo_printer = load_script()

# What @point-of-sale/receipt-printer-encoder 4.0.1 emits for a short Spanish
# ticket with a bold total and a QR code, in the client's envelope.
ENVELOPED_JOB = bytes.fromhex(
    "1b 40 1b 42 01 03 1b 40 1c 2e 1b 4d 00 1b 74 13 a4 20 a5 20 a0 20 82 20"
    " a1 20 a2 20 a3 20 81 20 d5 20 a8 20 ad 0a 0d 1b 45 01 54 6f 74 61 6c 3a"
    " 20 31 32 2c 35 30 20 d5 1b 45 00 0a 0d 1d 28 6b 04 00 31 41 32 00 1d 28"
    " 6b 03 00 31 43 06 1d 28 6b 03 00 31 45 31 1d 28 6b 0e 00 31 50 30 70 65"
    " 64 69 64 6f 2d 31 30 30 31 1d 28 6b 03 00 31 51 30 0a 0d 1d 56 00")

ENVELOPED_LINES = [
    "[inicializar]",
    "[pitido 1 x 150 ms]",
    "[inicializar]",
    "[cancelar modo kanji]",
    "[fuente A]",
    "[página de códigos 19 cp858]",
    "ñ Ñ á é í ó ú ü € ¿ ¡",
    "[negrita sí]",
    "Total: 12,50 €",
    "[negrita no]",
    "[QR modelo 2]",
    "[QR tamaño 6]",
    "[QR corrección M]",
    '[QR "pedido-1001"]',
    "",
    "[corte]",
]


def h(text):
    return bytes.fromhex(text)


class DecodeTest(unittest.TestCase):
    def test_enveloped_encoder_job(self):
        self.assertEqual(demo_printer.decode(ENVELOPED_JOB), ENVELOPED_LINES)

    def test_cases(self):
        cases = [
            ("ESC @ brings back cp437 after another page",
             h("1b 74 10 80 0a 1b 40 80 0a"),
             ["[página de códigos 16 cp1252]", "€", "[inicializar]", "Ç"]),
            ("cp850 and cp858 differ at D5",
             h("1b 74 02 d5 0a 1b 74 13 d5 0a"),
             ["[página de códigos 2 cp850]", "ı", "[página de códigos 19 cp858]", "€"]),
            ("an unknown page keeps the one before",
             h("1b 74 13 1b 74 63 d5 0a"),
             ["[página de códigos 19 cp858]",
              "[página de códigos 99 desconocida, sigue cp858]", "€"]),
            ("CR is ignored, LF ends a line, an empty one too",
             b"uno\r\n\r\ndos\n", ["uno", "", "dos"]),
            ("a command mid-line splits it, its LF adds no empty line",
             b"a\x1bE\x01b\x1bE\x00\nc\n",
             ["a", "[negrita sí]", "b", "[negrita no]", "c"]),
            ("ESC d prints the line, so the next LF feeds an empty one",
             b"a\x1bd\x02\n", ["a", "[avanzar 2 líneas]", ""]),
            ("beep count and length are not swapped",
             h("1b 42 03 02"), ["[pitido 3 x 100 ms]"]),
            ("size is width from the high nibble, alignment also as ASCII digit",
             h("1d 21 10 1b 61 01 1d 21 01 1b 61 32"),
             ["[tamaño 2x1]", "[alinear centro]", "[tamaño 1x2]", "[alinear derecha]"]),
            ("GS V 66 n takes n, even when n is a letter",
             h("1d 56 42 41 41 0a"), ["[corte parcial tras avanzar 65]", "A"]),
            ("an unknown command and its control bytes in one hex dump",
             h("1b 5a 01 6f 6b 0a"), ["[desconocido 1b 5a 01]", "ok"]),
            ("a printable parameter of an unnamed command is not text",
             h("1b 2d 31 6f 6b 0a"), ["[desconocido 1b 2d 31]", "ok"]),
            ("a length-led block is skipped whole, LF and ESC @ in it too",
             h("1d 28 4c 04 00 30 0a 1b 40 6f 6b"),
             ["[desconocido 1d 28 4c 04 00 30 0a 1b 40]", "ok"]),
            ("a stray control byte between letters",
             h("41 09 42"), ["A", "[desconocido 09]", "B"]),
            ("a command cut off by the end of the job",
             b"ab\x1bB\x01", ["ab", "[incompleto 1b 42 01]"]),
            ("QR data cut off by the end of the job",
             h("1d 28 6b 0e 00 31 50 30 70 65"),
             ["[incompleto 1d 28 6b 0e 00 31 50 30 70 65]"]),
            ("QR data in UTF-8, stored and never printed",
             h("1d 28 6b 05 00 31 50 30 c3 b1"), ['[QR guardado sin imprimir "ñ"]']),
        ]
        for name, job, lines in cases:
            with self.subTest(name):
                self.assertEqual(demo_printer.decode(job), lines)


class ProgramTest(unittest.TestCase):
    def start(self, port, *options):
        # Without PYTHONUNBUFFERED, as scripts/run starts it: a ready line left
        # in the buffer would keep the bridge from starting.
        env = {k: v for k, v in os.environ.items() if k != "PYTHONUNBUFFERED"}
        # Ctrl+C as a terminal gives it: a test run started in the background
        # of a shell inherits SIGINT ignored, and Python then never stops on it.
        process = subprocess.Popen(
            [sys.executable, SCRIPT, "--pagina", "0", *options, str(port)], stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, encoding="utf-8", env={**env, "PYTHONIOENCODING": "utf-8"},
            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        self.addCleanup(self.stop, process)
        lines = queue.Queue()

        def read():
            for line in process.stdout:
                lines.put(line.rstrip("\n"))

        threading.Thread(target=read, daemon=True).start()
        return process, lines

    @staticmethod
    def stop(process):
        if process.poll() is None:
            process.kill()
        process.wait()
        process.stdout.close()
        process.stderr.close()

    def test_shows_a_job_refuses_a_taken_port_and_ends_quietly(self):
        printer, lines = self.start(0)
        ready = lines.get(timeout=10)
        match = re.fullmatch(r"Impresora de prueba en 127\.0\.0\.1:(\d+)", ready)
        self.assertIsNotNone(match, ready)
        port = int(match.group(1))
        self.assertRegex(lines.get(timeout=10), r"^Tickets dibujados en http://127\.0\.0\.1:\d+/$")

        # In two writes apart in time: one job is everything up to the close.
        with socket.create_connection(("127.0.0.1", port), timeout=10) as job:
            job.sendall(ENVELOPED_JOB[:40])
            time.sleep(0.3)
            job.sendall(ENVELOPED_JOB[40:])
        header = lines.get(timeout=10)
        self.assertRegex(header, rf"^--- \d\d:\d\d:\d\d trabajo de {len(ENVELOPED_JOB)} bytes ---$")
        self.assertEqual([lines.get(timeout=10) for _ in ENVELOPED_LINES], ENVELOPED_LINES)

        second = subprocess.run([sys.executable, SCRIPT, str(port)], capture_output=True,
                                encoding="utf-8", timeout=10,
                                env={**os.environ, "PYTHONIOENCODING": "utf-8"})
        self.assertEqual(second.returncode, 1)
        self.assertEqual(second.stdout, "")
        self.assertRegex(second.stderr, rf"^El puerto {port} de la impresora de prueba ya está en uso\. "
                                        r"¿[^\n]*\? Ciérrala y vuelve a intentarlo\.\n$")

        printer.send_signal(signal.SIGINT)
        self.assertEqual(printer.wait(timeout=10), 130)
        self.assertEqual(printer.stderr.read(), "")

    def test_page_shows_each_job_with_the_bridge_line_for_it(self):
        console = tempfile.NamedTemporaryFile("w", suffix=".log", delete=False)
        self.addCleanup(os.unlink, console.name)
        folder = tempfile.mkdtemp(prefix="demo-printer-test.")
        self.addCleanup(shutil.rmtree, folder)
        printer, lines = self.start(0, "--papel", "58", "--consola", console.name, "--carpeta", folder)
        port = int(lines.get(timeout=10).rsplit(":", 1)[1])
        page = int(lines.get(timeout=10).rstrip("/").rsplit(":", 1)[1])

        def get(path, host=f"127.0.0.1:{page}"):
            connection = http.client.HTTPConnection("127.0.0.1", page, timeout=10)
            connection.request("GET", path, headers={"Host": host})
            answer = connection.getresponse()
            body = answer.read()
            connection.close()
            return answer.status, answer.getheader("Content-Type"), body

        def console_line(line):
            with open(console.name, "a") as log:
                print(line, file=log, flush=True)
            time.sleep(0.3)

        def send(job):
            with socket.create_connection(("127.0.0.1", port), timeout=10) as sending:
                sending.sendall(job)
            # The listing comes first on the terminal, as it always did.
            while not lines.get(timeout=10).startswith("--- "):
                pass

        # The bridge's line comes after the job, or before it: the bridge
        # writes it once the bytes are acknowledged, which may be before its
        # close ends the job here.
        send(b"primero\n")
        console_line("Envio incierto. Verifica el papel.")
        console_line("Sin conexion. Revisa la Jaltech y el cable.")
        console_line("10:31:02 Enviado pedido-1001-nandu-b3b39068014ecf6a - verifica el papel.")
        send(ENVELOPED_JOB)

        deadline = time.monotonic() + 10
        while True:
            status, kind, body = get("/tickets.json")
            tickets = json.loads(body)
            if all(t["consola"] for t in tickets) and len(tickets) == 2 or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        self.assertEqual((status, kind), (200, "application/json"))
        self.assertEqual([(t["numero"], t["bytes"], t["trabajo"]) for t in tickets],
                         [(1, 8, None), (2, len(ENVELOPED_JOB), "pedido-1001-nandu-b3b39068014ecf6a")])
        self.assertEqual(tickets[0]["consola"], "Envio incierto. Verifica el papel.")
        self.assertEqual(tickets[1]["listado"][1:], ENVELOPED_LINES)

        status, kind, body = get("/ticket/2.png")
        self.assertEqual((status, kind), (200, "image/png"))
        self.assertEqual(Image.open(io.BytesIO(body)).width, 384)
        self.assertEqual(sorted(os.listdir(folder)), ["0001.png", "0002.png"])
        with open(os.path.join(folder, "0002.png"), "rb") as written:
            self.assertEqual(written.read(), body)
        status, kind, body = get("/")
        self.assertEqual(status, 200)
        self.assertIn(b"tickets.json", body)
        # A name another site points at 127.0.0.1 reads nothing.
        self.assertEqual(get("/tickets.json", host=f"tienda.example:{page}")[0], 421)
        self.assertEqual(get("/ticket/9.png")[0], 404)


if __name__ == "__main__":
    unittest.main()
