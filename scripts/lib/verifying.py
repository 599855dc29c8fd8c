"""One bundle checked, for scripts/verify-bundle: its files read once into
records (bundle.py, authenticode.py), the verdicts of openssl and
osslsigncode on them (trust.py), the checks over both (bundlechecks.py),
and the rebuild from the commit build-info.txt names, each clone, build and
sheet made once per run however many bundles need it, and safe to share
among bundles checked at once.
"""

import hashlib
import os
import re
import subprocess
import threading
from datetime import datetime, timezone

import authenticode
import bundle
import bundlechecks
import trust

DEBIAN_CAS = "/etc/ssl/certs/ca-certificates.crt"


def run(args, **kwargs):
    return subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, **kwargs)


def tail(log, count):
    try:
        with open(log, errors="replace") as f:
            return " ".join(f.read().splitlines()[-count:])
    except OSError:
        return ""


class Once:
    """Values made once per key, each by the first thread that asks, the
    others waiting for it; `lock` guards only the table of keys."""

    def __init__(self):
        self.lock = threading.Lock()
        self.slots = {}

    def get(self, key, make):
        with self.lock:
            slot = self.slots.setdefault(key, [threading.Lock(), None, False])
        with slot[0]:
            if not slot[2]:
                slot[1], slot[2] = make(), True
            return slot[1]


class Options:
    """What a run checks against: --cert, --ca, --tsa-ca, --no-rebuild."""

    def __init__(self, cert=None, ca=None, tsaCa=None, rebuild=True, ccache=None, jobs=None):
        self.cert, self.ca, self.tsaCa, self.rebuild = cert, ca, tsaCa, rebuild
        self.ccache, self.jobs = ccache, jobs
        self.certificate = None
        if cert:
            with open(cert, "rb") as f:
                self.certificate = authenticode.readPemCertificates(f.read())[0]
        self.anchors = ca or (None if cert else DEBIAN_CAS)
        self.anchorCertificates = []
        if self.anchors:
            with open(self.anchors, "rb") as f:
                try:
                    self.anchorCertificates = authenticode.readPemCertificates(f.read())
                except authenticode.Malformed:
                    self.anchorCertificates = []
        self.trustName = ca or "a CA Debian trusts"
        self.authority = tsaCa or DEBIAN_CAS
        self.authorityName = tsaCa or "the CAs Debian trusts"


