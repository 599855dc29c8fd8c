"""The checks of a shop's bundle, as functions over records: what
authenticode.py reads from the exe and SHA256SUMS.p7s, what bundle.py reads
from the folder, and the verdicts trust.py gets from openssl and
osslsigncode. Each returns the problems it finds, one sentence each, and an
empty list for none; nothing here reads a file or starts a program, so each
tamper case is a unit row (tests/bundle/test_records.py).

A fact that cannot be had (a file missing, a link, one that cannot be read)
is a problem named as such, never a check skipped.
"""

import hashlib
import re
from dataclasses import dataclass

import authenticode
from bundle import SUMMED, SUMS_STAMP, bundleFiles, when

def checkFiles(files, signed, stamped):
    """The bundle's entries are build-windows' files, each a plain file that
    could be read, and SHA256SUMS holds for each."""
    problems = []
    wanted = bundleFiles(signed, stamped)
    present = {entry.name: entry for entry in files.entries}
    extra = sorted(set(present) - set(wanted))
    missing = [name for name in wanted if name not in present]
    if "SHA256SUMS.p7s" in extra:
        extra.remove("SHA256SUMS.p7s")
        problems.append("the bundle holds SHA256SUMS.p7s, but calvezur.exe is not signed: build-windows signs "
                        "both or neither")
    if SUMS_STAMP in extra:
        extra.remove(SUMS_STAMP)
        problems.append(f"the bundle holds {SUMS_STAMP}, but calvezur.exe carries no time-stamp: build-windows "
                        "time-stamps both or neither")
    if extra:
        problems.append(f"the bundle holds {', '.join(extra)}, which build-windows never makes: a file was added "
                        "(a DLL beside the exe runs inside it), whatever SHA256SUMS says")
    if missing:
        problems.append(f"the bundle lacks {', '.join(missing)}: a file was removed, or the bundle is incomplete")
    for name in wanted:
        entry = present.get(name)
        if entry is not None and entry.data is None:
            problems.append(f"{name} in the bundle {entry.why}")
    sums = files.data("SHA256SUMS")
    if sums is None:
        return problems
    listed = {}
    for number, line in enumerate(sums.decode("utf-8", "replace").splitlines(), 1):
        m = re.fullmatch(r"([0-9a-f]{64}) [ *](.+)", line)
        if not m:
            problems.append(f"SHA256SUMS line {number} is not a checksum line: SHA256SUMS was changed")
            continue
        if m.group(2) in listed:
            problems.append(f"SHA256SUMS lists {m.group(2)} twice: SHA256SUMS was changed")
        listed[m.group(2)] = m.group(1)
    unlisted = [f for f in SUMMED if f not in listed]
    foreign = sorted(set(listed) - set(SUMMED))
    if unlisted:
        problems.append(f"SHA256SUMS does not list {', '.join(unlisted)}: the bundle is incomplete or was changed")
    if foreign:
        problems.append(f"SHA256SUMS lists {', '.join(foreign)}, which build-windows never sums: it was changed")
    bad = [name for name in SUMMED if name in listed and files.data(name) is not None
           and hashlib.sha256(files.data(name)).hexdigest() != listed[name]]
    if bad:
        problems.append(f"checksum mismatch for {' '.join(bad)}: changed after the bundle was made "
                        "(or SHA256SUMS was)")
    return problems


def checkSignedState(exe, infoSigned, certificateGiven, rebuild):
    """Whether calvezur.exe is signed, against build-info.txt's word
    (INFOSIGNED) and what the run asks: a certificate or CA given wants a
    signature; without a rebuild, only a signature binds the files."""
    if exe.signed != infoSigned:
        return ["calvezur.exe carries a signature, but build-info.txt says it is not signed" if exe.signed
                else "build-info.txt says calvezur.exe is signed, but it carries no signature"]
    if exe.signed:
        return []
    if certificateGiven:
        return ["calvezur.exe is not signed, but a certificate was given: do not hand this bundle out"]
    if not rebuild:
        return ["calvezur.exe is not signed: without a signature, only a rebuild (without --no-rebuild) ties the "
                "bundle to anything"]
    return []


