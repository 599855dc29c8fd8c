"""The chain's code-signing certificate and key, for scripts/build-windows:
taken from the CALVEZUR_SIGN_ variables, checked once before anything is
built, and used to sign each shop's exe (osslsigncode) and SHA256SUMS
(openssl cms), with RFC 3161 time-stamps for both when a server is given.

Secrets never stand on a command line, in a log or in a child's
environment: key files reach openssl and osslsigncode as open descriptors
and the password or PIN through a pipe; both programs run by their
absolute paths (tools.py).
"""

import hashlib
import os
import re
import subprocess
import threading
import urllib.error
import urllib.parse
import urllib.request

import authenticode
import tools

SIGN_NAMES = ("CALVEZUR_SIGN_PKCS12", "CALVEZUR_SIGN_CERT", "CALVEZUR_SIGN_KEY",
              "CALVEZUR_SIGN_PKCS11_MODULE", "CALVEZUR_SIGN_TIMESTAMP_URL",
              "CALVEZUR_SIGN_PASSWORD", "CALVEZUR_SIGN_PASSWORD_FILE")
# How long the time-stamp server may take to answer one query: the check
# before the build, or SHA256SUMS.p7s' own time-stamp.
TIMESTAMP_SECONDS = 30


class Refused(Exception):
    """The signing settings cannot sign: the one line that says why."""


def takeSettings():
    """The CALVEZUR_SIGN_ variables, removed from the environment (and so
    from every child's) before anything is started; bytes, as given."""
    taken = {}
    for name in [n for n in os.environb if n.startswith(b"CALVEZUR_SIGN_")]:
        taken[name.decode(errors="replace")] = os.environb.pop(name)
    unknown = sorted(set(taken) - set(SIGN_NAMES))
    if unknown:
        raise Refused(f"unknown signing setting {', '.join(unknown)}: the settings are {', '.join(SIGN_NAMES)}")
    return taken


class Handover:
    """Files and bytes for one child, as descriptors it inherits: a path
    /dev/fd/N or a number N for its command line, the file's path or the
    bytes never on it. Bytes go through a pipe, written by a thread so that
    a child reading them late does not hold this process up."""

    def __init__(self):
        self.fds = []
        self.writers = []

    def file(self, path):
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
        self.fds.append(fd)
        return f"/dev/fd/{fd}"

    def fd(self, data):
        read, write = os.pipe2(os.O_CLOEXEC)
        self.fds.append(read)

        def feed():
            try:
                with os.fdopen(write, "wb") as pipe:
                    pipe.write(data)
            except BrokenPipeError:
                pass
        thread = threading.Thread(target=feed, daemon=True)
        thread.start()
        self.writers.append(thread)
        return read

    def data(self, data):
        return f"/dev/fd/{self.fd(data)}"

    def run(self, args, env=None, errors=subprocess.STDOUT):
        """ARGS run with the descriptors, no terminal (setsid, so nothing
        asks a wrong password again on one) and no standard input; their
        exit status and output (with the error stream, unless ERRORS says
        where else it goes)."""
        try:
            done = subprocess.run(args, pass_fds=self.fds, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=errors,
                                  start_new_session=True, env=env)
        finally:
            for fd in self.fds:
                os.close(fd)
            self.fds = []
        for thread in self.writers:
            thread.join()
        return done.returncode, done.stdout


def openssl(args, *, files=(), data=(), env=None):
    """openssl ARGS, where {f0}, {f1}... stand for the FILES as descriptors
    and {d0}, {d1}... for the DATA's pipes (as paths, or {n0}... as numbers
    for fd:N); its exit status and standard output, its words on the error
    stream left out of the output (a DER query must be the query alone)."""
    hand = Handover()
    names = {}
    for i, path in enumerate(files):
        names[f"f{i}"] = hand.file(path)
    for i, value in enumerate(data):
        names[f"d{i}"] = hand.data(value)
        names[f"n{i}"] = names[f"d{i}"].removeprefix("/dev/fd/")
    return hand.run([tools.program("openssl"), *[a.format(**names) for a in args]], env=env,
                    errors=subprocess.DEVNULL)


def readable(path):
    return os.path.isfile(path) and os.access(path, os.R_OK)


def pemBlocks(text):
    """The PEM certificate blocks in TEXT, each with its line ends."""
    return re.findall(rb"-----BEGIN CERTIFICATE-----\r?\n.*?-----END CERTIFICATE-----\r?\n?", text, re.S)


def publicKey(text):
    found = re.search(rb"-----BEGIN PUBLIC KEY-----.*?-----END PUBLIC KEY-----", text, re.S)
    return found.group(0) if found else None