class Verifier:
    """The checks of one run: its options, its work folder, and the clones,
    builds and sheets made so far."""

    def __init__(self, options, root, work):
        self.options, self.root, self.work = options, root, work
        self.clones, self.builds, self.sheets = Once(), Once(), Once()
        # The first build runs alone, with every core: the others then find
        # in the compiler cache all that does not depend on the shop.
        # `firstLock` guards `first`; `warm` is set once that build ends.
        self.firstLock = threading.Lock()
        self.first = None
        self.warm = threading.Event()

    # --- one bundle

    def verify(self, directory):
        """(ok, the bundle's line after "ok: " or "FAILED: ")."""
        scratch = trust.Scratch(self.work)
        try:
            files = bundle.readFiles(directory)
        except OSError as e:
            return False, f"the folder cannot be read: {e.strerror}"
        if not any(e.name == "build-info.txt" for e in files.entries):
            return False, "no build-info.txt: not a bundle made by scripts/build-windows"
        problems = []
        infoBytes = files.data("build-info.txt")
        info = bundle.readNamedValues(infoBytes.decode("utf-8", "replace")) if infoBytes is not None else {}
        exeBytes = files.data("calvezur.exe")
        exe = authenticode.readExe(exeBytes) if exeBytes is not None else None
        signed = exe.signed if exe is not None else info.get("signed") == "yes"
        signature = exe.signature if exe is not None else None
        stamped = bool(signature.timestamps) if signature is not None else \
            any(e.name == bundle.SUMS_STAMP for e in files.entries)
        problems += bundlechecks.checkFiles(files, signed, stamped)
        if exe is None:
            problems.append(f"calvezur.exe {files.why('calvezur.exe')}: nothing of it can be checked")
        elif not exe.isPe:
            problems += bundlechecks.checkExe(exe)
        else:
            problems += bundlechecks.checkSignedState(exe, info.get("signed") == "yes",
                                                      bool(self.options.cert or self.options.ca), self.options.rebuild)
        how, signerName = "not signed", None
        if exe is not None and signed:
            problems += bundlechecks.checkExe(exe)
            if exe.isPe:
                how, signerName = self.checkSignature(scratch, exeBytes, exe, problems)
            p7s = files.data("SHA256SUMS.p7s")
            if p7s is None:
                problems.append(f"SHA256SUMS.p7s {files.why('SHA256SUMS.p7s')}: nothing binds SHA256SUMS "
                                "to the signer")
            else:
                self.checkSums(scratch, files, exe, p7s, problems)
        where = None
        if self.options.rebuild:
            where = self.checkRebuild(files, info, exeBytes, exe, signerName, problems)
        if problems:
            return False, "; ".join(dict.fromkeys(problems))
        said = f"ok: files and checksums hold; {how}"
        if signed:
            said += "; SHA256SUMS.p7s signed by the same certificate"
            if stamped:
                said += " and time-stamped"
        if where:
            said += f"; every file byte-identical{' (signatures aside)' if signed else ''} to the rebuild from {where}"
        else:
            said += "; not rebuilt"
        return True, said

    # --- the signatures

    def stampTime(self, scratch, what, stamp, signatureValue, problems):
        """The time STAMP shows, once it holds, else now, for the chain's check."""
        if stamp is None:
            return datetime.now(timezone.utc)
        verifies = stamp.malformed is None and trust.timestampVerifies(scratch, stamp.token, signatureValue,
                                                                       self.options.authority)
        found = bundlechecks.checkTimestamp(what, stamp, signatureValue, verifies, self.options.authorityName)
        problems += found
        return stamp.genTime if not found else datetime.now(timezone.utc)

    def checkSignature(self, scratch, exeBytes, exe, problems):
        """Adds why the exe's primary signature fails; its description, and its signer's name."""
        signature = exe.signature
        if signature is None or signature.signer is None:
            return "", None
        options, signer = self.options, signature.signer
        name = signer.commonName or "a certificate with no common name"
        before = len(problems)
        stamp = signature.timestamps[0] if signature.timestamps else None
        at = self.stampTime(scratch, "calvezur.exe", stamp, signature.signatureValue, problems)
        if options.cert:
            if signer.der != options.certificate.der:
                problems.append(f"calvezur.exe is signed by {name}, not by the certificate {options.cert}")
            else:
                verifies = trust.chainVerifies(scratch, signer, [], options.cert, at, partial=True)
                problems += bundlechecks.checkChain("calvezur.exe", signer, [], at, stamp, verifies,
                                                    f"calvezur.exe is signed by {name}, not by the certificate "
                                                    f"{options.cert}")
            anchors = scratch.file(authenticode.pem(options.certificate.der) +
                                   b"".join(authenticode.pem(c.der) for c in signature.certificates))
        else:
            verifies = trust.chainVerifies(scratch, signer, signature.certificates, options.anchors, at, partial=False)
            problems += bundlechecks.checkChain("calvezur.exe", signer,
                                                list(signature.certificates) + options.anchorCertificates, at,
                                                stamp, verifies,
                                                f"the signer {name} does not lead to {options.trustName}: "
                                                "signed by another certificate")
            anchors = options.anchors
        status = trust.osslsigncodeStatus(scratch, exeBytes, anchors, options.authority,
                                          options.certificate.der if options.cert else None)
        if status != 0 and len(problems) == before:
            problems.append(f"osslsigncode refuses calvezur.exe's signature by {name} (exit status {status}): "
                            "the signature itself does not verify")
        stamped = f", time-stamped {bundle.when(stamp.genTime)}" if stamp and stamp.genTime else ""
        return (f"signed by {name}" + (" (the certificate given)" if options.cert else "") +
                (" (leads to the CA given)" if options.ca else "") + stamped), signer.commonName

    def checkSums(self, scratch, files, exe, p7sBytes, problems):
        """SHA256SUMS.p7s: exactly a detached signature of SHA256SUMS by the
        exe's signer, its chain valid when it was time-stamped."""
        options = self.options
        p7s = authenticode.readSignedFile(p7sBytes)
        problems += bundlechecks.checkSumsSignature(p7s, exe)
        sums = files.data("SHA256SUMS")
        if sums is None:
            problems.append(f"SHA256SUMS {files.why('SHA256SUMS')}: SHA256SUMS.p7s cannot be checked against it")
            return
        if not trust.cmsSignatureMatches(scratch, p7sBytes, sums):
            problems.append("SHA256SUMS.p7s does not match SHA256SUMS: SHA256SUMS (or its signature) was changed "
                            "after it was signed")
            return
        signature = p7s.signature
        if signature is None or signature.signer is None:
            return
        stamp = None
        if any(e.name == bundle.SUMS_STAMP for e in files.entries):
            token = files.data(bundle.SUMS_STAMP)
            if token is None:
                problems.append(f"{bundle.SUMS_STAMP} {files.why(bundle.SUMS_STAMP)}: SHA256SUMS.p7s' time-stamp "
                                "cannot be read")
            else:
                stamp = authenticode.readTimestamp(token)
        at = self.stampTime(scratch, "SHA256SUMS.p7s", stamp, signature.signatureValue, problems)
        signer = signature.signer
        name = signer.commonName or "a certificate"
        if options.cert:
            verifies = signer.der == options.certificate.der and \
                trust.chainVerifies(scratch, signer, [], options.cert, at, partial=True)
            refusal = f"SHA256SUMS.p7s is signed by {name}, which is not the certificate {options.cert}"
            pool = []
        else:
            verifies = trust.chainVerifies(scratch, signer, signature.certificates, options.anchors, at,
                                           partial=False)
            refusal = f"SHA256SUMS.p7s is signed by {name}, which does not lead to {options.trustName}"
            pool = list(signature.certificates) + options.anchorCertificates
        if options.cert and signer.der != options.certificate.der:
            problems.append(refusal)
        else:
            problems += bundlechecks.checkChain("SHA256SUMS.p7s", signer, pool, at, stamp, verifies, refusal)

    # --- the rebuild

    def clone(self, commit):
        """A checkout of COMMIT, or the reason there is none."""
        def make():
            tree = os.path.join(self.work, "clone-" + commit)
            if run(["git", "-C", self.root, "cat-file", "-e", commit + "^{commit}"]).returncode != 0:
                return None, (f"commit {commit} is not in the repository at {self.root}: "
                              "fetch it (git fetch) and run again")
            if (run(["git", "clone", "--quiet", "--no-checkout", self.root, tree]).returncode != 0 or
                    run(["git", "-C", tree, "checkout", "--quiet", "--detach", commit]).returncode != 0):
                return None, f"could not check out commit {commit}"
            return tree, None
        return self.clones.get(commit, make)

    def build(self, tree, commit, origin, printer):
        """The build folder of the exe from TREE with ORIGIN and PRINTER, or the reason there is none."""
        def make():
            build = os.path.join(tree, "build", hashlib.sha256(f"{origin} {printer}".encode()).hexdigest()[:16])
            os.makedirs(os.path.dirname(build), exist_ok=True)
            with self.firstLock:
                first = self.first is None
                if first:
                    self.first = build
            if not first:
                self.warm.wait()
            try:
                why = bundle.buildExe(tree, build, {"CALVEZUR_ALLOWED_ORIGIN": origin,
                                                    "CALVEZUR_PRINTER_ADDRESS": printer},
                                      ccache=self.options.ccache, jobs=None if first else self.options.jobs)
            finally:
                if first:
                    self.warm.set()
            if why is not None:
                log = f"{build}.build.log" if "build failed" in why else f"{build}.configure.log"
                return None, f"the rebuild from commit {commit} failed: {tail(log, 5) or why}"
            return build, None
        return self.builds.get((commit, origin, printer), make)

    def sheet(self, tree, commit, origin, printer, version, signer):
        """The sheet TREE's make-sheet makes for these values, or the reason there is none."""
        key = (commit, origin, printer, version, signer)

        def make():
            out = os.path.join(self.work, f"sheet-{hashlib.sha256(repr(key).encode()).hexdigest()[:16]}.pdf")
            epoch = run(["git", "-C", tree, "show", "-s", "--format=%ct", commit]).stdout.decode().strip()
            why = bundle.makeSheet(tree, origin, printer, out, version, signer, f"{out}.log", epoch=epoch)
            if why is not None:
                return None, f"the sheet could not be made again from commit {commit[:12]}: {tail(f'{out}.log', 3)}"
            with open(out, "rb") as f:
                return f.read(), None
        return self.sheets.get(key, make)

    def checkRebuild(self, files, info, exeBytes, exe, signerName, problems):
        commit, origin, printer = info.get("commit", ""), info.get("origin", ""), info.get("printer", "")
        if not re.fullmatch(r"[0-9a-f]{40}", commit) or info.get("modified") != "no":
            problems.append(f"build-info.txt records no clean commit (commit: {commit or 'none'}, modified: "
                            f"{info.get('modified', 'none')}): it cannot be rebuilt")
            return None
        tree, why = self.clone(commit)
        if tree is None:
            problems.append(why)
            return None
        build, why = self.build(tree, commit, origin, printer)
        if build is None:
            problems.append(why)
            return None
        short = f"commit {commit[:12]}"
        with open(os.path.join(build, "app", "calvezur.exe"), "rb") as f:
            rebuiltExe = f.read()
        cmdFiles = []
        for name in bundle.CMD_FILES:
            with open(os.path.join(tree, "app", name), "rb") as f:
                cmdFiles.append((name, f.read()))
        version = bundle.builtValues(build)
        info = bundle.buildInfo(version["version"], version["commit"], version["modified"], origin, printer,
                                signerName)
        sheet, sheetWhy = None, None
        if files.data("guia-tienda.pdf") is not None:
            sheet, sheetWhy = self.sheet(tree, commit, origin, printer, version["version"], signerName or "")
        rebuilt = bundlechecks.Rebuilt(commit=short, where=f"{short} for {origin}, printer {printer}",
                                       exe=rebuiltExe, cmdFiles=tuple(cmdFiles), buildInfo=info.encode(),
                                       sheet=sheet, sheetWhy=sheetWhy, signerName=signerName)
        problems += bundlechecks.checkRebuilt(files, exe, rebuilt)
        return rebuilt.where
