#!/usr/bin/env python3
"""The measurements behind scripts/bench, and the report they make.

It must run inside a network namespace of its own (scripts/bench starts it
so, through scripts/lib/loopback-only), where the bridge's fixed port clashes
with nothing and loopback is the only way out.

Environment, all optional:
  BENCH_SECONDS=3       length of one wrk run
  BENCH_ROUNDS=3        runs of each case, the bridge and its references
                        taking turns
  BENCH_JOBS=5000       print jobs per run
  BENCH_LATE_JOBS=300   jobs per run against the printer whose ACKs come
                        0.5 ms late (a tenth of them at 40 ms)
  BENCH_PARTS="gate print late footprint"   the parts to measure
  BENCH_OUTPUT=docs/performance.md
  BENCH_BRIDGE=build/bench/app/calvezur   another build of the bridge (its
                        printer on 127.0.0.1:19100 too)
  BENCH_BASELINE=PATH   a second build, measured in the print path's and the
                        late printers' rounds too, taking turns with the
                        bridge: one commit beside another in one run

The report replaces the sections of BENCH_OUTPUT it writes (by their "## "
headings) and keeps the others, written by hand, where they stand.
"""
import datetime
import http.client
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
os.chdir(ROOT)

SECONDS = int(os.environ.get("BENCH_SECONDS", "3"))
# Three rounds of everything, each case's median taken; on a shared virtual
# machine one 3 s run of nginx at 16 connections was seen anywhere from
# 170 000 to 370 000 requests per second.
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "3"))
JOBS = int(os.environ.get("BENCH_JOBS", "5000"))
LATE_JOBS = int(os.environ.get("BENCH_LATE_JOBS", "300"))
PARTS = os.environ.get("BENCH_PARTS", "gate print late footprint").split()
OUTPUT = Path(os.environ.get("BENCH_OUTPUT", "docs/performance.md"))

BRIDGE = Path(os.environ.get("BENCH_BRIDGE", "build/bench/app/calvezur"))
BASELINE = Path(os.environ["BENCH_BASELINE"]) if os.environ.get("BENCH_BASELINE") else None
TOOLS = Path("build/bench-tools")
CLIENT = TOOLS / "calvezur-bench-client"
PRINTER = TOOLS / "calvezur-bench-printer"
RAW = Path("build/bench/bench-raw.txt")
NGINX_PORT = 17863
PRINTER_PORT = 19100
IDLE_CONNS = 1000
FOOTPRINT_JOBS = 10000
BANNER_RUNS = 15
WAITS = ("none", "outq", "stamp")
# The printers whose acknowledgements come late: the delay in microseconds,
# their SO_RCVBUF (0: the system's) and the share of BENCH_LATE_JOBS each
# gets. With 4096 a 64 KiB job comes in a dozen windows, each acknowledged
# late, as to a printer with a small buffer: the polled wait's pauses have
# grown by the last. The 40 ms one is the system's own delayed ACK, once.
LATE_PRINTERS = ((500, 4096, 1), (40000, 0, 10))
CODE_LINE = re.compile(r"^Codigo para la pestana Impresoras: (\d{6})$", re.M)


def log(text):
    print(time.strftime("%H:%M:%S"), text, file=sys.stderr, flush=True)


def stop(text):
    print(f"bench/measure.py: {text}", file=sys.stderr)
    sys.exit(1)


def fields(line):
    """The key=value pairs of a result line, numbers as floats."""
    values = {}
    for key, value in re.findall(r"(\w+)=(\S+)", line):
        try:
            values[key] = float(value)
        except ValueError:
            values[key] = value
    return values


def median(values):
    return statistics.median(values) if values else float("nan")


def ratio(a, b):
    return a / b if b > 0 else float("nan")


def rate_text(r):
    return f"{r:.0f}"


def us_text(us):
    return f"{us / 1000:.2f} ms" if us >= 1000 else f"{us:.0f} µs"


def mib(kib):
    return f"{kib / 1024:.2f} MiB"


class Run:
    """The scratch folder, the raw results and every process started."""

    def __init__(self):
        self.folder = Path(tempfile.mkdtemp(prefix="calvezur-bench."))
        self.raw = RAW.open("w")
        self.results = []  # (key, fields): key is the part and the case
        self.children = []
        self.load_at_start = Path("/proc/loadavg").read_text().split()[0]

    def record(self, key, line):
        self.raw.write(" ".join(str(k) for k in key) + " " + line + "\n")
        self.raw.flush()
        self.results.append((key, fields(line)))

    def stat(self, key, name):
        """The median over the rounds of one figure of one case."""
        return median([f[name] for k, f in self.results if k == key and name in f])

    def start(self, args, name):
        out = (self.folder / f"{name}.out").open("w")
        err = (self.folder / f"{name}.err").open("w")
        child = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        self.children.append(child)
        return child

    def end(self, child):
        """Stops a child and returns its context switches, all its threads'."""
        if child.returncode is None:
            child.terminate()
        until = time.monotonic() + 10
        pid = 0
        while pid == 0:
            pid, status, usage = os.wait4(child.pid, os.WNOHANG)
            if pid == 0 and time.monotonic() > until:
                child.kill()
                pid, status, usage = os.wait4(child.pid, 0)
            elif pid == 0:
                time.sleep(0.005)
        child.returncode = os.waitstatus_to_exitcode(status)
        self.children.remove(child)
        return usage.ru_nvcsw + usage.ru_nivcsw

    def close(self):
        for child in list(self.children):
            self.end(child)
        self.raw.close()
        shutil.rmtree(self.folder, ignore_errors=True)


