"""The picture of an ESC/POS job as a thermal receipt printer prints it.

draw(job, paper) gives an image exactly as wide as the paper's printable dots
(four colours in a palette; png() gives its PNG bytes): black ink on white, and, in colour, what the paper would not show: a cut
as a dashed red line, the drawer pulse and the beeper as blue notes at the
right edge, and a command this printer cannot draw as a red box holding its
bytes, where it stood.

Text comes from bitmap fonts (Terminus 12x24 for font A, the X11 fixed 9x15
in a 9x17 cell for font B), QR codes from segno, bar codes from zint; the same
job always gives the same pixels.
"""
import functools
import gzip
import io
import subprocess
import sys

import segno
from PIL import Image, ImageChops, ImageDraw, PcfFontFile

ESC, GS, FS, DLE = 0x1B, 0x1D, 0x1C, 0x10
HT, LF, CR, DEL = 0x09, 0x0A, 0x0D, 0x7F

# Printable dots across the paper, at 203 dpi.
PAPERS = {80: 576, 58: 384}

# The picture stops after this much paper (16 m at 8 dots a millimetre),
# marked: a 64 KiB job can feed kilometres of it (ESC 3 255 and ESC d 255,
# or one character a line at eight times the height), and a picture that
# tall would fill the printer's memory before the page could show it.
MAX_HEIGHT = 1 << 17
# The codes one job may have drawn, each distinct code counted once, and the
# data they may hold between them: zint takes a millisecond or two a code and
# segno about 40 us a byte, and a 64 KiB job can hold thousands of codes,
# where a ticket has one or two. The rest are marked.
MAX_CODES = 64
MAX_CODE_DATA = 8192

DEFAULT_PAGE = "cp437"
# Epson's numbers for ESC t, limited to the tables Python has a codec for.
CODE_PAGES = {
    0: "cp437",
    2: "cp850",
    3: "cp860",
    4: "cp863",
    5: "cp865",
    16: "cp1252",
    17: "cp866",
    18: "cp852",
    19: "cp858",
}

# Parameter bytes after the command byte, for the commands of fixed length.
# ESC 4 is not Epson's; the encoder writes it for italics.
ESC_FIXED = {
    0x0C: 0, 0x20: 1, 0x21: 1, 0x24: 2, 0x25: 1, 0x2D: 1, 0x32: 0, 0x33: 1, 0x34: 1,
    0x3C: 0, 0x3D: 1, 0x3F: 1, 0x40: 0, 0x42: 2, 0x45: 1, 0x47: 1, 0x4A: 1,
    0x4C: 0, 0x4D: 1, 0x52: 1, 0x53: 0, 0x54: 1, 0x55: 1, 0x56: 1, 0x57: 8,
    0x5C: 2, 0x61: 1, 0x63: 2, 0x64: 1, 0x65: 1, 0x69: 0, 0x6D: 0, 0x70: 3,
    0x72: 1, 0x74: 1, 0x75: 1, 0x76: 0, 0x7B: 1,
}
GS_FIXED = {
    0x21: 1, 0x24: 2, 0x2F: 1, 0x3A: 0, 0x42: 1, 0x48: 1, 0x49: 1, 0x4C: 2,
    0x50: 2, 0x54: 1, 0x57: 2, 0x5C: 2, 0x5E: 3, 0x61: 1, 0x62: 1, 0x66: 1,
    0x68: 1, 0x72: 1, 0x77: 1,
}
FS_FIXED = {
    0x21: 1, 0x26: 0, 0x2D: 1, 0x2E: 0, 0x3F: 2, 0x43: 1, 0x53: 2, 0x57: 1,
    0x70: 2,
}
DLE_FIXED = {0x04: 1, 0x05: 1}
FIXED = {ESC: ESC_FIXED, GS: GS_FIXED, FS: FS_FIXED, DLE: DLE_FIXED}

# Longer than any command a ticket can hold: a command whose length cannot be
# known because the job ends inside it is then cut off like any other.
CUT_OFF = sys.maxsize


