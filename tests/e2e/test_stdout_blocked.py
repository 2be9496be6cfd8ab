"""Standard output that nobody reads must cost log lines, never service:
reloads, scrapes and stops go on; the last records before an exit still
reach a reader that reads."""

import fcntl
import os
import signal
import subprocess

import pytest

from conftest import BINARY, config_text, free_port, metric, scrape, wait_until

F_SETPIPE_SZ = getattr(fcntl, "F_SETPIPE_SZ", 1031)
RELOADS = 200


def write_config(path, port, generation):
    """Replaces the main file whole, so a reload never reads half of it."""
    tmp = path.with_suffix(".tmp")
    tmp.write_text(config_text(port, generation=generation))
    os.replace(tmp, path)


def generation(port):
    try:
        return metric(port, "vaskory_config_generation")
    except OSError:
        return None


@pytest.fixture
def unread_stdout():
    """A pipe as small as the kernel allows, whose read end the test holds
    and never reads: a few lines fill it."""
    r, w = os.pipe()
    fcntl.fcntl(w, F_SETPIPE_SZ, 4096)
    procs = []

    def _start(args):
        proc = subprocess.Popen([BINARY] + args, stdout=w, stderr=subprocess.DEVNULL)
        procs.append(proc)
        return proc

    yield _start
    for proc in procs:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    os.close(w)
    os.close(r)


def test_unread_stdout_stops_neither_reloads_nor_scrapes_nor_sigterm(unread_stdout, tmp_path):
    port = free_port()
    main = tmp_path / "main.yml"
    write_config(main, port, 0)
    proc = unread_stdout(["-config", str(main)])
    assert wait_until(lambda: generation(port) == "0"), "never served"

    # One confirmed reload per SIGHUP: each logs a line, so the pipe is full
    # long before the last one.
    for gen in range(1, RELOADS + 1):
        write_config(main, port, gen)
        proc.send_signal(signal.SIGHUP)
        assert wait_until(lambda: generation(port) == str(gen), timeout=10), \
            f"reload {gen} not applied (generation {generation(port)})"

    for _ in range(3):
        status, _, _ = scrape(port)
        assert status == 200

    # "shutting down" finds no room: the exit gives it a short while only.
    proc.send_signal(signal.SIGTERM)
    assert proc.wait(timeout=5) == 0


def test_last_record_before_sigterm_reaches_a_reader(start, tmp_path):
    port = free_port()
    main = tmp_path / "main.yml"
    write_config(main, port, 1)
    svc = start(["-config", str(main)])
    svc.wait_record("let's go!")

    for _ in range(RELOADS):
        svc.signal(signal.SIGHUP)
    svc.signal(signal.SIGTERM)
    assert svc.wait_exit(timeout=10) == 0

    records = svc.records()  # every line parses: none torn
    # A reload under way when the stop came may still announce itself after
    # "shutting down"; nothing else can.
    stops = [r for r in records[-2:] if r["msg"] == "shutting down"]
    assert stops, svc.raw_lines()[-3:]
    assert stops[0]["signal"] == "terminated"
