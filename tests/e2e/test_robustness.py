"""The service against hostile files and stuck surroundings: endless files,
stuck reloads, directories named like patterns, descriptor limits, scrapes
racing reloads, reads that go quiet, volumes that swap versions mid-load."""

import hashlib
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import threading
import time

import pytest

from conftest import (EMULATED, HeldFifo, command, config_text, fd_count, free_port, metric,
                      parse_text, scrape, wait_until, waits_on_fifo)

KIB = 1 << 10
MIB = 1 << 20
LIMIT = 1 << 20

# Sanitizer builds link dynamically.
SANITIZED = os.environ.get("VASKORY_STATIC", "ON").upper() in ("OFF", "0", "FALSE")


def start_service(start, tmp_path, port, **keys):
    main = tmp_path / "main.yml"
    main.write_text(config_text(port, **keys))
    svc = start(["-config", str(main)])
    svc.wait_record("let's go!")
    return svc, main


def too_large(path):
    return f"read {path}: file exceeds the limit of {LIMIT} bytes"


# ---- endless and oversized files --------------------------------------------------

def test_check_mode_refuses_an_endless_file():
    proc = subprocess.run(command("-check-config", "/dev/zero"), capture_output=True, timeout=30)
    assert proc.returncode == 1
    assert proc.stderr.decode() == f"invalid config: {too_large('/dev/zero')}\n"


def test_check_mode_reads_a_pipe_within_the_limit(tmp_path):
    """`-check-config <(render-template)` hands over a pipe, not a file."""
    r, w = os.pipe()
    os.write(w, b"vaskory:\n  generation: 3\n")
    os.close(w)
    try:
        proc = subprocess.run(command("-check-config", f"/dev/fd/{r}"), pass_fds=(r,),
                              capture_output=True, timeout=30)
    finally:
        os.close(r)
    assert (proc.returncode, proc.stderr) == (0, b"")


@pytest.mark.parametrize("which", ["main", "fragment"])
def test_endless_file_on_reload_keeps_the_last_good_config(start, tmp_path, which):
    port = free_port()
    svc, main = start_service(start, tmp_path, port, generation=5)
    (tmp_path / "conf.d").mkdir()
    target = main if which == "main" else tmp_path / "conf.d" / "z.yml"
    if which == "main":
        main.unlink()
    os.symlink("/dev/zero", target)
    svc.signal(signal.SIGHUP)
    failed = svc.wait_record("config load failed")
    assert failed["error"] == too_large(target)
    # The record is written before the outcome is published, so a scrape
    # right after it may still see the last load's success.
    assert wait_until(lambda: metric(port, "vaskory_config_load_success") == "0")
    assert metric(port, "vaskory_config_generation") == "5"
    assert svc.proc.poll() is None


# ---- stops are never held up by a load ------------------------------------------

@pytest.mark.parametrize("sig,name", [(signal.SIGTERM, "terminated"), (signal.SIGINT, "interrupt")])
def test_stop_during_a_stuck_reload(start, tmp_path, sig, name):
    port = free_port()
    svc, _ = start_service(start, tmp_path, port)
    (tmp_path / "conf.d").mkdir()
    fragment = HeldFifo(str(tmp_path / "conf.d" / "stuck.yml"))
    fragment.hold()  # a writer that never writes
    try:
        svc.signal(signal.SIGHUP)
        svc.wait_record("reloading config")
        # Stuck: the load has the fragment open and waits in poll for data.
        assert wait_until(lambda: waits_on_fifo(svc.proc.pid, fragment.path)), \
            "the reload never waited on the fragment"
        # Scrapes go on while the load is stuck.
        assert metric(port, "vaskory_config_load_success") == "1"
        svc.signal(sig)
        assert svc.wait_exit(timeout=5) == 0
        assert svc.records()[-1]["msg"] == "shutting down"
        assert svc.records()[-1]["signal"] == name
    finally:
        fragment.release()


# ---- the fragment directory is literal -----------------------------------------

@pytest.mark.parametrize("dirname,sibling", [("cfg[1]", "cfg1"), ("star*", "starX"),
                                             ("q?", "qX")])