def command_length(job, i):
    """Bytes in the command at job[i], or None when it is not known."""

    def at(k):
        return job[i + k] if i + k < len(job) else None

    prefix, code = job[i], at(1)
    if code is None:
        return CUT_OFF
    if code == 0x28 and prefix in (ESC, GS, FS):
        # ESC ( / GS ( / FS ( X pL pH and pL + 256 pH bytes.
        if at(4) is None:
            return CUT_OFF
        return 5 + at(3) + 256 * at(4)
    if code in FIXED[prefix]:
        return 2 + FIXED[prefix][code]
    if prefix == ESC and code == 0x2A:
        # ESC * m nL nH: a bit image, one or three bytes per column.
        if at(4) is None:
            return CUT_OFF
        return 5 + (at(3) + 256 * at(4)) * (1 if at(2) in (0, 1) else 3)
    if prefix == ESC and code == 0x44:
        # ESC D: tab stops up to a NUL.
        end = job.find(b"\x00", i + 2)
        return CUT_OFF if end < 0 else end + 1 - i
    if prefix != GS:
        return None
    if code == 0x56:
        # GS V 65 / 66 feed before they cut, by one more byte.
        if at(2) is None:
            return CUT_OFF
        return 4 if at(2) in (65, 66) else 3
    if code == 0x2A:
        # GS * x y: a downloaded image of x * y * 8 bytes.
        if at(3) is None:
            return CUT_OFF
        return 4 + at(2) * at(3) * 8
    if code == 0x76 and at(2) == 0x30:
        # GS v 0 m xL xH yL yH: a raster image.
        if at(7) is None:
            return CUT_OFF
        return 8 + (at(4) + 256 * at(5)) * (at(6) + 256 * at(7))
    if code == 0x38 and at(2) == 0x4C:
        # GS 8 L p1 p2 p3 p4: graphics with a four-byte length.
        if at(6) is None:
            return CUT_OFF
        return 7 + int.from_bytes(job[i + 3:i + 7], "little")
    if code == 0x6B:
        # GS k m: a bar code, ended by a NUL or led by its length.
        m = at(2)
        if m is None:
            return CUT_OFF
        if m <= 6:
            end = job.find(b"\x00", i + 3)
            return CUT_OFF if end < 0 else end + 1 - i
        if 65 <= m <= 79:
            return CUT_OFF if at(3) is None else 4 + at(3)
    return None


# Fonts: the cell's size, the PCF file and the rows left above its glyphs.
FONT_FILES = {
    "A": (12, 24, "/usr/share/fonts/X11/misc/ter-u24n_unicode.pcf.gz", 0),
    "B": (9, 17, "/usr/share/fonts/X11/misc/9x15.pcf.gz", 1),
}


class _CodePageFont(PcfFontFile.PcfFontFile):
    # Pillow maps a byte to its glyph through a codec, but finds the glyph as
    # if the font's encoding table began at U+0000 and ran on unbroken; the
    # Unicode fonts' tables are cut into rows, so the lookup is made here.
    def _load_encoding(self):
        fp, _, i16, _ = self._getformat(PcfFontFile.PCF_BDF_ENCODINGS)
        first_col, last_col = i16(fp.read(2)), i16(fp.read(2))
        first_row, last_row = i16(fp.read(2)), i16(fp.read(2))
        i16(fp.read(2))
        cols = last_col - first_col + 1
        offsets = [i16(fp.read(2)) for _ in range(cols * (last_row - first_row + 1))]
        encoding = [None] * 256
        for byte in range(0x20, 256):
            try:
                row, col = divmod(ord(bytes([byte]).decode(self.charset_encoding)), 256)
            except UnicodeDecodeError:
                continue
            if first_row <= row <= last_row and first_col <= col <= last_col:
                offset = offsets[(row - first_row) * cols + col - first_col]
                if offset != 0xFFFF:
                    encoding[byte] = offset
        return encoding


