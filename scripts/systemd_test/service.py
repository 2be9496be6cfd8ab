"""The packaged service inside a booted root, as the host sees it: its unit's
properties, its files, its endpoint on a free loopback port, its journal."""

import hashlib
import json
import socket
import time
import urllib.request

from .report import expect, say, wait_for


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def answers(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=2).close()
        return True
    except OSError:
        return False


def digest(main, fragments):
    """config_sha256: the main file's bytes, then each fragment's base name and
    bytes, in ascending byte order of the fragment paths; 12 hex digits."""
    h = hashlib.sha256(main)
    for name in sorted(fragments, key=lambda n: n.encode()):
        h.update(name.encode() + fragments[name])
    return h.hexdigest()[:12]


def scrape(port):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=10) as r:
        return r.read().decode()


def samples(text):
    """{family: [(labels, value)]} from a text exposition of gauges and counters."""
    out = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        series, value = line.rsplit(" ", 1)
        name, _, rest = series.partition("{")
        labels = {}
        for pair in filter(None, rest.rstrip("}").split('",')):
            key, _, val = pair.partition('="')
            labels[key] = val.rstrip('"')
        out.setdefault(name, []).append((labels, float(value)))
    return out


def value(m, name):
    return m[name][0][1]


def sane_values(m, want):
    """Every family of the exposition, each with what its value must be here."""
    now = time.time()
    max_fds = value(m, "process_max_fds")
    rss = value(m, "process_resident_memory_bytes")
    info = m["vaskory_config_info"][0][0]
    build = m["vaskory_build_info"][0][0]
    return {
        "vaskory_build_info": build.get("version") == want["version"] and
        build.get("revision") == want["revision"],
        "vaskory_config_info": info == {"cohort": want["cohort"], "config_sha256": want["sha"],
                                        "generation": str(want["generation"]), "source": "file"},
        "vaskory_config_generation": value(m, "vaskory_config_generation") == want["generation"],
        "vaskory_config_load_success": value(m, "vaskory_config_load_success") == 1,
        "vaskory_config_load_failures_total": value(m, "vaskory_config_load_failures_total") == 0,
        "vaskory_config_last_load_timestamp_seconds":
            want["loaded_after"] - 1 <= value(m, "vaskory_config_last_load_timestamp_seconds") <= now,
        "vaskory_config_pending_restart": value(m, "vaskory_config_pending_restart") == 0,
        "vaskory_config_fragments": value(m, "vaskory_config_fragments") == want["fragments"],
        "vaskory_config_file_mtime_seconds":
            value(m, "vaskory_config_file_mtime_seconds") == want["mtime"],
        "vaskory_march_total": value(m, "vaskory_march_total") >= 1,
        "vaskory_march_interval_seconds": value(m, "vaskory_march_interval_seconds") == 1,
        "vaskory_blocked": value(m, "vaskory_blocked") == 0,
        "process_cpu_seconds_total": 0 <= value(m, "process_cpu_seconds_total") < 60,
        "process_open_fds": 3 <= value(m, "process_open_fds") < max_fds,
        # The service raises its soft limit to the hard one, LimitNOFILE of the
        # unit, which the manager can grant only up to its own hard limit on a
        # host that withholds CAP_SYS_RESOURCE.
        "process_max_fds": max_fds == want["max_fds"],
        "process_resident_memory_bytes": 1 << 20 <= rss <= 256 << 20,
        "process_virtual_memory_bytes": value(m, "process_virtual_memory_bytes") >= rss,
        "process_virtual_memory_max_bytes": value(m, "process_virtual_memory_max_bytes") > 0,
        "process_start_time_seconds":
            abs(value(m, "process_start_time_seconds") - want["started"]) <= 2,
        "process_network_receive_bytes_total":
            value(m, "process_network_receive_bytes_total") > 0,
        "process_network_transmit_bytes_total":
            value(m, "process_network_transmit_bytes_total") > 0,
    }


