#!/usr/bin/python3
"""What one scrape costs the real binary, set against what it must cost.

`scrape_cost.py BUILD_DIR` takes a Release build holding `tq-vaskory` and
`floor_reader` and measures, in one bounded run:

- CPU per scrape (the service's threads' run time from /proc/PID/task/*/
  schedstat) for plain text, gzip, delimited protobuf and the two requests
  a Prometheus server sends (its default Accept, and with protobuf
  negotiation on; both with gzip) over one sequential keep-alive client,
  next to `floor_reader`'s CPU per iteration (the /proc reads that one
  gather must make whatever the server around it costs) and to nginx's CPU
  for the same bytes, gzipped as the service gzips them. Every kind, the
  floor's too, is warmed up first, then measured once per round over
  --rounds rounds in an order that turns each round (bench/rounds.py): each
  figure is a median with its spread (min..max), each difference is taken
  round by round and reads as none when it is within the spread;
- scrapes per second and p50/p99 latency under wrk with 4 and 16 keep-alive
  clients, and the same for nginx serving the captured exposition as a static
  file (uncompressed, as the wrk clients ask for nothing else);
- RSS and private memory idle, and per idle keep-alive connection; where
  the idle RSS is, mapping by mapping (smaps), and the executable's sections;
- the time from exec to the first 200 on /metrics;
- descriptors, threads and RSS before and after connection churn and after
  100,000 scrapes.

Progress goes to standard error, one table to standard output. Every process
started here is stopped by pid. Figures on a loaded machine are noisy: the
table says how loaded it was."""

import argparse
import os
import re
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import zlib

from rounds import Spread, difference, difference_text, interleaved

MIB = 1 << 20
PLAIN = {}
GZIP = {"Accept-Encoding": "gzip"}
DELIMITED = {"Accept": "application/vnd.google.protobuf; "
                       "proto=io.prometheus.client.MetricFamily; encoding=delimited"}
# What a Prometheus server sends, byte for byte. Its default Accept lists
# OpenMetrics first, which the service does not offer: negotiation settles on
# text 0.0.4, with the escaping the first range named (allow-utf-8). Older
# 2.x servers sent "application/openmetrics-text;version=1.0.0,application/
# openmetrics-text;version=0.0.1;q=0.75,text/plain;version=0.0.4;q=0.5,*/*;
# q=0.1", which ends in the same text with the default escaping.
PROMETHEUS = {
    "Accept": "application/openmetrics-text;version=1.0.0;escaping=allow-utf-8;q=0.6,"
              "application/openmetrics-text;version=0.0.1;q=0.5,"
              "text/plain;version=1.0.0;escaping=allow-utf-8;q=0.4,"
              "text/plain;version=0.0.4;q=0.3,*/*;q=0.2",
    "Accept-Encoding": "gzip",
}
# With protobuf negotiation on, the delimited format comes first and wins.
PROMETHEUS_PROTO = {
    "Accept": "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
              "encoding=delimited;q=0.5,application/openmetrics-text;version=1.0.0;q=0.4,"
              "application/openmetrics-text;version=0.0.1;q=0.3,"
              "text/plain;version=0.0.4;q=0.2,*/*;q=0.1",
    "Accept-Encoding": "gzip",
}


class Kind:
    """One kind of scrape: its request headers, the body format and coding
    the answer must have, and its target as µs over the floor or over a
    plain scrape."""

    def __init__(self, name, headers, body, gzip, base, slack):
        self.name, self.headers, self.body, self.gzip = name, headers, body, gzip
        self.base, self.slack = base, slack


CONTENT_TYPES = {"text": b"text/plain; version=0.0.4", "delimited": b"encoding=delimited"}
FORMATS = [
    Kind("plain", PLAIN, "text", False, "floor", 20),
    Kind("gzip", GZIP, "text", True, "plain", 10),
    Kind("delimited", DELIMITED, "delimited", False, "floor", 25),
    Kind("prometheus", PROMETHEUS, "text", True, "plain", 15),
    Kind("prometheus-proto", PROMETHEUS_PROTO, "delimited", True, "plain", 15),
]
# The compression level the service uses (src/handler/gzip.cpp), which
# nginx is given for the same bytes.
GZIP_LEVEL = 1