def checkExe(exe):
    """calvezur.exe's own structure: one Authenticode signature over this
    file's digest, its certificate carried, nothing after it."""
    if not exe.isPe:
        return ["calvezur.exe is not a Windows executable (PE) file"]
    if not exe.signed:
        return []
    if not exe.tableInside:
        return ["calvezur.exe's certificate table lies outside the file: the signature was tampered with"]
    problems = []
    if exe.appended:
        problems.append(f"calvezur.exe has {exe.appended} bytes appended after its signature: "
                        "added after it was signed, and no signature covers them")
    if not exe.winCertificate:
        return problems + ["calvezur.exe's certificate table holds no Authenticode signature "
                           "(WIN_CERTIFICATE of PKCS#7 signed data)"]
    if exe.secondSignature:
        problems.append("calvezur.exe's certificate table holds a second signature after the primary one: only "
                        "the primary signature, the one Windows shows, counts, so an exe with more than one is refused")
    if exe.afterSignature:
        problems.append(f"calvezur.exe's signature is followed by {exe.afterSignature} bytes inside its certificate "
                        "table: added after it was signed, and no signature covers them")
    if exe.checksumStored != exe.checksumComputed:
        problems.append("calvezur.exe's PE checksum is not the file's: it was changed after it was signed")
    signature = exe.signature
    if exe.malformed or signature is None:
        return problems + [f"calvezur.exe's signature is not well-formed ({exe.malformed}): it was tampered with"]
    if signature.digestAlgorithm is None:
        problems.append("calvezur.exe's signature uses a digest algorithm build-windows never uses")
    elif exe.digestComputed != signature.digest:
        problems.append("calvezur.exe does not match its signature: the exe was changed after it was signed")
    if signature.signerCount != 1:
        return problems + [f"calvezur.exe's signature has {signature.signerCount} signers: "
                           "only one signature, the one Windows shows, is accepted"]
    if signature.nestedSignatures:
        count = ("a nested signature" if signature.nestedSignatures == 1
                 else f"{signature.nestedSignatures} nested signatures")
        problems.append(f"calvezur.exe carries {count} besides its primary one: only the primary signature, "
                        "the one Windows shows, counts, so an exe with more than one is refused")
    if signature.counterSigned:
        problems.append("calvezur.exe's time-stamp is an old Authenticode counter-signature, which "
                        "build-windows never makes (it asks for RFC 3161)")
    if len(signature.timestamps) > 1:
        problems.append(f"calvezur.exe's signature carries {len(signature.timestamps)} time-stamps: "
                        "build-windows makes one")
    if signature.signer is None:
        problems.append("calvezur.exe's signature does not carry its signer's certificate")
    return problems


