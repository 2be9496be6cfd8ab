"""Fixtures for end-to-end tests of the real binary: temp configs, a free
loopback port, the process with its JSON lines, plain HTTP scrapes, the
users of their own that tests switch to, and what a missing tool does."""

import grp
import json
import os
import pathlib
import pwd
import shlex
import shutil
import socket
import struct
import subprocess
import threading
import time
import http.client

import pytest

BINARY = os.environ.get("VASKORY_BINARY", os.path.join(os.path.dirname(__file__), "../../build/tq-vaskory"))

# What the executable is run under, if anything: a cross build's
# CMAKE_CROSSCOMPILING_EMULATOR, which ctest hands over as VASKORY_EMULATOR
# (qemu-aarch64-static runs an arm64 build under qemu-user). qemu-user runs
# the program in its own process, so signals sent to the pid reach the
# program. Resolved here, since a test may give its process an environment
# without PATH.
RUNNER = shlex.split(os.environ.get("VASKORY_EMULATOR", ""))
if RUNNER:
    RUNNER[0] = shutil.which(RUNNER[0]) or RUNNER[0]
EMULATED = bool(RUNNER)


def command(*args, executable=None):
    """The command line that runs the executable (or the copy of it given)
    with these arguments."""
    return RUNNER + [str(executable or BINARY), *map(str, args)]


def statically_linked(path):
    """True when the ELF executable (32- or 64-bit) has no program interpreter."""
    with open(path, "rb") as f:
        head = f.read(64)
        if head[4] == 1:  # ELFCLASS32
            phoff, = struct.unpack_from("<I", head, 28)
            phentsize, phnum = struct.unpack_from("<HH", head, 42)
        else:
            phoff, = struct.unpack_from("<Q", head, 32)
            phentsize, phnum = struct.unpack_from("<HH", head, 54)
        f.seek(phoff)
        table = f.read(phentsize * phnum)
    PT_INTERP = 3
    return all(struct.unpack_from("<I", table, i * phentsize)[0] != PT_INTERP for i in range(phnum))


def binary():
    """The built executable; tests that need it skip without one."""
    path = os.environ.get("VASKORY_BINARY")
    if not path:
        pytest.skip("VASKORY_BINARY not set")
    assert os.path.isfile(path), f"no binary at {path}"
    return path


def build_info():
    """The build's information file beside the executable, which CMake writes
    from the same values as the executable's version (key=value lines)."""
    path = os.path.join(os.path.dirname(binary()), "tq-vaskory.buildinfo")
    assert os.path.isfile(path), f"no build information at {path}"
    return path


