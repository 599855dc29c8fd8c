"""Tests of the stand-in printer's pictures, judged from outside the renderer:
codes read back by zbarimg, golden pictures pixel for pixel, marks by colour.

The tickets in tickets/ come from the encoder tests/browser pins
(make-tickets.mjs). A golden picture that differs is written beside the test
as NAME.new.png, to be looked at before it replaces the committed one.
"""
import contextlib
import io
import json
import os
import subprocess
import sys
import tempfile
import unittest
import unittest.mock

from PIL import Image, ImageChops

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(ROOT, "scripts", "lib"))
import ticket_picture  # noqa: E402

TICKETS = os.path.join(HERE, "tickets")
RED = (220, 0, 0)


def ticket(name):
    with open(os.path.join(TICKETS, name), "rb") as f:
        return f.read()


def codes():
    with open(os.path.join(TICKETS, "codes.json")) as f:
        return {case["name"]: bytes.fromhex(case["bytes"]) for case in json.load(f)}


def read_codes(picture):
    """What zbarimg reads in the picture: (symbology, data bytes) in order."""
    # Paper is white beyond the picture's edge; the reader needs that quiet zone.
    framed = Image.new("RGB", (picture.width + 80, picture.height + 80), "white")
    framed.paste(picture, (40, 40))
    handle, path = tempfile.mkstemp(suffix=".png")
    os.close(handle)
    framed.save(path)
    try:
        # UPC-A and UPC-E are told apart from EAN-13 only when asked for.
        done = subprocess.run(["zbarimg", "--quiet", "--nodbus", "-Sqrcode.binary", "-Supca.enable",
                               "-Supce.enable", path], capture_output=True)
        if done.returncode == 4:
            return []
        if done.returncode != 0:
            raise AssertionError(f"zbarimg failed: {done.stderr.decode(errors='replace')}")
        found = []
        for line in done.stdout.split(b"\n"):
            if b":" in line:
                symbology, data = line.split(b":", 1)
                found.append((symbology.decode(), data))
            elif found:
                # The data held a line break of its own.
                found[-1] = (found[-1][0], found[-1][1] + b"\n" + line)
        if found:
            found[-1] = (found[-1][0], found[-1][1].rstrip(b"\n"))
        return found
    finally:
        os.unlink(path)


def red_rows(picture):
    rgb = picture.convert("RGB")
    return [y for y in range(rgb.height)
            if any(rgb.getpixel((x, y)) == RED for x in range(0, rgb.width, 2))]


