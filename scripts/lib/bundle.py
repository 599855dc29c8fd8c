"""What a shop's bundle holds, and the recipe that makes its files: written
once, for scripts/build-windows, which makes bundles, and
scripts/verify-bundle, which builds them again to compare, byte for byte."""

import os
import subprocess
from dataclasses import dataclass

# The bundle's files that SHA256SUMS lists, in its order. Beside them stand
# SHA256SUMS itself and, when the exe is signed, SHA256SUMS.p7s; when the
# exe is time-stamped, SHA256SUMS.p7s.tsr too: the time-stamp authority's
# RFC 3161 token over SHA256SUMS.p7s's signature value, which shows that
# the signature itself existed at that time (a token over SHA256SUMS alone
# would show only that the list did).
SUMMED = ("build-info.txt", "calvezur.exe", "guia-tienda.pdf", "iniciar-con-windows.cmd",
          "no-iniciar-con-windows.cmd")
SUMS_STAMP = "SHA256SUMS.p7s.tsr"
# The files copied unchanged from app/.
CMD_FILES = ("iniciar-con-windows.cmd", "no-iniciar-con-windows.cmd")
# The settings a shop's exe is built with, and their form in build-info.txt.
SETTINGS = (("CALVEZUR_ALLOWED_ORIGIN", "origin"), ("CALVEZUR_PRINTER_ADDRESS", "printer"))


def when(moment):
    """A time as the bundle's files and the checks' problems say it."""
    return moment.strftime("%Y-%m-%d %H:%M:%S UTC")


def bundleFiles(signed, stamped):
    """Every file of a bundle, the exact set: no other may stand beside them."""
    return SUMMED + ("SHA256SUMS",) + (("SHA256SUMS.p7s",) if signed else ()) + ((SUMS_STAMP,) if stamped else ())


def buildInfo(version, commit, modified, origin, printer, signer):
    """build-info.txt's text; `signer` is None for an exe not signed."""
    lines = [f"version: {version}", f"commit: {commit}", f"modified: {modified}", f"origin: {origin}",
             f"printer: {printer}", f"signed: {'no' if signer is None else 'yes'}"]
    if signer is not None:
        lines.append(f"signer: {signer}")
    return "".join(f"{line}\n" for line in lines)


def readNamedValues(text):
    """The "name: value" lines of build-info.txt or build-version.txt; the first of a name counts."""
    values = {}
    for line in text.splitlines():
        name, colon, value = line.partition(": ")
        if colon:
            values.setdefault(name, value)
    return values


@dataclass(frozen=True)
class Entry:
    name: str
    data: bytes | None  # None when it is not a plain file that could be read
    why: str  # then: what it is instead, as "NAME in the bundle WHY"


@dataclass(frozen=True)
class Files:
    """A bundle folder's entries, read once."""
    entries: tuple

    def data(self, name):
        return next((e.data for e in self.entries if e.name == name), None)

    def why(self, name):
        """Why NAME's bytes are not at hand: "" when they are."""
        entry = next((e for e in self.entries if e.name == name), None)
        if entry is None:
            return "is missing"
        return entry.why


def readFiles(directory):
    """The Files of DIRECTORY; OSError when the folder itself cannot be read."""
    entries = []
    for name in sorted(os.listdir(directory)):
        path = os.path.join(directory, name)
        if os.path.islink(path):
            entries.append(Entry(name, None, "is a link, not a plain file"))
        elif not os.path.isfile(path):
            entries.append(Entry(name, None, "is a folder or device, not a plain file"))
        else:
            try:
                with open(path, "rb") as f:
                    entries.append(Entry(name, f.read(), ""))
            except OSError as e:
                entries.append(Entry(name, None, f"cannot be read: {e.strerror}"))
    return Files(tuple(entries))


# --- the recipe

