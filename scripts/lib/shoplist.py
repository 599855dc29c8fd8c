"""A chain's list of shops, one row per shop: name, origin, printer.

The file is CSV as a spreadsheet saves it: "," or ";" between the fields
(Excel in a Spanish locale writes ";"), UTF-8 with or without a byte-order
mark, LF or CRLF line ends, fields in double quotes or not. An optional
header row names the columns in English (name,origin,printer) or in Spanish
(nombre,origen,impresora). Blank rows, rows of empty fields (a spreadsheet
writes ";;" for an empty row) and rows whose first field starts with # are
skipped; spaces around a field are dropped, and so are empty fields at the
end of a row, which a spreadsheet adds when another row is wider.
"""

import csv
import io
import re
from dataclasses import dataclass

NAME_FORM = re.compile(r"[a-z0-9][a-z0-9_-]*")
HEADERS = (("name", "origin", "printer"), ("nombre", "origen", "impresora"))
SEPARATORS = ",;"


@dataclass
class Shop:
    line: int
    name: str
    origin: str
    printer: str


def sniff_separator(text):
    """The separator of TEXT's first row that is neither blank nor a comment:
    the one that splits it into three fields, or else the one that splits it
    into more; "," when neither is in it."""
    for raw in io.StringIO(text, newline=""):
        if not re.sub(r'[\s,;"]', "", raw) or raw.lstrip().lstrip('"').startswith("#"):
            continue
        split = {sep: next(csv.reader([raw], delimiter=sep)) for sep in SEPARATORS}
        three = [sep for sep in SEPARATORS if len(split[sep]) == 3]
        if len(three) == 1:
            return three[0]
        return max(SEPARATORS, key=lambda sep: len(split[sep]))
    return ","


def read_shops(path, label):
    """The shops PATH lists, and the refused rows: a list of Shop and a dict
    of line number to message. LABEL names the file in the messages, which
    read "LABEL line N (NAME): why". Raises OSError when the file cannot be
    read, and ValueError, with a message, when it is not CSV in UTF-8."""
    with open(path, "rb") as f:
        data = f.read()
    try:
        text = data.decode("utf-8-sig")
    except UnicodeDecodeError as e:
        line = data[:e.start].count(b"\n") + 1
        raise ValueError(f"{label} line {line} is not UTF-8 text: save the list as «CSV UTF-8»") from None
    separator = sniff_separator(text)
    reader = csv.reader(io.StringIO(text, newline=""), delimiter=separator)
    shops, errors, seen = [], {}, {}
    first = True
    rows, end = [], 0
    try:
        for fields in reader:
            # A row starts on the line after the one the last row ended on.
            rows.append((end + 1, fields))
            end = reader.line_num
    except csv.Error as e:
        raise ValueError(f"{label} line {reader.line_num}: {e}") from None
    for line, fields in rows:
        fields = [field.strip() for field in fields]
        while fields and not fields[-1]:
            fields.pop()
        if not fields or fields[0].startswith("#"):
            continue
        if first:
            first = False
            if tuple(field.lower() for field in fields) in HEADERS:
                continue
        name = fields[0]
        # A quoted name may hold a line break: each message stays one line.
        where = f"{label} line {line} ({' '.join(name.split()) or 'no name'})"
        if len(fields) != 3:
            found = "1 field" if len(fields) == 1 else f"{len(fields)} fields"
            layout = separator.join(HEADERS[0])
            errors[line] = (f"{where}: {found} where a row has three, {layout} "
                            f"(the file's separator is \"{separator}\")")
            continue
        if not NAME_FORM.fullmatch(name):
            errors[line] = f"{where}: the name becomes a folder name: lower-case letters, digits, - and _ only"
            continue
        if name in seen:
            errors[line] = f"{where}: the name {name} is already used on line {seen[name]}"
            continue
        seen[name] = line
        shops.append(Shop(line, name, fields[1], fields[2]))
    return shops, errors
