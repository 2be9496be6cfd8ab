"""The Prometheus servers of a run, on free loopback ports with temporary
storage. Up to 500 instances one server scrapes them all
(examples/prometheus/prometheus.yml); beyond, as many shards as take 500
each (shard.yml, which split the targets by hashmod) and a global server
over them (global.yml), fed by federation or, to compare, by remote write.
Every server runs on a copy of the example configuration with only the
intervals, addresses and shard numbers substituted, plus a job that scrapes
the server itself for the figures, and copies of the example rules whose
`for:` durations are shortened."""

import hashlib
import json
import re
import resource
import signal
import subprocess
import urllib.parse
from pathlib import Path

from .run import Failure, free_ports, get, stop_process

PROM = Path(__file__).resolve().parents[2] / "examples" / "prometheus"
FOR_DURATION = "5s"


def shard_of(target, shards):
    """The shard whose hashmod relabelling keeps this address: the low 64
    bits of its MD5, big-endian, modulo the number of shards."""
    return int.from_bytes(hashlib.md5(target.encode()).digest()[8:], "big") % shards


def substitute(text, *pairs):
    """The example with each text replaced; an example that no longer holds
    one of them stops the run rather than running on something else."""
    for old, new in pairs:
        if old not in text:
            raise Failure(f"the example configuration no longer contains {old!r}")
        text = text.replace(old, new)
    return text


def example(name, interval, port):
    """An example configuration with the rehearsal's intervals, and a last
    job that scrapes the server itself for the figures."""
    text = (PROM / name).read_text()
    if re.search(r"^(?!scrape_configs:)\w", text.split("\nscrape_configs:\n", 1)[-1], re.M):
        raise Failure(f"{name}: scrape_configs is no longer its last key")
    return substitute(text, ("  scrape_interval: 30s\n  evaluation_interval: 30s\n",
                             f"  scrape_interval: {interval}s\n  scrape_timeout: {interval}s\n"
                             f"  evaluation_interval: {interval}s\n")) + (
        f"\n  - job_name: prometheus\n    static_configs:\n"
        f"      - targets: [\"127.0.0.1:{port}\"]\n")


def federated_selector():
    [selector] = re.findall(r"^\s*- '\{__name__=~\"(.+)\"\}'$",
                            (PROM / "global.yml").read_text(), re.M)
    return selector


class Prometheus:
    def __init__(self, name, work, port, config, rule_files, flags=(), files=None):
        self.name, self.url = name, f"http://127.0.0.1:{port}"
        self.dir = work / name
        self.dir.mkdir()
        for file, text in (files or {}).items():
            (self.dir / file).write_text(text)
        for rules in rule_files:
            text = re.sub(r"(?m)^(\s+for: )\S+$", rf"\g<1>{FOR_DURATION}",
                          (PROM / rules).read_text())
            (self.dir / rules).write_text(text)
        (self.dir / "prometheus.yml").write_text(config)
        self.log = open(self.dir / "prometheus.log", "wb")
        self.proc = subprocess.Popen(
            ["prometheus", f"--config.file={self.dir / 'prometheus.yml'}",
             f"--storage.tsdb.path={self.dir / 'data'}",
             f"--web.listen-address=127.0.0.1:{port}", "--storage.tsdb.retention.time=1h",
             *flags],
            cwd=self.dir, stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT,
            preexec_fn=raise_nofile)

    def api(self, path, **params):
        query = f"?{urllib.parse.urlencode(params)}" if params else ""
        status, body = get(f"{self.url}/api/v1/{path}{query}")
        doc = json.loads(body)
        if status != 200 or doc.get("status") != "success":
            raise Failure(f"{self.name} API {path}: {body[:500]!r}")
        return doc["data"]

    def query(self, expr):
        return self.api("query", query=expr)["result"]

    def scalar(self, expr):
        result = self.query(expr)
        return float(result[0]["value"][1]) if result else None

    def alerts(self, name=None):
        return [a for a in self.api("alerts")["alerts"]
                if name is None or a["labels"].get("alertname") == name]

    def ready(self):
        return get(f"{self.url}/-/ready")[0] == 200

    def log_tail(self):
        return (self.dir / "prometheus.log").read_text(errors="replace")[-3000:]

    def stop(self):
        stop_process(self.proc, signal.SIGTERM)
        self.log.close()


def raise_nofile():
    """A shard holds a connection to each of its targets: Prometheus gets the
    hard limit on descriptors, whatever the soft one here."""
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


class Servers:
    """The Prometheus servers of a run: those that scrape the hosts (one, or
    the shards), and the one that sees every host and runs the cohort alerts
    (the same one, or the global server)."""

    def __init__(self, shards, feed, interval):
        self.interval, self.shards, self.feed = interval, shards, feed
        self.all = []

    def launch(self, work, fleet):
        ports = free_ports(self.shards + 1)
        targets = [i.target() for i in fleet]
        if self.shards == 1:
            config = substitute(example("prometheus.yml", self.interval, ports[0]),
                                ("          - 127.0.0.1:8903\n",
                                 "".join(f"          - {t}\n" for t in targets)))
            self.view = self.start("prometheus", work, ports[0], config,
                                   ["rules.yml", "cohorts.yml"])
            self.scrapers = [self.view]
            self.expected = [set(targets)]
            return
        self.expected = [{t for t in targets if shard_of(t, self.shards) == k}
                         for k in range(self.shards)]
        self.view = self.start_global(work, ports[-1], ports[:-1])
        self.scrapers = [self.start_shard(work, k, ports[k], targets, ports[-1])
                         for k in range(self.shards)]

    def start(self, *args, **kwargs):
        server = Prometheus(*args, **kwargs)
        self.all.append(server)
        return server

    def start_shard(self, work, k, port, targets, global_port):
        config = substitute(example("shard.yml", self.interval, port),
                            ('shard: "0"', f'shard: "{k}"'), ('regex: "0"', f'regex: "{k}"'),
                            ("modulus: 2", f"modulus: {self.shards}"))
        if self.feed == "remote-write":
            # The same series federation would carry, sent at least every
            # interval (by default a batch waits up to 5 s to fill).
            config += (f"\nremote_write:\n  - url: http://127.0.0.1:{global_port}/api/v1/write\n"
                       f"    write_relabel_configs:\n      - source_labels: [__name__]\n"
                       f"        regex: '{federated_selector()}'\n        action: keep\n"
                       f"    queue_config:\n      batch_send_deadline: {self.interval}s\n")
        return self.start(f"shard-{k}", work, port, config, ["rules.yml"], files={
            "tq-vaskory-targets.json": json.dumps([{"targets": targets}])})

    def start_global(self, work, port, shard_ports):
        config = example("global.yml", self.interval, port)
        if self.feed == "federate":
            shards = "".join(f"          - 127.0.0.1:{p}\n" for p in shard_ports)
            config = substitute(config, ("          - shard-0.example.net:9090\n"
                                         "          - shard-1.example.net:9090\n", shards))
            flags = ()
        else:
            # Nothing to scrape but itself: the shards write into it.
            head, jobs = config.split("\nscrape_configs:\n", 1)
            config = head + "\nscrape_configs:" + jobs[jobs.index("\n  - job_name: prometheus"):]
            flags = ("--web.enable-remote-write-receiver",)
        return self.start("global", work, port, config, ["cohorts.yml"], flags)

    def stop(self):
        # The shards first: stopping, a shard flushes its remote write queue
        # to a global server still there to take it, not for a minute into
        # nothing.
        for server in reversed(self.all):
            server.stop()