def test_directory_named_like_a_pattern_loads_only_its_own_fragments(start, tmp_path, dirname,
                                                                     sibling):
    port = free_port()
    (tmp_path / sibling / "conf.d").mkdir(parents=True)
    (tmp_path / sibling / "conf.d" / "evil.yml").write_text("vaskory: {cohort: injected}\n")
    own = tmp_path / dirname
    (own / "conf.d").mkdir(parents=True)
    (own / "conf.d" / "own.yml").write_text("vaskory: {cohort: own}\n")
    main = own / "tq.yml"
    main.write_text(config_text(port))
    svc = start(["-config", str(main)])
    svc.wait_record("let's go!")
    series = parse_text(scrape(port)[2])
    assert series["vaskory_config_fragments"] == "1"
    assert [k for k in series if k.startswith("vaskory_config_info{")][0].count('cohort="own"') == 1


# ---- descriptors ---------------------------------------------------------------------

def start_with_nofile(tmp_path, soft, hard):
    """The service on a free port, started with the given open-files limits."""
    port = free_port()
    main = tmp_path / "main.yml"
    main.write_text(config_text(port))
    limits = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    proc = subprocess.Popen(command("-config", main), stdout=subprocess.DEVNULL,
                            preexec_fn=limits)
    return proc, port


def test_soft_open_files_limit_is_raised_to_the_hard_one(tmp_path):
    proc, port = start_with_nofile(tmp_path, 256, 4096)
    try:
        assert wait_until(lambda: _metric_or_none(port, "process_max_fds") == "4096")
        # Far more idle connections than the inherited soft limit leave room for scrapes.
        idle = [socket.create_connection(("127.0.0.1", port)) for _ in range(400)]
        try:
            assert scrape(port)[0] == 200
        finally:
            for s in idle:
                s.close()
    finally:
        proc.kill()
        proc.wait()


def test_scrapes_come_back_after_descriptors_ran_out(tmp_path):
    proc, port = start_with_nofile(tmp_path, 64, 64)
    try:
        assert wait_until(lambda: _metric_or_none(port, "process_max_fds") == "64")
        flood = []
        for _ in range(100):
            try:
                flood.append(socket.create_connection(("127.0.0.1", port), timeout=1))
            except OSError:
                break
        # Out of descriptors: the service holds all 64 (its accept fails
        # with EMFILE), the rest of the flood waiting in the backlog.
        assert wait_until(lambda: fd_count(proc.pid) == 64, timeout=5), fd_count(proc.pid)
        for s in flood:
            s.close()
        assert wait_until(lambda: _metric_or_none(port, "process_max_fds") == "64", timeout=5)
        assert proc.poll() is None
    finally:
        proc.kill()
        proc.wait()


def _metric_or_none(port, name):
    try:
        return metric(port, name)
    except OSError:
        return None


# ---- scrapes racing reloads ------------------------------------------------------

def consistency_problem(body):
    series = parse_text(body)
    info = [k for k in series if k.startswith("vaskory_config_info{")]
    if len(info) != 1:
        return f"{len(info)} config_info series"
    gen = series["vaskory_config_generation"]
    if f'generation="{gen}"' not in info[0]:
        return f"label {info[0]} against gauge {gen}"
    if f'cohort="c{gen}"' not in info[0]:
        return f"cohort in {info[0]} against gauge {gen}"
    return None


def test_scrapes_during_reloads_see_whole_configurations(start, tmp_path):
    port = free_port()
    svc, main = start_service(start, tmp_path, port, generation=0, cohort="c0")
    problems, scrapes, done = [], [0], threading.Event()

    def scraper():
        while not done.is_set():
            status, _, body = scrape(port)
            scrapes[0] += 1
            if status != 200 or (p := consistency_problem(body)):
                problems.append(p or status)

    threads = [threading.Thread(target=scraper) for _ in range(3)]
    for t in threads:
        t.start()
    try:
        for gen in range(1, 301):
            # Renamed into place, so no load ever reads a half-written file.
            (tmp_path / "next.yml").write_text(config_text(port, generation=gen, cohort=f"c{gen}"))
            os.replace(tmp_path / "next.yml", main)
            svc.signal(signal.SIGHUP)
            time.sleep(0.002)
        assert wait_until(lambda: metric(port, "vaskory_config_generation") == "300")
    finally:
        done.set()
        for t in threads:
            t.join()
    assert scrapes[0] > 0 and problems == []