class Signing:
    """The certificate and key given, checked before anything is built.
    `kind` is None (no signing), "pkcs12", "pem" or "pkcs11"."""

    def __init__(self, settings):
        get = settings.get
        self.pkcs12 = get("CALVEZUR_SIGN_PKCS12", b"")
        self.cert = get("CALVEZUR_SIGN_CERT", b"")
        self.key = get("CALVEZUR_SIGN_KEY", b"")
        self.module = get("CALVEZUR_SIGN_PKCS11_MODULE", b"")
        self.timestamp = get("CALVEZUR_SIGN_TIMESTAMP_URL", b"").decode(errors="replace")
        passwordFile = get("CALVEZUR_SIGN_PASSWORD_FILE", b"")
        if passwordFile and "CALVEZUR_SIGN_PASSWORD" in settings:
            raise Refused("give the password in CALVEZUR_SIGN_PASSWORD_FILE or in CALVEZUR_SIGN_PASSWORD, not both")
        self.password = b""
        if passwordFile:
            if not readable(passwordFile):
                raise Refused("cannot read the file CALVEZUR_SIGN_PASSWORD_FILE names")
            with open(passwordFile, "rb") as f:
                self.password = f.read().split(b"\n", 1)[0].removesuffix(b"\r")
        else:
            self.password = get("CALVEZUR_SIGN_PASSWORD", b"")
        # Paths as given, and as this script uses them: absolute, since it
        # works from the source tree, not from where it was started.
        self.hidden = [s for s in (self.password, passwordFile, self.pkcs12, self.key, self.cert) if s]
        self.pkcs12, self.cert, self.module = (os.path.abspath(p) if p else p
                                               for p in (self.pkcs12, self.cert, self.module))
        if self.key and not self.key.startswith(b"pkcs11:"):
            self.key = os.path.abspath(self.key)
        self.hidden += [s for s in (self.pkcs12, self.key, self.cert) if s and s not in self.hidden]

        self.kind = None
        if self.pkcs12:
            if self.cert or self.key or self.module:
                raise Refused("CALVEZUR_SIGN_PKCS12 holds the certificate and key: set no CALVEZUR_SIGN_CERT, _KEY "
                              "or _PKCS11_MODULE with it")
            if not readable(self.pkcs12):
                raise Refused("cannot read the file CALVEZUR_SIGN_PKCS12 names")
            self.kind = "pkcs12"
        elif self.cert or self.key or self.module:
            if not self.cert:
                raise Refused("CALVEZUR_SIGN_KEY needs its certificate in CALVEZUR_SIGN_CERT")
            if not self.key:
                raise Refused("CALVEZUR_SIGN_CERT needs its key in CALVEZUR_SIGN_KEY")
            if not readable(self.cert):
                raise Refused("cannot read the file CALVEZUR_SIGN_CERT names")
            if self.module:
                if not readable(self.module):
                    raise Refused("cannot read the file CALVEZUR_SIGN_PKCS11_MODULE names")
                if not self.key.startswith(b"pkcs11:"):
                    raise Refused("with CALVEZUR_SIGN_PKCS11_MODULE, CALVEZUR_SIGN_KEY is the key's pkcs11: URI")
                if b"pin-value=" in self.key:
                    raise Refused("CALVEZUR_SIGN_KEY holds the PIN: give it in CALVEZUR_SIGN_PASSWORD_FILE instead")
                self.kind = "pkcs11"
            else:
                if not readable(self.key):
                    raise Refused("cannot read the file CALVEZUR_SIGN_KEY names")
                self.kind = "pem"
        elif self.timestamp or passwordFile or self.password or "CALVEZUR_SIGN_PASSWORD" in settings:
            raise Refused("a signing password or time-stamp server was given, but no certificate "
                          "(CALVEZUR_SIGN_PKCS12 or CALVEZUR_SIGN_CERT)")
        self.signer = ""

    def tokenEnvironment(self):
        return dict(os.environ, PKCS11_MODULE_PATH=os.fsdecode(self.module))

    def check(self):
        """Proves, before anything is built, that the password opens the key
        (or the PIN the token: one login, so that a wrong PIN costs the token
        one try, not one per shop), that the key is the certificate's, and
        that the time-stamp server answers; finds the name Windows shows as
        the publisher."""
        key = None
        if self.kind == "pkcs12":
            status, leaf = openssl(["pkcs12", "-in", "{f0}", "-nokeys", "-clcerts", "-passin", "fd:{n0}"],
                                   files=[self.pkcs12], data=[self.password + b"\n"])
            if status != 0:
                raise Refused("the password does not open the file CALVEZUR_SIGN_PKCS12 names, or it is not PKCS#12")
            status, chain = openssl(["pkcs12", "-in", "{f0}", "-nokeys", "-cacerts", "-passin", "fd:{n0}"],
                                    files=[self.pkcs12], data=[self.password + b"\n"])
            blocks = pemBlocks(leaf)
            self.leaf, self.chain = (blocks[0] if blocks else b""), b"".join(pemBlocks(chain))
            status, key = openssl(["pkey", "-in", "{f0}", "-passin", "fd:{n0}", "-pubout"],
                                  files=[self.pkcs12], data=[self.password + b"\n"])
            if status != 0:
                raise Refused("the file CALVEZUR_SIGN_PKCS12 names holds no key the password opens")
        else:
            with open(self.cert, "rb") as f:
                blocks = pemBlocks(f.read())
            if not blocks:
                raise Refused("the file CALVEZUR_SIGN_CERT names holds no PEM certificate")
            self.leaf, self.chain = blocks[0], b"".join(blocks[1:])
            if self.kind == "pem":
                status, key = openssl(["pkey", "-in", "{f0}", "-passin", "fd:{n0}", "-pubout"],
                                      files=[self.key], data=[self.password + b"\n"])
                if status != 0:
                    raise Refused("the file CALVEZUR_SIGN_KEY names is not a PEM key, or the password does not open it")
        try:
            certificate = authenticode.readPemCertificates(self.leaf)[0]
        except (authenticode.Malformed, IndexError):
            raise Refused("the signing certificate could not be read") from None
        status, subject = openssl(["x509", "-in", "{d0}", "-noout", "-pubkey"], data=[self.leaf])
        if status != 0:
            raise Refused("the signing certificate could not be read")
        if not certificate.commonName:
            raise Refused("the signing certificate has no common name (CN) for Windows to show")
        self.signer = certificate.commonName
        if self.kind == "pkcs11":
            self.checkToken(publicKey(subject))
        elif public(key) != publicKey(subject):
            where = "the file CALVEZUR_SIGN_PKCS12 names" if self.kind == "pkcs12" else "CALVEZUR_SIGN_KEY"
            raise Refused(f"the key in {where} does not match the signing certificate ({self.signer}): "
                          "it is another certificate's key; nothing was built")
        if self.timestamp:
            self.checkTimestamp()

    def checkToken(self, certificateKey):
        """One signature by the token's key, made with one login and checked
        with the certificate's public key."""
        probe = b"calvezur: the token's key, tried once before anything is built\n"
        status, signature = openssl(["dgst", "-sha256", "-engine", "pkcs11", "-keyform", "engine",
                                     "-sign", os.fsdecode(self.key), "-passin", "fd:{n0}", "{d1}"],
                                    data=[self.password + b"\n", probe], env=self.tokenEnvironment())
        if status != 0 or not signature:
            raise Refused("the PIN does not open the token's key (one login was tried), or CALVEZUR_SIGN_KEY "
                          "names no key on the token; nothing was built")
        status, _ = openssl(["dgst", "-sha256", "-verify", "{d0}", "-signature", "{d1}", "{d2}"],
                            data=[certificateKey or b"", signature, probe])
        if status != 0:
            raise Refused(f"the key on the token does not match the signing certificate ({self.signer}): "
                          "it is another certificate's key; nothing was built")

    def timestampQuery(self, digest):
        """The time-stamp server's token over DIGEST (SHA-256), or Refused naming the server."""
        url = self.timestamp
        status, query = openssl(["ts", "-query", "-digest", digest.hex(), "-sha256", "-cert"])
        if status != 0:
            raise Refused("openssl could not make a time-stamp query")
        request = urllib.request.Request(url, data=query, method="POST",
                                         headers={"Content-Type": "application/timestamp-query"})
        try:
            with urllib.request.urlopen(request, timeout=TIMESTAMP_SECONDS) as reply:
                answer = reply.read()
        except urllib.error.HTTPError as e:
            raise Refused(f"the time-stamp server {url} (CALVEZUR_SIGN_TIMESTAMP_URL) answered a time-stamp query "
                          f"with HTTP {e.code} {e.reason}") from None
        except (urllib.error.URLError, OSError, ValueError) as e:
            reason = getattr(e, "reason", None) or e
            if isinstance(reason, OSError) and reason.strerror:
                reason = reason.strerror
            raise Refused(f"the time-stamp server {url} (CALVEZUR_SIGN_TIMESTAMP_URL) cannot be reached: "
                          f"{reason}") from None
        status, text = openssl(["ts", "-reply", "-in", "{d0}", "-text"], data=[answer])
        status2, token = openssl(["ts", "-reply", "-in", "{d0}", "-token_out"], data=[answer])
        stamp = authenticode.readTimestamp(token) if status2 == 0 else None
        if status != 0 or b"Status: Granted." not in text or stamp is None or stamp.malformed or \
                stamp.imprint != digest:
            raise Refused(f"the time-stamp server {url} (CALVEZUR_SIGN_TIMESTAMP_URL) answered a time-stamp query "
                          "with no time-stamp")
        return token

    def checkTimestamp(self):
        """One time-stamp query to the server, as osslsigncode will send for
        each exe: a server that cannot be reached, or answers with no
        time-stamp, stops the run here, named."""
        if urllib.parse.urlsplit(self.timestamp).scheme not in ("http", "https"):
            raise Refused(f"CALVEZUR_SIGN_TIMESTAMP_URL is {self.timestamp}, not an http:// or https:// address")
        try:
            self.timestampQuery(hashlib.sha256(b"calvezur").digest())
        except Refused as e:
            raise Refused(f"{e}; nothing was built") from None

    def redact(self, text):
        for secret in self.hidden:
            text = text.replace(secret, b"[hidden]")
        return text

    def signExe(self, source, out, log):
        """Signs the exe SOURCE into OUT, osslsigncode's words, redacted, in
        LOG; whether it did."""
        hand = Handover()
        args = [tools.program("osslsigncode"), "sign", "-h", "sha256", "-n", "Calvezur",
                "-readpass", hand.data(self.password + b"\n")]
        if self.timestamp:
            args += ["-ts", self.timestamp]
        if self.kind == "pkcs12":
            args += ["-pkcs12", hand.file(self.pkcs12)]
        elif self.kind == "pem":
            args += ["-certs", hand.file(self.cert), "-key", hand.file(self.key)]
        else:
            args += ["-certs", hand.file(self.cert), "-pkcs11module", os.fsdecode(self.module),
                     "-key", os.fsdecode(self.key)]
        args += ["-in", source, "-out", out]
        status, output = hand.run(args)
        with open(log, "wb") as f:
            f.write(self.redact(output))
        return status == 0

    def signSums(self, folder, log):
        """SHA256SUMS.p7s in FOLDER: a detached CMS signature of SHA256SUMS
        (DER, SHA-256, the certificate and its chain included) by the same
        certificate and key as the exe. For the chain's IT, the command is
          openssl cms -sign -binary -md sha256 -outform DER -in SHA256SUMS
            -signer CERT.pem -certfile CHAIN.pem -inkey KEY -passin fd:N
            -out SHA256SUMS.p7s
        and it is checked with
          openssl cms -verify -binary -inform DER -in SHA256SUMS.p7s
            -content SHA256SUMS -CAfile CA.pem -purpose any"""
        hand = Handover()
        args = [tools.program("openssl"), "cms", "-sign", "-binary", "-md", "sha256", "-outform", "DER",
                "-in", os.path.join(folder, "SHA256SUMS"), "-signer", hand.data(self.leaf)]
        if self.chain:
            args += ["-certfile", hand.data(self.chain)]
        env = None
        if self.kind == "pkcs11":
            args += ["-engine", "pkcs11", "-keyform", "engine", "-inkey", os.fsdecode(self.key)]
            env = self.tokenEnvironment()
        else:
            args += ["-inkey", hand.file(self.pkcs12 or self.key)]
        password = hand.fd(self.password + b"\n")
        args += ["-passin", f"fd:{password}", "-out", os.path.join(folder, "SHA256SUMS.p7s")]
        status, output = hand.run(args, env=env)
        with open(log, "wb") as f:
            f.write(self.redact(output))
        return status == 0

    def stampSums(self, folder, name):
        """NAME in FOLDER: the time-stamp server's token over SHA256SUMS.p7s'
        signature value; Refused naming the server when it gives none."""
        with open(os.path.join(folder, "SHA256SUMS.p7s"), "rb") as f:
            signed = authenticode.readSignedFile(f.read())
        if signed.signature is None:
            raise Refused(f"SHA256SUMS.p7s could not be read back ({signed.malformed})")
        token = self.timestampQuery(hashlib.sha256(signed.signature.signatureValue).digest())
        with open(os.path.join(folder, name), "wb") as f:
            f.write(token)


def public(text):
    return publicKey(text) if text is not None else None
