"""The real binary under small host limits. Under each it either serves (a
scrape and a reload answered) or ends with status 1 and says why; never by
a signal. Also: standard output past the file size limit, and the record of
a load failure whose error list outgrows the log backlog."""

import http.client
import os
import pathlib
import resource
import signal
import socket
import tempfile

import pytest

from conftest import (BINARY, EMULATED, Service, become, config_text, executable_copy, free_port,
                      own_uid, parse_text, scrape, wait_until)

KIB = 1 << 10
MIB = 1 << 20
# The bound on the error text of a "config load failed" record.
MAX_LOGGED_ERROR = 64 * KIB
# The user the process limits bind: one no other test, service or person runs
# as, since the kernel counts RLIMIT_NPROC over all of a real uid's threads.
UID = own_uid("host_limits")

# Sanitizer builds link dynamically.
SANITIZED = os.environ.get("VASKORY_STATIC", "ON").upper() in ("OFF", "0", "FALSE")


def _links(library):
    """Whether the executable names this shared library."""
    if not os.path.isfile(BINARY):
        return False
    with open(BINARY, "rb") as f:
        return library in f.read()


# Their runtimes reserve terabytes of address space before main, check
# memory through a pipe of their own (with no descriptor to spare every check
# fails), and ThreadSanitizer's writes a file before main.
static_build = pytest.mark.skipif(SANITIZED, reason="the sanitizer runtime's address space")
spare_descriptors = pytest.mark.skipif(SANITIZED,
                                       reason="the sanitizer runtime needs descriptors of its own")
writes_own_files = pytest.mark.skipif(_links(b"libtsan.so"),
                                      reason="the sanitizer runtime writes a file before main")
# Limits bind the emulator as much as the program it runs.
pytestmark = pytest.mark.skipif(EMULATED, reason="limits would apply to the emulator")


def nested_text(port, depth):
    """A main file whose section is `depth` merged mappings deep, around
    listen_addr and a generation: 998 is the deepest the decoder takes (with
    the document and the section, 1000 levels). The decoder recurses once a
    level."""
    inner = f'{{listen_addr: "127.0.0.1:{port}", generation: 1}}'
    return "vaskory: " + "{<<: " * depth + inner + "}" * depth + "\n"


def limited(args, limit=None, as_other=False, stdout=None, cwd=None, limits=(), executable=None):
    """The binary (or the copy given) under one resource limit, or several
    (each soft and hard), as the file's own user (UID) if asked."""
    def preexec():
        for kind, value in ([limit] if limit is not None else []) + list(limits):
            resource.setrlimit(kind, (value, value))
        if as_other:
            become(UID)

    return Service(args, preexec_fn=preexec, stdout=stdout, cwd=cwd, executable=executable)


@pytest.fixture
def launch():
    started = []

    def _launch(*args, **kwargs):
        p = limited(*args, **kwargs)
        started.append(p)
        return p

    yield _launch
    for p in started:
        p.kill()


@pytest.fixture
def shared_dir():
    """A directory that any user, UID too, can read (pytest's own are private
    to root)."""
    path = tempfile.mkdtemp(prefix="vaskory-limits-")
    os.chmod(path, 0o755)
    yield path
    for name in os.listdir(path):
        os.unlink(os.path.join(path, name))
    os.rmdir(path)


def processes_of(uid):
    """The pids whose real uid is `uid`."""
    pids = []
    for entry in os.scandir("/proc"):
        if entry.name.isdigit():
            try:
                with open(f"/proc/{entry.name}/status") as f:
                    uids = next(line for line in f if line.startswith("Uid:")).split()
            except (OSError, StopIteration):
                continue
            if int(uids[1]) == uid:
                pids.append(int(entry.name))
    return pids


def assert_refused_clearly(p, rc):
    """Status 1, and a record at error level (or, with no memory even for
    that, a line on standard error) that says why."""
    assert rc == 1, f"status {rc}; stdout {p.lines}; stderr {p.err!r}"
    records = p.records()
    if records:
        last = records[-1]
        assert last["level"] == "ERROR" and last.get("error"), last
    else:
        assert p.err.startswith(b"tq-vaskory: "), p.err


