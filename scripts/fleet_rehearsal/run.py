"""What every part of a rehearsal shares: its lines of output and the
failure that ends it, its clock with the run's deadline, and the processes
and ports of this machine."""

import os
import socket
import subprocess
import time
import urllib.request
from pathlib import Path

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


class Failure(Exception):
    pass


def say(text):
    print(text, flush=True)


def ok(text):
    say(f"ok   {text}")


def mib(n):
    return f"{n / (1 << 20):.1f} MiB"


class Clock:
    def __init__(self, budget):
        self.start = time.monotonic()
        self.end = self.start + budget

    def elapsed(self):
        return time.monotonic() - self.start

    def wait_for(self, pred, what, timeout):
        deadline = min(time.monotonic() + timeout, self.end)
        while time.monotonic() < deadline:
            try:
                value = pred()
                if value:
                    return value
            except OSError:
                pass
            time.sleep(0.25)
        raise Failure(f"timed out waiting for {what}")


def free_ports(n):
    """n distinct free loopback ports, all held until every one is chosen."""
    socks = []
    try:
        for _ in range(n):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind(("127.0.0.1", 0))
            socks.append(s)
        return [s.getsockname()[1] for s in socks]
    finally:
        for s in socks:
            s.close()


def get(url, timeout=5):
    with urllib.request.urlopen(url, timeout=timeout) as r:
        return r.status, r.read()


def stop_process(proc, sig):
    if proc.poll() is None:
        proc.send_signal(sig)
        try:
            proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def proc_figures(pid):
    """(CPU seconds, RSS bytes, peak RSS bytes) of one process from /proc."""
    stat = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    cpu = (int(stat[11]) + int(stat[12])) / CLOCK_TICKS
    status = dict(line.split(":", 1) for line in Path(f"/proc/{pid}/status").read_text().splitlines())
    kib = lambda key: int(status[key].split()[0]) * 1024  # noqa: E731
    return cpu, kib("VmRSS"), kib("VmHWM")