class CodesTest(unittest.TestCase):
    # Ticket in codes.json: what a reader must get back. UPC and EAN end with
    # their check digit, GS1 data start with the AI (01) and a DataBar's
    # check digit is added; QR data are the bytes the encoder sent, Latin-1.
    EXPECTED = {
        "upca": ("UPC-A", b"012345678905"),
        "upce": ("UPC-E", b"01234565"),
        "ean13": ("EAN-13", b"5901234123457"),
        "ean8": ("EAN-8", b"96385074"),
        "code39": ("CODE-39", b"CALVEZUR-42"),
        "itf": ("I2/5", b"12345678"),
        "codabar": ("Codabar", b"A40156B"),
        "code93": ("CODE-93", b"MESA 7"),
        "code128": ("CODE-128", b"Pedido-1001"),
        "code128 \u00d1and\u00fa": ("CODE-128", b"?and?"),
        "code128 A with a cut in its data": ("CODE-128", b"A\x1dV\x00B"),
        "gs1-128": ("CODE-128", b"0109501101530003"),
        "gs1-databar-omni": ("DataBar", b"0109501101530003"),
        "gs1-databar-truncated": ("DataBar", b"0109501101530003"),
        "gs1-databar-expanded": ("DataBar-Exp", b"01095011015300033103000123"),
        "QR 1 l": ("QR-Code", b"pedido-1001 l"),
        "QR 3 m": ("QR-Code", b"pedido-1001 m"),
        "QR 6 q": ("QR-Code", b"pedido-1001 q"),
        "QR 8 h": ("QR-Code", b"pedido-1001 h"),
        "QR \u00d1and\u00fa": ("QR-Code", "Mesa \u00d1and\u00fa".encode("latin-1")),
        "QR with a cut in its data": ("QR-Code", b"a\x1dV\x00b"),
        "QR long": ("QR-Code", b"https://pedidos.example.com/p/" + b"0123456789" * 20),
    }

    def test_every_code_reads_back_as_sent(self):
        tickets = codes()
        for name, job in tickets.items():
            symbology = name if name.startswith("QR") or name in self.EXPECTED else name.rsplit(" ", 1)[0]
            if symbology not in self.EXPECTED:
                continue
            with self.subTest(name):
                picture = ticket_picture.draw(job)
                self.assertEqual(read_codes(picture), [self.EXPECTED[symbology]])
                self.assertEqual(red_rows(picture), [], "nothing is marked")
        drawn = {name.split(" ", 1)[0] for name in tickets if not name.startswith("QR")}
        self.assertEqual(drawn - set(self.EXPECTED), {"gs1-databar-limited"},
                         "every symbology but the one zbar cannot read is checked")

    def test_what_zbar_cannot_read_is_drawn_or_marked(self):
        tickets = codes()
        # zbar has no DataBar Limited: the test sees only that it is drawn.
        limited = ticket_picture.draw(tickets["gs1-databar-limited below"])
        self.assertEqual(red_rows(limited), [])
        self.assertGreater(ImageChops.invert(limited.convert("L")).getbbox()[3], 80)
        # Code set B has no control codes: a printer makes no bar code of them.
        refused = ticket_picture.draw(tickets["code128 B with a cut in its data"])
        self.assertNotEqual(red_rows(refused), [])
        self.assertEqual(read_codes(refused), [])
        # segno makes model 2 only: a model 1 code is marked, not passed off as one.
        model1 = ticket_picture.draw(tickets["QR model 1"])
        self.assertNotEqual(red_rows(model1), [])
        self.assertEqual(read_codes(model1), [])


class GoldenTest(unittest.TestCase):
    CASES = [
        ("styles.bin", "styles.png"),
        ("image.bin", "image.png"),
        ("kitchen.bin", "kitchen.png"),
    ]

    def test_golden_tickets_pixel_for_pixel(self):
        for job, golden in self.CASES:
            with self.subTest(job):
                drawn = ticket_picture.draw(ticket(job)).convert("RGB")
                expected = Image.open(os.path.join(HERE, "golden", golden)).convert("RGB")
                if drawn.size != expected.size or ImageChops.difference(drawn, expected).getbbox():
                    drawn.save(os.path.join(HERE, "golden", golden.replace(".png", ".new.png")))
                    self.fail(f"{job} no longer draws golden/{golden}")

    def test_the_docs_picture_is_what_the_script_draws(self):
        docs = os.path.join(ROOT, "docs", "ticket-ejemplo.png")
        done = subprocess.run([os.path.join(ROOT, "scripts", "draw-ticket"), "--check",
                               os.path.join(TICKETS, "example.bin"), docs], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)


class PaperTest(unittest.TestCase):
    def test_widths_match_the_paper(self):
        for paper, dots in [(80, 576), (58, 384)]:
            for name in ["example.bin", "styles.bin", "image.bin", "kitchen.bin"]:
                with self.subTest(paper=paper, ticket=name):
                    self.assertEqual(ticket_picture.draw(ticket(name), ticket_picture.PAPERS[paper]).width, dots)

    def test_columns_per_font(self):
        # A full line of each font reaches its last column; one more letter
        # goes to the next line.
        for paper, font, cell, columns in [(576, b"\x00", 12, 48), (576, b"\x01", 9, 64),
                                           (384, b"\x00", 12, 32), (384, b"\x01", 9, 42)]:
            with self.subTest(paper=paper, font=font, columns=columns):
                full = ticket_picture.draw(b"\x1bM" + font + b"X" * columns + b"\n", paper)
                over = ticket_picture.draw(b"\x1bM" + font + b"X" * (columns + 1) + b"\n", paper)
                ink = ImageChops.invert(full.convert("L")).getbbox()
                self.assertGreater(ink[2], columns * cell - 3)
                self.assertLessEqual(columns * cell, paper)
                self.assertGreater(over.height, full.height)

    def test_unknown_command_is_marked_in_place(self):
        cases = [
            ("ESC Z, an unknown ESC command", b"\x1bZ\x01"),
            ("a stray control byte", b"\x07"),
            ("GS ( k for PDF417", b"\x1d(k\x03\x00\x30\x41\x02"),
            ("an unknown code page", b"\x1bt\x63"),
        ]
        plain = ticket_picture.draw(b"arriba\nabajo\n")
        self.assertEqual(red_rows(plain), [])
        for name, command in cases:
            with self.subTest(name):
                picture = ticket_picture.draw(b"arriba\n" + command + b"abajo\n")
                rows = red_rows(picture)
                self.assertNotEqual(rows, [])
                # Between the two lines: below the first line's 30 dots, and
                # the second line moved down by the mark.
                self.assertGreaterEqual(min(rows), 30)
                self.assertGreater(picture.height, plain.height)
                self.assertEqual(red_rows(picture.crop((0, max(rows) + 1, picture.width, picture.height))), [])