# ---- reads that go quiet ------------------------------------------------------------

def quiet_fifo(path):
    """A FIFO whose writer wrote the start of a file and then went silent."""
    fifo = HeldFifo(str(path))
    fifo.hold()
    os.write(fifo.fd, b"vaskory:\n")
    return fifo


def test_reload_gives_up_on_a_quiet_fifo_and_takes_the_next_signal(start, tmp_path):
    port = free_port()
    svc, _ = start_service(start, tmp_path, port, generation=5)
    (tmp_path / "conf.d").mkdir()
    fragment = tmp_path / "conf.d" / "quiet.yml"
    fifo = quiet_fifo(fragment)
    try:
        svc.signal(signal.SIGHUP)
        failed = svc.wait_record("config load failed", timeout=15)
        assert failed["error"] == f"read {fragment}: no data for 10s"
        assert wait_until(lambda: metric(port, "vaskory_config_load_success") == "0")
    finally:
        fifo.release()
    fragment.unlink()
    fragment.write_text("vaskory:\n  generation: 6\n")
    svc.signal(signal.SIGHUP)
    assert wait_until(lambda: metric(port, "vaskory_config_load_success") == "1")
    assert metric(port, "vaskory_config_generation") == "6"


def test_check_mode_gives_up_on_a_quiet_fifo(tmp_path):
    fifo = quiet_fifo(tmp_path / "main.yml")
    try:
        proc = subprocess.run(command("-check-config", fifo.path), capture_output=True,
                              timeout=30)
    finally:
        fifo.release()
    assert proc.returncode == 1
    assert proc.stderr.decode() == f"invalid config: read {fifo.path}: no data for 10s\n"


def late_writer(pid, path, text):
    """Comes to the FIFO once process pid waits on it with no writer yet,
    writes text and leaves. A read that took the FIFO for an empty file has
    already ended by then, and the wait fails."""
    assert wait_until(lambda: waits_on_fifo(pid, path)), f"{path} was never waited on"
    # Not blocking: a reader that gave up since fails the open (ENXIO).
    fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
    try:
        os.write(fd, text.encode())
    finally:
        os.close(fd)


def test_check_mode_waits_for_a_fifo_writer(tmp_path):
    main = tmp_path / "main.yml"
    os.mkfifo(main)
    proc = subprocess.Popen(command("-check-config", main), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    try:
        late_writer(proc.pid, main, "vaskory: {march_interval: 0}\n")
        _, err = proc.communicate(timeout=30)
    finally:
        proc.kill()
        proc.wait()
    assert (proc.returncode, err.decode()) == (
        1, "invalid config: march_interval 0 outside 1..3600\n")


def test_fragment_fifo_waits_for_its_writer(start, tmp_path):
    port = free_port()
    main = tmp_path / "main.yml"
    main.write_text(config_text(port, generation=5))
    (tmp_path / "conf.d").mkdir()
    fragment = tmp_path / "conf.d" / "late.yml"
    os.mkfifo(fragment)
    svc = start(["-config", str(main)])
    late_writer(svc.proc.pid, fragment, "vaskory:\n  generation: 6\n")
    svc.wait_record("let's go!")
    assert metric(port, "vaskory_config_generation") == "6"
    assert metric(port, "vaskory_config_fragments") == "1"


# ---- memory ---------------------------------------------------------------------------

def check_in_address_space(path, limit):
    """-check-config under an address-space limit: its status and standard error."""
    proc = subprocess.run(
        command("-check-config", path), capture_output=True, timeout=30,
        preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit)))
    return proc.returncode, proc.stderr.decode()