def build_package(build_dir, script, info=None):
    """script (scripts/build-deb or scripts/build-rpm) run on a copy of the
    executable and its build information (or the given text of one); the
    package's path, which the script prints last."""
    os.makedirs(build_dir, exist_ok=True)
    shutil.copy2(binary(), os.path.join(build_dir, "tq-vaskory"))
    if info is None:
        shutil.copy2(build_info(), build_dir)
    else:
        with open(os.path.join(build_dir, "tq-vaskory.buildinfo"), "w") as f:
            f.write(info)
    r = subprocess.run([str(script), str(build_dir)], capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    return pathlib.Path(r.stdout.strip().splitlines()[-1])


# A test whose tool is missing skips on a developer's machine, saying which;
# with VASKORY_REQUIRE_TOOLS=1 (.ci/run sets it) the same reason fails it
# instead, so a suite whose tools went missing cannot pass by skipping itself.
REQUIRE_TOOLS = os.environ.get("VASKORY_REQUIRE_TOOLS", "") not in ("", "0")


def missing_tool(reason):
    """Ends the test for a tool that is not installed: a skip, or a failure
    with the same reason when VASKORY_REQUIRE_TOOLS is set."""
    if REQUIRE_TOOLS:
        pytest.fail(reason, pytrace=False)
    pytest.skip(reason)


def require_tool(name, reason=None):
    """The path of the program `name`; without it, missing_tool(reason)."""
    path = shutil.which(name)
    if not path:
        missing_tool(reason or f"{name} not installed")
    return path


# Users of their own, one per test file that switches user, so no two share
# one: the kernel counts RLIMIT_NPROC per real uid, threads included, so a
# limit set for a user that anything else runs as (nobody, say) fails at
# random. No account has these numbers: they lie above the ranges that
# systemd and podman hand to containers and below 2^31, which some tools
# read as negative. A new file takes the next number; the unit tests'
# users (tests/unit/as_user.h) are listed here too, from 201 on.
TEST_UIDS = {
    "host_limits": 1_999_900_101,
    "puppet": 1_999_900_102,
    # tests/unit/loader_test.cpp, LoadTest.UnreadableConfD as root.
    "loader_test": 1_999_900_201,
}


def own_uid(name):
    """The uid (and gid: the same number) of this file's own user."""
    uid = TEST_UIDS[name]
    for lookup, kind in ((pwd.getpwuid, "user"), (grp.getgrgid, "group")):
        try:
            taken = lookup(uid)[0]
        except KeyError:
            continue
        raise AssertionError(f"uid {uid} for the {name} tests is the {kind} {taken} here")
    return uid


def executable_copy(directory):
    """A copy of the executable in directory, for a process that runs as
    another uid: the build tree may be closed to it (a checkout in root's
    home, mode 0700), the directory and the copy are open to everyone.
    Fails saying so when a directory above the copy is closed too."""
    directory = pathlib.Path(directory).resolve()
    for d in [directory, *directory.parents]:
        if not os.stat(d).st_mode & 0o001:
            raise AssertionError(f"{d} is closed to other users, so is the copy of the "
                                 f"executable in {directory} (set TMPDIR to an open directory)")
    copy = directory / "tq-vaskory"
    shutil.copyfile(BINARY, copy)
    os.chmod(copy, 0o755)
    return copy


def become(uid):
    """In a child before its program (a preexec_fn): the uid and the gid of
    the same number, real, effective and saved, and no supplementary groups.
    Needs no account."""
    os.setgroups([])
    os.setresgid(uid, uid, uid)
    os.setresuid(uid, uid, uid)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def config_text(port=None, **keys):
    """A main file: the vaskory section with the given keys (YAML text values)."""
    lines = ["vaskory:"]
    if port is not None:
        keys.setdefault("listen_addr", f'"127.0.0.1:{port}"')
    for k, v in keys.items():
        lines.append(f"  {k}: {v}")
    return "\n".join(lines) + "\n"


def wait_until(pred, timeout=10.0, interval=0.02):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = pred()
        if value:
            return value
        time.sleep(interval)
    return pred()


# ---- what a process is doing, from /proc --------------------------------------------

def thread_waits(pid):
    """{thread id: [the kernel function it sleeps in (wchan), its system call
    and arguments as /proc shows them (number first), its voluntary context
    switches]} for each thread of pid; {} once it is gone."""
    out = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return out
    for tid in tids:
        base = f"/proc/{pid}/task/{tid}"
        try:
            with open(f"{base}/wchan") as f:
                wchan = f.read().strip()
            with open(f"{base}/syscall") as f:
                call = f.read().split()
            with open(f"{base}/status") as f:
                switches = next(int(line.split()[1]) for line in f
                                if line.startswith("voluntary_ctxt_switches:"))
        except (OSError, StopIteration):
            continue
        out[int(tid)] = [wchan, call, switches]
    return out


def timed_waiters(pid):
    """{thread id: voluntary context switches} of the threads of pid asleep
    in a futex wait with a time limit: a condition variable's wait_until,
    as the marcher's worker waits for its next tick (every other thread
    waits without one). Each tick it wakes and sleeps again: one switch."""
    return {tid: switches for tid, (wchan, call, switches) in thread_waits(pid).items()
            if "futex" in wchan and len(call) > 4 and int(call[4], 16) != 0}


def holds_open(pid, path):
    """Whether process pid has the file at path open."""
    path = os.path.realpath(path)
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return False
    for fd in fds:
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}") == path:
                return True
        except OSError:
            continue
    return False