def check_exposition(m, want, when):
    verdicts = sane_values(m, want)
    expect(set(m) == set(verdicts), f"{when}: all {len(verdicts)} metric families exposed",
           f"missing {sorted(set(verdicts) - set(m))}, unexpected {sorted(set(m) - set(verdicts))}")
    bad = {k: m[k] for k, good in verdicts.items() if not good}
    expect(not bad, f"{when}: every family has a sane value, process metrics included",
           repr(bad))


class Service:
    """The packaged service inside the booted root."""

    MAIN = "/etc/tq-vaskory/tq-vaskory.yml"
    CONF_D = "/etc/tq-vaskory/conf.d"

    def __init__(self, box, port, version, revision):
        self.box, self.port = box, port
        self.want = {"version": version, "revision": revision, "cohort": "systemd-test"}

    def moved(self, port):
        """The same service, to be found on another port."""
        return Service(self.box, port, self.want["version"], self.want["revision"])

    def write(self, inside, text):
        self.box.path(inside).write_text(text)

    def show(self, *props):
        out = self.box.run_ok(["systemctl", "show", "--timestamp=unix",
                               *[f"-p{p}" for p in props], "tq-vaskory"])
        return dict(line.split("=", 1) for line in out.splitlines())

    def files(self):
        main = self.box.path(self.MAIN).read_bytes()
        frags = {p.name: p.read_bytes() for p in self.box.path(self.CONF_D).glob("*.yml")}
        return main, frags

    def running_digest(self):
        return digest(*self.files())

    def expected(self, generation, loaded_after):
        main, frags = self.files()
        shown = self.show("ExecMainStartTimestamp", "LimitNOFILE")
        started = int(shown["ExecMainStartTimestamp"].lstrip("@"))
        max_fds = min(int(shown["LimitNOFILE"]), self.box.hard_nofile())
        return {**self.want, "generation": generation, "sha": digest(main, frags),
                "max_fds": max_fds,
                "fragments": len(frags), "loaded_after": int(loaded_after),
                "mtime": int(self.box.path(self.MAIN).stat().st_mtime), "started": started}

    def metrics(self):
        return samples(scrape(self.port))

    def main_text(self, generation, interval=1):
        return (f"vaskory:\n  march_interval: {interval}\n  generation: {generation}\n"
                f"  cohort: {self.want['cohort']}\n  listen_addr: \"127.0.0.1:{self.port}\"\n")

    def ticking(self, what):
        """The first scrape with a heartbeat tick."""
        return wait_for(lambda: (lambda m: value(m, "vaskory_march_total") >= 1 and m)(
            self.metrics()), what)

    def status_shows(self, want, when):
        """The unit's status text, as the service last notified it, is want;
        systemctl status shows it."""
        got = self.show("StatusText")["StatusText"]
        expect(got == want, f"{when}: systemctl status says {want!r}", repr(got))
        shown = self.box.run_ok(["systemctl", "status", "--no-pager", "tq-vaskory"], check=False)
        expect(f'Status: "{want}"' in shown, f"{when}: in systemctl status too", shown[-2000:])

    def journal_entries(self):
        raw = self.box.run_ok(["journalctl", "-u", "tq-vaskory", "-o", "json", "--no-pager"])
        return [json.loads(line) for line in raw.splitlines()]

    def journal_messages(self):
        """The msg of every JSON line the service wrote, with the PID that wrote it."""
        return [(e.get("_PID"), json.loads(e["MESSAGE"])["msg"]) for e in self.journal_entries()
                if isinstance(e.get("MESSAGE"), str) and e["MESSAGE"].startswith('{"time":')]

    def journal_text(self):
        return self.box.run_ok(["journalctl", "-u", "tq-vaskory", "-o", "cat", "--no-pager"])


def show_lines(lines):
    for line in lines:
        say(f"     {line}")