def assert_serves_and_reloads(p, port, main):
    status, _, body = scrape(port)
    assert status == 200
    assert parse_text(body)["vaskory_config_generation"] == "1"
    main.write_text(main.read_text().replace("generation: 1", "generation: 2"))
    p.proc.send_signal(signal.SIGHUP)
    assert wait_until(lambda: parse_text(scrape(port)[2])["vaskory_config_generation"] == "2")
    assert parse_text(scrape(port)[2])["vaskory_config_load_success"] == "1"
    p.proc.send_signal(signal.SIGTERM)
    assert p.wait_exit() == 0


R = resource
# (limit, value, run as UID). Each either serves or refuses at start-up;
# the rows that died by a signal before are marked with how.
HOST_LIMITS = [
    pytest.param(R.RLIMIT_AS, 6 * MIB, False, id="address space 6 MiB", marks=static_build),
    pytest.param(R.RLIMIT_AS, 12 * MIB, False, id="address space 12 MiB", marks=static_build),
    # Four default thread stacks of 8 MiB: SIGABRT from a thread start.
    pytest.param(R.RLIMIT_AS, 20 * MIB, False, id="address space 20 MiB", marks=static_build),
    # No thread at all: SIGABRT from the log writer's start.
    pytest.param(R.RLIMIT_NPROC, 1, True, id="processes 1"),
    pytest.param(R.RLIMIT_NPROC, 3, True, id="processes 3"),
    pytest.param(R.RLIMIT_NPROC, 5, True, id="processes 5"),
    pytest.param(R.RLIMIT_NPROC, 64, True, id="processes 64"),
    # The server's eventfd or epoll: SIGABRT after "let's go!".
    pytest.param(R.RLIMIT_NOFILE, 5, False, id="open files 5",
                 marks=spare_descriptors),
    pytest.param(R.RLIMIT_NOFILE, 6, False, id="open files 6",
                 marks=spare_descriptors),
    # Connections accepted and never answered, the accept retried forever.
    pytest.param(R.RLIMIT_NOFILE, 7, False, id="open files 7",
                 marks=spare_descriptors),
    pytest.param(R.RLIMIT_NOFILE, 8, False, id="open files 8",
                 marks=spare_descriptors),
    # A scrape's connection but not its /proc read, nor a reload's file.
    pytest.param(R.RLIMIT_NOFILE, 9, False, id="open files 9",
                 marks=spare_descriptors),
    pytest.param(R.RLIMIT_NOFILE, 16, False, id="open files 16"),
    # Thread stacks sized by the limit, the load on the main thread: SIGSEGV.
    pytest.param(R.RLIMIT_STACK, 32 * KIB, False, id="stack 32 KiB"),
    pytest.param(R.RLIMIT_STACK, 64 * KIB, False, id="stack 64 KiB"),
]


@pytest.mark.parametrize("limit,value,as_other", HOST_LIMITS)
def test_serves_or_refuses_with_a_reason_never_dies_by_a_signal(launch, shared_dir, limit, value,
                                                                as_other):
    if as_other and os.geteuid() != 0:
        pytest.skip("the process limit binds only another user, which takes root to become")
    if as_other:
        # Otherwise the limit counts their threads too, and the row fails at random.
        assert not processes_of(UID), f"uid {UID} is not this test's alone"
    port = free_port()
    main = pathlib.Path(shared_dir, "main.yml")
    # Under a stack limit, the deepest configuration: decoding it takes the
    # most stack. Elsewhere a plain one, which loads under any limit that
    # leaves room to serve (a failed load would fall back to the default
    # address).
    deep = limit == R.RLIMIT_STACK
    main.write_text(nested_text(port, 998) if deep else config_text(port, generation=1))
    os.chmod(main, 0o644)
    # UID may not enter the build tree: it runs a copy from shared_dir, there.
    other = {"executable": executable_copy(shared_dir), "cwd": shared_dir} if as_other else {}
    p = launch(["-config", main], limit=(limit, value), as_other=as_other, **other)
    assert wait_until(lambda: p.proc.poll() is not None or p.has("let's go!")), p.lines
    if p.has("let's go!"):
        assert_serves_and_reloads(p, port, main)
    else:
        assert_refused_clearly(p, p.wait_exit())


@pytest.mark.parametrize("kib", [32, 64])
@pytest.mark.parametrize("depth,rc,err", [(998, 0, b""),
                                          (999, 1, b"invalid config: yaml: exceeded max depth")])
