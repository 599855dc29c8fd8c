"""Shops' bundles made, for scripts/build-windows: one shop into dist/NAME/,
or a chain's list of shops, several at once, into a new folder that takes
the place of dist/shops/ only once the run ends, with dist/shops/manifest.csv
naming what it holds. The recipe of each file is bundle.py's, which
scripts/verify-bundle follows to build a bundle again.
"""

import csv
import hashlib
import io
import os
import re
import shutil
import sys
import threading
import time

import authenticode
import bundle
import shoplist
from signing import Refused

MANIFEST = "manifest.csv"
MANIFEST_COLUMNS = ("name", "origin", "printer", "version", "commit", "exe_sha256", "signed", "signer", "timestamp")

printLock = threading.Lock()


def say(text, stream=sys.stdout):
    with printLock:
        print(text, file=stream, flush=True)


class Failed(Exception):
    """A shop that could not be made, with the one line that says why."""


def firstReason(log):
    """The first line of LOG that says why, not which engine ran."""
    with open(log, errors="replace") as f:
        for line in f:
            line = line.strip()
            if line and not re.match(r"Engine|Succeeded|Failed$|Connecting to ", line):
                return line
    return "it failed"


def signFailure(log, signing):
    """Why signing failed, from osslsigncode's words in LOG: a time-stamp
    server that stopped answering since the check before the build is named,
    with OpenSSL's reason (in its error lines, pid:error:code:library:
    function:reason:...)."""
    with open(log, errors="replace") as f:
        text = f.read()
    if signing.timestamp and "RFC 3161 timestamping failed" in text:
        detail = re.search(r"error:[0-9A-F]+:[^:\n]*:[^:\n]*:([^:\n]+):", text)
        reason = (f"the time-stamp server {signing.timestamp} (CALVEZUR_SIGN_TIMESTAMP_URL) gave no time-stamp"
                  + (f": {detail.group(1)}" if detail else ""))
    else:
        reason = firstReason(log)
    return f"the exe could not be signed: {reason}; see {log}"


def makeBundle(root, build, out, signing, shown=None):
    """OUT made whole from the exe built in BUILD, or Failed; the manifest
    row of what it holds and the line that says so, naming it SHOWN (by
    default OUT: where it will stand once the run ends)."""
    shown = shown or out
    values = bundle.builtValues(build)
    origin, printer, version = values["origin"], values["printer"], values["version"]
    tmp = f"{out}.tmp"
    shutil.rmtree(tmp, ignore_errors=True)
    os.makedirs(tmp)
    exe = os.path.join(build, "app", "calvezur.exe")
    signed = signing.kind is not None
    if not signed:
        shutil.copyfile(exe, os.path.join(tmp, "calvezur.exe"))
    elif not signing.signExe(exe, os.path.join(tmp, "calvezur.exe"), f"{build}.sign.log"):
        raise Failed(signFailure(f"{build}.sign.log", signing))
    for cmd in bundle.CMD_FILES:
        shutil.copyfile(os.path.join(root, "app", cmd), os.path.join(tmp, cmd))
    why = bundle.makeSheet(root, origin, printer, os.path.join(tmp, "guia-tienda.pdf"), version,
                           signing.signer if signed else "", f"{build}.sheet.log")
    if why is not None:
        raise Failed(why)
    with open(os.path.join(tmp, "build-info.txt"), "w") as f:
        f.write(bundle.buildInfo(version, values["commit"], values["modified"], origin, printer,
                                 signing.signer if signed else None))
    with open(os.path.join(tmp, "SHA256SUMS"), "w") as f:
        for name in bundle.SUMMED:
            with open(os.path.join(tmp, name), "rb") as g:
                f.write(f"{hashlib.sha256(g.read()).hexdigest()}  {name}\n")
    if signed and not signing.signSums(tmp, f"{build}.sums.log"):
        raise Failed(f"SHA256SUMS could not be signed: {firstReason(f'{build}.sums.log')}; see {build}.sums.log")
    with open(os.path.join(tmp, "calvezur.exe"), "rb") as f:
        exeBytes = f.read()
    facts = authenticode.readExe(exeBytes)
    stamps = facts.signature.timestamps if facts.signature is not None else ()
    if signed and signing.timestamp:
        if not stamps:
            raise Failed("the exe was signed without its time-stamp")
        try:
            signing.stampSums(tmp, bundle.SUMS_STAMP)
        except Refused as e:
            raise Failed(f"SHA256SUMS.p7s could not be time-stamped: {e}") from None
    shutil.rmtree(out, ignore_errors=True)
    os.rename(tmp, out)
    how = f"signed by {signing.signer}" if signed else "NOT signed (no certificate given)"
    line = f"{shown}: calvezur.exe {len(exeBytes)} bytes, version {version}, for {origin}, printer {printer}, {how}"
    if values["commit"] == "unknown" or values["modified"] != "no":
        line += (f"\n{shown}: note: not built from a clean git commit, so scripts/verify-bundle cannot rebuild it")
    stamp = stamps[0].genTime if stamps and stamps[0].genTime else None
    row = {"origin": origin, "printer": printer, "version": version, "commit": values["commit"],
           "exe_sha256": hashlib.sha256(exeBytes).hexdigest(), "signed": "yes" if signed else "no",
           "signer": signing.signer if signed else "", "timestamp": bundle.when(stamp) if stamp else ""}
    return row, line