def checkSumsSignature(p7s, exe):
    """SHA256SUMS.p7s as build-windows makes it, exactly: one DER object and
    nothing after it; CMS signed data, detached, of one signer, the exe's
    own; certificates from the exe's chain only; no unsigned attribute."""
    if p7s.malformed or p7s.signature is None:
        return [f"SHA256SUMS.p7s is not a CMS signature ({p7s.malformed}): it was changed"]
    problems = []
    if p7s.derLength != p7s.length:
        problems.append(f"SHA256SUMS.p7s holds {p7s.length - p7s.derLength} bytes after its signature: "
                        "added after it was signed, and no signature covers them")
    signature = p7s.signature
    if signature.contentType != authenticode.OID_DATA:
        problems.append(f"SHA256SUMS.p7s signs content of type {signature.contentType}, not SHA256SUMS' plain data")
    if signature.content is not None:
        problems.append(f"SHA256SUMS.p7s carries {len(signature.content)} bytes of content of its own: "
                        "build-windows makes a detached signature of SHA256SUMS")
    if signature.signerCount != 1:
        problems.append(f"SHA256SUMS.p7s has {signature.signerCount} signers: build-windows signs it once")
    if signature.signer is None:
        problems.append("SHA256SUMS.p7s does not carry its signer's certificate")
    exeSignature = exe.signature if exe is not None else None
    exeSigner = exeSignature.signer if exeSignature is not None else None
    if signature.signer is not None and exeSigner is not None and signature.signer.der != exeSigner.der:
        problems.append(f"SHA256SUMS.p7s is signed by {signature.signer.commonName or 'a certificate with no name'}, "
                        "not by the certificate that signed calvezur.exe")
    elif signature.signer is not None and exeSigner is None:
        problems.append("SHA256SUMS.p7s cannot be tied to calvezur.exe's signer, which cannot be read")
    if exeSignature is not None:
        chain = {c.der for c in exeSignature.certificates}
        foreign = [c.commonName or "a certificate with no name" for c in signature.certificates if c.der not in chain]
        if foreign:
            problems.append(f"SHA256SUMS.p7s carries the certificate(s) {', '.join(foreign)}, which are not of the "
                            "chain that signed calvezur.exe")
    if signature.otherCertificates:
        problems.append(f"SHA256SUMS.p7s carries {signature.otherCertificates} entries that are not X.509 "
                        "certificates")
    if signature.crls:
        problems.append(f"SHA256SUMS.p7s carries {signature.crls} revocation list(s), which build-windows never adds")
    if signature.unsignedAttributes:
        problems.append(f"SHA256SUMS.p7s carries unsigned attributes ({', '.join(signature.unsignedAttributes)}), "
                        "which no signature covers and build-windows never adds")
    return problems


def checkTimestamp(what, stamp, signatureValue, verifies, authority):
    """A time-stamp token over SIGNATUREVALUE: well-formed, over those
    bytes, and VERIFIES (openssl's verdict) against AUTHORITY."""
    if stamp.malformed or stamp.genTime is None:
        return [f"{what}'s time-stamp is not well-formed ({stamp.malformed}): it was tampered with"]
    problems = []
    if stamp.imprintAlgorithm is None:
        problems.append(f"{what}'s time-stamp uses a digest algorithm build-windows never asks for")
    elif hashlib.new(stamp.imprintAlgorithm, signatureValue).digest() != stamp.imprint:
        problems.append(f"{what}'s time-stamp ({when(stamp.genTime)}) is not over this signature")
    if not verifies:
        problems.append(f"{what}'s time-stamp ({when(stamp.genTime)}) does not verify against {authority}, or is "
                        "not over this signature: give its authority's CA with --tsa-ca")
    return problems


def issuerPath(signer, pool):
    """SIGNER and the certificates above it found in POOL, by name."""
    path, current = [signer], signer
    while current.issuer != current.subject:
        above = next((c for c in pool if c.subject == current.issuer and c not in path), None)
        if above is None:
            break
        path.append(above)
        current = above
    return path


def checkValidity(what, signer, pool, at, stamp):
    """Each certificate from SIGNER up through POOL valid at AT, the
    time-stamp's time when there is one (STAMP), else now."""
    problems = []
    for cert in issuerPath(signer, pool):
        name = cert.commonName or "a certificate with no name"
        if at > cert.notAfter:
            if stamp is None:
                problems.append(f"{what} is signed by {name}, which expired on {when(cert.notAfter)}, and {what} "
                                "carries no time-stamp to show it was signed before: only a time-stamped "
                                "signature outlives its certificate")
            else:
                problems.append(f"{what} was time-stamped on {when(at)}, after {name} expired on "
                                f"{when(cert.notAfter)}")
        elif at < cert.notBefore:
            problems.append(f"{what} was {'time-stamped' if stamp is not None else 'checked'} on {when(at)}, "
                            f"before {name} was valid (from {when(cert.notBefore)})")
    return problems


def checkChain(what, signer, pool, at, stamp, verifies, refusal):
    """The signer's chain at AT, as openssl found it (VERIFIES): the reason
    it fails is a certificate not valid then, if one is, else REFUSAL (that
    it leads to another CA)."""
    if verifies:
        return []
    return checkValidity(what, signer, pool, at, stamp) or [refusal]