def waits_on_fifo(pid, path):
    """Process pid has the FIFO at path open and a thread of it asleep in
    poll: a read waiting for data, or for the FIFO's first writer. (The
    server's thread sleeps in epoll, which is not this.)"""
    return holds_open(pid, path) and any(
        "poll" in wchan and "epoll" not in wchan for wchan, _, _ in thread_waits(pid).values())


def fd_count(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return 0


class Service:
    """One running tq-vaskory process, its stdout read line by line (unless
    it goes to `stdout`) and its stderr kept whole in `err`. `preexec_fn`
    runs in the child before the executable, to set limits or drop rights;
    a process that drops them runs an `executable_copy`."""

    def __init__(self, args, env=None, preexec_fn=None, cwd=None, stdout=None, executable=None):
        self.proc = subprocess.Popen(
            command(*args, executable=executable), stdout=stdout or subprocess.PIPE,
            stderr=subprocess.PIPE, env=env, preexec_fn=preexec_fn, cwd=cwd)
        self.lines, self.err = [], b""
        self._lock = threading.Lock()
        self._readers = [threading.Thread(target=self._read_err, daemon=True)]
        if stdout is None:
            self._readers.append(threading.Thread(target=self._read, daemon=True))
        for r in self._readers:
            r.start()

    def _read(self):
        for raw in self.proc.stdout:
            with self._lock:
                self.lines.append(raw.decode("utf-8", "replace"))

    def _read_err(self):
        data = self.proc.stderr.read()
        with self._lock:
            self.err = data

    def records(self):
        with self._lock:
            return [json.loads(line) for line in self.lines]

    def raw_lines(self):
        with self._lock:
            return list(self.lines)

    def wait_record(self, msg, count=1, timeout=10.0):
        found = wait_until(lambda: [r for r in self.records() if r.get("msg") == msg][count - 1:] and
                           [r for r in self.records() if r.get("msg") == msg], timeout)
        assert found and len(found) >= count, f"no {count}x {msg!r} in {self.raw_lines()}"
        return found[count - 1]

    def signal(self, sig):
        self.proc.send_signal(sig)

    def wait_subscribed(self, timeout=10.0):
        """Until the main task waits for SIGHUP: from then on a SIGHUP reloads
        instead of ending the process by its default action."""
        def waiting():
            try:
                with open(f"/proc/{self.proc.pid}/wchan") as f:
                    return f.read().startswith("do_sigtimedwait")
            except OSError:
                return False
        assert wait_until(waiting, timeout), "the main task never waited for signals"

    def has(self, msg):
        return any(r.get("msg") == msg for r in self.records())

    def wait_exit(self, timeout=10.0):
        rc = self.proc.wait(timeout=timeout)
        for r in self._readers:
            r.join(timeout=5)
        return rc

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def start():
    started = []

    def _start(args, env=None):
        s = Service(args, env=env)
        started.append(s)
        return s

    yield _start
    for s in started:
        s.kill()


def scrape(port, path="/metrics", headers=None, method="GET", host="127.0.0.1"):
    conn = http.client.HTTPConnection(host, port, timeout=10)
    try:
        conn.request(method, path, headers=headers or {})
        resp = conn.getresponse()
        return resp.status, dict(resp.getheaders()), resp.read()
    finally:
        conn.close()


def parse_text(body):
    """Series lines of a text exposition as {series: value text}."""
    out = {}
    for line in body.decode().splitlines():
        if line and not line.startswith("#"):
            series, value = line.rsplit(" ", 1)
            out[series] = value
    return out


def metric(port, name):
    """The value text of one series (or None), by its full series text."""
    status, _, body = scrape(port)
    assert status == 200
    return parse_text(body).get(name)


class HeldFifo:
    """A FIFO whose reader blocks while the test holds it open for writing;
    with nobody holding it, a reader sees an empty file at once."""

    def __init__(self, path):
        os.mkfifo(path)
        self.path, self.fd = path, None

    def hold(self):
        self.fd = os.open(self.path, os.O_RDWR)

    def release(self, text=""):
        if self.fd is not None:
            os.write(self.fd, text.encode())
            os.close(self.fd)
            self.fd = None