def oneShop(root, shop, signing):
    """The shop named by the environment into dist/SHOP/; the exit status."""
    os.makedirs(os.path.join(root, "build"), exist_ok=True)
    os.makedirs(os.path.join(root, "dist"), exist_ok=True)
    build = os.path.join("build", "windows")
    values = {name: os.environ.get(name, "") for name, _ in bundle.SETTINGS}
    why = bundle.buildExe(root, build, values)
    try:
        if why is not None:
            raise Failed(why)
        _, line = makeBundle(root, build, os.path.join("dist", shop), signing)
    except Failed as e:
        say(f"scripts/build-windows: {e}", sys.stderr)
        return 1
    say(line)
    return 0


def manifestText(shops, rows):
    """manifest.csv: one row per shop built, in the list's order."""
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(MANIFEST_COLUMNS)
    for shop in shops:
        if shop.name in rows:
            writer.writerow([shop.name] + [rows[shop.name][c] for c in MANIFEST_COLUMNS[1:]])
    return out.getvalue()


def swapIn(new, dist):
    """NEW takes the place of DIST; the old folder goes only once it has."""
    old = f"{dist}.old"
    shutil.rmtree(old, ignore_errors=True)
    if os.path.exists(dist):
        os.rename(dist, old)
    os.rename(new, dist)
    shutil.rmtree(old, ignore_errors=True)


def manyShops(root, label, shops, errors, signing):
    """SHOPS (shoplist's, with the rows already refused in ERRORS, line to
    messages) built into dist/shops; the exit status."""
    started = time.monotonic()
    builds = os.path.join("build", "shops")
    dist = os.path.join("dist", "shops")
    new = os.path.join("dist", "shops.new")
    os.makedirs(builds, exist_ok=True)
    shutil.rmtree(new, ignore_errors=True)
    os.makedirs(new)
    ccache = os.path.join(root, "build", "shops-ccache")
    cores = os.cpu_count() or 1
    # Up to as many shops at once as cores, the cores shared among them (at
    # least two compiler jobs each): a shop's few misses are its slowest files,
    # and its configure, link and sheet run on one core.
    parallel = cores
    rows, lines = {}, {}
    lock = threading.Lock()  # guards rows, lines, errors and printed
    printed = [0]
    slots = threading.Semaphore(parallel)

    def flush():
        """The shops' lines in the list's order, each once all before it has ended."""
        while printed[0] < len(shops) and shops[printed[0]].name in lines:
            text = lines[shops[printed[0]].name]
            if text:
                say(text)
            printed[0] += 1

    def buildShop(shop, jobs):
        where = f"{label} line {shop.line} ({shop.name})"
        build = os.path.join(builds, shop.name)
        out = os.path.join(new, shop.name)
        try:
            why = bundle.buildExe(root, build, {"CALVEZUR_ALLOWED_ORIGIN": shop.origin,
                                                "CALVEZUR_PRINTER_ADDRESS": shop.printer}, ccache=ccache, jobs=jobs)
            if why is not None:
                raise Failed(why)
            row, line = makeBundle(root, build, out, signing, os.path.join(dist, shop.name))
        except Failed as e:
            shutil.rmtree(out, ignore_errors=True)
            shutil.rmtree(f"{out}.tmp", ignore_errors=True)
            with lock:
                errors.setdefault(shop.line, []).append(f"{where}: {e}")
                lines[shop.name] = ""
                flush()
        else:
            with lock:
                rows[shop.name] = row
                lines[shop.name] = line
                flush()
        finally:
            slots.release()

    threads = []
    for i, shop in enumerate(shops):
        slots.acquire()
        if not rows and not threads:
            # Until one shop is built, one at a time with every core: the
            # others then find in the cache all that does not depend on the shop.
            buildShop(shop, cores)
            continue
        together = min(len(shops) - i, parallel)
        thread = threading.Thread(target=buildShop, args=(shop, max(cores // together, 2)))
        thread.start()
        threads.append(thread)
    for thread in threads:
        thread.join()

    for line in sorted(errors):
        for message in errors[line]:
            say(message, sys.stderr)
    refused = len(errors)
    seconds = int(time.monotonic() - started)
    if not rows:
        shutil.rmtree(new, ignore_errors=True)
        kept = sorted(e for e in os.listdir(dist) if os.path.isdir(os.path.join(dist, e))) \
            if os.path.isdir(dist) else []
        say(f"scripts/build-windows: no shop built, {refused} row(s) failed, in {seconds} s; dist/shops "
            f"left as the last run made it ({len(kept)} shop(s))")
        return 1
    with open(os.path.join(new, MANIFEST), "w", encoding="utf-8", newline="") as f:
        f.write(manifestText(shops, rows))
    swapIn(new, dist)
    say(f"scripts/build-windows: {len(rows)} shop(s) built in dist/shops, {refused} row(s) failed, in {seconds} s")
    return 0 if not errors else 1


def readList(label, path):
    """The shops and refused rows of the list at PATH, or Refused."""
    if not os.access(path, os.R_OK) or not os.path.isfile(path):
        raise Refused(f"cannot read {label}")
    try:
        return shoplist.readShops(path, label)
    except ValueError as e:
        raise Refused(str(e)) from None
    except OSError as e:
        raise Refused(f"cannot read {label}: {e.strerror}") from None