class HostileJobTest(unittest.TestCase):
    # Jobs no encoder writes, as a broken page or a stray connection may send:
    # each is drawn, as wide as the paper, with its fault marked.
    CASES = [
        ("ESC * with no columns", b"\x1b*\x00\x00\x00\x1b*\x21\x00\x00", False),
        ("Code 128 ending in a code-set brace", b"\x1dkI\x01{", True),
        ("EAN-13 with a superscript digit", b"\x1dk\x43\x0c12\xb9456789012", True),
        ("feeds of kilometres", b"\x1b3\xff" + b"\x1bd\xff" * 20000, True),
        ("a letter a line at 8 x 8", b"\x1d!\x77" + b"W\n" * 30000, True),
    ]

    @staticmethod
    def marks(picture):
        """The box round the marks' colour, or None; by palette index, which is
        quicker than red_rows over 16 m of paper."""
        return picture.point(lambda index: 255 if index == ticket_picture.MARK else 0).getbbox()

    def test_hostile_jobs_are_drawn(self):
        for name, job, marked in self.CASES:
            with self.subTest(name):
                picture = ticket_picture.draw(b"arriba\n" + job)
                self.assertEqual(picture.width, 576)
                self.assertLessEqual(picture.height, ticket_picture.MAX_HEIGHT + 24)
                self.assertEqual(self.marks(picture) is not None, marked)

    def test_a_drawing_fault_costs_the_picture_not_the_printer(self):
        # Whatever the drawing still gets wrong, the stand-in printer keeps the
        # job, with a picture that says it could not be drawn.
        import ticket_page
        tickets = ticket_page.Tickets()
        with unittest.mock.patch.object(ticket_picture, "draw", side_effect=IndexError("roto")), \
                contextlib.redirect_stderr(io.StringIO()) as errors:
            number = tickets.add(b"trabajo\n", ["--- trabajo ---"], 384)
        self.assertEqual(number, 1)
        self.assertIn("IndexError: roto", errors.getvalue())
        picture = Image.open(io.BytesIO(tickets.tickets[0]["png"]))
        self.assertEqual(picture.width, 384)
        self.assertIsNotNone(self.marks(picture.convert("P") if picture.mode != "P" else picture))

    def test_codes_past_the_jobs_budget_are_marked(self):
        def code39(n):
            return b"\x1dk\x04" + str(n).encode() + b"\x00"
        budget = ticket_picture.MAX_CODES
        self.assertIsNone(self.marks(ticket_picture.draw(b"".join(code39(n) for n in range(budget)))))
        self.assertIsNone(self.marks(ticket_picture.draw(code39(7) * (budget + 10))), "a code repeated counts once")
        over = ticket_picture.draw(b"".join(code39(n) for n in range(budget + 1)))
        # Only the last one is marked: a mark's line of its own, below every code drawn.
        self.assertIsNotNone(self.marks(over))
        self.assertIsNone(self.marks(over.crop((0, 0, over.width, over.height - 23))))


if __name__ == "__main__":
    unittest.main()
