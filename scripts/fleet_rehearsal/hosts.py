"""The fleet: each instance a small test host of its own, a network
namespace that lives and dies with the process, listening on 0.0.0.0:8903
there, reached from here over a veth pair addressed in 198.18.0.0/15 (the
range set aside for benchmarking), with fixed link addresses on both ends,
so that no neighbour discovery runs and a thousand links stay clear of the
kernel's neighbour table limit.

The hosts of a cohort must carry byte-identical files, since the digest
covers every byte, listen_addr included: instances on distinct loopback
ports could never agree on one."""

import hashlib
import os
import re
import signal
import socket
import subprocess

from .run import Failure, get, ok, stop_process

COHORTS = ["alpha", "beta"]
FRAGMENT = "50-rollout.yml"
# A fragment that changes no value: only the digest moves, not the generation.
FRAGMENT_TEXT = "# rollout 2: the digest changes, the values stay\nvaskory:\n  blocker: false\n"
# Each test host's link is a /30 of 198.18.0.0/15, 32,768 of them; runs side
# by side take different slices, and name their host-side links after
# themselves.
LINK_BASE = int.from_bytes(socket.inet_aton("198.18.0.0"), "big")
LINK_SLOTS = 1 << 15
RUN_TAG = os.getpid() % 100000


class Instance:
    """One test host: the service in a network namespace of its own."""

    def __init__(self, binary, work, index, cohort, subnet):
        self.dir = work / f"host-{index:04d}"
        self.index, self.cohort = index, cohort
        (self.dir / "conf.d").mkdir(parents=True)
        self.main = self.dir / "tq-vaskory.yml"
        self.main.write_text(
            f'vaskory:\n  march_interval: 5\n  generation: 1\n  cohort: {cohort}\n'
            f'  listen_addr: "0.0.0.0:8903"\n')
        # unshare execs the binary: the PID is the service's own. The file
        # stays open in the child only, so a big fleet costs this script no
        # descriptors.
        with open(self.dir / "stdout.log", "wb") as log:
            self.proc = subprocess.Popen(
                ["unshare", "--net", str(binary), "-config", str(self.main)],
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        self.host_addr, self.addr = ip4(subnet + 1), ip4(subnet + 2)
        self.link = f"vk{RUN_TAG}h{index}"
        # Locally administered, and unique on the link, which is all they need.
        self.host_mac, self.mac = (f"02:76:6b:{index >> 8 & 255:02x}:{index & 255:02x}:{end:02x}"
                                   for end in (1, 2))

    def host_side(self):
        """The veth pair, this end addressed, the other end's address fixed."""
        return [["link", "add", self.link, "address", self.host_mac, "type", "veth",
                 "peer", "name", "eth0", "address", self.mac, "netns", str(self.proc.pid)],
                ["addr", "add", f"{self.host_addr}/30", "dev", self.link],
                ["neigh", "add", self.addr, "lladdr", self.mac, "dev", self.link,
                 "nud", "permanent"],
                ["link", "set", self.link, "up"]]

    def wire_inside(self):
        ip_batch(["addr", "add", f"{self.addr}/30", "dev", "eth0"],
                 ["neigh", "add", self.host_addr, "lladdr", self.host_mac, "dev", "eth0",
                  "nud", "permanent"],
                 ["link", "set", "eth0", "up"], ["link", "set", "lo", "up"],
                 netns=self.proc.pid)

    def target(self):
        return f"{self.addr}:8903"

    def serving(self):
        return get(f"http://{self.target()}/metrics")[0] == 200

    def roll(self):
        (self.dir / "conf.d" / FRAGMENT).write_text(FRAGMENT_TEXT)
        self.proc.send_signal(signal.SIGHUP)

    def digest(self):
        """config_sha256 by the documented rule: the main file's bytes, then
        each fragment's base name and bytes, in byte order of the fragment
        paths."""
        h = hashlib.sha256(self.main.read_bytes())
        for frag in sorted((self.dir / "conf.d").glob("*.yml"), key=bytes):
            h.update(frag.name.encode() + frag.read_bytes())
        return h.hexdigest()[:12]

    def stop(self):
        stop_process(self.proc, signal.SIGTERM)
        return self.proc.returncode


def ip4(n):
    return socket.inet_ntoa(n.to_bytes(4, "big"))


def ip_batch(*commands, netns=None):
    prefix = ["nsenter", "-t", str(netns), "-n"] if netns else []
    r = subprocess.run(prefix + ["ip", "-batch", "-"], input="\n".join(
        " ".join(c) for c in commands) + "\n", capture_output=True, text=True, timeout=120)
    if r.returncode != 0:
        raise Failure(f"ip -batch ({len(commands)} commands from {commands[0]}): "
                      f"{r.stderr.strip()}")


def leftover_links():
    out = subprocess.run(["ip", "-o", "link"], capture_output=True, text=True).stdout
    return re.findall(rf"^\d+: (vk{RUN_TAG}h\d+)[@:]", out, re.M)


def start_fleet(binary, work, clock, count, fleet):
    """count hosts, the first half of them in the first cohort, each wired
    and serving; appended to fleet as they start, so that a failure on the
    way still stops every one."""
    # Runs side by side take different slices of the links' range.
    offset = os.getpid() % (LINK_SLOTS // count) * count
    for i in range(count):
        fleet.append(Instance(binary, work, i, COHORTS[i * len(COHORTS) // count],
                              LINK_BASE + 4 * (offset + i)))
    ip_batch(*(c for host in fleet for c in host.host_side()))
    for host in fleet:
        host.wire_inside()
    clock.wait_for(lambda: all(i.serving() for i in fleet), "every instance to serve",
                   60 + count // 10)
    ok(f"{count} instances serving, each in a network namespace of its own on "
       f"{fleet[0].target()} .. {fleet[-1].target()}; cohorts " +
       ", ".join(f"{c} ({sum(i.cohort == c for i in fleet)})" for c in COHORTS))