def log(msg):
    print(f"scrape_cost: {msg}", file=sys.stderr, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---- the process seen from /proc ------------------------------------------

def cpu_ns(pid):
    """Nanoseconds on a CPU of the process's threads, from their schedstat:
    exact, where /proc/PID/stat counts clock ticks of 10 ms."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        except (OSError, IndexError, ValueError):
            pass
    return total


def status_value(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def private_kib(pid):
    """Memory that is the process's own and could not be dropped and read back
    from the executable: dirty pages. The clean pages of a static executable
    are private too, as nothing else maps them, but they are a cache of the
    file, not a cost of the process."""
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Private_Dirty:"):
                return int(line.split()[1])
    return 0


def rss_by_mapping(pid, binary):
    """Resident KiB of each kind of mapping: the executable's code, read-only
    data and writable data (by the segment's permissions), heap, stacks and
    other anonymous memory."""
    binary = os.path.realpath(binary)
    kinds = {"r-xp": "code", "r--p": "read-only data", "rw-p": "data"}
    out, kind = {}, None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            fields = line.split()
            if re.match(r"^[0-9a-f]+-[0-9a-f]+$", fields[0]):
                path = fields[5] if len(fields) > 5 else ""
                if path == binary:
                    kind = "executable " + kinds.get(fields[1], fields[1])
                elif path in ("[heap]", "[stack]", "[vdso]", "[vvar]"):
                    kind = path.strip("[]")
                else:
                    kind = "anonymous" if not path else "other files"
            elif fields[0] == "Rss:":
                out[kind] = out.get(kind, 0) + int(fields[1])
    return out


def section_sizes(binary):
    """Bytes of the executable's allocated sections, from `size -A`."""
    text = subprocess.run(["size", "-A", binary], capture_output=True, text=True,
                          check=True).stdout
    sizes = {}
    for line in text.splitlines():
        fields = line.split()
        if len(fields) == 3 and fields[0].startswith(".") and fields[1].isdigit():
            sizes[fields[0]] = int(fields[1])
    return sizes


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def snapshot(pid):
    return {"fds": fd_count(pid), "threads": status_value(pid, "Threads"),
            "rss": status_value(pid, "VmRSS")}


def settled_snapshot(pid, fds_at_most=None, timeout=2.0):
    """A snapshot once the service has closed its side of the connections
    that just ended: the descriptor count at most `fds_at_most` if given,
    and unchanged for 100 ms (or after `timeout`)."""
    deadline = time.monotonic() + timeout
    last, since = fd_count(pid), time.monotonic()
    while time.monotonic() < deadline:
        time.sleep(0.01)
        now = fd_count(pid)
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= 0.1 and (fds_at_most is None or now <= fds_at_most):
            break
    return snapshot(pid)


# ---- a small raw HTTP/1.1 client -------------------------------------------

def request_bytes(port, headers, path="/metrics"):
    lines = [f"GET {path} HTTP/1.1", f"Host: 127.0.0.1:{port}"]
    lines += [f"{k}: {v}" for k, v in headers.items()]
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


class Client:
    """One keep-alive connection that reads exactly one response per request:
    Content-Length or chunked framing."""

    def __init__(self, port, timeout=10):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""

    def close(self):
        self.sock.close()

    def get(self, request):
        self.sock.sendall(request)
        return self._response()

    def _fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise ConnectionError("connection closed mid-response")
        self.buf += data

    def _take(self, n):
        while len(self.buf) < n:
            self._fill()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def _line(self):
        while (nl := self.buf.find(b"\r\n")) < 0:
            self._fill()
        out, self.buf = self.buf[:nl], self.buf[nl + 2:]
        return out

    def _response(self):
        while (end := self.buf.find(b"\r\n\r\n")) < 0:
            self._fill()
        head, self.buf = self.buf[:end].lower(), self.buf[end + 4:]
        status = int(head[9:12])
        if (i := head.find(b"\r\ncontent-length:")) >= 0:
            n = int(head[i + 17:].split(b"\r\n", 1)[0])
            return status, head, self._take(n)
        if b"\r\ntransfer-encoding: chunked" in head:
            return status, head, self._chunked()
        return status, head, b""

    def _chunked(self):
        parts = []
        while (size := int(self._line().split(b";")[0], 16)) > 0:
            parts.append(self._take(size + 2)[:-2])
        while self._line():  # trailers, then the blank line
            pass
        return b"".join(parts)


def one_scrape(port, headers):
    c = Client(port)
    try:
        return c.get(request_bytes(port, headers))
    finally:
        c.close()


# ---- processes started here --------------------------------------------------

class Service:
    """One tq-vaskory on a free loopback port, stopped by pid."""

    def __init__(self, binary, tmp):
        self.port = free_port()
        self.config = os.path.join(tmp, f"tq-vaskory-{self.port}.yml")
        with open(self.config, "w") as f:
            f.write(f'vaskory:\n  listen_addr: "127.0.0.1:{self.port}"\n'
                    "  log_level: error\n  march_interval: 3600\n")
        self.started = time.perf_counter()
        self.proc = subprocess.Popen([binary, "-config", self.config], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.pid = self.proc.pid

    def first_200(self, timeout=10.0):
        """Seconds from Popen to the first 200 on /metrics: connect is polled
        in a tight loop."""
        req = request_bytes(self.port, PLAIN)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"tq-vaskory exited with {self.proc.returncode}")
            try:
                c = Client(self.port, timeout=timeout)
            except OSError:
                continue
            try:
                if c.get(req)[0] == 200:
                    return time.perf_counter() - self.started
            except OSError:
                pass
            finally:
                c.close()
        raise RuntimeError(f"no 200 from port {self.port} within {timeout} s")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


NGINX_PATHS = {"text": "/metrics", "delimited": "/metrics.pb"}


class Nginx:
    """nginx in the foreground, one process, serving each of `bodies`
    ({body format: bytes}) at its own path (NGINX_PATHS), gzipped at the
    service's level when the request asks for it."""

    def __init__(self, tmp, bodies):
        self.dir = os.path.join(tmp, "nginx")
        os.makedirs(os.path.join(self.dir, "www"))
        for kind, body in bodies.items():
            with open(os.path.join(self.dir, "www", NGINX_PATHS[kind].lstrip("/")), "wb") as f:
                f.write(body)
        self.port = free_port()
        conf = os.path.join(self.dir, "nginx.conf")
        with open(conf, "w") as f:
            f.write(self._config())
        self.proc = subprocess.Popen(
            ["nginx", "-p", self.dir + "/", "-c", conf, "-e", os.path.join(self.dir, "error.log")],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def _config(self):
        d = self.dir
        temps = "\n".join(f"  {k}_temp_path {d}/{k}_temp;"
                          for k in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        return f"""daemon off;
master_process off;
worker_processes 1;
pid {d}/nginx.pid;
error_log {d}/error.log error;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  sendfile on;
  keepalive_requests 100000000;
  keepalive_timeout 75s;
  types {{ }}
  default_type "text/plain; version=0.0.4; charset=utf-8";
  gzip on;
  gzip_comp_level {GZIP_LEVEL};
  gzip_min_length 0;
  gzip_types *;
{temps}
  server {{
    listen 127.0.0.1:{self.port};
    root {d}/www;
  }}
}}
"""

    @property
    def pid(self):
        return self.proc.pid

    def wait_ready(self, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"nginx exited with {self.proc.returncode}: "
                                   + self._error_log())
            try:
                if one_scrape(self.port, PLAIN)[0] == 200:
                    return
            except OSError:
                time.sleep(0.01)
        raise RuntimeError("nginx did not serve /metrics: " + self._error_log())

    def _error_log(self):
        try:
            with open(os.path.join(self.dir, "error.log")) as f:
                return f.read()[-500:]
        except OSError:
            return ""

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


# ---- the phases ---------------------------------------------------------------

def floor_us(build_dir, iterations):
    """µs of CPU per iteration of floor_reader, one run."""
    r = subprocess.run([os.path.join(build_dir, "floor_reader"), str(iterations)],
                       capture_output=True, text=True, timeout=120, check=True)
    return float(r.stdout.strip())


def header_value(head, name):
    for line in head.split(b"\r\n")[1:]:
        key, _, value = line.partition(b":")
        if key.strip() == name:
            return value.strip().decode()
    return ""


def check_body(kind, head, body):
    """The warm-up response must be what the kind promises; returns the body
    inflated."""
    if not body:
        raise RuntimeError(f"{kind.name}: empty body")
    if CONTENT_TYPES[kind.body] not in head:
        raise RuntimeError(f"{kind.name}: Content-Type {header_value(head, b'content-type')}")
    if kind.gzip != (b"content-encoding: gzip" in head):
        raise RuntimeError(f"{kind.name}: Content-Encoding "
                           f"{header_value(head, b'content-encoding') or 'none'}")
    return zlib.decompress(body, 16 + zlib.MAX_WBITS) if kind.gzip else body


def warm_up(svc):
    """One checked scrape of each kind. Returns the uncompressed body of each
    body format, for nginx, and what each kind was answered."""
    captured, answers = {}, {}
    for kind in FORMATS:
        status, head, body = one_scrape(svc.port, kind.headers)
        if status != 200:
            raise RuntimeError(f"{kind.name}: status {status}")
        inflated = check_body(kind, head, body)
        if not kind.gzip:
            captured[kind.body] = body
        answers[kind.name] = (header_value(head, b"content-type"),
                              header_value(head, b"content-encoding") or "identity",
                              len(body), len(inflated))
    return captured, answers


def cpu_per_scrape(svc, headers, count, max_seconds, path="/metrics"):
    """(µs of service CPU per scrape, scrapes per second, scrapes done) over
    one keep-alive connection; stops early after `max_seconds`. svc needs a
    `port` and a `pid`."""
    req = request_bytes(svc.port, headers, path)
    c = Client(svc.port)
    done = 0
    try:
        ns0, t0 = cpu_ns(svc.pid), time.perf_counter()
        deadline = t0 + max_seconds
        while done < count and (done % 100 or time.perf_counter() < deadline):
            status, _, body = c.get(req)
            if status != 200 or not body:
                raise RuntimeError(f"scrape answered {status}, {len(body)} bytes")
            done += 1
        ns1, t1 = cpu_ns(svc.pid), time.perf_counter()
    finally:
        c.close()
    return (ns1 - ns0) / 1e3 / done, done / (t1 - t0), done


def churn(svc, count):
    req = request_bytes(svc.port, PLAIN)
    for _ in range(count):
        c = Client(svc.port)
        try:
            if c.get(req)[0] != 200:
                raise RuntimeError("churn scrape not answered 200")
        finally:
            c.close()


def idle_connections(svc, count):
    """(RSS KiB, private KiB) added per idle keep-alive connection."""
    base = settled_snapshot(svc.pid)
    rss0, priv0 = base["rss"], private_kib(svc.pid)
    req = request_bytes(svc.port, PLAIN)
    clients = []
    try:
        for _ in range(count):
            clients.append(Client(svc.port))
            if clients[-1].get(req)[0] != 200:
                raise RuntimeError("idle-connection scrape not answered 200")
        time.sleep(0.2)
        rss1, priv1 = status_value(svc.pid, "VmRSS"), private_kib(svc.pid)
    finally:
        for c in clients:
            c.close()
    return (rss1 - rss0) / count, (priv1 - priv0) / count


UNITS = {"us": 1e-3, "ms": 1.0, "s": 1e3}


def parse_wrk(text):
    """{'rps', 'p50', 'p99' (ms), 'requests', 'errors'} from wrk --latency."""
    out = {"errors": 0}
    for line in text.splitlines():
        if m := re.match(r"\s*(50|99)%\s+([\d.]+)(us|ms|s)\s*$", line):
            out["p" + m.group(1)] = float(m.group(2)) * UNITS[m.group(3)]
        elif m := re.match(r"\s*Requests/sec:\s+([\d.]+)", line):
            out["rps"] = float(m.group(1))
        elif m := re.match(r"\s*(\d+) requests in", line):
            out["requests"] = int(m.group(1))
        elif m := re.match(r"\s*Non-2xx or 3xx responses:\s+(\d+)", line):
            out["errors"] += int(m.group(1))
        elif m := re.match(r"\s*Socket errors:(.*)", line):
            out["errors"] += sum(int(n) for n in re.findall(r"\d+", m.group(1)))
    if not {"rps", "p50", "p99"} <= out.keys():
        raise RuntimeError("unreadable wrk output:\n" + text)
    return out


def wrk(pid, port, clients, seconds):
    """wrk's figures, and the server's CPU per request in µs as 'cpu'."""
    url = f"http://127.0.0.1:{port}/metrics"
    ns0 = cpu_ns(pid)
    r = subprocess.run(["wrk", "-t", str(clients), "-c", str(clients), "-d", f"{seconds}s",
                        "--latency", url], capture_output=True, text=True, timeout=seconds + 30)
    ns = cpu_ns(pid) - ns0
    if r.returncode != 0:
        raise RuntimeError(f"wrk failed: {r.stderr.strip()}")
    out = parse_wrk(r.stdout)
    out["cpu"] = ns / 1e3 / max(1, out.get("requests", 0))
    return out


def exec_to_first_200(binary, tmp, starts):
    times = []
    for _ in range(starts):
        svc = Service(binary, tmp)
        try:
            times.append(svc.first_200() * 1e3)
        finally:
            svc.stop()
    return statistics.median(times), min(times), max(times)


# ---- the table -------------------------------------------------------------------

class Table:
    def __init__(self):
        self.rows = []

    def add(self, metric, value, target="", ok=None):
        mark = "" if ok is None else ("ok" if ok else "NO")
        self.rows.append((metric, value, target, mark))

    def print(self, summary):
        head = ("metric", "value", "target", "ok?")
        widths = [max(len(r[i]) for r in self.rows + [head]) for i in range(4)]
        fmt = lambda r: "| " + " | ".join(c.ljust(w) for c, w in zip(r, widths)) + " |"
        print(fmt(head))
        print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
        for r in self.rows:
            print(fmt(r))
        print(summary)


def growth(before, after, rss_slack):
    value = (f"fds {before['fds']}→{after['fds']}, threads {before['threads']}→"
             f"{after['threads']}, RSS {before['rss']}→{after['rss']} KiB")
    ok = (after["fds"] <= before["fds"] and after["threads"] <= before["threads"]
          and after["rss"] - before["rss"] <= rss_slack)
    return value, ok


def loadavg():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def raise_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard == resource.RLIM_INFINITY or soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


KINDS = {kind.name: kind for kind in FORMATS}


def rounds_of(server, args, with_floor, path_of=lambda kind: "/metrics"):
    """CPU per scrape of every kind on server (and the floor's, if asked):
    {name: [µs per round]}, the scrapes per second of each kind's rounds,
    and the scrapes made, warm-up included."""
    per_round = max(1, args.scrapes // args.rounds)
    bound = args.max_seconds / args.rounds
    rates, made = {}, [0]

    def scrapes(name, count):
        kind = KINDS[name]
        cpu, rate, done = cpu_per_scrape(server, kind.headers, count, bound, path_of(kind))
        made[0] += done
        return cpu, rate

    def warm_up(name):
        if name == "floor":
            floor_us(args.build_dir, max(1, args.floor_iterations // args.rounds))
        else:
            scrapes(name, args.warm_up)

    def measure(name):
        if name == "floor":
            return floor_us(args.build_dir, max(1, args.floor_iterations // args.rounds))
        cpu, rate = scrapes(name, per_round)
        rates.setdefault(name, []).append(rate)
        return cpu

    names = (["floor"] if with_floor else []) + list(KINDS)
    log(f"{args.warm_up} scrapes of each kind to warm up, then {args.rounds} rounds of "
        f"{per_round} of each, interleaved (at most {bound:.0f} s a kind a round)")
    figures = interleaved(names, args.rounds, measure, warm_up)
    return figures, {name: Spread(r) for name, r in rates.items()}, made[0]


def sequential_and_churn(svc, args, r):
    """CPU per scrape of each format, against the floor, which also makes the
    scrapes the growth check counts; then connections that come and go."""
    before = settled_snapshot(svc.pid)
    r["cpu"], r["seq"], r["scrapes_total"] = rounds_of(svc, args, with_floor=True)
    r["growth"] = (before, settled_snapshot(svc.pid, before["fds"]))

    log(f"{args.churn} connections, one scrape each")
    before = settled_snapshot(svc.pid)
    churn(svc, args.churn)
    r["churn"] = (before, settled_snapshot(svc.pid, before["fds"]))


def measure(args, tmp):
    binary = os.path.join(args.build_dir, "tq-vaskory")
    r = {"load0": loadavg(), "sections": section_sizes(binary),
         "file_size": os.path.getsize(binary)}

    svc = Service(binary, tmp)
    nginx = None
    try:
        svc.first_200()
        time.sleep(0.3)
        r["rss_idle"], r["priv_idle"] = status_value(svc.pid, "VmRSS"), private_kib(svc.pid)
        r["rss_map"] = rss_by_mapping(svc.pid, binary)
        bodies, r["answers"] = warm_up(svc)

        sequential_and_churn(svc, args, r)
        n = min(args.idle, raise_fd_limit() - 64)
        log(f"{n} idle keep-alive connections")
        r["idle_n"] = n
        r["per_conn_rss"], r["per_conn_priv"] = idle_connections(svc, n)

        for clients in (4, 16):
            log(f"wrk {clients} clients on tq-vaskory, {args.wrk_seconds} s")
            r[f"svc{clients}"] = wrk(svc.pid, svc.port, clients, args.wrk_seconds)

        nginx = Nginx(tmp, bodies)
        nginx.wait_ready()
        log("the same requests on nginx")
        r["ngx"], _, _ = rounds_of(nginx, args, with_floor=False,
                                   path_of=lambda kind: NGINX_PATHS[kind.body])
        for clients in (4, 16):
            log(f"wrk {clients} clients on nginx, {args.wrk_seconds} s")
            r[f"ngx{clients}"] = wrk(nginx.proc.pid, nginx.port, clients, args.wrk_seconds)
    finally:
        if nginx:
            nginx.stop()
        svc.stop()

    log(f"exec to first 200, {args.starts} starts")
    r["exec"] = exec_to_first_200(binary, tmp, args.starts)
    r["load1"] = loadavg()
    return r


def fill(table, r, args):
    cpu = r["cpu"]
    floor = Spread(cpu["floor"])
    table.add("machine load (1-min avg) start → end",
              f"{r['load0']:.1f} → {r['load1']:.1f} on {os.cpu_count()} CPUs",
              "quiet (< 0.5)", r["load0"] < 0.5 and r["load1"] < 0.5)
    table.add("CPU figures: median (min..max) of rounds",
              f"{args.rounds} rounds, each kind once a round in a turning order, "
              f"after {args.warm_up} scrapes of each to warm up; a difference is taken "
              "round by round, ≈ 0 when within the spread")
    table.add("floor: one gather's /proc reads (floor_reader)", f"{floor.text(1, ' µs')} CPU")
    for kind in FORMATS:
        ctype, coding, size, inflated = r["answers"][kind.name]
        table.add(f"answer to {kind.name}", f"{ctype}; {coding}; {size} B"
                  + (f" ({inflated} B inflated)" if size != inflated else ""))
    # What serving the same bytes over the same keep-alive connection costs a
    # lean static server (gzipping them at the service's level where asked):
    # the socket's share of a scrape, which the floor reader never pays.
    for kind in FORMATS:
        own, http = Spread(cpu[kind.name]), Spread(r["ngx"][kind.name])
        over = {base: difference(cpu[kind.name], cpu[base]) for base in ("floor", "plain")}
        vs_plain = "" if kind.name == "plain" else f" = plain {difference_text(over['plain'])}"
        table.add(f"CPU per scrape, {kind.name} (1 client, keep-alive)",
                  f"{own.text(1, ' µs')} = floor {difference_text(over['floor'])}{vs_plain}; "
                  f"nginx {http.text(1, ' µs')}, floor + nginx + "
                  f"{own.median - floor.median - http.median:.1f} µs "
                  f"({r['seq'][kind.name].median:.0f}/s)",
                  f"≤ {kind.base} + {kind.slack} µs", over[kind.base].median <= kind.slack)
    for clients in (4, 16):
        s, n = r[f"svc{clients}"], r[f"ngx{clients}"]
        errors = (f"; errors {s['errors']} ({n['errors']})" if s["errors"] or n["errors"]
                  else "")
        table.add(f"scrapes/s, {clients} clients (nginx)",
                  f"{s['rps']:.0f}, {s['cpu']:.0f} µs CPU each ({n['rps']:.0f}, "
                  f"{n['cpu']:.0f} µs){errors}")
        target, ok = ("", None)
        if clients == 4:
            target = f"p99 ≤ 1.5 × nginx p99 ({1.5 * n['p99']:.2f} ms)"
            ok = s["p99"] <= 1.5 * n["p99"]
        table.add(f"p50 / p99, {clients} clients (nginx)",
                  f"{s['p50']:.3f} / {s['p99']:.3f} ms ({n['p50']:.3f} / {n['p99']:.3f} ms)",
                  target, ok)
    table.add("RSS idle after start (and one scrape)", f"{r['rss_idle'] / 1024:.2f} MiB",
              "≤ 2.5 MiB", r["rss_idle"] <= 2.5 * 1024)
    table.add("  of which (smaps Rss)", ", ".join(
        f"{k} {v}" for k, v in sorted(r["rss_map"].items(), key=lambda kv: -kv[1]) if v) + " KiB")
    sec = r["sections"]
    code = sum(v for k, v in sec.items() if k in (".text", ".init", ".fini", ".plt", ".iplt"))
    ro = sum(v for k, v in sec.items()
             if k in (".rodata", ".eh_frame", ".eh_frame_hdr", ".gcc_except_table"))
    table.add("executable: file / code / read-only data",
              f"{r['file_size'] / 1e6:.2f} / {code / 1e6:.2f} / {ro / 1e6:.2f} MB")
    table.add("private idle after start (and one scrape)", f"{r['priv_idle']} KiB", "≤ 256 KiB",
              r["priv_idle"] <= 256)
    table.add(f"RSS / private per idle connection ({r['idle_n']} open)",
              f"{r['per_conn_rss']:.2f} / {r['per_conn_priv']:.2f} KiB", "≤ 2 KiB",
              max(r["per_conn_rss"], r["per_conn_priv"]) <= 2)
    med, lo, hi = r["exec"]
    table.add(f"exec to first 200, median of {args.starts}",
              f"{med:.2f} ms (min {lo:.2f}, max {hi:.2f})", "≤ 10 ms", med <= 10)
    value, ok = growth(*r["churn"], rss_slack=float("inf"))
    table.add(f"after {args.churn} connections came and went", value.rsplit(", RSS", 1)[0],
              "no growth of fds, threads", ok)
    value, ok = growth(*r["growth"], rss_slack=256)
    planned = len(FORMATS) * (args.warm_up + args.scrapes // args.rounds * args.rounds)
    short = " (cut short by --max-seconds)" if r["scrapes_total"] < planned else ""
    table.add(f"after {r['scrapes_total']} scrapes{short}", value,
              "no growth (RSS within 256 KiB)", ok)


def summary(r):
    cpu = r["cpu"]
    parts = []
    for kind in FORMATS:
        over = difference(cpu[kind.name], cpu["floor"])
        times = statistics.median(cpu[kind.name]) / statistics.median(cpu["floor"])
        parts.append(f"{kind.name} = floor {difference_text(over, 0)} ({times:.1f}× floor)")
    parts.append(f"p99(4) = {r['svc4']['p99'] / r['ngx4']['p99']:.1f}× nginx")
    parts.append(f"RSS idle {r['rss_idle'] / 1024:.2f} MiB")
    parts.append(f"executable {r['file_size'] / 1e6:.2f} MB")
    parts.append(f"exec {r['exec'][0]:.1f} ms")
    return "summary: " + ", ".join(parts)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("build_dir", help="Release build with tq-vaskory and floor_reader")
    ap.add_argument("--scrapes", type=int, default=20000,
                    help=f"sequential scrapes per kind ({len(FORMATS)} kinds), over all rounds")
    ap.add_argument("--rounds", type=int, default=5,
                    help="rounds, each measuring every kind once, in a turning order")
    ap.add_argument("--warm-up", type=int, default=1000,
                    help="scrapes of each kind before the first round, not counted")
    ap.add_argument("--max-seconds", type=float, default=40,
                    help="bound on each format's sequential scrapes, over all rounds")
    ap.add_argument("--floor-iterations", type=int, default=20000,
                    help="floor_reader's iterations, over all rounds")
    ap.add_argument("--churn", type=int, default=10000, help="connections that come and go")
    ap.add_argument("--idle", type=int, default=1000, help="idle keep-alive connections")
    ap.add_argument("--wrk-seconds", type=int, default=5)
    ap.add_argument("--starts", type=int, default=20, help="starts timed to the first 200")
    args = ap.parse_args()
    # A freshly linked executable's pages are dirty in the page cache until
    # written back, and would count as the process's own dirty memory.
    os.sync()

    for tool in ("wrk", "nginx"):
        if not shutil.which(tool, path=os.environ.get("PATH", "") + ":/usr/sbin"):
            sys.exit(f"scrape_cost: {tool} not found (Debian packages wrk and nginx)")
    os.environ["PATH"] = os.environ.get("PATH", "") + ":/usr/sbin"
    raise_fd_limit()
    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="scrape-cost-") as tmp:
        try:
            r = measure(args, tmp)
        except (RuntimeError, OSError, subprocess.SubprocessError) as e:
            sys.exit(f"scrape_cost: {e}")
    log(f"done in {time.monotonic() - started:.0f} s")
    table = Table()
    fill(table, r, args)
    table.print(summary(r))


if __name__ == "__main__":
    sys.exit(main())