# Their runtimes reserve terabytes of address space before main; limits would
# bind the emulator as much as the program it runs.
@pytest.mark.skipif(SANITIZED or EMULATED, reason="the address space is not the program's own")
def test_check_mode_says_the_parser_ran_out_of_memory(tmp_path):
    """After the read, the parser's buffer for one large scalar is the next
    allocation that grows, so the smallest limit that lets the read through
    fails inside the parser. Found by bisection, it moves with the binary's
    size (and is the same on every run of one binary)."""
    main = tmp_path / "main.yml"
    main.write_text("vaskory:\n  cohort: " + "a" * 1_000_000 + "\n")
    assert check_in_address_space(main, 48 * MIB) == (0, "")

    def read_through(limit):
        status, err = check_in_address_space(main, limit)
        return status == 0 or err.startswith("invalid config: yaml: ")

    lo, hi = 4 * MIB, 48 * MIB
    assert not read_through(lo)
    while hi - lo > 16 * KIB:
        mid = (lo + hi) // 2 // (4 * KIB) * (4 * KIB)
        lo, hi = (lo, mid) if read_through(mid) else (mid, hi)
    assert check_in_address_space(main, hi) == (1, "invalid config: yaml: out of memory\n")


# ---- one version per load from a volume of linked versions ------------------------

class LinkedVolume:
    """A volume as a cluster mounts one: main.yml and conf.d link through ..data
    into a directory per version. An update writes the new directory, renames a
    ..data_tmp link over ..data and deletes the old directory. Version k has
    cohort "vk" in the main file and generation k in conf.d/x.yml."""

    def __init__(self, root, port):
        self.root, self.port = root, port
        self.digests = {}  # version → the digest a load of it gives
        self.version = 0
        self.update()
        os.symlink("..data/main.yml", root / "main.yml")
        os.symlink("..data/conf.d", root / "conf.d")

    def update(self):
        k = self.version + 1
        new = self.root / f"..2024_01_01_00_00_00.{k}"
        (new / "conf.d").mkdir(parents=True)
        main = config_text(self.port, cohort=f'"v{k}"').encode()
        fragment = f"vaskory:\n  generation: {k}\n".encode()
        (new / "main.yml").write_bytes(main)
        (new / "conf.d" / "x.yml").write_bytes(fragment)
        # The loader's digest: the main file's bytes, then each fragment's base
        # name and bytes, nothing between them.
        self.digests[k] = hashlib.sha256(main + b"x.yml" + fragment).hexdigest()[:12]
        os.symlink(new.name, self.root / "..data_tmp")
        os.rename(self.root / "..data_tmp", self.root / "..data")
        if self.version:
            shutil.rmtree(self.root / f"..2024_01_01_00_00_00.{self.version}")
        self.version = k


INFO = re.compile(r'vaskory_config_info\{cohort="v(\d+)",config_sha256="(\w*)",'
                  r'generation="(\d+)",source="file"\}')


def test_reloads_during_volume_updates_apply_only_whole_versions(start, tmp_path):
    port = free_port()
    volume = LinkedVolume(tmp_path, port)
    svc = start(["-config", str(tmp_path / "main.yml")])
    svc.wait_record("let's go!")
    done = threading.Event()

    def updater():
        while not done.is_set():
            volume.update()

    thread = threading.Thread(target=updater)
    thread.start()
    seen, mixed = set(), []
    try:
        for _ in range(3000):
            svc.signal(signal.SIGHUP)
            series = parse_text(scrape(port)[2])
            info = [k for k in series if k.startswith("vaskory_config_info{")]
            m = INFO.fullmatch(info[0]) if len(info) == 1 else None
            if not m:
                mixed.append(info)
                continue
            cohort, digest, generation = int(m[1]), m[2], int(m[3])
            seen.add(cohort)
            if generation != cohort or digest != volume.digests[cohort]:
                mixed.append(info[0])
    finally:
        done.set()
        thread.join()
    assert svc.proc.poll() is None
    assert mixed == []
    assert len(seen) > 10  # the loads did race the updates
