"""The verdicts of openssl and osslsigncode on signatures, certificate chains
and time-stamps, as booleans for scripts/lib/bundlechecks.py: each program's
exit status, never its words. Both run by their absolute paths in the
system's folders (scripts/lib/tools.py), with no standard input, and fetch
nothing: no revocation list, no certificate from the network.
"""

import hashlib
import os
import subprocess
import tempfile

import authenticode
import tools


def run(args):
    return subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True)


class Scratch:
    """A folder of its own for one bundle's checks, so that bundles checked
    at once never share a file."""

    def __init__(self, parent):
        self.folder = tempfile.mkdtemp(prefix="check.", dir=parent)
        self.count = 0

    def file(self, data):
        self.count += 1
        path = os.path.join(self.folder, f"{self.count}")
        with open(path, "wb") as f:
            f.write(data)
        return path


def timestampVerifies(scratch, token, data, authority):
    """TOKEN is a time-stamp over DATA by an authority AUTHORITY's CAs (a PEM file) trust."""
    return run([tools.program("openssl"), "ts", "-verify", "-token_in", "-in", scratch.file(token),
                "-data", scratch.file(data), "-CAfile", authority]).returncode == 0


def chainVerifies(scratch, signer, carried, anchors, at, partial):
    """SIGNER (a Certificate), through the CARRIED ones, leads to a CA in
    ANCHORS (a PEM file) at the time AT; with PARTIAL, a certificate in
    ANCHORS is trusted itself, CA or not."""
    args = [tools.program("openssl"), "verify", "-purpose", "any", "-attime", str(int(at.timestamp())),
            "-CAfile", anchors, "-untrusted", scratch.file(b"".join(authenticode.pem(c.der) for c in carried) or
                                                          authenticode.pem(signer.der))]
    if partial:
        args.append("-partial_chain")
    return run(args + [scratch.file(authenticode.pem(signer.der))]).returncode == 0


def cmsSignatureMatches(scratch, p7s, content):
    """P7S's signature (DER bytes) is over CONTENT, its signer's chain aside."""
    out = os.path.join(scratch.folder, f"signed-{scratch.count}")
    done = run([tools.program("openssl"), "cms", "-verify", "-noverify", "-binary", "-inform", "DER",
                "-in", scratch.file(p7s), "-content", scratch.file(content), "-out", out])
    if done.returncode != 0 or not os.path.isfile(out):
        return False
    with open(out, "rb") as f:
        return f.read() == content


def osslsigncodeStatus(scratch, exe, anchors, authority, leaf=None):
    """osslsigncode's exit status verifying EXE's signature against ANCHORS,
    its time-stamp against AUTHORITY (both PEM files); with LEAF (DER), by
    that certificate only. With one signature, it is that signature's verdict."""
    args = [tools.program("osslsigncode"), "verify", "-ignore-cdp", "-in", scratch.file(exe), "-CAfile", anchors,
            "-TSA-CAfile", authority]
    if leaf is not None:
        args += ["-require-leaf-hash", "sha256:" + hashlib.sha256(leaf).hexdigest()]
    return run(args).returncode