def test_check_decodes_the_deepest_file_under_a_small_stack(launch, tmp_path, kib, depth, rc, err):
    main = tmp_path / "main.yml"
    main.write_text(nested_text(free_port(), depth))
    p = launch(["-check-config", main], limit=(R.RLIMIT_STACK, kib * KIB))
    assert p.wait_exit() == rc, p.err
    assert p.err.startswith(err), p.err


# ---- idle connections under limits ------------------------------------------------

# An address space that this many connections waiting for their first request
# outgrow (the server's thread finds no room for a malloc arena of its own and
# maps a page for each allocation), with descriptors for all of them.
FLOOD = 1500
FLOOD_ADDRESS_SPACE = 60 * MIB
FLOOD_OPEN_FILES = 20000
OUT_OF_MEMORY = "http: out of memory; connection closed"


@pytest.fixture
def sockets():
    """Client sockets, closed at the end; this process's soft open-files
    limit raised to take a flood of them."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = FLOOD + 256
    if hard != resource.RLIM_INFINITY and hard < wanted:
        pytest.skip(f"the open-files limit ({hard}) leaves no room for {FLOOD} connections")
    if soft != resource.RLIM_INFINITY and soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
    socks = []
    yield socks
    for s in socks:
        s.close()
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


@static_build
def test_an_idle_flood_out_of_memory_closes_connections_never_the_process(launch, tmp_path,
                                                                          sockets):
    """Connections that send nothing, more than the address space holds:
    those that find no memory are closed, the rest wait out the header
    deadline, and the process serves on. A failed allocation where Asio cannot
    pass it on (while a coroutine suspends, or in a handler's destructor) ends
    the process with SIGABRT."""
    port = free_port()
    main = tmp_path / "main.yml"
    main.write_text(config_text(port))
    p = launch(["-config", main],
               limits=[(R.RLIMIT_AS, FLOOD_ADDRESS_SPACE), (R.RLIMIT_NOFILE, FLOOD_OPEN_FILES)])
    assert wait_until(lambda: p.proc.poll() is not None or p.has("let's go!")), p.lines
    for _ in range(FLOOD):
        try:
            sockets.append(socket.create_connection(("127.0.0.1", port), timeout=10))
        except OSError:
            break  # the process is gone: the status below says how
    ran_out = wait_until(lambda: p.proc.poll() is not None or p.has(OUT_OF_MEMORY), timeout=20)
    assert p.proc.poll() is None, f"status {p.proc.returncode}"
    assert ran_out, "memory never ran out: the limit is too generous to test anything"
    assert wait_until(lambda: p.proc.poll() is not None or answers(port), timeout=30), \
        "no scrape served after the flood"
    assert p.proc.poll() is None, f"status {p.proc.returncode}"
    p.proc.send_signal(signal.SIGTERM)
    assert p.wait_exit() == 0
    assert p.err == b"", p.err


# Few enough descriptors that kept-alive connections soon hold all that
# connections may have. The service raises its soft limit to the hard one,
# so both are set.
KEPT_OPEN_FILES = 32
KEPT_ALIVE = 40
PROCESS_FAMILIES = {
    "process_cpu_seconds_total", "process_open_fds", "process_max_fds",
    "process_virtual_memory_bytes", "process_virtual_memory_max_bytes",
    "process_resident_memory_bytes", "process_start_time_seconds",
    "process_network_receive_bytes_total", "process_network_transmit_bytes_total",
}


def kept_alive(port):
    """A connection that scraped once and stays open, idle, and the series
    it was sent."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    conn.request("GET", "/metrics")
    response = conn.getresponse()
    body = response.read()
    assert response.status == 200 and not response.will_close
    return conn, parse_text(body)


def process_families(series):
    return {name for name in series if name.startswith("process_")}


@spare_descriptors
def test_idle_connections_holding_the_descriptors_leave_the_services_own_reads_theirs(
        launch, tmp_path):
    """Kept-alive connections hold every descriptor connections may have
    (each scrape below comes on a connection of its own that stays open, so
    none is ever free): a scrape still reads /proc for all the process
    metrics, and a reload still reads its file."""
    port = free_port()
    main = tmp_path / "main.yml"
    main.write_text(config_text(port, generation=1))
    p = launch(["-config", main], limit=(R.RLIMIT_NOFILE, KEPT_OPEN_FILES))
    assert wait_until(lambda: p.proc.poll() is not None or p.has("let's go!")), p.lines
    conns = []

    def scrape_kept():
        conn, series = kept_alive(port)
        conns.append(conn)
        return series

    try:
        for _ in range(KEPT_ALIVE):
            scrape_kept()
        assert process_families(scrape_kept()) == PROCESS_FAMILIES
        main.write_text(config_text(port, generation=2))
        p.proc.send_signal(signal.SIGHUP)
        p.wait_record("reloading config")
        # Back to waiting for signals: the reload is over.
        p.wait_subscribed()
        assert not p.has("config load failed"), p.lines[-3:]
        series = scrape_kept()
        assert series["vaskory_config_generation"] == "2"
        assert series["vaskory_config_load_success"] == "1"
        assert process_families(series) == PROCESS_FAMILIES
    finally:
        for conn in conns:
            conn.close()


# ---- standard output past the file size limit ---------------------------------------

@pytest.mark.parametrize("fsize", [pytest.param(0, marks=writes_own_files), 300])
def test_output_past_the_file_size_limit_loses_lines_not_the_service(launch, tmp_path, fsize):
    port = free_port()
    main = tmp_path / "main.yml"
    main.write_text(config_text(port, generation=1))
    out = tmp_path / "out.log"
    with open(out, "wb") as f:
        p = launch(["-config", main], limit=(R.RLIMIT_FSIZE, fsize), stdout=f)
    # Nothing to read the start from: the listener and the main task's wait tell it.
    assert wait_until(lambda: p.proc.poll() is not None or answers(port)), p.err
    assert wait_until(lambda: p.proc.poll() is not None or waits_for_signals(p.proc.pid))
    assert p.proc.poll() is None, f"status {p.proc.returncode}"
    for generation in (2, 3):
        main.write_text(config_text(port, generation=generation))
        p.proc.send_signal(signal.SIGHUP)
        assert wait_until(lambda: generation_of(port) == str(generation))
    assert out.stat().st_size <= fsize
    p.proc.send_signal(signal.SIGTERM)
    assert p.wait_exit() == 0


def answers(port):
    try:
        return scrape(port)[0] == 200
    except OSError:
        return False


def waits_for_signals(pid):
    with open(f"/proc/{pid}/wchan") as f:
        return f.read().startswith("do_sigtimedwait")


def generation_of(port):
    return parse_text(scrape(port)[2]).get("vaskory_config_generation")


# ---- the record of a failed load ----------------------------------------------------

def test_record_of_a_load_failure_outgrowing_the_backlog_is_written_cut(launch, tmp_path):
    """49,000 unknown keys in a 577 KB fragment: about 1 MiB of errors, more
    than the log backlog takes in one line."""
    port = free_port()
    main = tmp_path / "main.yml"
    main.write_text(config_text(port))
    p = launch(["-config", main])
    assert wait_until(lambda: p.has("let's go!")), p.lines
    keys = 49000
    (tmp_path / "conf.d").mkdir()
    fragment = tmp_path / "conf.d" / "big.yml"
    fragment.write_text("vaskory:\n" + "".join(f"  k{i:05d}: 1\n" for i in range(keys)))
    assert 500_000 < fragment.stat().st_size < 1 << 20
    p.proc.send_signal(signal.SIGHUP)
    assert wait_until(lambda: p.has("config load failed"), timeout=30), p.lines[-3:]
    record = [r for r in p.records() if r["msg"] == "config load failed"][0]
    error = record["error"]
    assert len(error.encode()) <= MAX_LOGGED_ERROR
    assert error.startswith("big.yml: yaml: unmarshal errors:\n  line 2: field k00000 not found"), \
        error[:200]
    listed = error.count("\n  line ")
    _, _, count = error.rpartition("\n  ... and ")
    assert count.endswith(" more errors"), error[-100:]
    assert listed + int(count.removesuffix(" more errors")) == keys
    # The record is written before the outcome is published: wait for that.
    assert wait_until(
        lambda: parse_text(scrape(port)[2])["vaskory_config_load_success"] == "0")