@functools.lru_cache(maxsize=None)
def _cells(font, page):
    """The 256 cells of a font in a code page: masks with ink at 255."""
    width, height, path, top = FONT_FILES[font]
    with gzip.open(path) as packed:
        glyphs = _CodePageFont(packed, page).glyph
    ascent = max(-g[1][1] for g in glyphs if g) + top
    cells = []
    for glyph in glyphs:
        cell = Image.new("L", (width, height), 0)
        if glyph:
            _, (left, up, _, _), _, bitmap = glyph
            cell.paste(255, (left, ascent + up), bitmap)
        cells.append(cell)
    return cells


@functools.lru_cache(maxsize=4096)
def _styled(font, page, byte, bold, underline, reverse, wide, tall):
    cell = _cells(font, page)[byte]
    if bold:
        # Emphasis prints each dot twice, the second one dot to the right.
        shifted = Image.new("L", cell.size, 0)
        shifted.paste(cell, (1, 0))
        cell = ImageChops.lighter(cell, shifted)
    if underline:
        cell = cell.copy()
        cell.paste(255, (0, cell.height - underline, cell.width, cell.height))
    if reverse:
        cell = ImageChops.invert(cell)
    if wide > 1 or tall > 1:
        cell = cell.resize((cell.width * wide, cell.height * tall), Image.NEAREST)
    return cell


def _inked(mask):
    """The part of a mask with ink in it and where it lies, or None for a blank one."""
    box = mask.getbbox()
    return None if box is None else (box[:2], mask.crop(box))


@functools.lru_cache(maxsize=4096)
def _styled_inked(*style):
    mask = _styled(*style)
    return mask, _inked(mask)


@functools.lru_cache(maxsize=1024)
def _label(text):
    """A note's text as a mask, in font B and cp858 (it shows what the paper cannot)."""
    data = text.encode("cp858", errors="replace")
    cells = _cells("B", "cp858")
    width, height = cells[0].size
    mask = Image.new("L", (max(1, width * len(data)), height), 0)
    for k, byte in enumerate(data):
        mask.paste(cells[byte], (k * width, 0))
    return mask


def _check_digit(digits):
    total = sum(int(d) * (3 if k % 2 == 0 else 1) for k, d in enumerate(reversed(digits)))
    return str(-total % 10)


# GS1 application identifiers whose data has a fixed length, by their first
# two digits: the AI's own length and its data's.
_GS1_FIXED = {"00": (2, 18), "01": (2, 14), "02": (2, 14), "03": (2, 14), "04": (2, 16),
              "11": (2, 6), "12": (2, 6), "13": (2, 6), "14": (2, 6), "15": (2, 6), "16": (2, 6),
              "17": (2, 6), "18": (2, 6), "19": (2, 6), "20": (2, 2), "31": (4, 6), "32": (4, 6),
              "33": (4, 6), "34": (4, 6), "35": (4, 6), "36": (4, 6), "41": (3, 13)}


def _gs1_elements(text):
    """GS1 data in zint's bracketed form, from digits as the encoder sends them
    (it strips the parentheses) or with the parentheses kept."""
    if text.startswith("("):
        return text.replace("(", "[").replace(")", "]")
    out = ""
    while text:
        ai_length, data_length = _GS1_FIXED.get(text[:2], (None, None))
        if ai_length is None:
            # A variable-length element: with no separator, it runs to the end.
            ai_length = 4 if text[0] in "78" or text[:2] == "39" else 3 if text[0] == "2" and text[:2] not in ("21", "22") or text[:2] in ("40", "42") else 2
            out += f"[{text[:ai_length]}]{text[ai_length:]}"
            break
        out += f"[{text[:ai_length]}]{text[ai_length:ai_length + data_length]}"
        text = text[ai_length + data_length:]
    return out


def _code128_text(data):
    """Code 128 data as it reads, from ESC/POS's {A {B {C code-set form; None
    when a byte is not in the code set in force (a printer prints nothing)."""
    if not data.startswith(b"{"):
        return data.decode("latin-1")
    out, code_set, k = "", "B", 0
    while k < len(data):
        if data[k] == 0x7B and k + 1 == len(data):
            # A code-set switch with nothing after it.
            return None
        if data[k] == 0x7B and data[k + 1] != 0x7B:
            if chr(data[k + 1]) not in "ABC":
                # FNC1-4 and SHIFT: not drawn here.
                return None
            code_set = chr(data[k + 1])
            k += 2
            continue
        if data[k] == 0x7B:
            k += 1
        byte = data[k]
        if code_set == "C":
            if byte > 99:
                return None
            out += f"{byte:02d}"
        elif (code_set == "A" and byte > 95) or (code_set == "B" and not 32 <= byte <= 127):
            return None
        else:
            out += chr(byte)
        k += 1
    return out


