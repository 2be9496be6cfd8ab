#!/usr/bin/python3
"""Soak of the real binary: reload storms under scrapes, header, idle and
endless chunked-request floods, clients that never read their answers, a
standard output nobody reads, and failing reloads of the worst 1 MiB
configurations. Reports what it sees and asserts nothing: the behaviour
under test is pinned by the tests; this prints the figures.

Every scenario starts its own service on a free loopback port and stops it
(by pid) when done. Memory comes from /proc/PID/status (VmRSS, VmHWM, the
peak reset through clear_refs where allowed) and smaps_rollup (private)."""

import argparse
import fcntl
import http.client
import os
import re
import resource
import select
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from collections import Counter
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bigconfig  # noqa: E402

MIB = 1 << 20


# ---- the process and its memory ------------------------------------------

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def status_kib(pid, key):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def private_kib(pid):
    total = 0
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith(("Private_Clean:", "Private_Dirty:")):
                    total += int(line.split()[1])
    except OSError:
        pass
    return total


class Peak:
    """Peak RSS of pid from now on: VmHWM after resetting it through
    clear_refs, and a sampled VmRSS where the reset is not allowed."""

    def __init__(self, pid, interval=0.005):
        self.pid = pid
        self.sampled = status_kib(pid, "VmRSS")
        try:
            with open(f"/proc/{pid}/clear_refs", "w") as f:
                f.write("5")
            self.reset = True
        except OSError:
            self.reset = False
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._sample, args=(interval,), daemon=True)
        self._thread.start()

    def _sample(self, interval):
        while not self._stop.wait(interval):
            self.sampled = max(self.sampled, status_kib(self.pid, "VmRSS"))

    def stop(self):
        self._stop.set()
        self._thread.join()
        hwm = status_kib(self.pid, "VmHWM") if self.reset else 0
        return max(self.sampled, hwm)


