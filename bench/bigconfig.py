#!/usr/bin/python3
"""Worst-case configuration files just under the 1 MiB that the loader reads
of one file, and what checking each costs the real binary: wall time and the
child's peak RSS. The soak imports the generators to time a failing reload.

Each kind aims at one part of a load:
  unknown-keys  the vaskory section full of keys the record lacks: one error
                line per key, so the error text is several times the file
  deep-flow     flow sequences nested just below the tree's depth limit,
                as many as fit
  deep-block    the same depth with compact block sequences ("- - - 1")
  aliases       anchors that each merge the one before ten times (the
                billion-laughs shape); merge keys are where the decoder
                follows aliases, so the last one is merged into the section
"""

import argparse
import itertools
import os
import signal
import string
import sys
import tempfile
import time

# The loader refuses a file of more than 1 MiB.
READ_LIMIT = 1 << 20
SIZE = READ_LIMIT - 64
# The YAML tree refuses 10,000 open collections; the document mapping and
# the vaskory section take two of them.
DEPTH = 9_990

# Plain scalars that YAML would read as something other than a text.
RESERVED = {"y", "n", "yes", "no", "on", "off", "true", "false", "null"}


def names():
    """Distinct short key names, shortest first, letters only."""
    letters = string.ascii_letters
    for length in itertools.count(1):
        for chars in itertools.product(letters, repeat=length):
            name = "".join(chars)
            if name.lower() not in RESERVED:
                yield name


def pad(parts, size):
    """The parts joined, filled up to exactly size bytes with a comment."""
    text = "".join(parts)
    room = size - len(text)
    if room >= 2:
        text += "#" + "x" * (room - 2) + "\n"
    return text.encode()


def fill(size, head, line_of):
    """head, then line_of(name) for each generated key name, as many as fit."""
    parts, used = [head], len(head)
    for name in names():
        line = line_of(name)
        if used + len(line) > size:
            break
        parts.append(line)
        used += len(line)
    return pad(parts, size)


def unknown_keys(size):
    return fill(size, "vaskory:\n", lambda name: f" {name}:\n")


def nested(size, head, one):
    """The vaskory section with keys whose values each nest DEPTH levels,
    written by one(depth), as many as fit."""
    return fill(size, head, lambda name: f"  {name}: {one(DEPTH)}\n")


def deep_flow(size):
    return nested(size, "vaskory:\n", lambda d: "[" * d + "]" * d)


def deep_block(size):
    # A compact sequence in a block sequence: each "- " opens one more level.
    return nested(size, "vaskory:\n", lambda d: "\n    " + "- " * d + "1")


def aliases(size, fanout=10, levels=9):
    """Level 0 is one flow mapping of unknown keys filling the file; each
    further level merges the one below fanout times; the section merges the
    top. The anchors sit under keys of the document before the section."""
    tail = [f"l{i}: &l{i} {{<<: [{', '.join([f'*l{i - 1}'] * fanout)}]}}\n"
            for i in range(1, levels + 1)]
    tail.append(f"vaskory:\n  <<: *l{levels}\n")
    fixed = len("l0: &l0 {}\n") + sum(len(t) for t in tail)
    keys, used = [], fixed
    for name in names():
        item = len(name) + (2 if keys else 0)
        if used + item > size:
            break
        keys.append(name)
        used += item
    return pad([f"l0: &l0 {{{', '.join(keys)}}}\n"] + tail, size)


KINDS = {
    "unknown-keys": unknown_keys,
    "deep-flow": deep_flow,
    "deep-block": deep_block,
    "aliases": aliases,
}


def generate(kind, size=SIZE):
    return KINDS[kind](size)


def write(directory, kind, size=SIZE, name=None):
    path = os.path.join(directory, name or f"{kind}.yml")
    with open(path, "wb") as f:
        f.write(generate(kind, size))
    return path


def check(binary, path, timeout=300.0):
    """Runs -check-config on path. Returns exit status (None on a timeout,
    -N for a signal), wall seconds, peak RSS KiB and the standard error."""
    with tempfile.TemporaryFile() as err:
        actions = [(os.POSIX_SPAWN_OPEN, 0, "/dev/null", os.O_RDONLY, 0),
                   (os.POSIX_SPAWN_OPEN, 1, "/dev/null", os.O_WRONLY, 0),
                   (os.POSIX_SPAWN_DUP2, err.fileno(), 2)]
        start = time.perf_counter()
        pid = os.posix_spawn(binary, [binary, "-check-config", path], os.environ,
                             file_actions=actions)
        status, usage, timed_out = None, None, False
        try:
            while True:
                done, wstatus, usage = os.wait4(pid, os.WNOHANG)
                if done:
                    status = os.waitstatus_to_exitcode(wstatus)
                    break
                if time.perf_counter() - start > timeout:
                    timed_out = True
                    os.kill(pid, signal.SIGKILL)
                    _, _, usage = os.wait4(pid, 0)
                    break
                time.sleep(0.002)
        finally:
            if status is None and not timed_out:
                os.kill(pid, signal.SIGKILL)
                os.wait4(pid, 0)
        wall = time.perf_counter() - start
        err.seek(0)
        text = err.read()
    return status, wall, usage.ru_maxrss if usage else 0, text


def summary(stderr):
    first = stderr.split(b"\n", 1)[0].decode("utf-8", "replace")
    return first if len(first) <= 60 else first[:57] + "..."


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("binary")
    ap.add_argument("--size", type=int, default=SIZE, help="bytes per file")
    ap.add_argument("--keep", metavar="DIR", help="write the files here and keep them")
    args = ap.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        directory = args.keep or tmp
        os.makedirs(directory, exist_ok=True)
        print(f"{'config':<13} {'bytes':>8} {'status':>6} {'wall s':>7} {'peak RSS KiB':>12} "
              f"{'stderr B':>9}  first line")
        # ru_maxrss also counts the memory the child shared with this script
        # before its exec: the tiny file's row is that floor.
        tiny = os.path.join(directory, "tiny.yml")
        with open(tiny, "w") as f:
            f.write("vaskory: {}\n")
        status, wall, peak, err = check(args.binary, tiny)
        print(f"{'tiny (floor)':<13} {os.path.getsize(tiny):>8} {status!s:>6} {wall:>7.2f} "
              f"{peak:>12} {len(err):>9}  {summary(err)}")
        for kind in KINDS:
            path = write(directory, kind, args.size)
            status, wall, peak, err = check(args.binary, path)
            shown = "hung" if status is None else str(status)
            print(f"{kind:<13} {os.path.getsize(path):>8} {shown:>6} {wall:>7.2f} {peak:>12} "
                  f"{len(err):>9}  {summary(err)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