def wait_for(what, ready, seconds=3):
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        found = ready()
        if found:
            return found
        time.sleep(0.01)
    stop(f"{what} did not come")


def tool(args):
    """One run of the benchmark client; its result line."""
    done = subprocess.run([str(CLIENT)] + [str(a) for a in args], capture_output=True,
                          text=True)
    if done.returncode != 0:
        stop(f"{' '.join(map(str, args))} failed: {done.stdout}{done.stderr}")
    return done.stdout.strip().splitlines()[-1]


class Bridge:
    def __init__(self, run, exe=BRIDGE):
        self.run = run
        self.exe = exe
        self.process = run.start([str(exe)], "bridge")
        out = run.folder / "bridge.out"
        self.code = wait_for("the bridge's pairing code", lambda: (
            CODE_LINE.search(out.read_text()) or [None, None])[1])
        self.pid = self.process.pid

    def status(self, key):
        for line in Path(f"/proc/{self.pid}/status").read_text().splitlines():
            name, _, value = line.partition(":")
            if name == key:
                return int(value.split()[0])
        return -1

    def stop(self):
        return self.run.end(self.process)


class BridgeSlot:
    """The one bridge that listens on 17853 at a time: the bridge, or for a
    baseline run the baseline, each started afresh when the other ran last."""

    def __init__(self, run):
        self.run = run
        self.current = Bridge(run)

    def of(self, target):
        exe = BASELINE if target == "baseline" else BRIDGE
        if self.current is None or self.current.exe != exe:
            self.stop()
            self.current = Bridge(self.run, exe)
        return self.current

    def stop(self):
        """Stops the bridge, if one runs, and returns its context switches."""
        switches = self.current.stop() if self.current else None
        self.current = None
        return switches


class Printer:
    """The stand-in printer on the bridge's printer port, and what it read."""

    def __init__(self, run, ack_delay_us=None, receive_buffer=0):
        self.run = run
        self.name = "printer" if ack_delay_us is None else f"printer-{ack_delay_us}us"
        args = [str(PRINTER), str(PRINTER_PORT), "1800"]
        if ack_delay_us is not None:
            args += [str(ack_delay_us), str(receive_buffer)]
        self.process = run.start(args, self.name)
        self.out = run.folder / f"{self.name}.out"
        wait_for("the printer", lambda: "ready" in self.out.read_text())
        self.jobs = self.bytes = 0
        self.acks_seen = 0

    def delivered(self, line, size):
        ok = int(fields(line)["ok"])
        self.jobs += ok
        self.bytes += ok * size

    def new_acks(self):
        """The times of the acknowledging bytes sent since the last call."""
        acks = [int(l.split()[1]) for l in self.out.read_text().splitlines()
                if l.startswith("ack ")]
        fresh, self.acks_seen = acks[self.acks_seen:], len(acks)
        return fresh

    def stop(self):
        time.sleep(0.3)
        self.run.end(self.process)
        tally = [l for l in self.out.read_text().splitlines() if l.startswith("jobs=")]
        expected = f"jobs={self.jobs} bytes={self.bytes}"
        if tally != [expected]:
            stop(f"{self.name} got {tally}, not {expected}")


def alternate(targets, round_):
    """The bridge goes first in odd rounds and last in even ones."""
    return list(targets) if round_ % 2 else list(reversed(targets))