def barcode_symbol(m, data):
    """(zint's symbology, the data for zint, the human-readable text) or None."""
    text = data.decode("latin-1")
    kind = m - 65 if 65 <= m <= 71 else m
    # Latin-1's ¹ ² ³ are digits to str.isdigit, not to a bar code.
    digits = text.isascii() and text.isdigit()
    if kind == 0 and digits and len(text) in (11, 12):
        return "UPCA", text[:11], text[:11] + _check_digit(text[:11])
    if kind == 1 and digits and len(text) in (6, 7, 8):
        body = text[:7] if len(text) >= 7 else "0" + text
        return "UPCE", body, body + (text[7] if len(text) == 8 else "")
    if kind == 2 and digits and len(text) in (12, 13):
        return "EANX", text[:12], text[:12] + _check_digit(text[:12])
    if kind == 3 and digits and len(text) in (7, 8):
        return "EANX", text[:7], text[:7] + _check_digit(text[:7])
    if kind == 4:
        body = text.strip("*")
        return "CODE39", body, f"*{body}*"
    if kind == 5 and digits:
        return "C25INTER", text, text
    if kind == 6:
        return "CODABAR", text, text
    if kind == 72:
        return "CODE93", text, text
    if kind in (73, 79):
        readable = _code128_text(data) if kind == 73 else text
        return None if readable is None else ("CODE128", readable, readable)
    if kind == 74:
        elements = _gs1_elements(text)
        return "GS1_128", elements, elements.replace("[", "(").replace("]", ")")
    if kind in (75, 76, 77) and digits and len(text) in (13, 14):
        return {75: "DBAR_OMN", 76: "DBAR_OMN", 77: "DBAR_LTD"}[kind], text[:13], "(01)" + text[:13] + _check_digit(text[:13])
    if kind == 78:
        elements = _gs1_elements(text)
        return "DBAR_EXP", elements, elements.replace("[", "(").replace("]", ")")
    return None


@functools.lru_cache(maxsize=256)
def _bars(symbology, data):
    """The bar code's modules, one row, 1 for a bar; None when zint refuses the data."""
    command = ["zint", "--dump", "--notext", f"--barcode={symbology}", "--input=-"]
    if symbology in ("GS1_128", "DBAR_EXP"):
        command.append("--gs1")
    # A bound on zint, so that a code it chokes on costs a mark, not the printer.
    try:
        done = subprocess.run(command, input=data.encode("latin-1"), capture_output=True, timeout=5)
    except subprocess.TimeoutExpired:
        return None
    if done.returncode != 0 or not done.stdout.strip():
        return None
    rows = done.stdout.decode().strip().splitlines()
    bits = "".join(f"{int(part, 16):0{4 * len(part)}b}" for part in rows[0].split())
    return bits.rstrip("0")


# The picture's colours, as palette entries: a four-colour PNG is a quarter
# of an RGB one's size, and quicker to write.
PAPER, INK, MARK, NOTE = 0, 1, 2, 3
PALETTE = [255, 255, 255, 0, 0, 0, 220, 0, 0, 0, 70, 200]


def png(picture):
    """The picture as PNG bytes, two bits a dot."""
    out = io.BytesIO()
    picture.save(out, "PNG", bits=2)
    return out.getvalue()