@dataclass(frozen=True)
class Rebuilt:
    """What the commit build-info.txt names builds, for the bundle's settings."""
    commit: str  # "commit 0123456789ab"
    where: str  # the commit and settings, as a problem names them
    exe: bytes
    cmdFiles: tuple  # (name, bytes) of the .cmd files the commit holds
    buildInfo: bytes  # build-info.txt as build-windows writes it for this exe
    sheet: bytes | None  # the sheet made again, when the bundle has one
    sheetWhy: str | None  # why there is no sheet made again
    signerName: str | None


def checkRebuilt(files, exe, rebuilt):
    """Every file but the signatures byte for byte what REBUILT holds."""
    problems = []
    exeBytes = files.data("calvezur.exe")
    if exe is None or exeBytes is None:
        problems.append(f"calvezur.exe {files.why('calvezur.exe')}: it cannot be compared with the rebuild")
    else:
        problems += compareExe(exeBytes, exe, rebuilt.exe, rebuilt.where)
    for name, wanted in rebuilt.cmdFiles:
        present = files.data(name)
        if present is None:
            problems.append(f"{name} {files.why(name)}: it cannot be compared with the one {rebuilt.commit} holds")
        elif present != wanted:
            problems.append(f"{name} is not the one {rebuilt.commit} holds: it was changed")
    if files.data("build-info.txt") != rebuilt.buildInfo:
        problems.append(f"build-info.txt is not the one build-windows writes for this exe and {rebuilt.where}: "
                        "it was changed")
    present = files.data("guia-tienda.pdf")
    if present is None:
        problems.append(f"guia-tienda.pdf {files.why('guia-tienda.pdf')}: it cannot be compared with the sheet "
                        "the commit makes")
    elif rebuilt.sheet is None:
        problems.append(rebuilt.sheetWhy or "the sheet could not be made again")
    elif rebuilt.sheet != present:
        problems.append(sheetDiffers(present, rebuilt.sheet, rebuilt.where, rebuilt.signerName))
    return problems


def compareExe(exeBytes, exe, rebuilt, where):
    """The exe outside its signature must be REBUILT, as signing changes it."""
    if exe.signed:
        if exe.tableAt != len(rebuilt):
            return [f"calvezur.exe without its signature is {exe.tableAt} bytes, the exe rebuilt from {where} "
                    f"{len(rebuilt)}: it is not what that commit builds"]
        # Signing fills in the table's entry and the checksum, both outside
        # the signed digest; the checksum is checked on its own.
        expected = bytearray(rebuilt)
        expected[exe.entryAt:exe.entryAt + 8] = exeBytes[exe.entryAt:exe.entryAt + 8]
        expected[exe.checksumAt:exe.checksumAt + 4] = exeBytes[exe.checksumAt:exe.checksumAt + 4]
        actual = exeBytes[:exe.tableAt]
    else:
        expected, actual = rebuilt, exeBytes
    if actual == bytes(expected):
        return []
    at = next((i for i, (a, b) in enumerate(zip(actual, expected)) if a != b), min(len(actual), len(expected)))
    return [f"calvezur.exe{' without its signature' if exe.signed else ''} differs from the exe rebuilt from "
            f"{where}, from byte {at + 1}: it is not what that commit builds"]


def sheetDiffers(present, sheet, where, signerName):
    def maker(pdf):
        m = re.search(rb"/Producer \(([^)]*)\)", pdf[:4096])
        return m.group(1).decode("latin-1") if m else "unknown"
    if maker(present) != maker(sheet):
        return (f"guia-tienda.pdf was printed by {maker(present)}, and this machine's Chromium prints "
                f"{maker(sheet)}: the sheet cannot be compared here; check it with the Chromium it was made "
                "with, or build the bundle again")
    return (f"guia-tienda.pdf is not the sheet {where}"
            f"{', signed by ' + signerName if signerName else ', unsigned'} makes: "
            "another shop's sheet, or changed")
