"""Tests of scripts/demo-page: a site's folder served as the site, over HTTPS,
with an encoder tarball it takes only when the lock file's integrity says so.

Each test runs a copy of the script in a tree of its own, whose lock file
pins a tarball the test made; the registry is a server on 127.0.0.1. Nothing
is fetched from outside. Port 443 is taken only inside a network namespace of
the test's own (scripts/test runs this folder through scripts/lib/loopback-only).
"""
import base64
import hashlib
import http.server
import io
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import tarfile
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
PACKAGE = "node_modules/@point-of-sale/receipt-printer-encoder"
TARBALL = "point-of-sale-receipt-printer-encoder-4.0.1.tgz"
ENCODER = b"/* the encoder's script, as the test packed it */\n"


def only_loopback():
    # scripts/lib/loopback-only names the namespace it checked.
    return os.environ.get("CALVEZUR_LOOPBACK_ONLY") == os.readlink("/proc/self/ns/net")


def packed(script):
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz") as tar:
        entry = tarfile.TarInfo("package/dist/receipt-printer-encoder.umd.js")
        entry.size = len(script)
        tar.addfile(entry, io.BytesIO(script))
    return out.getvalue()


def integrity(data):
    return "sha512-" + base64.b64encode(hashlib.sha512(data).digest()).decode()


class Registry(http.server.BaseHTTPRequestHandler):
    body = b""

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", str(len(self.body)))
        self.end_headers()
        self.wfile.write(self.body)


class DemoPageTest(unittest.TestCase):
    def tree(self, pinned, cached=None, registry_body=b""):
        """A copy of the script in a tree whose lock file pins `pinned`'s integrity."""
        top = tempfile.mkdtemp(prefix="demo-page-test.")
        self.addCleanup(shutil.rmtree, top)
        for path in ["scripts/demo-page", "scripts/setup", "docs/prueba.html", "docs/calvezur-client.js"]:
            os.makedirs(os.path.join(top, os.path.dirname(path)), exist_ok=True)
            shutil.copy2(os.path.join(ROOT, path), os.path.join(top, path))
        registry = http.server.ThreadingHTTPServer(("127.0.0.1", 0), type("R", (Registry,), {"body": registry_body}))
        threading.Thread(target=registry.serve_forever, daemon=True).start()
        self.addCleanup(registry.server_close)
        self.addCleanup(registry.shutdown)
        os.makedirs(os.path.join(top, "tests/browser"))
        lock = {"packages": {PACKAGE: {
            "version": "4.0.1", "integrity": integrity(pinned),
            "resolved": f"http://127.0.0.1:{registry.server_address[1]}/{TARBALL}"}}}
        with open(os.path.join(top, "tests/browser/package-lock.json"), "w") as f:
            json.dump(lock, f)
        if cached is not None:
            os.makedirs(os.path.join(top, "build/demo-page"))
            with open(os.path.join(top, "build/demo-page", TARBALL), "wb") as f:
                f.write(cached)
        return top

    def run_page(self, top, *args):
        process = subprocess.Popen([os.path.join(top, "scripts/demo-page"), *args], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        self.addCleanup(self.stop, process)
        return process

    @staticmethod
    def stop(process):
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        process.stdout.close()
        process.stderr.close()

    def test_refuses_a_tarball_the_lock_file_does_not_pin(self):
        good = packed(ENCODER)
        bad = packed(b"/* something else */\n")
        cases = [
            ("a cached tarball altered, the registry's too", bad, bad, "is not what tests/browser/package-lock.json pins"),
            ("nothing cached, the registry's altered", None, bad, "is not what tests/browser/package-lock.json pins"),
        ]
        for name, cached, served, message in cases:
            with self.subTest(name):
                top = self.tree(good, cached, served)
                process = self.run_page(top, top)
                _, err = process.communicate(timeout=60)
                self.assertNotEqual(process.returncode, 0)
                self.assertIn(message, err)
                self.assertEqual(os.listdir(os.path.join(top, "build/demo-page")),
                                 [TARBALL] if cached else [], "no part of a download is kept")

    @unittest.skipUnless(only_loopback(), "takes 127.0.0.1:443: run in a namespace of its own "
                                          "(scripts/lib/loopback-only)")
    def test_serves_the_folder_as_the_site_with_client_and_encoder(self):
        good = packed(ENCODER)
        # Not cached: fetched from the lock file's registry, then kept.
        top = self.tree(good, None, good)
        site = os.path.join(top, "mi-tienda")
        os.makedirs(site)
        with open(os.path.join(site, "index.html"), "w") as f:
            f.write("<title>Mi tienda</title>")
        with open(os.path.join(site, "calvezur-client.js"), "w") as f:
            f.write("// the site's own copy\n")
        process = self.run_page(top, site)
        deadline = time.monotonic() + 30
        while True:
            try:
                socket.create_connection(("127.0.0.1", 443), timeout=1).close()
                break
            except OSError:
                if process.poll() is not None or time.monotonic() > deadline:
                    self.fail(f"demo-page did not listen: {process.stderr.read()}")
                time.sleep(0.1)
        self.assertEqual(os.listdir(os.path.join(top, "build/demo-page")), [TARBALL])

        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE

        def get(path):
            with socket.create_connection(("127.0.0.1", 443), timeout=10) as raw:
                with context.wrap_socket(raw, server_hostname="pedidos.example.com") as tls:
                    tls.sendall(f"GET {path} HTTP/1.0\r\nHost: pedidos.example.com\r\n\r\n".encode())
                    answer = b""
                    while chunk := tls.recv(65536):
                        answer += chunk
                    certificate = tls.getpeercert(binary_form=True)
            head, _, body = answer.partition(b"\r\n\r\n")
            return int(head.split()[1]), body, certificate

        cases = [
            ("/", 200, b"<title>Mi tienda</title>"),
            ("/index.html", 200, b"<title>Mi tienda</title>"),
            ("/calvezur-client.js", 200, b"// the site's own copy\n"),
            ("/receipt-printer-encoder.umd.js", 200, ENCODER),
            ("/prueba.html", 404, None),
            ("/../scripts/demo-page", 404, None),
        ]
        for path, status, body in cases:
            with self.subTest(path):
                got_status, got_body, certificate = get(path)
                self.assertEqual(got_status, status)
                if body is not None:
                    self.assertEqual(got_body, body)
        shown = subprocess.run(["openssl", "x509", "-inform", "DER", "-noout", "-ext", "subjectAltName"],
                               input=certificate, capture_output=True)
        self.assertIn(b"DNS:pedidos.example.com", shown.stdout)


if __name__ == "__main__":
    unittest.main()
