"""What a signed file says about itself: the PE file and its certificate table,
the PKCS#7/CMS signed data in it or in a detached .p7s, the certificates they
carry and their RFC 3161 time-stamps, read into frozen records.

Nothing here runs a program or decides whether a file is good: each record
holds the facts as they stand in the bytes (where a part is not well-formed,
`malformed` says what was found), and scripts/lib/bundlechecks.py turns them
into problems. Standard library only.
"""

import array
import base64
import hashlib
import re
import struct
import sys
from dataclasses import dataclass
from datetime import datetime, timezone

OID_DATA = "1.2.840.113549.1.7.1"
OID_SIGNED_DATA = "1.2.840.113549.1.7.2"
OID_TST_INFO = "1.2.840.113549.1.9.16.1.4"
OID_COUNTERSIGNATURE = "1.2.840.113549.1.9.6"
OID_TIMESTAMP_TOKEN = "1.2.840.113549.1.9.16.2.14"
OID_INDIRECT_DATA = "1.3.6.1.4.1.311.2.1.4"
OID_NESTED_SIGNATURE = "1.3.6.1.4.1.311.2.4.1"
OID_RFC3161_TIMESTAMP = "1.3.6.1.4.1.311.3.3.1"
OID_COMMON_NAME = "2.5.4.3"
DIGESTS = {
    "1.3.14.3.2.26": "sha1",
    "2.16.840.1.101.3.4.2.1": "sha256",
    "2.16.840.1.101.3.4.2.2": "sha384",
    "2.16.840.1.101.3.4.2.3": "sha512",
}

SEQUENCE, SET, OCTET_STRING, OID, INTEGER = 0x30, 0x31, 0x04, 0x06, 0x02
CONTEXT_0, CONTEXT_1 = 0xA0, 0xA1
IMPLICIT_0, IMPLICIT_1 = 0xA0, 0xA1


class Malformed(Exception):
    """Raised inside this module's DER reader only; kept as a record's
    `malformed` text."""


@dataclass(frozen=True)
class Certificate:
    der: bytes
    issuer: bytes  # the issuer's Name, as DER
    serial: bytes  # the serial number's INTEGER, as DER
    subject: bytes
    commonName: str  # the subject's first CN, "" when it has none
    notBefore: datetime
    notAfter: datetime


@dataclass(frozen=True)
class Timestamp:
    """An RFC 3161 time-stamp token (a ContentInfo of signed TSTInfo)."""
    token: bytes
    genTime: datetime | None
    imprintAlgorithm: str | None  # "sha256", ...; None for one not known
    imprint: bytes
    malformed: str | None


@dataclass(frozen=True)
class Signature:
    """A ContentInfo of SignedData, as its parts stand."""
    contentType: str
    content: bytes | None  # the encapsulated content, None when detached
    certificates: tuple  # the X.509 certificates carried, in order (Certificate)
    otherCertificates: int  # entries of the certificate set that are not X.509
    crls: int
    signerCount: int
    signer: Certificate | None  # the carried certificate the first signer info names
    signerNamedBy: str  # "issuer and serial", "key identifier"
    signatureValue: bytes
    unsignedAttributes: tuple  # the first signer's unsigned attribute types, one per value
    timestamps: tuple  # the RFC 3161 tokens among them (Timestamp)
    nestedSignatures: int
    counterSigned: bool
    digestAlgorithm: str | None  # Authenticode: the algorithm of the digest signed
    digest: bytes  # Authenticode: the digest signed


@dataclass(frozen=True)
class Exe:
    """A PE file's signature facts. The offsets are those of the checksum
    field, the certificate table's directory entry and the table."""
    isPe: bool
    signed: bool  # the certificate table's entry is set
    checksumAt: int
    entryAt: int
    tableAt: int
    tableSize: int
    tableInside: bool  # the table lies after the entry and inside the file
    appended: int  # bytes after the table
    winCertificate: bool  # the table starts with a WIN_CERTIFICATE of PKCS#7 signed data
    secondSignature: bool  # another WIN_CERTIFICATE after the first
    afterSignature: int  # bytes inside the table after the signature and its padding
    checksumStored: int
    checksumComputed: int
    digestComputed: bytes  # Authenticode's digest of the file, in the algorithm the signature names
    signature: Signature | None
    malformed: str | None


