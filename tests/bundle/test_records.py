"""The bundle checks over records, one row per tamper case, beside the
untouched bundle's: scripts/lib/authenticode.py reading DER built here byte
by byte (certificates, CMS signatures, time-stamp tokens), and
scripts/lib/bundlechecks.py turning the records into problems: the files,
the exe's signature, SHA256SUMS.p7s exactly, the time-stamps, the chain's
validity at their time, and the files against what the commit builds.
No program is started and no file written; tests/windows/signing tampers
with real bundles end to end.
Usage: python3 -m unittest discover -s tests/bundle -v
"""

import dataclasses
import hashlib
import os
import sys
import unittest
from datetime import datetime, timedelta, timezone

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "lib"))
import authenticode  # noqa: E402
import bundle  # noqa: E402
import bundlechecks  # noqa: E402

NOW = datetime(2027, 1, 3, 12, 0, tzinfo=timezone.utc)


# --- DER, written here for the rows

def der(tag, content):
    n = len(content)
    if n < 0x80:
        length = bytes([n])
    else:
        raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
        length = bytes([0x80 | len(raw)]) + raw
    return bytes([tag]) + length + content


def seq(*parts):
    return der(0x30, b"".join(parts))


def oid(text):
    numbers = [int(p) for p in text.split(".")]
    body = bytes([numbers[0] * 40 + numbers[1]])
    for n in numbers[2:]:
        chunk = [n & 0x7F]
        while n > 0x7F:
            n >>= 7
            chunk.insert(0, 0x80 | (n & 0x7F))
        body += bytes(chunk)
    return der(0x06, body)


