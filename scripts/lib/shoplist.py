"""A chain's list of shops, one row per shop: name, origin, printer.

The file is CSV as a spreadsheet saves it: "," or ";" between the fields
(Excel in a Spanish locale writes ";"), or the separator a first line
"sep=X" names, as Excel writes and reads it; UTF-8 with or without a
byte-order mark, LF or CRLF line ends, fields in double quotes or not. An
optional header row names the columns, in any order, in English
(name, origin, printer) or in Spanish (nombre, origen, impresora); without
one they are name, origin, printer. Blank rows, rows of empty fields (a
spreadsheet writes ";;" for an empty row) and rows whose first field starts
with # are skipped; spaces around a field are dropped, and so are empty
fields at the end of a row, which a spreadsheet adds when another row is
wider.

Refused before anything is read as a shop: a file that is not UTF-8, a
tab-separated one (Excel's «Texto (delimitado por tabulaciones)») without
"sep=", and a quote that opens a field no quote closes. Refused row by row,
each problem a message of its own: a row of other than three fields, a
header row after the first row, a name that is not a folder name (or one
Windows keeps for a device, as CON or LPT1), a name used twice.
"""

import csv
import io
import re
from dataclasses import dataclass

NAME_FORM = re.compile(r"[a-z0-9][a-z0-9_-]*")
# Names Windows keeps for devices, with or without an extension: no folder
# can have one.
RESERVED = re.compile(r"(con|prn|aux|nul|com[1-9]|lpt[1-9])(\..*)?", re.I)
HEADERS = (("name", "origin", "printer"), ("nombre", "origen", "impresora"))
COLUMNS = {word: HEADERS[0][i] for header in HEADERS for i, word in enumerate(header)}
SEPARATORS = ",;"


@dataclass(frozen=True)
class Shop:
    line: int
    name: str
    origin: str
    printer: str


def separatorName(separator):
    return "a tab" if separator == "\t" else f'"{separator}"'


def nameProblems(name):
    """Why NAME cannot be a shop's folder: a list of reasons, empty when it can."""
    if not NAME_FORM.fullmatch(name):
        return ["the name becomes a folder name: lower-case letters, digits, - and _ only"]
    if RESERVED.fullmatch(name):
        return [f"the name {name} is one Windows keeps for a device (con, prn, aux, nul, com1 to com9, lpt1 to "
                "lpt9): no folder can have it"]
    return []


def skipped(raw):
    """A line that is blank, a spreadsheet's empty row, or a comment."""
    return not re.sub(r'[\s,;"]', "", raw) or raw.lstrip().lstrip('"').startswith("#")


def sniffSeparator(text, label, first):
    """The separator of TEXT's first row that is neither blank nor a comment:
    the one that splits it into three fields, or else the one that splits it
    into more; "," when neither is in it. A row that only a tab splits is
    refused (ValueError), naming the tab. FIRST: its first line's number."""
    for number, raw in enumerate(io.StringIO(text, newline=""), first):
        if skipped(raw):
            continue
        split = {sep: next(csv.reader([raw], delimiter=sep)) for sep in SEPARATORS + "\t"}
        if len(split["\t"]) > 1 and all(len(split[sep]) == 1 for sep in SEPARATORS):
            raise ValueError(f"{label} line {number} is separated by tabs, as a spreadsheet saves «Texto "
                             "(delimitado por tabulaciones)»: save the list as «CSV UTF-8», or put a first line "
                             "sep= and a tab")
        three = [sep for sep in SEPARATORS if len(split[sep]) == 3]
        if len(three) == 1:
            return three[0]
        return max(SEPARATORS, key=lambda sep: len(split[sep]))
    return ","


def unclosedQuote(text, separator, first):
    """The line on which a quoted field opens that no quote closes, or None."""
    line, opened, quoted, atStart, i = first, None, False, True, 0
    while i < len(text):
        c = text[i]
        if quoted:
            if c == '"':
                if text[i + 1:i + 2] == '"':
                    i += 1
                else:
                    quoted = False
        elif c == '"' and atStart:
            quoted, opened = True, line
        atStart = not quoted and c in (separator, "\n", "\r")
        if c == "\n":
            line += 1
        i += 1
    return opened if quoted else None


def readShops(path, label):
    """The shops PATH lists, and the refused rows: a list of Shop and a dict
    of line number to its messages, each "LABEL line N (NAME): why". Raises
    OSError when the file cannot be read, and ValueError, with a message,
    when it is not CSV in UTF-8 this reader can take as a list."""
    with open(path, "rb") as f:
        data = f.read()
    try:
        text = data.decode("utf-8-sig")
    except UnicodeDecodeError as e:
        line = data[:e.start].count(b"\n") + 1
        raise ValueError(f"{label} line {line} is not UTF-8 text: save the list as «CSV UTF-8»") from None
    first = 1
    declared = re.match(r"sep=(.)(\r\n|\n|\r|$)", text)
    if declared:
        separator = declared.group(1)
        text, first = text[declared.end():], 2
    else:
        separator = sniffSeparator(text, label, first)
    opened = unclosedQuote(text, separator, first)
    if opened is not None:
        raise ValueError(f"{label} line {opened}: a field opens with a double quote (\") that no quote closes, "
                         "so the rest of the file would be that field: close it or remove it")
    reader = csv.reader(io.StringIO(text, newline=""), delimiter=separator)
    rows, end = [], first - 1
    try:
        for fields in reader:
            # A row starts on the line after the one the last row ended on.
            rows.append((end + 1, fields))
            end = reader.line_num + first - 1
    except csv.Error as e:
        raise ValueError(f"{label} line {reader.line_num + first - 1}: {e}") from None
    shops, errors, seen = [], {}, {}
    order, headerLine, content = HEADERS[0], None, 0
    for line, fields in rows:
        fields = [field.strip() for field in fields]
        while fields and not fields[-1]:
            fields.pop()
        if not fields or fields[0].startswith("#"):
            continue
        content += 1
        words = [COLUMNS.get(field.lower()) for field in fields]
        if any(words) and (fields[0].lower() in COLUMNS or all(words)):
            if content > 1:
                errors[line] = [f"{label} line {line} (header): a header row after "
                                + (f"the header on line {headerLine}" if headerLine else "the first shop")
                                + ": a list has one header, on its first row"]
                continue
            if sorted(w for w in words if w) != sorted(HEADERS[0]) or len(words) != 3:
                errors[line] = [f"{label} line {line} (header): the columns are {', '.join(fields)}: a header "
                                f"names each of {', '.join(HEADERS[0])} (or {', '.join(HEADERS[1])}) once"]
                return [], errors
            order, headerLine = tuple(words), line
            continue
        values = dict(zip(order, fields))
        name = values.get("name", "")
        # A quoted name may hold a line break: each message stays one line.
        where = f"{label} line {line} ({' '.join(name.split()) or 'no name'})"
        problems = []
        if len(fields) != 3:
            found = "1 field" if len(fields) == 1 else f"{len(fields)} fields"
            layout = (", " if separator == "\t" else separator).join(order)
            problems.append(f"{found} where a row has three, {layout} (the file's separator is "
                            f"{separatorName(separator)})")
        problems += nameProblems(name)
        if name in seen:
            problems.append(f"the name {name} is already used on line {seen[name]}")
        if problems:
            errors[line] = [f"{where}: {problem}" for problem in problems]
            continue
        seen[name] = line
        shops.append(Shop(line, name, values["origin"], values["printer"]))
    return shops, errors