def buildEnvironment(ccache=None, jobs=None):
    """The environment of a build: with CCACHE, compiled through ccache with
    that cache. Hits are sound across folders: the command lines differ by
    the folder, so ccache hashes each file as preprocessed, where __FILE__
    already stands mapped to the same name in every folder. A base directory
    would hand the compiler relative paths instead, which the prefix maps
    leave alone: a __FILE__ would then read ../../../app/main.cpp, not
    ./app/main.cpp as in a build without the cache."""
    env = {k: v for k, v in os.environ.items() if k not in ("CCACHE_BASEDIR", "CCACHE_SLOPPINESS")}
    if ccache:
        env["CCACHE_DIR"] = ccache
    if jobs:
        env["CMAKE_BUILD_PARALLEL_LEVEL"] = str(jobs)
    return env


def configureCommand(build, values, ccache=False):
    """The windows preset configured into BUILD with VALUES, a dict of the
    SETTINGS' names: a value that is None or "" goes back to its default
    (-U), never to what an earlier configure left in the cache."""
    command = ["cmake", "--preset", "windows", "-B", build]
    for name, _ in SETTINGS:
        value = values.get(name)
        command.append(f"-D{name}={value}" if value else f"-U{name}")
    if ccache:
        command.append("-DCMAKE_CXX_COMPILER_LAUNCHER=ccache")
    return command


def logged(args, log, cwd, env):
    """ARGS with their output in LOG, no standard input; whether they succeeded."""
    with open(log, "wb") as f:
        return subprocess.run(args, stdin=subprocess.DEVNULL, stdout=f, stderr=subprocess.STDOUT,
                              cwd=cwd, env=env).returncode == 0


def configureFailure(log):
    """CMake's message in LOG, on one line."""
    with open(log, errors="replace") as f:
        lines = f.read().splitlines()
    start = next((i for i, line in enumerate(lines) if line.startswith("CMake Error")), None)
    if start is None:
        return f"the configure step failed; see {log}"
    end = next((i for i in range(start + 1, len(lines)) if lines[i].startswith("Call Stack")), len(lines))
    words = " ".join(line.strip() for line in lines[start + 1:end] if line.strip())
    return words or f"the configure step failed; see {log}"


def buildExe(tree, build, values, ccache=None, jobs=None):
    """calvezur.exe built from TREE into BUILD (its logs BUILD.configure.log
    and BUILD.build.log) for VALUES; None, or why it could not be."""
    env = buildEnvironment(ccache, jobs)
    if not logged(configureCommand(build, values, bool(ccache)), f"{build}.configure.log", tree, env):
        return configureFailure(f"{build}.configure.log")
    if not logged(["cmake", "--build", build], f"{build}.build.log", tree, env):
        return f"the build failed; see {build}.build.log"
    return None


def builtValues(build):
    """What BUILD was built with and as: its cached settings (by build-info.txt's
    names) and its app/build-version.txt (version, commit, modified)."""
    cached = {}
    with open(os.path.join(build, "CMakeCache.txt"), errors="replace") as f:
        for line in f:
            for name, key in SETTINGS:
                if line.startswith(f"{name}:STRING="):
                    cached[key] = line.rstrip("\n").split("=", 1)[1]
    with open(os.path.join(build, "app", "build-version.txt"), errors="replace") as f:
        version = readNamedValues(f.read())
    return {"origin": cached.get("origin", ""), "printer": cached.get("printer", ""),
            "version": version.get("version", ""), "commit": version.get("commit", ""),
            "modified": version.get("modified", "")}


def makeSheet(tree, origin, printer, out, version, signer, log, epoch=None):
    """TREE's scripts/make-sheet into OUT (its words in LOG), dated EPOCH when
    given; None, or why there is no sheet."""
    env = dict(os.environ, SOURCE_DATE_EPOCH=str(epoch)) if epoch is not None else None
    if not logged([os.path.join(tree, "scripts", "make-sheet"), origin, printer, out, version, signer or ""],
                  log, tree, env) or not os.path.isfile(out):
        return f"the sheet could not be made; see {log}"
    return None