def wrk_threads(conns):
    """Half the cores, at most one per connection. With fewer, wrk itself is
    the limit and every server looks alike (seen with 2 threads on 15 cores:
    bridge and nginx within 2 % of each other at 16 connections)."""
    return max(1, min(os.cpu_count() // 2, conns))


def answers(port, kind, code):
    """The answer's headers as a set of lines, Date's value left out."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    headers = {"Host": "127.0.0.1:17853", "Origin": "https://pedidos.example.com"}
    if kind == "preflight":
        headers["Access-Control-Request-Method"] = "POST"
        connection.request("OPTIONS", "/estado", headers=headers)
    else:
        headers["X-Calvezur"] = code
        connection.request("POST", "/estado", body=b"", headers=headers)
    response = connection.getresponse()
    response.read()
    connection.close()
    lines = {f"status: {response.status}"}
    for name, value in response.getheaders():
        lines.add(f"{name.lower()}: {'(now)' if name.lower() == 'date' else value}")
    return lines


def start_nginx(run, bridge):
    conf = (Path("bench/nginx.conf").read_text().replace("@RUN@", str(run.folder))
            .replace("@PORT@", str(NGINX_PORT)).replace("@CODE@", bridge.code))
    (run.folder / "nginx.conf").write_text(conf)
    run.nginx_code = bridge.code
    nginx = run.start(["nginx", "-c", str(run.folder / "nginx.conf"), "-e",
                       str(run.folder / "nginx-error.log")], "nginx")

    def up():
        try:
            return answers(NGINX_PORT, "preflight", bridge.code)
        except OSError:
            return None
    wait_for("nginx", up)
    # The two measured answers must be the same from both servers; what nginx
    # adds of its own is noted.
    extra = set()
    for kind in ("preflight", "estado"):
        ours, theirs = answers(17853, kind, bridge.code), answers(NGINX_PORT, kind, bridge.code)
        if ours - theirs:
            stop(f"nginx's answer to {kind} lacks: {sorted(ours - theirs)}")
        extra |= theirs - ours
    run.nginx_extra = "; ".join(sorted(extra)) or "nothing else"
    return nginx


def measure_gate(run, bridge):
    for kind in ("preflight", "estado"):
        for conns in (1, 16, 64):
            for round_ in range(1, ROUNDS + 1):
                for target in alternate(("bridge", "nginx"), round_):
                    port = 17853 if target == "bridge" else NGINX_PORT
                    log(f"gate {kind}, {conns} connections, round {round_}: {target}")
                    done = subprocess.run(
                        ["wrk", f"-t{wrk_threads(conns)}", f"-c{conns}", f"-d{SECONDS}s",
                         "--latency", "-s", "bench/gate.lua", f"http://127.0.0.1:{port}/estado"],
                        capture_output=True, text=True,
                        env=dict(os.environ, BENCH_REQUEST=kind, CALVEZUR_CODE=bridge.code))
                    line = next((l for l in done.stdout.splitlines() if l.startswith("result ")),
                                "")
                    if not line or fields(line)["errors"] != 0:
                        stop(f"errors against {target}: {line or done.stdout + done.stderr}")
                    run.record(("gate", kind, conns, target), line)


def print_targets(clients):
    """The bridge and its references for one case: the raw floor with each
    wait, and from one client the composite floor with each wait."""
    targets = ["bridge"] + (["baseline"] if BASELINE else []) + [f"floor-{w}" for w in WAITS]
    if clients == 1:
        targets += [f"composite-{w}" for w in WAITS]
    return targets


def print_once(target, bridges, size, clients, count, tag, times=None):
    kind, _, wait = target.partition("-")
    if kind in ("bridge", "baseline"):
        args = ["jobs", "--code", bridges.of(target).code, "--tag", tag, "--count", count,
                "--size", size, "--clients", clients]
    elif kind == "floor":
        args = ["floor", "--count", count, "--size", size, "--wait", wait]
    else:
        args = ["composite", "--code", bridges.run.nginx_code, "--count", count, "--size", size,
                "--port", NGINX_PORT, "--wait", wait]
    if times is not None:
        args += ["--times", times]
    return tool(args)


def measure_print(run, bridges, printer):
    # A short warm-up of both paths, so that neither pays for first touches.
    printer.delivered(print_once("bridge", bridges, 65536, 8, 200, "warm"), 65536)
    printer.delivered(print_once("floor-stamp", bridges, 65536, 1, 200, ""), 65536)
    for size in (7, 65536):
        for clients in (1, 8):
            for round_ in range(1, ROUNDS + 1):
                for target in alternate(print_targets(clients), round_):
                    log(f"print {size} bytes, {clients} clients, round {round_}: {target}")
                    line = print_once(target, bridges, size, clients, JOBS,
                                      f"s{size}-c{clients}-r{round_}")
                    printer.delivered(line, size)
                    run.record(("print", size, clients, target), line)


LATE_TARGETS = ("bridge",) + (("baseline",) if BASELINE else ()) + ("floor-outq", "floor-stamp")


def measure_late(run, bridges):
    """From one client, 64 KiB jobs to printers whose ACK comes late: each
    job's end (the bridge's answer, or the floor's close after its wait)
    less the time the printer sent the byte that carried the ACK."""
    size = 65536
    times = run.folder / "times.txt"
    for delay_us, receive_buffer, share in LATE_PRINTERS:
        printer = Printer(run, delay_us, receive_buffer)
        count = max(10, LATE_JOBS // share)
        for round_ in range(1, ROUNDS + 1):
            for target in alternate(LATE_TARGETS, round_):
                log(f"late ACK {delay_us} µs, round {round_}: {target}")
                if target in ("bridge", "baseline"):
                    # Started afresh and stopped after, so that its context
                    # switches are this run's alone.
                    bridges.stop()
                line = print_once(target, bridges, size, 1, count, f"late{delay_us}-r{round_}",
                                  times)
                if target in ("bridge", "baseline"):
                    line += f" bridge_switches={bridges.stop()}"
                printer.delivered(line, size)
                ends = [int(l) for l in times.read_text().split()]
                # The printer tells a job's ACK once it has seen the job end,
                # just after the client has.
                acks = printer.new_acks()
                until = time.monotonic() + 1
                while len(acks) < len(ends) and time.monotonic() < until:
                    time.sleep(0.01)
                    acks += printer.new_acks()
                if len(ends) != len(acks):
                    stop(f"{len(ends)} jobs ended against {len(acks)} acknowledgements")
                lags = sorted((e - a) / 1000 for e, a in zip(ends, acks))
                line += (f" lag_p50_us={lags[len(lags) // 2]:.1f}"
                         f" lag_p99_us={lags[min(len(lags) - 1, len(lags) * 99 // 100)]:.1f}")
                run.record(("late", delay_us, target), line)
        printer.stop()


def measure_footprint(run, printer):
    log(f"footprint: {IDLE_CONNS} idle connections, then {FOOTPRINT_JOBS} jobs")
    bridge = Bridge(run)
    time.sleep(0.5)
    hold = tool(["hold", "--code", bridge.code, "--conns", IDLE_CONNS, "--pid", bridge.pid])
    run.record(("hold",), hold)
    half = FOOTPRINT_JOBS // 2
    rss = {"start": bridge.status("VmRSS")}
    line = tool(["jobs", "--code", bridge.code, "--tag", "fp-a", "--count", half, "--size", 7])
    printer.delivered(line, 7)
    rss["half"] = bridge.status("VmRSS")
    line = tool(["jobs", "--code", bridge.code, "--tag", "fp-b", "--count", half, "--size", 7])
    printer.delivered(line, 7)
    time.sleep(0.2)
    rss["jobs"] = bridge.status("VmRSS")
    threads = bridge.status("Threads")
    run.record(("footprint",), f"rss_start_kb={rss['start']} rss_half_kb={rss['half']} "
               f"rss_jobs_kb={rss['jobs']} threads_jobs={threads}")
    bridge.stop()

    log(f"start-up: {BANNER_RUNS} starts")
    run.record(("banner",), tool(["banner", "--exe", BRIDGE, "--runs", BANNER_RUNS]))
    stripped = run.folder / "calvezur.stripped"
    subprocess.run(["strip", "-o", str(stripped), str(BRIDGE)], check=True)
    run.sizes = (BRIDGE.stat().st_size, stripped.stat().st_size)
    run.growth = (rss["jobs"] - rss["half"]) * 1024 / half


def report(run, measured_seconds):
    out = []
    w = out.append
    commit = subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True,
                            text=True).stdout.strip() or "unknown"
    dirty = subprocess.run(["git", "status", "--porcelain", "--", "app", "gate", "http", "os",
                            "relay", "settings", "cmake", "CMakeLists.txt"],
                           capture_output=True, text=True).stdout.split()[1::2]
    cpu = next((l.split(": ", 1)[1] for l in Path("/proc/cpuinfo").read_text().splitlines()
                if l.startswith("model name")), "unknown")
    w("# Performance")
    w("")
    w(f"Written by `scripts/bench` on {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC,"
      f" on a machine with {os.cpu_count()} cores")
    w(f"({cpu}), Linux {os.uname().release}; the load average over a minute was")
    w(f"{run.load_at_start} as it began and {Path('/proc/loadavg').read_text().split()[0]} as it ended.")
    w("Each speed is set beside references measured in the same run, all taking")
    w("turns, so the ratios hold on a busy machine better than the raw figures do.")
    w("Everything ran in a network namespace of its own, on loopback only, with every")
    w("port but the listening ones free for connect() (`bench/measure.py` says why).")
    if BRIDGE != Path("build/bench/app/calvezur"):
        w(f"The bridge is `{BRIDGE}` (BENCH_BRIDGE), its printer on 127.0.0.1:19100;")
        w(f"the benchmark's own programs are from commit {commit}.")
    elif dirty:
        w("The bridge is the Release build with its printer on 127.0.0.1:19100, from commit")
        w(f"{commit} with the work tree's uncommitted changes to {', '.join(dirty)}.")
    else:
        w("The bridge is the Release build with its printer on 127.0.0.1:19100, from commit")
        w(f"{commit}.")

    if "gate" in PARTS:
        nginx = subprocess.run(["nginx", "-v"], capture_output=True, text=True).stderr
        w("")
        w("## Gate: requests per second")
        w("")
        w(f"wrk, kept-alive connections, the median of {ROUNDS} runs of {SECONDS} s each; the same")
        w("request (Host 127.0.0.1:17853, Origin, and for POST the code) to the bridge and to")
        w(f"nginx {nginx.strip().rpartition('/')[2]} with `bench/nginx.conf` (one worker per core,"
          " the same checks")
        w(f"and the same four CORS headers; nginx also sends {run.nginx_extra}).")
        w("")
        w("| request | connections | bridge req/s | p50 | p99 | nginx req/s | p50 | p99 |"
          " bridge / nginx |")
        w("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
        for kind, label in (("preflight", "OPTIONS /estado (preflight)"),
                            ("estado", "POST /estado")):
            for conns in (1, 16, 64):
                b, n = (("gate", kind, conns, t) for t in ("bridge", "nginx"))
                w(f"| {label} | {conns} | {rate_text(run.stat(b, 'rps'))} |"
                  f" {us_text(run.stat(b, 'p50_us'))} | {us_text(run.stat(b, 'p99_us'))} |"
                  f" {rate_text(run.stat(n, 'rps'))} | {us_text(run.stat(n, 'p50_us'))} |"
                  f" {us_text(run.stat(n, 'p99_us'))} |"
                  f" {ratio(run.stat(b, 'rps'), run.stat(n, 'rps')):.2f} |")

    def rate(size, clients, target):
        return run.stat(("print", size, clients, target), "rate")

    if "print" in PARTS:
        w("")
        w("## Print path: jobs per second")
        w("")
        w(f"{JOBS} jobs per run with distinct ids, the median of {ROUNDS} runs; latency from")
        w("sending the request to reading the answer. The bridge counts a job as sent once")
        w("the printer has acknowledged every byte, so its references wait for that too,")
        w("each in one of three ways (`bench/ackwait.c`), and all take turns with the bridge:")
        w("")
        w("- the floor: the same number of raw TCP connect + write + wait + close to the")
        w("  same stand-in printer from a plain loop, what one job costs the printer link")
        w("  alone. The bridge delivers one job at a time, so the floor is one loop for 1")
        w("  and for 8 clients alike, and with 8 clients it is the reference: the exchanges")
        w("  then overlap the deliveries;")
        w("- the composite floor, from 1 client: one nginx exchange carrying the job's body")
        w("  (`POST /imprimir` to `bench/nginx.conf`, kept alive), then one raw printer")
        w("  connect + write + wait + close, one after the other: what a bridge that cost")
        w("  nothing beyond its HTTP exchange and its printer connection could reach.")
        w("")
        w("The waits: *no wait* (the job is done once written, as the floors were before);")
        w("*SIOCOUTQ*, the bytes not yet acknowledged looked at with pauses of 20 µs growing")
        w("by half up to 4 ms, as the bridge polls where it cannot use time-stamps;")
        w("*time-stamps*, `SO_TIMESTAMPING` with `SOF_TIMESTAMPING_TX_ACK | OPT_ID | OPT_TSONLY`,")
        w("`poll()` for `POLLERR` and the error queue read until the stamp of the last byte.")
        w("")
        w("| job | clients | bridge jobs/s | p50 | p99 | floor: no wait | SIOCOUTQ |"
          " time-stamps | composite: no wait | SIOCOUTQ | time-stamps |")
        w("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
        for size in (7, 65536):
            for clients in (1, 8):
                b = ("print", size, clients, "bridge")
                cells = [f"{rate_text(rate(size, clients, f'floor-{x}'))}"
                         f" ({us_text(run.stat(('print', size, clients, f'floor-{x}'), 'p50_us'))})"
                         for x in WAITS]
                cells += [f"{rate_text(rate(size, clients, f'composite-{x}'))}"
                          f" ({us_text(run.stat(('print', size, clients, f'composite-{x}'), 'p50_us'))})"
                          if clients == 1 else "–" for x in WAITS]
                w(f"| {size} B | {clients} | {rate_text(run.stat(b, 'rate'))} |"
                  f" {us_text(run.stat(b, 'p50_us'))} | {us_text(run.stat(b, 'p99_us'))} | "
                  + " | ".join(cells) + " |")
        w("")
        w("References' jobs/s with their p50 in brackets. The bridge's jobs/s over each:")
        w("")
        w("| job | clients | / floor: no wait | SIOCOUTQ | time-stamps |"
          " / composite: no wait | SIOCOUTQ | time-stamps |")
        w("|---|---:|---:|---:|---:|---:|---:|---:|")
        for size in (7, 65536):
            for clients in (1, 8):
                b = rate(size, clients, "bridge")
                cells = [f"{ratio(b, rate(size, clients, f'floor-{x}')):.2f}" for x in WAITS]
                cells += [f"{ratio(b, rate(size, clients, f'composite-{x}')):.2f}"
                          if clients == 1 else "–" for x in WAITS]
                w(f"| {size} B | {clients} | " + " | ".join(cells) + " |")

    if "late" in PARTS:
        w("")
        w("## Print path: printers whose acknowledgement comes late")
        w("")
        w("From 1 client, 64 KiB jobs to `calvezur-bench-printer` started with an ACK delay:")
        w("each time data comes, it leaves it unread for that long, then writes one byte,")
        w("which carries the acknowledgement, then reads it. The 0.5 ms printer has a")
        w("4 KiB receive buffer (`SO_RCVBUF` 4096), so a job comes in a dozen windows,")
        w("each acknowledged 0.5 ms late, as to a printer with a small buffer; the 40 ms")
        w("one has the system's buffer and waits once, as long as Linux's delayed ACK.")
        w("*ACK after write* is how long after the time-stamp floor's write the kernel")
        w("saw the acknowledgement of the last byte: the ACKs really came late. *Lag after")
        w("the ACK* is each job's end (the bridge's answer read by the client, the floor's")
        w("close after its wait) less the time the byte carrying the last acknowledgement")
        w(f"had gone; the median over {ROUNDS} runs of each run's p50 and p99. *Switches")
        w("a job* are the context switches of the process that waits (the bridge, started")
        w("afresh for each run, every thread's; or the floor), over the run's jobs.")
        w("")
        w("| ACK delay | receive buffer | jobs a run | ACK after write, p50 | who | jobs/s | ticket p50 |"
          " lag after the ACK, p50 | p99 | switches a job |")
        w("|---:|---:|---:|---:|---|---:|---:|---:|---:|---:|")
        for delay_us, receive_buffer, share in LATE_PRINTERS:
            ack = run.stat(("late", delay_us, "floor-stamp"), "ack_p50_us")
            for target, label in ((("bridge", "bridge"),)
                                  + ((("baseline", "baseline"),) if BASELINE else ())
                                  + (("floor-outq", "floor, SIOCOUTQ"),
                                     ("floor-stamp", "floor, time-stamps"))):
                k = ("late", delay_us, target)
                w(f"| {us_text(delay_us)} | {receive_buffer or 'the system’s'} |"
                  f" {max(10, LATE_JOBS // share)} | {us_text(ack)} |"
                  f" {label} | {rate_text(run.stat(k, 'rate'))} | {us_text(run.stat(k, 'p50_us'))} |"
                  f" {us_text(run.stat(k, 'lag_p50_us'))} | {us_text(run.stat(k, 'lag_p99_us'))} |"
                  f" {run.stat(k, 'bridge_switches' if target in ('bridge', 'baseline') else 'switches') / max(10, LATE_JOBS // share):.1f} |")

    def stamp_floor(clients):
        return "composite-stamp" if clients == 1 else "floor-stamp"

    if BASELINE and "print" in PARTS:
        w("")
        w("## Beside the baseline")
        w("")
        w(f"`{BASELINE}` (BENCH_BASELINE) took turns with the bridge in every round of the")
        w("print path and of the late printers, each started afresh when the other had run")
        w("last. The time-stamp floor is the composite one from 1 client, the raw one from 8.")
        w("")
        w("| job | clients | bridge jobs/s | baseline jobs/s | bridge / baseline |"
          " bridge / time-stamp floor | baseline / time-stamp floor |")
        w("|---|---:|---:|---:|---:|---:|---:|")
        for size in (7, 65536):
            for clients in (1, 8):
                b, a = rate(size, clients, "bridge"), rate(size, clients, "baseline")
                f = rate(size, clients, stamp_floor(clients))
                w(f"| {size} B | {clients} | {rate_text(b)} | {rate_text(a)} | {ratio(b, a):.2f} |"
                  f" {ratio(b, f):.2f} | {ratio(a, f):.2f} |")

    if "footprint" in PARTS:
        hold = next(f for k, f in run.results if k == ("hold",))
        fp = next(f for k, f in run.results if k == ("footprint",))
        banner = next(f for k, f in run.results if k == ("banner",))
        half = FOOTPRINT_JOBS // 2
        w("")
        w("## Footprint")
        w("")
        w("Resident memory is VmRSS from /proc/PID/status, threads its Threads, of a bridge")
        w("started afresh for these figures.")
        w("")
        w("| what | measured |")
        w("|---|---:|")
        w(f"| memory, idle after start | {mib(hold['idle_rss_kb'])} |")
        w(f"| memory with {IDLE_CONNS} idle kept-alive connections | {mib(hold['held_rss_kb'])}"
          f" ({hold['per_conn_kb']:.1f} KiB per connection) |")
        w(f"| descriptors per idle connection | {hold['fds_per_conn']:.2f} |")
        w(f"| threads with {IDLE_CONNS} idle connections | {hold['held_threads']:.0f} |")
        w(f"| threads after they closed ({hold['drain_ms']:.0f} ms to wind down) |"
          f" {hold['after_threads']:.0f} |")
        w(f"| memory after they closed | {mib(hold['after_rss_kb'])} |")
        w(f"| memory after {FOOTPRINT_JOBS} jobs of 7 B (distinct ids, 1 client) |"
          f" {mib(fp['rss_jobs_kb'])} |")
        w(f"| growth over the last {half} of those jobs | {run.growth:.0f} B per job |")
        w(f"| threads after the jobs | {fp['threads_jobs']:.0f} |")
        w(f"| start to pairing code line, median of {banner['runs']:.0f} starts |"
          f" {banner['median_ms']:.2f} ms (min {banner['min_ms']:.2f}, max {banner['max_ms']:.2f}) |")
        w(f"| Linux executable, as built / stripped | {run.sizes[0] / 1048576:.2f} MiB /"
          f" {run.sizes[1] / 1048576:.2f} MiB |")
        exes = [Path(p) for p in ("dist/calvezur/calvezur.exe", "build/windows/app/calvezur.exe")
                if Path(p).is_file()]
        for exe in exes:
            built = datetime.datetime.fromtimestamp(exe.stat().st_mtime)
            w(f"| `{exe}` ({built:%Y-%m-%d %H:%M}, not built by scripts/bench) |"
              f" {exe.stat().st_size / 1048576:.2f} MiB |")
        if not exes:
            w("| calvezur.exe | not built on this machine |")

    w("")
    w("## Goals on this machine")
    w("")
    w("| goal | measured | |")
    w("|---|---:|---|")

    def goal(text, value, met, unit=" ×"):
        w(f"| {text} | {value}{unit} | {'met' if met else '**missed**'} |")

    if "gate" in PARTS:
        for kind in ("preflight", "estado"):
            for conns in (1, 16, 64):
                r = ratio(run.stat(("gate", kind, conns, "bridge"), "rps"),
                          run.stat(("gate", kind, conns, "nginx"), "rps"))
                goal(f"gate, {kind}, {conns} connections: at least 1.0 × nginx", f"{r:.2f}",
                     r >= 1.0)
    if "print" in PARTS:
        r = ratio(rate(65536, 1, "bridge"), rate(65536, 1, "composite-stamp"))
        goal("print path, 64 KiB, 1 client: at least 0.9 × the composite floor with"
             " time-stamps", f"{r:.2f}", r >= 0.9)
        r = ratio(rate(65536, 8, "bridge"), rate(65536, 8, "floor-stamp"))
        goal("print path, 64 KiB, 8 clients: at least 0.9 × the floor with time-stamps",
             f"{r:.2f}", r >= 0.9)
        # 7 B jobs are acknowledged at the first look: no wait may cost them.
        # Without a baseline, the ratios of 0dfdd2b, whose bridge polled
        # SIOCOUTQ, in its run of 2027-01-03 07:18 UTC.
        for clients, before in ((1, 0.86), (8, 0.60)):
            r = ratio(rate(7, clients, "bridge"), rate(7, clients, stamp_floor(clients)))
            floor = "the composite floor" if clients == 1 else "the floor"
            if BASELINE:
                before = ratio(rate(7, clients, "baseline"), rate(7, clients, stamp_floor(clients)))
                since = "as the baseline's"
            else:
                since = "as at 0dfdd2b"
            goal(f"print path, 7 B, {clients} client{'s' if clients > 1 else ''}: at least"
                 f" {before:.2f} × {floor} with time-stamps, {since}", f"{r:.2f}", r >= before)
    if "late" in PARTS:
        lag = run.stat(("late", 500, "bridge"), "lag_p50_us")
        goal("lag after the ACK, 0.5 ms printer, 64 KiB, p50: under 0.1 ms", us_text(lag),
             lag < 100, "")
    if "footprint" in PARTS:
        goal("descriptors per idle connection: 1", f"{hold['fds_per_conn']:.2f}",
             hold["fds_per_conn"] <= 1.0, "")
        goal(f"per idle connection, {IDLE_CONNS} held: at most 16 KiB",
             f"{hold['per_conn_kb']:.1f} KiB", hold["per_conn_kb"] <= 16, "")
        # The figures before the connections and the printer link moved to
        # plain sockets (docs/performance.md of 2026-12-31 06:56): none may
        # get worse.
        goal("idle memory: at most 3.70 MiB, as before", mib(hold["idle_rss_kb"]),
             hold["idle_rss_kb"] <= 3789, "")
        goal("memory growth per job: no more than the id set's (at most 160 B)",
             f"{run.growth:.0f} B", run.growth <= 160, "")
        goal("threads once connections close: 1", f"{hold['after_threads']:.0f}",
             hold["after_threads"] == 1, "")
        goal("start to pairing code line: at most 1.28 ms, as before",
             f"{banner['median_ms']:.2f} ms", banner["median_ms"] <= 1.28, "")
        if exes:
            size = exes[0].stat().st_size
            goal("calvezur.exe: at most 1.36 MiB, as before", f"{size / 1048576:.2f} MiB",
                 size <= 1426063, "")

    w("")
    w("## Reproducing")
    w("")
    w("    scripts/bench")
    w("")
    w("installs wrk and nginx if missing, builds the bridge and the benchmark's own")
    w("programs, and runs `bench/measure.py` in a private network namespace:")
    w("")
    w("    cmake --preset release -B build/bench -DCALVEZUR_PRINTER_ADDRESS=127.0.0.1:19100")
    w("    cmake --build build/bench")
    w("    cmake -S bench -B build/bench-tools -G Ninja -DCMAKE_BUILD_TYPE=Release")
    w("    cmake --build build/bench-tools")
    w("    scripts/lib/loopback-only bench/measure.py")
    w("")
    w("Inside, each gate figure is one")
    w("")
    w("    BENCH_REQUEST=preflight|estado CALVEZUR_CODE=<code> \\")
    w(f"      wrk -t<threads> -c<1|16|64> -d{SECONDS}s --latency -s bench/gate.lua"
      f" http://127.0.0.1:<17853|{NGINX_PORT}>/estado")
    w("")
    w(f"with {wrk_threads(64)} wrk threads here (half the cores, at most one per connection),"
      " and each print figure one")
    w("")
    w(f"    build/bench-tools/calvezur-bench-client jobs --code <code> --tag <t> --count {JOBS}"
      " --size <7|65536> --clients <1|8>")
    w(f"    build/bench-tools/calvezur-bench-client floor --count {JOBS} --size <7|65536>"
      " --wait <none|outq|stamp>")
    w(f"    build/bench-tools/calvezur-bench-client composite --code <code> --count {JOBS}"
      f" --size <7|65536> --port {NGINX_PORT} --wait <none|outq|stamp>")
    w("")
    w(f"against `build/bench-tools/calvezur-bench-printer {PRINTER_PORT}`; the late printers are")
    w(f"`calvezur-bench-printer {PRINTER_PORT} 1800 <500|40000>`, with `--times FILE` given to")
    w("the client for each job's end. The footprint comes from")
    w(f"`calvezur-bench-client hold --code <code> --conns {IDLE_CONNS} --pid <pid>` and")
    w(f"`calvezur-bench-client banner --exe build/bench/app/calvezur --runs {BANNER_RUNS}`.")
    w("BENCH_SECONDS, BENCH_ROUNDS, BENCH_JOBS and BENCH_LATE_JOBS change the run lengths,")
    w("BENCH_PARTS the parts measured; BENCH_BASELINE names a second build of the bridge,")
    w("made as `build/bench` is, from the source of another commit, to take turns with")
    w("it. Every run's raw result line is kept in `build/bench/bench-raw.txt`.")
    w("")
    started = os.environ.get("BENCH_STARTED")
    total = f", {int(time.time()) - int(started)} s with installing and building" if started else ""
    w(f"This run took {measured_seconds} s of measuring{total}.")
    return "\n".join(out) + "\n"


def sections(text):
    parts = re.split(r"(?m)^(?=## )", text)
    return parts[0], [(part.splitlines()[0], part) for part in parts[1:]]


def merged(report_text, old_text):
    """The report's sections in place of the old file's of the same heading,
    the old file's other sections kept where they were, and any new section
    after the one it follows in the report."""
    head, fresh = sections(report_text)
    _, old = sections(old_text)
    written = {title for title, _ in fresh}
    out = [head]
    for title, part in old:
        if title not in written:
            out.append(part)
            continue
        while fresh:
            fresh_title, fresh_part = fresh.pop(0)
            out.append(fresh_part)
            if fresh_title == title:
                break
    out += [part for _, part in fresh]
    # A kept section that ended the old file needs its blank line before the next.
    return "".join(p if p.endswith("\n\n") or p is out[-1] else p.rstrip("\n") + "\n\n"
                   for p in out)


def main():
    # Anything but a lone loopback interface means this is not the private
    # namespace, and the load could meet other processes' ports.
    links = subprocess.run(["ip", "-o", "link", "show"], capture_output=True,
                           text=True).stdout.splitlines()
    if (len(links) != 1 or ": lo:" not in links[0] or
            os.environ.get("CALVEZUR_LOOPBACK_ONLY") != os.readlink("/proc/self/ns/net")):
        print("bench/measure.py: run it through scripts/bench, inside its own network namespace",
              file=sys.stderr)
        sys.exit(2)
    for f in (BRIDGE, CLIENT, PRINTER):
        if not os.access(f, os.X_OK):
            print(f"bench/measure.py: {f} is not built; run scripts/bench", file=sys.stderr)
            sys.exit(2)

    # Ephemeral ports: the 7 B floors open 20 000 connections a second, and
    # connect() takes every other port of the range and reuses one left in
    # TIME_WAIT only a second after its close. Linux's 28 232 ports then come
    # round in 0.7 s: every third run of 5000 wrapped onto ports closed less
    # than a second before and its connects took milliseconds to find one (a
    # p99 of 2.2 ms and half the jobs per second, for whoever ran third).
    # The whole range, less the ports that listen here, comes round in 1.6 s.
    # Both settings are this namespace's own.
    Path("/proc/sys/net/ipv4/ip_local_reserved_ports").write_text(
        f"17853,{NGINX_PORT},{PRINTER_PORT}\n")
    Path("/proc/sys/net/ipv4/ip_local_port_range").write_text("1024 65535\n")

    started = time.monotonic()
    run = Run()
    try:
        bridges = BridgeSlot(run)
        # The gate's reference, and the HTTP half of the composite floor.
        nginx = start_nginx(run, bridges.current) if "gate" in PARTS or "print" in PARTS else None
        if "gate" in PARTS:
            measure_gate(run, bridges.current)
        printer = Printer(run)
        if "print" in PARTS:
            measure_print(run, bridges, printer)
        if nginx is not None:
            run.end(nginx)
        if "late" in PARTS:
            # The late printers take the printer's port in turn.
            printer.stop()
            measure_late(run, bridges)
            printer = Printer(run)
        bridges.stop()
        if "footprint" in PARTS:
            measure_footprint(run, printer)
        printer.stop()
        text = report(run, int(time.monotonic() - started))
    finally:
        run.close()
    OUTPUT.parent.mkdir(parents=True, exist_ok=True)
    OUTPUT.write_text(merged(text, OUTPUT.read_text() if OUTPUT.exists() else ""))
    sys.stdout.write(text)


if __name__ == "__main__":
    main()