class Renderer:
    # Feed after ESC 2, in dots: 1/6 inch is 34 dots at 203 dpi, but most
    # 203 dpi printers keep Epson's 30 of their 1/180 inch motion unit.
    DEFAULT_SPACING = 30

    def __init__(self, paper_dots):
        self.paper = paper_dots
        self.strips = []        # (y, x, mask): ink printed so far, where it lies
        self.notes = []         # (y, kind, text): what the paper does not show
        self.y = 0
        self.line = []          # (x, mask, its inked part or False): the line buffer
        self.x = 0
        self.qr_data = None
        self.codes = set()      # the distinct codes drawn so far
        self.code_data = 0      # the bytes they hold
        self.reset()

    def reset(self):
        self.page = DEFAULT_PAGE
        self.font = "A"
        self.bold = False
        self.underline = 0
        self.reverse = False
        self.wide = self.tall = 1
        self.align = 0
        self.margin = 0
        self.area = self.paper
        self.spacing = self.DEFAULT_SPACING
        self.right_space = 0
        self.bar_height, self.bar_width, self.hri, self.hri_font = 162, 3, 0, "A"
        self.qr_model, self.qr_size, self.qr_level = 2, 3, "L"

    # The print position's area: the left margin and the width after it.
    def area_width(self):
        return max(0, min(self.area, self.paper - self.margin))

    def put(self, mask, y, x=0, inked=False):
        # Only the inked part is kept: a ticket is mostly blank, and a
        # 64 KiB one has tens of thousands of cells to paste.
        if inked is False:
            inked = _inked(mask)
        if inked:
            (left, top), part = inked
            self.strips.append((y + top, x + left, part))

    def feed(self, dots):
        self.y += dots

    def print_line(self, feed=True):
        """Prints the line buffer; feed: an LF's feed after it."""
        if not self.line:
            if feed:
                self.feed(self.spacing)
            return
        width = max(x + m.width for x, m, _ in self.line)
        height = max(m.height for _, m, _ in self.line)
        start = self.margin + self.aligned(width)
        for x, mask, inked in self.line:
            self.put(mask, self.y + height - mask.height, start + x, inked)
        self.feed(max(height, self.spacing) if feed else height)
        self.line, self.x = [], 0

    def aligned(self, width):
        room = self.area_width() - width
        return 0 if room <= 0 or self.align == 0 else room // 2 if self.align == 1 else room

    def block(self, mask):
        """An image, bar code or QR code: printed on its own, at the alignment."""
        self.print_line(feed=False)
        if mask.width > self.area_width():
            self.mark(f"más ancho ({mask.width} puntos) que el área de impresión ({self.area_width()})")
            return
        self.put(mask, self.y, self.margin + self.aligned(mask.width))
        self.feed(mask.height)

    def add(self, mask, inked=False):
        if self.x + mask.width > self.area_width() and self.line:
            self.print_line()
        self.line.append((self.x, mask, inked))
        self.x += mask.width

    def text(self, byte):
        self.add(*_styled_inked(self.font, self.page, byte, self.bold, self.underline, self.reverse,
                                self.wide, self.tall))
        if self.right_space:
            self.x += self.right_space * self.wide

    def mark(self, text):
        """A command not drawn: its note takes a line of its own, in place."""
        self.print_line(feed=False)
        self.notes.append((self.y, "mark", text))
        self.feed(_cells("B", "cp858")[0].height + 6)

    def may_draw_code(self, key, size):
        """Whether the job's codes stay within MAX_CODES and MAX_CODE_DATA with this one."""
        if key in self.codes:
            return True
        if len(self.codes) >= MAX_CODES or self.code_data + size > MAX_CODE_DATA:
            self.mark(f"código no dibujado: el trabajo pasa de {MAX_CODES} códigos o "
                      f"{MAX_CODE_DATA} bytes de datos en ellos")
            return False
        self.codes.add(key)
        self.code_data += size
        return True

    def end_paper(self):
        """The job goes on past MAX_HEIGHT: the picture ends there, marked."""
        self.line, self.x = [], 0
        self.y = MAX_HEIGHT
        self.mark(f"sigue: no se dibuja más allá de {MAX_HEIGHT} puntos ({MAX_HEIGHT / 8000:.1f} m de papel)")

    def note(self, kind, text):
        self.notes.append((self.y, kind, text))

    def cut(self, text):
        self.print_line(feed=False)
        self.feed(8)
        self.notes.append((self.y, "cut", text))
        self.feed(8)

    def picture(self):
        self.print_line(feed=False)
        height = max(1, self.y)
        picture = Image.new("P", (self.paper, height), PAPER)
        picture.putpalette(PALETTE)
        core = picture.im
        for y, x, mask in self.strips:
            if y + mask.height > MAX_HEIGHT:
                # Only when the paper was ended: what lies below the mark goes.
                if y >= MAX_HEIGHT:
                    continue
                mask = mask.crop((0, 0, mask.width, MAX_HEIGHT - y))
            # The image core's paste: Image.paste's checks cost more than
            # the paste for a cell this small.
            core.paste(INK, (x, y, x + mask.width, y + mask.height), mask.im)
        draw = ImageDraw.Draw(picture)
        for y, kind, text in self.notes:
            if y >= height:
                continue
            label = _label(text)
            if kind == "cut":
                for x in range(0, self.paper, 12):
                    draw.line((x, y, x + 6, y), fill=MARK, width=2)
                right = self.paper - label.width - 2
                draw.rectangle((right - 2, y - label.height // 2, self.paper - 1, y + label.height // 2), fill=PAPER)
                picture.paste(MARK, (right, y - label.height // 2), label)
            elif kind == "mark":
                draw.rectangle((0, y + 1, self.paper - 1, y + label.height + 4), outline=MARK, width=2)
                picture.paste(MARK, (4, y + 3), label.crop((0, 0, min(label.width, self.paper - 8), label.height)))
            else:
                right = self.paper - label.width - 2
                picture.paste(NOTE, (right, y), label)
        return picture


def failed(paper_dots, why):
    """The picture of a job whose drawing failed: one mark that says so."""
    r = Renderer(paper_dots)
    r.mark(f"no se pudo dibujar este trabajo: {why}"[:200])
    return r.picture()


def draw(job, paper_dots=PAPERS[80]):
    """The picture of the job on paper paper_dots wide."""
    job = bytes(job)
    r = Renderer(paper_dots)
    i = 0
    while i < len(job) and r.y < MAX_HEIGHT:
        byte = job[i]
        if byte >= 0x20 and byte != DEL:
            r.text(byte)
            i += 1
        elif byte == LF:
            r.print_line()
            i += 1
        elif byte == CR:
            # Most printers are set to ignore CR, so CR LF prints one line.
            i += 1
        elif byte == HT:
            step = _cells(r.font, r.page)[0x20].width * r.wide * 8
            r.x = (r.x // step + 1) * step
            i += 1
        elif byte in FIXED:
            length = command_length(job, i)
            if length is None:
                r.mark(f"desconocido {job[i:i + 2].hex(' ')}")
                i += 2
                continue
            if i + length > len(job):
                r.mark(f"incompleto {job[i:i + 16].hex(' ')}")
                break
            _command(r, job[i:i + length])
            i += length
        else:
            r.mark(f"desconocido {byte:02x}")
            i += 1
    if r.y >= MAX_HEIGHT:
        r.end_paper()
    elif r.qr_data is not None:
        r.note("note", "QR guardado sin imprimir")
    return r.picture()


def _command(r, command):
    prefix, code, args = command[0], command[1], command[2:]
    hex_text = command[:12].hex(" ") + (" ..." if len(command) > 12 else "")
    if prefix == ESC:
        if code == 0x40:
            r.print_line(feed=False)
            r.reset()
        elif code == 0x21:
            n = args[0]
            r.font = "B" if n & 1 else "A"
            r.bold = bool(n & 0x08)
            r.tall = 2 if n & 0x10 else 1
            r.wide = 2 if n & 0x20 else 1
            r.underline = 1 if n & 0x80 else 0
        elif code == 0x20:
            r.right_space = args[0]
        elif code == 0x2D and args[0] in (0, 1, 2, 48, 49, 50):
            r.underline = args[0] % 48
        elif code in (0x45, 0x47):
            r.bold = bool(args[0] & 1)
        elif code == 0x4D and args[0] in (0, 1, 48, 49):
            r.font = "AB"[args[0] % 48]
        elif code == 0x61 and args[0] in (0, 1, 2, 48, 49, 50):
            r.align = args[0] % 48
        elif code == 0x32:
            r.spacing = r.DEFAULT_SPACING
        elif code == 0x33:
            r.spacing = args[0]
        elif code == 0x4A:
            r.print_line(feed=False)
            r.feed(args[0])
        elif code == 0x64:
            r.print_line(feed=False)
            r.feed(args[0] * r.spacing)
        elif code == 0x24:
            r.x = args[0] + 256 * args[1]
        elif code == 0x5C:
            r.x = max(0, r.x + int.from_bytes(args, "little", signed=True))
        elif code == 0x74:
            page = CODE_PAGES.get(args[0])
            if page is None:
                r.mark(f"página de códigos {args[0]} desconocida, sigue {r.page}")
            else:
                r.page = page
        elif code == 0x42:
            r.note("note", f"pitido {args[0]} x {args[1] * 50} ms")
        elif code == 0x70:
            r.note("note", f"cajón {args[0] % 48}: {args[1] * 2} ms")
        elif code == 0x69:
            r.cut("corte")
        elif code == 0x6D:
            r.cut("corte parcial")
        elif code == 0x2A:
            _column_image(r, args)
        elif code == 0x34:
            if args[0] & 1:
                r.mark("cursiva: esta impresora no la dibuja")
        else:
            r.mark(f"desconocido {hex_text}")
    elif prefix == GS:
        if code == 0x21:
            r.wide, r.tall = (args[0] >> 4) + 1, (args[0] & 0x0F) + 1
            if r.wide > 8 or r.tall > 8:
                r.wide, r.tall = min(r.wide, 8), min(r.tall, 8)
                r.mark(f"tamaño fuera de rango {hex_text}")
        elif code == 0x42:
            r.reverse = bool(args[0] & 1)
        elif code == 0x4C:
            r.margin = min(args[0] + 256 * args[1], r.paper)
        elif code == 0x57:
            r.area = args[0] + 256 * args[1]
        elif code == 0x50:
            # Motion units: this printer's stays one dot.
            pass
        elif code == 0x56:
            partial = args[0] in (1, 49, 66)
            if args[0] not in (0, 1, 48, 49, 65, 66):
                r.mark(f"desconocido {hex_text}")
                return
            if args[0] >= 65:
                r.print_line(feed=False)
                r.feed(args[1])
            r.cut("corte parcial" if partial else "corte")
        elif code == 0x68:
            r.bar_height = max(1, args[0])
        elif code == 0x77:
            r.bar_width = args[0]
        elif code == 0x48:
            r.hri = args[0] % 48 if args[0] in (0, 1, 2, 3, 48, 49, 50, 51) else 0
        elif code == 0x66:
            r.hri_font = "B" if args[0] in (1, 49) else "A"
        elif code == 0x6B:
            _barcode(r, command)
        elif code == 0x76 and args[0] == 0x30:
            _raster_image(r, args[1:])
        elif code == 0x28 and args[0] == 0x6B:
            _qr(r, args[3:], hex_text)
        else:
            r.mark(f"desconocido {hex_text}")
    elif prefix == FS and code == 0x2E:
        pass
    else:
        r.mark(f"desconocido {hex_text}")


def _bits_image(data, width_bytes, height):
    # Raster bits, 1 for a dot, as a mask with ink at 255.
    return Image.frombytes("1", (width_bytes * 8, height), bytes(data)).convert("L")


def _raster_image(r, args):
    m, width_bytes, height = args[0], args[1] + 256 * args[2], args[3] + 256 * args[4]
    if not width_bytes or not height:
        return
    mask = _bits_image(args[5:], width_bytes, height)
    if m % 48 in (1, 3):
        mask = mask.resize((mask.width * 2, mask.height), Image.NEAREST)
    if m % 48 in (2, 3):
        mask = mask.resize((mask.width, mask.height * 2), Image.NEAREST)
    r.block(mask)


def _column_image(r, args):
    m, columns = args[0], args[1] + 256 * args[2]
    if m not in (0, 1, 32, 33):
        r.mark(f"imagen ESC * en modo {m} desconocido")
        return
    if not columns:
        return
    rows = 8 if m < 32 else 24
    data = args[3:]
    # Column bytes, top bit first, become raster rows once turned.
    turned = Image.frombytes("1", (rows, columns), bytes(data)).convert("L")
    mask = turned.transpose(Image.TRANSPOSE)
    # The 8-dot modes are a third of the density downwards, 0 and 32 half across.
    if m in (0, 1):
        mask = mask.resize((mask.width, mask.height * 3), Image.NEAREST)
    if m in (0, 32):
        mask = mask.resize((mask.width * 2, mask.height), Image.NEAREST)
    r.add(mask)


def _barcode(r, command):
    m = command[2]
    data = command[3:-1] if m <= 6 else command[4:]
    symbol = barcode_symbol(m, data) if 1 <= r.bar_width <= 6 else None
    if symbol and not r.may_draw_code(symbol[:2], len(symbol[1])):
        return
    bits = _bars(symbol[0], symbol[1]) if symbol else None
    if not bits:
        r.mark(f"código de barras {m} no válido: {data.decode('latin-1')[:40]}")
        return
    row = Image.frombytes("L", (len(bits), 1), bytes(255 if b == "1" else 0 for b in bits))
    bars = row.resize((len(bits) * r.bar_width, r.bar_height), Image.NEAREST)
    text = symbol[2].encode("cp437", errors="replace")
    cells = [_cells(r.hri_font, "cp437")[b] for b in text]
    hri = Image.new("L", (sum(c.width for c in cells) or 1, cells[0].height if cells else 1), 0)
    for k, cell in enumerate(cells):
        hri.paste(cell, (k * cell.width, 0))
    above, below = r.hri in (1, 3), r.hri in (2, 3)
    width = max(bars.width, hri.width if (above or below) else 0)
    height = bars.height + (hri.height + 2) * (above + below)
    mask = Image.new("L", (width, height), 0)
    y = 0
    if above:
        mask.paste(hri, ((width - hri.width) // 2, 0))
        y = hri.height + 2
    mask.paste(bars, ((width - bars.width) // 2, y))
    if below:
        mask.paste(hri, ((width - hri.width) // 2, y + bars.height + 2))
    r.block(mask)


_QR_MODELS = {49: 1, 50: 2, 51: "micro"}
_QR_LEVELS = {48: "L", 49: "M", 50: "Q", 51: "H"}


def _qr(r, body, hex_text):
    # body is cn fn and the function's parameters; cn 49 is the QR code.
    if len(body) < 3 or body[0] != 49:
        r.mark(f"desconocido {hex_text}")
        return
    fn, value = body[1], body[2]
    if fn == 65 and value in _QR_MODELS:
        r.qr_model = _QR_MODELS[value]
    elif fn == 67 and 1 <= value <= 16:
        r.qr_size = value
    elif fn == 69 and value in _QR_LEVELS:
        r.qr_level = _QR_LEVELS[value]
    elif fn == 80 and value == 48:
        r.qr_data = bytes(body[3:])
    elif fn == 81 and value == 48:
        data, r.qr_data = r.qr_data, None
        if not data:
            r.mark("QR sin datos")
        elif r.qr_model != 2:
            r.mark(f"QR modelo {r.qr_model}: no se dibuja")
        elif r.may_draw_code((data, r.qr_level), len(data)):
            symbol = _qr_symbol(data, r.qr_level, r.qr_size)
            if symbol is None:
                r.mark(f"QR demasiado largo ({len(data)} bytes)")
            else:
                r.block(symbol)
    else:
        r.mark(f"desconocido {hex_text}")


@functools.lru_cache(maxsize=64)
def _qr_symbol(data, level, size):
    # The same code on every ticket of a run (a shop's URL) is made once.
    try:
        matrix = segno.make_qr(data, error=level, boost_error=False).matrix
    except segno.DataOverflowError:
        return None
    side = len(matrix)
    modules = Image.frombytes("L", (side, side), bytes(255 if v else 0 for row in matrix for v in row))
    return modules.resize((side * size, side * size), Image.NEAREST)
