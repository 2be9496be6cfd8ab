"""systemd booted on an overlay of a cached root, as PID 1 of its own PID,
mount, cgroup, UTS and IPC namespaces. The network stays the host's, so the
endpoint is scraped from here, and the root reaches what the host serves on
127.0.0.1.

systemd never sees this machine's own root: it runs chrooted into the
overlay, with /proc/sys and /sys read-only (no sysctl or udev reaches the
host), fewer capabilities, and in a cgroup of its own. It is stopped by its
PID at the end, whatever happened."""

import os
import signal
import subprocess
import time
from pathlib import Path

from .report import Failure, ok, say, wait_for

# Dropped from PID 1's bounding set: nothing in the scratch root may load
# modules, set the clock, poke raw I/O or read the kernel log of the host.
DROPPED_CAPS = ["sys_module", "sys_time", "sys_rawio", "syslog", "wake_alarm",
                "block_suspend", "audit_control", "mac_admin", "mac_override"]

# Runs as PID 1 of the new namespaces, then becomes systemd.
LAUNCH = r"""
set -eu
mount -t overlay overlay -o "lowerdir=$LOWER,upperdir=$UPPER,workdir=$WORK" "$ROOT"
mount -t proc proc "$ROOT/proc"
mount --bind "$ROOT/proc/sys" "$ROOT/proc/sys"
mount -o remount,bind,ro "$ROOT/proc/sys"
[ ! -e "$ROOT/proc/sysrq-trigger" ] || mount --bind /dev/null "$ROOT/proc/sysrq-trigger"
mount -t sysfs -o ro,nosuid,nodev,noexec sysfs "$ROOT/sys"
mount -t cgroup2 -o nosuid,nodev,noexec cgroup2 "$ROOT/sys/fs/cgroup"
mount -t tmpfs -o mode=0755,nosuid,size=16m tmpfs "$ROOT/dev"
# Nodes of its own, so nothing in the root can change the modes of the host's.
mknod -m 0666 "$ROOT/dev/null" c 1 3
mknod -m 0666 "$ROOT/dev/zero" c 1 5
mknod -m 0666 "$ROOT/dev/full" c 1 7
mknod -m 0666 "$ROOT/dev/random" c 1 8
mknod -m 0666 "$ROOT/dev/urandom" c 1 9
mknod -m 0666 "$ROOT/dev/tty" c 5 0
mkdir -p "$ROOT/dev/pts" "$ROOT/dev/shm"
mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$ROOT/dev/pts"
ln -s pts/ptmx "$ROOT/dev/ptmx"
mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$ROOT/dev/shm"
exec setpriv --bounding-set "$DROP" \
  env -i container=tq-vaskory-test /usr/sbin/chroot "$ROOT" /lib/systemd/systemd
"""


def cgroup2_base():
    for base in [Path("/sys/fs/cgroup/unified"), Path("/sys/fs/cgroup")]:
        if (base / "cgroup.procs").exists() and (base / "cgroup.subtree_control").exists():
            return base
    raise Failure("no cgroup2 hierarchy mounted")


class Container:
    """systemd booted on an overlay of the cached root."""

    def __init__(self, lower, run_dir):
        self.lower, self.run_dir = lower, run_dir
        self.cgroup = cgroup2_base() / f"tq-vaskory-systemd-test-{os.getpid()}-{run_dir.name}"
        self.proc = self.pid = self.console = None

    def boot(self):
        for sub in ["upper", "work", "root"]:
            (self.run_dir / sub).mkdir(parents=True)
        self.cgroup.mkdir()
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LOWER": str(self.lower),
               "UPPER": str(self.run_dir / "upper"), "WORK": str(self.run_dir / "work"),
               "ROOT": str(self.run_dir / "root"),
               "DROP": ",".join("-" + c for c in DROPPED_CAPS)}
        self.console = open(self.run_dir / "console.log", "wb")
        procs = self.cgroup / "cgroup.procs"
        self.proc = subprocess.Popen(
            ["unshare", "--pid", "--fork", "--mount", "--uts", "--ipc", "--cgroup",
             "--propagation", "private", "/bin/sh", "-c", LAUNCH],
            env=env, stdin=subprocess.DEVNULL, stdout=self.console, stderr=subprocess.STDOUT,
            preexec_fn=lambda: procs.write_text(str(os.getpid())))
        self.pid = self._wait_for_systemd()
        ok(f"systemd is PID 1 of its namespaces (host PID {self.pid})")
        wait_for(lambda: self.path("/run/systemd/private").exists(), "systemd's control socket")
        r = self.enter(["systemctl", "is-system-running", "--wait"], timeout=90)
        if r.stdout.strip() != "running":
            failed = self.run_ok(["systemctl", "--failed", "--no-legend"], check=False)
            raise Failure(f"system state {r.stdout.strip()!r} {r.stderr.strip()}; "
                          f"failed units:\n{failed}")
        ok("boot finished: system state running, no failed unit")

    def _wait_for_systemd(self):
        deadline = time.monotonic() + 30
        children = Path(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children")
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise Failure("the namespaces did not come up:\n" + self.console_text())
            try:
                pid = int(children.read_text().split()[0])
                if Path(f"/proc/{pid}/comm").read_text().strip() == "systemd":
                    return pid
            except (OSError, IndexError, ValueError):
                pass
            time.sleep(0.1)
        raise Failure("systemd did not start:\n" + self.console_text())

    def console_text(self):
        return (self.run_dir / "console.log").read_text(errors="replace")[-4000:]

    def enter(self, args, timeout=120, stdin=None):
        """Runs args inside: the root, namespaces and working directory of PID 1."""
        cmd = ["nsenter", "-t", str(self.pid), "-m", "-p", "-u", "-i", "-C", "-r", "-w",
               "/usr/bin/env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8",
               "SYSTEMD_COLORS=0", "SYSTEMD_PAGER=", *args]
        return subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, input=stdin)

    def run_ok(self, args, check=True, timeout=120):
        r = self.enter(args, timeout=timeout)
        if check and r.returncode != 0:
            raise Failure(f"{' '.join(args)} exited {r.returncode}:\n{r.stdout}{r.stderr}")
        return r.stdout

    def systemd_version(self):
        """The manager's major version, from `systemctl --version`."""
        first = self.run_ok(["systemctl", "--version"]).split("\n", 1)[0]
        return int(first.split()[1])

    def hard_nofile(self):
        for line in Path(f"/proc/{self.pid}/limits").read_text().splitlines():
            if line.startswith("Max open files"):
                return int(line.split()[4])
        raise Failure("no open-files limit of PID 1")

    def path(self, inside):
        """A path inside the root, reached from the host through PID 1's root."""
        return Path(f"/proc/{self.pid}/root") / inside.lstrip("/")

    def running(self):
        return bool(self.pid) and self.proc.poll() is None

    def stop(self):
        if self.proc is None:
            remove_cgroup(self.cgroup)
            return
        if self.proc.poll() is None and self.pid:
            try:
                os.kill(self.pid, signal.SIGRTMIN + 4)  # poweroff, as a container's init takes it
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                say("systemd did not power off within 60 s: killing it by its PID")
        if self.proc.poll() is None:
            if self.pid:
                try:
                    os.kill(self.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            self.proc.wait(timeout=30)
        if self.console:
            self.console.close()
        remove_cgroup(self.cgroup)


def remove_cgroup(path):
    if not path.is_dir():
        return
    for sub in sorted((p for p in path.rglob("*") if p.is_dir()), key=lambda p: -len(p.parts)):
        sub.rmdir()
    path.rmdir()