@dataclass(frozen=True)
class SignedFile:
    """A detached signature file (.p7s) as its bytes stand."""
    length: int
    derLength: int | None  # the length of the DER object it starts with
    signature: Signature | None
    malformed: str | None


# --- DER, as far as a signature's structure needs it

def element(data, pos):
    """The DER element at POS: (tag, start of its content, its end)."""
    if pos + 2 > len(data):
        raise Malformed("truncated")
    tag, first = data[pos], data[pos + 1]
    pos += 2
    if first < 0x80:
        length = first
    else:
        count = first & 0x7F
        if count == 0 or count > 4 or pos + count > len(data):
            raise Malformed("a length DER does not allow")
        length = int.from_bytes(data[pos:pos + count], "big")
        pos += count
    if pos + length > len(data):
        raise Malformed("truncated")
    return tag, pos, pos + length


def children(data, start, end):
    """The elements from START to END: (tag, content start, content end, element start)."""
    items = []
    while start < end:
        tag, cstart, cend = element(data, start)
        if cend > end:
            raise Malformed("an element runs past its parent")
        items.append((tag, cstart, cend, start))
        start = cend
    return items


def objectId(data, start, end):
    raw = data[start:end]
    if not raw:
        raise Malformed("an empty object identifier")
    parts, value = [], 0
    for byte in raw:
        value = (value << 7) | (byte & 0x7F)
        if not byte & 0x80:
            parts.append(value)
            value = 0
    first = min(parts[0] // 40, 2)
    return ".".join(str(p) for p in [first, parts[0] - 40 * first] + parts[1:])


def expect(item, tag, what):
    if item[0] != tag:
        raise Malformed(f"{what} is not where a signature has it")
    return item


def whole(data, item):
    return data[item[3]:item[2]]


def inner(data, item):
    return children(data, item[1], item[2])


def derTime(data, item):
    text = data[item[1]:item[2]].decode("ascii", "replace")
    try:
        if item[0] == 0x17:
            when = datetime.strptime(text, "%y%m%d%H%M%SZ")
        elif item[0] == 0x18:
            when = datetime.strptime(text.split(".")[0].removesuffix("Z"), "%Y%m%d%H%M%S")
        else:
            raise Malformed("a time that is neither UTCTime nor GeneralizedTime")
    except ValueError:
        raise Malformed(f"a time, {text}, of no form DER allows") from None
    return when.replace(tzinfo=timezone.utc)


def nameText(data, item):
    """A DirectoryString's text."""
    raw = data[item[1]:item[2]]
    if item[0] == 0x1E:
        return raw.decode("utf-16-be", "replace")
    if item[0] == 0x14:
        return raw.decode("latin-1")
    return raw.decode("utf-8", "replace")


# --- certificates

def readCertificate(der):
    """A Certificate record of DER (one X.509 certificate, nothing after it)."""
    tag, start, end = element(der, 0)
    if tag != SEQUENCE or end != len(der):
        raise Malformed("not one X.509 certificate")
    tbs = inner(der, expect(children(der, start, end)[0], SEQUENCE, "a certificate's body"))
    if tbs and tbs[0][0] == CONTEXT_0:
        tbs = tbs[1:]
    if len(tbs) < 6:
        raise Malformed("a certificate with parts missing")
    validity = inner(der, expect(tbs[3], SEQUENCE, "a certificate's validity"))
    if len(validity) != 2:
        raise Malformed("a certificate's validity of other than two times")
    commonName = ""
    for rdn in inner(der, expect(tbs[4], SEQUENCE, "a certificate's subject")):
        for pair in inner(der, rdn):
            parts = inner(der, pair)
            if len(parts) == 2 and parts[0][0] == OID and objectId(der, parts[0][1], parts[0][2]) == OID_COMMON_NAME:
                commonName = commonName or nameText(der, parts[1])
    return Certificate(der=bytes(der), issuer=whole(der, tbs[2]), serial=whole(der, tbs[0]),
                       subject=whole(der, tbs[4]), commonName=commonName,
                       notBefore=derTime(der, validity[0]), notAfter=derTime(der, validity[1]))


def readPemCertificates(text):
    """The Certificate records of the PEM blocks in TEXT (bytes), in order;
    a block that is no certificate raises Malformed."""
    found = []
    for block in re.findall(rb"-----BEGIN CERTIFICATE-----(.*?)-----END CERTIFICATE-----", text, re.S):
        try:
            der = base64.b64decode(b"".join(block.split()), validate=True)
        except ValueError:
            raise Malformed("a PEM block that is not base64") from None
        found.append(readCertificate(der))
    return found


def pem(der):
    text = base64.b64encode(der).decode()
    lines = [text[i:i + 64] for i in range(0, len(text), 64)]
    return ("-----BEGIN CERTIFICATE-----\n" + "\n".join(lines) + "\n-----END CERTIFICATE-----\n").encode()


# --- signed data

def attributes(data, item):
    """An attribute set's values, in order: [(oid, value item)...]."""
    found = []
    for attr in children(data, item[1], item[2]):
        parts = inner(data, expect(attr, SEQUENCE, "an attribute"))
        if len(parts) != 2:
            raise Malformed("an attribute of more than a type and its values")
        name = objectId(data, *expect(parts[0], OID, "an attribute's type")[1:3])
        found.extend((name, value) for value in inner(data, expect(parts[1], SET, "an attribute's values")))
    return found


def readTimestamp(token):
    """A Timestamp record of an RFC 3161 token's DER."""
    try:
        tag, start, end = element(token, 0)
        if tag != SEQUENCE or end != len(token):
            raise Malformed("not one DER object")
        signed = readSignedData(token, start, end)
        if signed["contentType"] != OID_TST_INFO or signed["content"] is None:
            raise Malformed("a signature over something other than a time-stamp")
        tst = signed["content"]
        fields = inner(tst, expect(element(tst, 0) + (0,), SEQUENCE, "the time-stamp's TSTInfo"))
        imprint = inner(tst, expect(fields[2], SEQUENCE, "the time-stamp's message imprint"))
        algorithm = objectId(tst, *inner(tst, expect(imprint[0], SEQUENCE, "the imprint's algorithm"))[0][1:3])
        return Timestamp(token=bytes(token), genTime=derTime(tst, fields[4]), imprintAlgorithm=DIGESTS.get(algorithm),
                         imprint=tst[imprint[1][1]:imprint[1][2]], malformed=None)
    except (Malformed, IndexError) as e:
        return Timestamp(token=bytes(token), genTime=None, imprintAlgorithm=None, imprint=b"",
                         malformed=str(e) or "truncated")


def readSignedData(data, start, end):
    """A ContentInfo of SignedData between START and END: its parts, by name."""
    top = children(data, start, end)
    if len(top) != 2 or objectId(data, *expect(top[0], OID, "the content type")[1:3]) != OID_SIGNED_DATA:
        raise Malformed("not a PKCS#7 SignedData")
    wrapped = inner(data, expect(top[1], CONTEXT_0, "the signed data"))
    if len(wrapped) != 1:
        raise Malformed("more than one SignedData")
    parts = inner(data, expect(wrapped[0], SEQUENCE, "the signed data"))
    if len(parts) < 4:
        raise Malformed("a SignedData with parts missing")
    expect(parts[0], INTEGER, "the SignedData's version")
    expect(parts[1], SET, "the digest algorithms")
    encapsulated = inner(data, expect(parts[2], SEQUENCE, "the signed content"))
    if not encapsulated or len(encapsulated) > 2:
        raise Malformed("a signed content of other than a type and its content")
    content = None
    if len(encapsulated) == 2:
        holder = inner(data, expect(encapsulated[1], CONTEXT_0, "the signed content"))
        if len(holder) != 1:
            raise Malformed("a signed content of more than one value")
        value = holder[0]
        content = data[value[1]:value[2]] if value[0] == OCTET_STRING else whole(data, value)
    middle = parts[3:-1]
    if any(p[0] not in (IMPLICIT_0, IMPLICIT_1) for p in middle) or len({p[0] for p in middle}) != len(middle):
        raise Malformed("a SignedData with parts of its own")
    certificates = [p for p in middle if p[0] == IMPLICIT_0]
    crls = [p for p in middle if p[0] == IMPLICIT_1]
    return {
        "contentType": objectId(data, *expect(encapsulated[0], OID, "the signed content's type")[1:3]),
        "content": content,
        "encapsulated": encapsulated,
        "certificates": inner(data, certificates[0]) if certificates else [],
        "crls": len(inner(data, crls[0])) if crls else 0,
        "signers": inner(data, expect(parts[-1], SET, "the signer infos")),
    }


def readSignature(data, start, end, authenticode=False):
    """A Signature record of the ContentInfo between START and END; for
    AUTHENTICODE, the digest its indirect data signs too."""
    info = readSignedData(data, start, end)
    digestAlgorithm, digest = None, b""
    if authenticode:
        if info["contentType"] != OID_INDIRECT_DATA or len(info["encapsulated"]) != 2:
            raise Malformed("a signature of something other than an executable's digest")
        indirect = inner(data, expect(info["encapsulated"][1], CONTEXT_0, "the signed content"))
        digestInfo = inner(data, expect(inner(data, indirect[0])[1], SEQUENCE, "the signed digest"))
        algorithm = objectId(data, *inner(data, digestInfo[0])[0][1:3])
        digestAlgorithm, digest = DIGESTS.get(algorithm), data[digestInfo[1][1]:digestInfo[1][2]]
    certificates, other = [], 0
    for item in info["certificates"]:
        if item[0] == SEQUENCE:
            certificates.append(readCertificate(whole(data, item)))
        else:
            other += 1
    signer, namedBy, signatureValue, unsigned = None, "", b"", []
    if info["signers"]:
        parts = inner(data, expect(info["signers"][0], SEQUENCE, "a signer info"))
        if len(parts) < 5:
            raise Malformed("a signer info with parts missing")
        if parts[1][0] == SEQUENCE:
            sid = inner(data, parts[1])
            if len(sid) != 2:
                raise Malformed("a signer's issuer and serial of other than two parts")
            namedBy = "issuer and serial"
            issuer, serial = whole(data, sid[0]), whole(data, sid[1])
            matches = [c for c in certificates if (c.issuer, c.serial) == (issuer, serial)]
            signer = matches[0] if len(matches) == 1 else None
        else:
            namedBy = "key identifier"
        values = [p for p in parts[3:] if p[0] == OCTET_STRING]
        if len(values) != 1:
            raise Malformed("a signer info with no one signature value")
        signatureValue = data[values[0][1]:values[0][2]]
        late = [p for p in parts[3:] if p[0] == IMPLICIT_1]
        if late:
            if late[-1] is not parts[-1]:
                raise Malformed("a signer info with parts after its unsigned attributes")
            unsigned = attributes(data, late[0])
    timestamps = tuple(readTimestamp(whole(data, value)) for name, value in unsigned
                       if name in (OID_RFC3161_TIMESTAMP, OID_TIMESTAMP_TOKEN))
    return Signature(contentType=info["contentType"], content=info["content"], certificates=tuple(certificates),
                     otherCertificates=other, crls=info["crls"], signerCount=len(info["signers"]), signer=signer,
                     signerNamedBy=namedBy, signatureValue=signatureValue,
                     unsignedAttributes=tuple(name for name, _ in unsigned), timestamps=timestamps,
                     nestedSignatures=sum(1 for name, _ in unsigned if name == OID_NESTED_SIGNATURE),
                     counterSigned=any(name == OID_COUNTERSIGNATURE for name, _ in unsigned),
                     digestAlgorithm=digestAlgorithm, digest=digest)


def readSignedFile(data):
    """A SignedFile record of a detached signature's bytes."""
    try:
        tag, start, end = element(data, 0)
        if tag != SEQUENCE:
            raise Malformed("not a DER SEQUENCE")
        signature = readSignature(data, start, end)
        return SignedFile(length=len(data), derLength=end, signature=signature, malformed=None)
    except (Malformed, IndexError) as e:
        try:
            derLength = element(data, 0)[2]
        except Malformed:
            derLength = None
        return SignedFile(length=len(data), derLength=derLength, signature=None, malformed=str(e) or "truncated")


# --- the PE file and its certificate table

def peChecksum(data, at):
    """The PE checksum of DATA, the field at AT counted as zero."""
    words = array.array("H")
    words.frombytes(data[:at] + b"\0\0\0\0" + data[at + 4:] + (b"\0" if len(data) % 2 else b""))
    if sys.byteorder != "little":
        words.byteswap()
    total = sum(words)
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return (total + len(data)) & 0xFFFFFFFF


def authenticodeDigest(data, checksumAt, entryAt, tableAt, algorithm):
    """The digest Authenticode signs: the whole file but its checksum, its
    certificate table entry and the table itself."""
    h = hashlib.new(algorithm)
    h.update(data[:checksumAt])
    h.update(data[checksumAt + 4:entryAt])
    h.update(data[entryAt + 8:tableAt or len(data)])
    return h.digest()


def readExe(data):
    """An Exe record of a file's bytes."""
    facts = dict(isPe=False, signed=False, checksumAt=0, entryAt=0, tableAt=0, tableSize=0, tableInside=False,
                 appended=0, winCertificate=False, secondSignature=False, afterSignature=0, checksumStored=0,
                 checksumComputed=0, digestComputed=b"", signature=None, malformed=None)
    if len(data) < 0x40 or data[:2] != b"MZ":
        return Exe(**facts)
    pe, = struct.unpack_from("<I", data, 0x3C)
    if pe + 24 + 2 > len(data) or data[pe:pe + 4] != b"PE\0\0":
        return Exe(**facts)
    optional = pe + 24
    magic, = struct.unpack_from("<H", data, optional)
    directories = {0x20B: optional + 112, 0x10B: optional + 96}.get(magic)
    if directories is None or directories + 40 > len(data):
        return Exe(**facts)
    count, = struct.unpack_from("<I", data, directories - 4)
    table, size = struct.unpack_from("<II", data, directories + 32) if count > 4 else (0, 0)
    checksumAt, entryAt = optional + 64, directories + 32
    facts.update(isPe=True, signed=table != 0 or size != 0, checksumAt=checksumAt, entryAt=entryAt, tableAt=table,
                 tableSize=size, checksumStored=struct.unpack_from("<I", data, checksumAt)[0],
                 checksumComputed=peChecksum(data, checksumAt))
    if not facts["signed"]:
        return Exe(**facts)
    if table < entryAt + 8 or table + size > len(data) or size < 8:
        return Exe(**facts)
    facts.update(tableInside=True, appended=len(data) - table - size)
    length, revision, kind = struct.unpack_from("<IHH", data, table)
    if revision != 0x0200 or kind != 2 or length < 8 or length > size:
        return Exe(**facts)
    facts["winCertificate"] = True
    end = table + (length + 7) // 8 * 8
    if end < table + size:
        second = struct.unpack_from("<IHH", data, end) if end + 8 <= table + size else (0, 0, 0)
        if second[1:] == (0x0200, 2):
            facts["secondSignature"] = True
        else:
            facts["afterSignature"] = table + size - end
    blob = data[table + 8:table + length]
    try:
        _, start, derEnd = element(blob, 0)
        if len(blob) - derEnd > 7 or any(blob[derEnd:]) or any(data[table + length:min(end, table + size)]):
            facts["afterSignature"] += len(blob) - derEnd
        signature = readSignature(blob, start, derEnd, authenticode=True)
        facts["signature"] = signature
        if signature.digestAlgorithm:
            facts["digestComputed"] = authenticodeDigest(data, checksumAt, entryAt, table, signature.digestAlgorithm)
    except (Malformed, IndexError) as e:
        facts["malformed"] = str(e) or "truncated"
    return Exe(**facts)