def integer(n):
    return der(0x02, n.to_bytes(max(1, (n.bit_length() + 8) // 8), "big"))


def name(cn):
    return seq(der(0x31, seq(oid(authenticode.OID_COMMON_NAME), der(0x0C, cn.encode()))))


def utc(moment):
    return der(0x17, moment.strftime("%y%m%d%H%M%SZ").encode())


def certificate(cn, issuer, serial, notBefore=NOW - timedelta(days=10), notAfter=NOW + timedelta(days=10)):
    algorithm = seq(oid("1.2.840.113549.1.1.11"))
    tbs = seq(der(0xA0, integer(2)), integer(serial), algorithm, name(issuer),
              seq(utc(notBefore), utc(notAfter)), name(cn), seq(algorithm, der(0x03, b"\0key")))
    return seq(tbs, algorithm, der(0x03, b"\0signature"))


def attribute(kind, value):
    return seq(oid(kind), der(0x31, value))


def signedData(contentType, content, certificates, signers, crls=b""):
    encapsulated = seq(oid(contentType), der(0xA0, content) if content is not None else b"")
    certs = der(0xA0, b"".join(certificates)) if certificates else b""
    body = seq(integer(1), der(0x31, seq(oid("2.16.840.1.101.3.4.2.1"))), encapsulated, certs, crls,
               der(0x31, b"".join(signers)))
    return seq(oid(authenticode.OID_SIGNED_DATA), der(0xA0, body))


def signerInfo(issuer, serial, value=b"the signature value", unsigned=()):
    parts = [integer(1), seq(name(issuer), integer(serial)), seq(oid("2.16.840.1.101.3.4.2.1")),
             der(0xA0, attribute("1.2.840.113549.1.9.3", oid(authenticode.OID_DATA))),
             seq(oid("1.2.840.113549.1.1.1")), der(0x04, value)]
    if unsigned:
        parts.append(der(0xA1, b"".join(unsigned)))
    return seq(*parts)


def timestampToken(over, genTime=NOW - timedelta(days=1)):
    tst = seq(integer(1), oid("1.2.3.4.1"), seq(seq(oid("2.16.840.1.101.3.4.2.1")),
                                               der(0x04, hashlib.sha256(over).digest())),
              integer(7), der(0x18, genTime.strftime("%Y%m%d%H%M%SZ").encode()))
    return signedData(authenticode.OID_TST_INFO, der(0x04, tst), [certificate("Sello", "Sello", 9)],
                      [signerInfo("Sello", 9)])


CA = certificate("Cadena CA", "Cadena CA", 1)
LEAF = certificate("Cadena SL", "Cadena CA", 2)
COLLEAGUE = certificate("Colega SL", "Cadena CA", 3)
STRANGER = certificate("Otra SL", "Otra CA", 4)


def p7s(certificates=(LEAF, CA), signers=None, content=None, after=b"", unsigned=(), crls=b""):
    signers = [signerInfo("Cadena CA", 2, unsigned=unsigned)] if signers is None else signers
    return signedData(authenticode.OID_DATA, content, list(certificates), signers, crls) + after


def exeRecord(**changes):
    """The record of a signed exe as build-windows makes it, with CHANGES."""
    signature = authenticode.readSignedFile(p7s()).signature
    signature = dataclasses.replace(signature, contentType=authenticode.OID_INDIRECT_DATA, digestAlgorithm="sha256",
                                    digest=b"d" * 32)
    exe = authenticode.Exe(isPe=True, signed=True, checksumAt=216, entryAt=280, tableAt=5000, tableSize=2000,
                           tableInside=True, appended=0, winCertificate=True, secondSignature=False,
                           afterSignature=0, checksumStored=77, checksumComputed=77, digestComputed=b"d" * 32,
                           signature=signature, malformed=None)
    signatureChanges = changes.pop("signature", {})
    return dataclasses.replace(exe, signature=dataclasses.replace(signature, **signatureChanges), **changes)


def files(signed=True, stamped=False, changes=None):
    """The Files record of a bundle, with CHANGES: name to bytes, or to a
    (None, why) for an entry that is not a plain file, or to False for none."""
    contents = {name: f"the bytes of {name}\n".encode() for name in bundle.SUMMED}
    contents["SHA256SUMS"] = "".join(f"{hashlib.sha256(contents[n]).hexdigest()}  {n}\n"
                                     for n in bundle.SUMMED).encode()
    if signed:
        contents["SHA256SUMS.p7s"] = p7s()
    if stamped:
        contents[bundle.SUMS_STAMP] = timestampToken(b"the signature value")
    contents.update(changes or {})
    entries = []
    for n, value in sorted(contents.items()):
        if value is False:
            continue
        if isinstance(value, tuple):
            entries.append(bundle.Entry(n, None, value[1]))
        else:
            entries.append(bundle.Entry(n, value, ""))
    return bundle.Files(tuple(entries))


class ExeRows(unittest.TestCase):
    rows = [
        # what, the record's changes, a phrase of the problem ("" for none)
        ("untouched", {}, ""),
        ("one byte changed", dict(digestComputed=b"x" * 32), "does not match its signature"),
        ("bytes appended after the signature", dict(appended=28), "28 bytes appended after its signature"),
        ("bytes after the signature inside its table", dict(afterSignature=16), "followed by 16 bytes"),
        ("a second signature in the table", dict(secondSignature=True), "a second signature after the primary"),
        ("a nested signature", dict(signature=dict(nestedSignatures=1)), "carries a nested signature"),
        ("two signers", dict(signature=dict(signerCount=2)), "has 2 signers"),
        ("the checksum left as it was", dict(checksumStored=78), "PE checksum is not the file's"),
        ("an old counter-signature", dict(signature=dict(counterSigned=True)), "counter-signature"),
        ("two time-stamps", dict(signature=dict(timestamps=(None, None))), "carries 2 time-stamps"),
        ("no signer's certificate", dict(signature=dict(signer=None)), "does not carry its signer's certificate"),
        ("an unknown digest", dict(signature=dict(digestAlgorithm=None)), "a digest algorithm"),
        ("a table outside the file", dict(tableInside=False), "lies outside the file"),
        ("no WIN_CERTIFICATE", dict(winCertificate=False), "holds no Authenticode signature"),
        ("a signature not well-formed", dict(malformed="truncated"), "not well-formed (truncated)"),
        ("not a PE file", dict(isPe=False), "not a Windows executable"),
    ]

    def test_rows(self):
        for what, changes, phrase in self.rows:
            with self.subTest(what):
                problems = bundlechecks.checkExe(exeRecord(**changes))
                if phrase:
                    self.assertTrue(any(phrase in p for p in problems), problems)
                else:
                    self.assertEqual(problems, [])


class SumsSignatureRows(unittest.TestCase):
    rows = [
        ("untouched", {}, ""),
        ("7 bytes appended", dict(after=b"7 bytes"), "holds 7 bytes after its signature"),
        ("2 MB appended", dict(after=b"\0" * 2_000_000), "holds 2000000 bytes after its signature"),
        ("an eContent payload", dict(content=der(0x04, b"echo run me")), "bytes of content of its own"),
        ("an extra certificate", dict(certificates=(LEAF, CA, STRANGER)), "carries the certificate(s) Otra SL"),
        ("a colleague's certificate carried", dict(certificates=(LEAF, COLLEAGUE, CA)), "Colega SL, which are not"),
        ("an unsigned attribute", dict(unsigned=[attribute("1.2.3.4", der(0x04, b"x"))]), "unsigned attributes"),
        ("a time-stamp inside, where build-windows puts none",
         dict(unsigned=[attribute(authenticode.OID_TIMESTAMP_TOKEN, timestampToken(b"x"))]), "unsigned attributes"),
        ("signed by a colleague of the same CA",
         dict(certificates=(COLLEAGUE, CA), signers=[signerInfo("Cadena CA", 3)]),
         "signed by Colega SL, not by the certificate that signed calvezur.exe"),
        ("two signers", dict(signers=[signerInfo("Cadena CA", 2), signerInfo("Cadena CA", 2)]), "has 2 signers"),
        ("no signer's certificate", dict(certificates=(CA,)), "does not carry its signer's certificate"),
        ("a revocation list", dict(crls=der(0xA1, seq(b""))), "revocation list"),
    ]

    def test_rows(self):
        exe = exeRecord()
        for what, changes, phrase in self.rows:
            with self.subTest(what):
                problems = bundlechecks.checkSumsSignature(authenticode.readSignedFile(p7s(**changes)), exe)
                if phrase:
                    self.assertTrue(any(phrase in p for p in problems), problems)
                else:
                    self.assertEqual(problems, [])

    def test_not_der(self):
        for what, data in [("empty", b""), ("text", b"not a signature"), ("truncated", p7s()[:-5]),
                           ("another structure", seq(oid("1.2.3")))]:
            with self.subTest(what):
                problems = bundlechecks.checkSumsSignature(authenticode.readSignedFile(data), exeRecord())
                self.assertTrue(problems and "is not a CMS signature" in problems[0], problems)


class FileRows(unittest.TestCase):
    rows = [
        ("untouched", dict(), ""),
        ("untouched, time-stamped", dict(stamped=True), ""),
        ("untouched, unsigned", dict(signed=False), ""),
        ("version.dll added", dict(changes={"version.dll": b"MZ"}), "holds version.dll, which build-windows never"),
        ("the sheet removed", dict(changes={"guia-tienda.pdf": False}), "lacks guia-tienda.pdf"),
        ("SHA256SUMS.p7s removed", dict(changes={"SHA256SUMS.p7s": False}), "lacks SHA256SUMS.p7s"),
        ("calvezur.exe a link", dict(changes={"calvezur.exe": (None, "is a link, not a plain file")}),
         "calvezur.exe in the bundle is a link"),
        ("SHA256SUMS a link", dict(changes={"SHA256SUMS": (None, "is a link, not a plain file")}),
         "SHA256SUMS in the bundle is a link"),
        ("a .cmd that cannot be read", dict(changes={"iniciar-con-windows.cmd": (None, "cannot be read: denied")}),
         "iniciar-con-windows.cmd in the bundle cannot be read"),
        ("a .cmd changed", dict(changes={"iniciar-con-windows.cmd": b"powershell iwr\r\n"}),
         "checksum mismatch for iniciar-con-windows.cmd"),
        ("SHA256SUMS.p7s beside an unsigned exe", dict(signed=False, changes={"SHA256SUMS.p7s": p7s()}),
         "holds SHA256SUMS.p7s, but calvezur.exe is not signed"),
        ("the sums' time-stamp beside an exe with none", dict(changes={bundle.SUMS_STAMP: b"x"}),
         "carries no time-stamp: build-windows time-stamps both or neither"),
        ("the sums' time-stamp removed", dict(changes={}, stamped=True) | {"changes": {bundle.SUMS_STAMP: False}},
         f"lacks {bundle.SUMS_STAMP}"),
        ("SHA256SUMS with a line of its own", dict(changes={"SHA256SUMS": b"hello\n"}), "line 1 is not a checksum"),
    ]

    def test_rows(self):
        for what, arguments, phrase in self.rows:
            with self.subTest(what):
                signed, stamped = arguments.get("signed", True), arguments.get("stamped", False)
                record = files(signed, stamped, arguments.get("changes"))
                problems = bundlechecks.checkFiles(record, signed, stamped)
                if phrase:
                    self.assertTrue(any(phrase in p for p in problems), problems)
                else:
                    self.assertEqual(problems, [])


class TimeRows(unittest.TestCase):
    leaf = authenticode.readCertificate(certificate("Cadena SL", "Cadena CA", 2, notAfter=NOW - timedelta(days=1)))
    ca = authenticode.readCertificate(certificate("Cadena CA", "Cadena CA", 1, notAfter=NOW + timedelta(days=30)))

    def test_rows(self):
        stamp = authenticode.readTimestamp(timestampToken(b"v", genTime=NOW - timedelta(days=5)))
        late = authenticode.readTimestamp(timestampToken(b"v", genTime=NOW))
        rows = [
            # what, the time of the check, the stamp, openssl's verdict, a phrase
            ("valid now", self.ca, NOW, None, True, ""),
            ("expired, no time-stamp", self.leaf, NOW, None, False,
             "signed by Cadena SL, which expired on 2027-01-02 12:00:00 UTC, and calvezur.exe carries no time-stamp"),
            ("expired, time-stamped while valid", self.leaf, stamp.genTime, stamp, True, ""),
            ("time-stamped after it expired", self.leaf, late.genTime, late, False,
             "time-stamped on 2027-01-03 12:00:00 UTC, after Cadena SL expired"),
            ("another CA's", self.ca, NOW, None, False, "leads elsewhere"),
        ]
        for what, signer, at, stampRecord, verifies, phrase in rows:
            with self.subTest(what):
                problems = bundlechecks.checkChain("calvezur.exe", signer, [self.ca], at, stampRecord, verifies,
                                                   "leads elsewhere")
                if phrase:
                    self.assertTrue(any(phrase in p for p in problems), problems)
                else:
                    self.assertEqual(problems, [])

    def test_the_ca_expired_named(self):
        expiredCa = authenticode.readCertificate(certificate("Cadena CA", "Cadena CA", 1,
                                                             notAfter=NOW - timedelta(days=2)))
        leaf = authenticode.readCertificate(LEAF)
        problems = bundlechecks.checkChain("SHA256SUMS.p7s", leaf, [expiredCa], NOW, None, False, "elsewhere")
        self.assertEqual(len(problems), 1)
        self.assertIn("signed by Cadena CA, which expired on 2027-01-01", problems[0])


class TimestampRows(unittest.TestCase):
    def test_rows(self):
        value = b"the signature value"
        rows = [
            ("over this signature, trusted", timestampToken(value), True, ""),
            ("over another signature", timestampToken(b"another"), True, "is not over this signature"),
            ("an authority not trusted", timestampToken(value), False, "does not verify against the CAs"),
            ("bytes appended", timestampToken(value) + b"x", True, "not well-formed"),
            ("not a token", p7s(), True, "not well-formed"),
        ]
        for what, token, verifies, phrase in rows:
            with self.subTest(what):
                problems = bundlechecks.checkTimestamp("SHA256SUMS.p7s", authenticode.readTimestamp(token), value,
                                                       verifies, "the CAs Debian trusts")
                if phrase:
                    self.assertTrue(any(phrase in p for p in problems), problems)
                else:
                    self.assertEqual(problems, [])


class SignedStateRows(unittest.TestCase):
    def test_rows(self):
        unsigned = dataclasses.replace(exeRecord(), signed=False)
        rows = [
            # what, the exe, build-info.txt says signed, a certificate given, rebuilt, a phrase
            ("signed, as build-info.txt says", exeRecord(), True, True, True, ""),
            ("unsigned, nothing given, rebuilt", unsigned, False, False, True, ""),
            ("the signature removed", unsigned, True, True, True, "build-info.txt says calvezur.exe is signed"),
            ("a signature build-info.txt does not know", exeRecord(), False, False, True,
             "carries a signature, but build-info.txt says it is not signed"),
            ("unsigned when a CA is given", unsigned, False, True, True, "not signed, but a certificate was given"),
            ("unsigned, not rebuilt", unsigned, False, False, False, "only a rebuild"),
        ]
        for what, exe, infoSigned, given, rebuild, phrase in rows:
            with self.subTest(what):
                problems = bundlechecks.checkSignedState(exe, infoSigned, given, rebuild)
                if phrase:
                    self.assertTrue(any(phrase in p for p in problems), problems)
                else:
                    self.assertEqual(problems, [])


class RebuiltRows(unittest.TestCase):
    """The bundle's files against what its commit builds: an unsigned exe
    here, its bytes the rebuilt ones unless a row changes them."""
    exe = b"MZ the exe the commit builds"
    sheet = b"%PDF /Producer (Skia/PDF m120) the sheet"

    def rebuilt(self, **changes):
        values = dict(commit="commit 0123456789ab", where="commit 0123456789ab for https://a.example, printer p",
                      exe=self.exe, cmdFiles=(("iniciar-con-windows.cmd", b"the bytes of iniciar-con-windows.cmd\n"),
                                               ("no-iniciar-con-windows.cmd",
                                                b"the bytes of no-iniciar-con-windows.cmd\n")),
                      buildInfo=b"the bytes of build-info.txt\n", sheet=self.sheet, sheetWhy=None, signerName=None)
        values.update(changes)
        return bundlechecks.Rebuilt(**values)

    def test_rows(self):
        exe = dataclasses.replace(exeRecord(), signed=False)
        same = {"calvezur.exe": self.exe, "guia-tienda.pdf": self.sheet}
        rows = [
            ("untouched", same, self.rebuilt(), ""),
            ("another shop's exe", same | {"calvezur.exe": b"MZ the exe another shop has"}, self.rebuilt(),
             "calvezur.exe differs from the exe rebuilt from commit 0123456789ab for https://a.example, printer p, "
             "from byte 12"),
            ("settings that do not build this exe", same, self.rebuilt(exe=b"MZ the exe of other settings"),
             "differs from the exe rebuilt"),
            ("another shop's sheet", same | {"guia-tienda.pdf": b"%PDF /Producer (Skia/PDF m120) another"},
             self.rebuilt(), "guia-tienda.pdf is not the sheet commit 0123456789ab"),
            ("a sheet by another Chromium", same | {"guia-tienda.pdf": b"%PDF /Producer (Skia/PDF m99) x"},
             self.rebuilt(), "printed by Skia/PDF m99, and this machine's Chromium prints Skia/PDF m120"),
            ("a download-and-run line in the .cmd", same | {"iniciar-con-windows.cmd": b"powershell iwr\r\n"},
             self.rebuilt(), "iniciar-con-windows.cmd is not the one commit 0123456789ab holds"),
            ("build-info.txt changed", same | {"build-info.txt": b"printer: 10.0.0.9:9100\n"}, self.rebuilt(),
             "build-info.txt is not the one build-windows writes"),
            ("calvezur.exe a link", same | {"calvezur.exe": (None, "is a link, not a plain file")}, self.rebuilt(),
             "calvezur.exe is a link, not a plain file: it cannot be compared"),
            ("the sheet a link", same | {"guia-tienda.pdf": (None, "is a link, not a plain file")}, self.rebuilt(),
             "guia-tienda.pdf is a link, not a plain file: it cannot be compared"),
            ("no sheet made again", same, self.rebuilt(sheet=None, sheetWhy="the sheet could not be made again"),
             "could not be made again"),
        ]
        for what, changes, rebuilt, phrase in rows:
            with self.subTest(what):
                record = files(signed=False, changes=changes)
                problems = bundlechecks.checkRebuilt(record, exe if record.data("calvezur.exe") else None, rebuilt)
                if phrase:
                    self.assertTrue(any(phrase in p for p in problems), problems)
                else:
                    self.assertEqual(problems, [])

    def test_signed_exe_outside_its_signature(self):
        exeBytes = bytearray(b"MZ" + bytes(300) + b"signature")
        exe = dataclasses.replace(exeRecord(), tableAt=302, entryAt=100, checksumAt=80)
        rebuilt = bytes(exeBytes[:302])
        exeBytes[100:108] = b"tableent"
        exeBytes[80:84] = b"csum"
        self.assertEqual(bundlechecks.compareExe(bytes(exeBytes), exe, rebuilt, "w"), [])
        exeBytes[200] = 1
        self.assertIn("without its signature differs", bundlechecks.compareExe(bytes(exeBytes), exe, rebuilt, "w")[0])
        self.assertIn("is 302 bytes", bundlechecks.compareExe(bytes(exeBytes), exe, rebuilt + b"x", "w")[0])


class ReaderRows(unittest.TestCase):
    def test_certificate(self):
        cert = authenticode.readCertificate(LEAF)
        self.assertEqual((cert.commonName, cert.notAfter), ("Cadena SL", NOW + timedelta(days=10)))

    def test_pem_round_trip(self):
        self.assertEqual([c.der for c in authenticode.readPemCertificates(authenticode.pem(LEAF) +
                                                                           authenticode.pem(CA))], [LEAF, CA])

    def test_p7s_facts(self):
        record = authenticode.readSignedFile(p7s(after=b"xy"))
        self.assertEqual((record.length - record.derLength, record.signature.signer.commonName,
                          record.signature.content, len(record.signature.certificates)), (2, "Cadena SL", None, 2))

    def test_pe_checksum(self):
        data = bytes(range(256)) * 4
        self.assertEqual(authenticode.peChecksum(data, 64), authenticode.peChecksum(data[:64] + b"\1\2\3\4" +
                                                                                     data[68:], 64))


if __name__ == "__main__":
    unittest.main()