class Service:
    """One tq-vaskory with a main file and conf.d in a temporary directory."""

    def __init__(self, binary, stdout=subprocess.DEVNULL, log_level="info", main_extra=""):
        self.dir = tempfile.TemporaryDirectory()
        self.port = free_port()
        self.config = os.path.join(self.dir.name, "tq-vaskory.yml")
        os.mkdir(os.path.join(self.dir.name, "conf.d"))
        with open(self.config, "w") as f:
            f.write(f'vaskory:\n  listen_addr: "127.0.0.1:{self.port}"\n'
                    f"  log_level: {log_level}\n  march_interval: 3600\n{main_extra}")
        self.proc = subprocess.Popen([binary, "-config", self.config], stdout=stdout,
                                     stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        self.pid = self.proc.pid

    def __enter__(self):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and self.proc.poll() is None:
            if scrape(self.port, timeout=1)[0] == 200:
                return self
            time.sleep(0.05)
        self.close()
        raise RuntimeError(f"service on port {self.port} did not start serving")

    def __exit__(self, *exc):
        self.close()

    def close(self):
        if self.proc.poll() is None:
            os.kill(self.pid, signal.SIGKILL)
        self.proc.wait()
        if self.proc.stdout:
            self.proc.stdout.close()
        self.dir.cleanup()

    def fragment(self, name, data):
        """Replaces conf.d/name at once, as configuration tools do."""
        path = os.path.join(self.dir.name, "conf.d", name)
        with open(path + ".tmp", "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())
        os.rename(path + ".tmp", path)

    def hup(self):
        os.kill(self.pid, signal.SIGHUP)

    def rss(self):
        return status_kib(self.pid, "VmRSS")

    def private(self):
        return private_kib(self.pid)


# ---- scrapes ---------------------------------------------------------------

def scrape(port, conn=None, timeout=10, path="/metrics"):
    """(status, body) of one GET of path; (None, error text) on failure."""
    own = conn is None
    c = conn or http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        c.request("GET", path)
        resp = c.getresponse()
        return resp.status, resp.read()
    except (OSError, http.client.HTTPException) as e:
        c.close()
        return None, str(e)
    finally:
        if own:
            c.close()


INFO = re.compile(r'^vaskory_config_info\{(.*)\} ', re.M)
GENERATION = re.compile(r"^vaskory_config_generation (\S+)$", re.M)
FAILURES = re.compile(r"^vaskory_config_load_failures_total (\S+)$", re.M)
GEN_LABEL = re.compile(r'(?:^|,)generation="([^"]*)"')


def consistency(body):
    """Problems of one scrape body: [] when consistent."""
    text = body.decode("utf-8", "replace")
    infos = INFO.findall(text)
    if len(infos) != 1:
        return [f"{len(infos)} config_info series"]
    label = GEN_LABEL.search(infos[0])
    gauge = GENERATION.search(text)
    try:
        if label and gauge and float(label.group(1)) == float(gauge.group(1)):
            return []
    except ValueError:
        pass
    return ["generation label and gauge disagree"]


def gauge(port, pattern):
    status, body = scrape(port, timeout=5)
    if status != 200:
        return None
    m = pattern.search(body.decode("utf-8", "replace"))
    return float(m.group(1)) if m else None


def wait_for(pred, timeout, interval=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return True
        time.sleep(interval)
    return pred()


def time_to_scrape(port, timeout=30):
    """Seconds until a fresh scrape gets 200, or None. A slow answer is
    waited for; only a refused or failed one is tried again."""
    start = time.monotonic()
    while (left := timeout - (time.monotonic() - start)) > 0:
        if scrape(port, timeout=left)[0] == 200:
            return time.monotonic() - start
        time.sleep(0.01)
    return None


def timed_scrape(port, path="/metrics"):
    start = time.monotonic()
    status = scrape(port, timeout=30, path=path)[0]
    return f"{status} in {time.monotonic() - start:.3f} s"


def settled(measure, quiet=1.0, timeout=30):
    """measure() once it has not changed for quiet seconds, or at timeout."""
    last, since = measure(), time.monotonic()
    while time.monotonic() - since < quiet and time.monotonic() < since + timeout:
        time.sleep(0.1)
        now = measure()
        if now != last:
            last, since = now, time.monotonic()
    return last


# ---- scenarios -------------------------------------------------------------

def reload_storm(binary, hups, scrapers):
    rows = []
    with Service(binary, stdout=subprocess.PIPE) as svc:
        reloads = [0]

        def count_reloads():
            for line in svc.proc.stdout:
                if b'"msg":"reloading config"' in line:
                    reloads[0] += 1

        threading.Thread(target=count_reloads, daemon=True).start()
        stop = threading.Event()
        lock = threading.Lock()
        tally = {"scrapes": 0, "errors": 0, "count": 0, "generation": 0}

        def scraper():
            conn = http.client.HTTPConnection("127.0.0.1", svc.port, timeout=10)
            while not stop.is_set():
                status, body = scrape(svc.port, conn)
                with lock:
                    tally["scrapes"] += 1
                    if status != 200:
                        tally["errors"] += 1
                        conn = http.client.HTTPConnection("127.0.0.1", svc.port, timeout=10)
                        continue
                    for problem in consistency(body):
                        tally["count" if "series" in problem else "generation"] += 1
            conn.close()

        base = svc.rss()
        peak = Peak(svc.pid)
        threads = [threading.Thread(target=scraper) for _ in range(scrapers)]
        for t in threads:
            t.start()
        start = time.monotonic()
        try:
            for g in range(1, hups + 1):
                svc.fragment("50-storm.yml", f"vaskory:\n  generation: {g}\n")
                svc.hup()
            sent = time.monotonic() - start
            applied = wait_for(lambda: gauge(svc.port, GENERATION) == hups, 60)
            elapsed = time.monotonic() - start
        finally:
            stop.set()
            for t in threads:
                t.join()
        rows += [
            ("SIGHUPs sent", f"{hups} in {sent:.2f} s"),
            ("reloads done", f"{reloads[0]} ({reloads[0] / elapsed:.0f}/s over {elapsed:.2f} s)"),
            ("last generation applied", "yes" if applied else "NO"),
            (f"scrapes ({scrapers} threads)", tally["scrapes"]),
            ("failed scrapes", tally["errors"]),
            ("inconsistent: config_info count != 1", tally["count"]),
            ("inconsistent: generation label != gauge", tally["generation"]),
            ("RSS before KiB", base),
            ("peak RSS KiB", peak.stop()),
            ("RSS after KiB", svc.rss()),
            ("private after KiB", svc.private()),
        ]
    return rows


def header_flood(binary, connections, concurrency, header_bytes):
    request = b"GET /metrics HTTP/1.1\r\nHost: soak\r\nX-Flood: "
    # Exactly header_bytes, and never the blank line that ends a header.
    payload = request + b"a" * (header_bytes - len(request))
    tally = {"sent": 0, "431": 0, "reset": 0, "timeout": 0, "other": 0}
    lock = threading.Lock()
    left = [connections]

    def one():
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                s.sendall(payload)
                s.setblocking(False)
                try:
                    answered = s.recv(64).startswith(b"HTTP/1.1 431")
                except BlockingIOError:
                    answered = False
                return "431" if answered else "sent"
        except socket.timeout:
            return "timeout"
        except (ConnectionResetError, BrokenPipeError):
            return "reset"
        except OSError:
            return "other"

    def worker():
        while True:
            with lock:
                if left[0] == 0:
                    return
                left[0] -= 1
            outcome = one()
            with lock:
                tally[outcome] += 1

    with Service(binary) as svc:
        port = svc.port
        base = svc.rss()
        peak = Peak(svc.pid)
        start = time.monotonic()
        threads = [threading.Thread(target=worker) for _ in range(concurrency)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        closed = time.monotonic()
        flood = closed - start
        recovered = time_to_scrape(port)
        peak_kib = peak.stop()
        time.sleep(max(0.0, closed + 2 - time.monotonic()))
        after = svc.rss()
        return [
            ("connections", f"{connections} x {header_bytes // 1024} KiB, "
                            f"{concurrency} at a time, {flood:.2f} s"),
            ("sent whole / 431 / reset / timeout / other",
             " / ".join(str(tally[k]) for k in ("sent", "431", "reset", "timeout", "other"))),
            ("RSS before KiB", base),
            ("peak RSS during KiB", peak_kib),
            ("RSS 2 s after close KiB", after),
            ("private 2 s after KiB", svc.private()),
            ("time to a good scrape s", "never (30 s)" if recovered is None
             else f"{recovered:.3f}"),
        ]


# What follows a chunked request's header, then the unit it repeats without
# end: each grows one part of the framing that is held like a header.
CHUNKED_FRAMINGS = [
    ("trailer lines after 0", b"POST", b"0\r\n", b"X-Trailer: t\r\n"),
    ("chunk extension 1;eee", b"POST", b"1;", b"e"),
    ("chunk-size line 000", b"POST", b"", b"0"),
    ("one trailer line, GET", b"GET", b"0\r\nX-Trailer: ", b"t"),
]


def endless_chunked(port, method, prefix, unit, cap):
    """(how it ended, bytes sent) for one endless chunked request, sent on
    after an answer until the service closes or cap bytes are sent: the
    status of the answer, or none, and whether the service closed first."""
    head = (method + b" /metrics HTTP/1.1\r\nHost: soak\r\n"
            b"Transfer-Encoding: chunked\r\n\r\n" + prefix)
    block = unit * (65536 // len(unit))
    answer, ended, sent = b"", "cap sent", 0
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            try:
                s.sendall(head)
                sent = len(head)
                while sent < cap:
                    if not answer and select.select([s], [], [], 0)[0]:
                        answer = s.recv(64) or b"EOF"
                    s.sendall(block)
                    sent += len(block)
            except (ConnectionResetError, BrokenPipeError):
                ended = "closed"
            if not answer and select.select([s], [], [], 1)[0]:
                answer = s.recv(64)
    except socket.timeout:
        ended = "stuck 10 s"
    except OSError as e:
        ended = type(e).__name__
    m = re.match(rb"HTTP/1\.1 (\d{3}) ", answer)
    return f"{m.group(1).decode() if m else 'no answer'}, {ended}", sent


def chunked_flood(binary, connections, concurrency, cap):
    jobs = [CHUNKED_FRAMINGS[i % len(CHUNKED_FRAMINGS)] for i in range(connections)]
    with Service(binary) as svc:
        base = svc.rss()
        peak = Peak(svc.pid)
        start = time.monotonic()
        with ThreadPoolExecutor(concurrency) as pool:
            ended = list(pool.map(lambda f: endless_chunked(svc.port, *f[1:], cap), jobs))
        closed = time.monotonic()
        recovered = time_to_scrape(svc.port)
        peak_kib = peak.stop()
        time.sleep(max(0.0, closed + 2 - time.monotonic()))
        after = svc.rss()
        private = svc.private()
    sent = sum(n for _, n in ended)
    rows = [("connections", f"{connections}, {concurrency} at a time, up to {cap / MIB:g} MiB "
                            f"each: {sent / MIB:.0f} MiB in {closed - start:.2f} s"),
            ("answer, how it ended: connections", "")]
    for name, *_ in CHUNKED_FRAMINGS:
        tally = Counter(o for f, (o, _) in zip(jobs, ended) if f[0] == name)
        rows.append((f"  {name}", "; ".join(f"{k}: {n}" for k, n in sorted(tally.items()))))
    return rows + [
        ("RSS before KiB", base),
        ("peak RSS during KiB", peak_kib),
        ("RSS 2 s after close KiB", after),
        ("private 2 s after KiB", private),
        ("time to a good scrape s", "never (30 s)" if recovered is None
         else f"{recovered:.3f}"),
    ]


def idle_flood(binary, wanted):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < wanted + 64 and hard > soft:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, wanted + 64), hard))
        soft = min(hard, wanted + 64)
    count = min(wanted, soft - 64)
    conns, failed = [], 0
    with Service(binary) as svc:
        scrape(svc.port)
        base, base_private = svc.rss(), svc.private()
        try:
            for _ in range(count):
                c = http.client.HTTPConnection("127.0.0.1", svc.port, timeout=10)
                conns.append(c)
                if scrape(svc.port, c)[0] != 200:
                    failed += 1
            time.sleep(1)
            rss, private = svc.rss(), svc.private()
            start = time.monotonic()
            fresh = scrape(svc.port, timeout=10)[0]
            fresh_s = time.monotonic() - start
        finally:
            for c in conns:
                c.close()
        n = max(1, count - failed)
        return [
            ("idle keep-alive connections", f"{count} (fd limit {soft}), {failed} failed"),
            ("RSS before / with them KiB", f"{base} / {rss}"),
            ("RSS per idle connection KiB", f"{(rss - base) / n:.1f}"),
            ("private per idle connection KiB", f"{(private - base_private) / n:.1f}"),
            ("fresh scrape meanwhile", f"{fresh} in {fresh_s:.3f} s"),
        ]


def first_answer(sock):
    """The status of the first answer waiting on sock, left unread."""
    try:
        head = sock.recv(12, socket.MSG_PEEK | socket.MSG_DONTWAIT)
    except BlockingIOError:
        return "none"
    except OSError:
        return "reset"
    return head[9:12].decode() if head.startswith(b"HTTP/1.1 ") else "other"


def stalled_readers(binary, clients, cohort_bytes):
    # The cohort label makes every full scrape about as large as the cohort.
    cohort = f'  cohort: "{"c" * cohort_bytes}"\n'
    three = b"GET /metrics HTTP/1.1\r\nHost: soak\r\n\r\n" * 3
    small = "/metrics?name[]=vaskory_march_total"
    with Service(binary, main_extra=cohort) as svc:
        size = len(scrape(svc.port)[1])
        base = svc.rss()
        peak = Peak(svc.pid)
        socks = []
        try:
            for _ in range(clients):
                s = socket.socket()
                socks.append(s)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                s.settimeout(10)
                s.connect(("127.0.0.1", svc.port))
                s.sendall(three)
            answering = timed_scrape(svc.port, small)
            seen = settled(lambda: Counter(first_answer(s) for s in socks))
            stalling = timed_scrape(svc.port, small)
            peak_kib = peak.stop()
            rss_with = svc.rss()
        finally:
            for s in socks:
                s.close()
        closed = time.monotonic()
        time.sleep(max(0.0, closed + 2 - time.monotonic()))
        after2 = svc.rss()
        time.sleep(max(0.0, closed + 10 - time.monotonic()))
        after10 = svc.rss()
        return [
            ("clients", f"{clients}, 3 pipelined scrapes of {size} B each, never read"),
            ("first answers 200 / 503 / none / other",
             " / ".join(str(seen[k]) for k in ("200", "503", "none", "other"))),
            ("small scrape right after they sent", answering),
            ("small scrape while they stall", stalling),
            ("RSS before KiB", base),
            ("peak RSS KiB", peak_kib),
            ("RSS with them connected KiB", rss_with),
            ("RSS 2 s / 10 s after close KiB", f"{after2} / {after10}"),
        ]


def unread_stdout(binary, hups):
    rows = []
    svc = Service(binary, stdout=subprocess.PIPE)
    with svc:
        # The smallest pipe fills after a few dozen lines, whatever the
        # kernel's default size.
        try:
            size = fcntl.fcntl(svc.proc.stdout.fileno(), fcntl.F_SETPIPE_SZ, 4096)
        except OSError:
            size = fcntl.fcntl(svc.proc.stdout.fileno(), fcntl.F_GETPIPE_SZ)
        for g in range(1, hups + 1):
            svc.fragment("50-pipe.yml", f"vaskory:\n  generation: {g}\n")
            svc.hup()
            time.sleep(0.002)
        svc.fragment("50-pipe.yml", "vaskory:\n  generation: 424242\n")
        svc.hup()
        start = time.monotonic()
        applied = wait_for(lambda: gauge(svc.port, GENERATION) == 424242, 10)
        applied_s = time.monotonic() - start
        scrape_s = time_to_scrape(svc.port, 5)
        os.kill(svc.pid, signal.SIGTERM)
        start = time.monotonic()
        try:
            status = svc.proc.wait(timeout=10)
            ended = f"status {status} after {time.monotonic() - start:.3f} s"
        except subprocess.TimeoutExpired:
            ended = "still running 10 s after SIGTERM (killed)"
        rows += [
            ("pipe size B", size),
            ("SIGHUPs sent", hups),
            ("config change applied", f"yes, {applied_s:.3f} s" if applied else "NO (10 s)"),
            ("scrape meanwhile", "never (5 s)" if scrape_s is None else f"ok, {scrape_s:.3f} s"),
            ("SIGTERM", ended),
        ]
    return rows


def worst_config(binary, kinds, timeout):
    rows = []
    for kind in kinds:
        data = bigconfig.generate(kind)
        with Service(binary) as svc:
            failures = gauge(svc.port, FAILURES) or 0
            base, base_private = svc.rss(), svc.private()
            peak = Peak(svc.pid)
            svc.fragment("50-big.yml", data)
            start = time.monotonic()
            svc.hup()
            done = wait_for(lambda: (gauge(svc.port, FAILURES) or 0) > failures, timeout, 0.1)
            took = time.monotonic() - start
            peak_kib = peak.stop()
            time.sleep(2)
            after = svc.rss()
            outcome = f"failed in {took:.2f} s" if done else f"no outcome in {timeout:.0f} s"
            rows.append((f"{kind} ({len(data)} B)",
                         f"{outcome}; base {base}, peak +{peak_kib - base}, "
                         f"after +{after - base} (private +{svc.private() - base_private}) KiB"))
    return rows


SCENARIOS = ["storm", "headers", "chunked", "idle", "stalled", "stdout", "worst"]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("binary")
    ap.add_argument("--only", default=",".join(SCENARIOS),
                    help="comma-separated scenarios: " + ", ".join(SCENARIOS))
    ap.add_argument("--hups", type=int, default=2000, help="SIGHUPs of the reload storm")
    ap.add_argument("--scrapers", type=int, default=4)
    ap.add_argument("--flood", type=int, default=1000, help="header flood connections")
    ap.add_argument("--flood-concurrency", type=int, default=128)
    ap.add_argument("--header-bytes", type=int, default=MIB)
    ap.add_argument("--chunked", type=int, default=200, help="chunked flood connections")
    ap.add_argument("--chunked-concurrency", type=int, default=16)
    ap.add_argument("--chunked-mib", type=float, default=4,
                    help="bytes each chunked flood connection sends at most, MiB")
    ap.add_argument("--idle", type=int, default=1000, help="idle connections wanted")
    ap.add_argument("--stalled", type=int, default=400, help="clients that never read")
    ap.add_argument("--cohort-bytes", type=int, default=MIB - 256,
                    help="cohort length, which sets the size of a full scrape")
    ap.add_argument("--pipe-hups", type=int, default=500)
    ap.add_argument("--worst", default=",".join(bigconfig.KINDS),
                    help="configurations for the failing reload")
    ap.add_argument("--worst-timeout", type=float, default=180)
    args = ap.parse_args()

    runs = {
        "storm": ("reload storm under scrapes",
                  lambda: reload_storm(args.binary, args.hups, args.scrapers)),
        "headers": ("header flood", lambda: header_flood(
            args.binary, args.flood, args.flood_concurrency, args.header_bytes)),
        "chunked": ("endless chunked-request flood", lambda: chunked_flood(
            args.binary, args.chunked, args.chunked_concurrency, int(args.chunked_mib * MIB))),
        "idle": ("idle-connection flood", lambda: idle_flood(args.binary, args.idle)),
        "stalled": ("clients that never read their answers", lambda: stalled_readers(
            args.binary, args.stalled, args.cohort_bytes)),
        "stdout": ("standard output nobody reads",
                   lambda: unread_stdout(args.binary, args.pipe_hups)),
        "worst": ("failing reload of a worst 1 MiB configuration", lambda: worst_config(
            args.binary, [k for k in args.worst.split(",") if k], args.worst_timeout)),
    }
    failed = False
    for name in [s for s in args.only.split(",") if s]:
        title, run = runs[name]
        start = time.monotonic()
        print(f"\n{title}")
        try:
            rows = run()
        except Exception as e:  # a broken scenario must not hide the others
            rows, failed = [("scenario failed", f"{type(e).__name__}: {e}")], True
        width = max(len(str(k)) for k, _ in rows)
        for key, value in rows:
            print(f"  {key:<{width}}  {value}")
        print(f"  {'(scenario took)':<{width}}  {time.monotonic() - start:.1f} s", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
