#!/usr/bin/python3
"""Instructions and heap allocations per scrape of the real binary, counted
by callgrind: deterministic, so a shared, noisy machine does not move them.

`scrape_profile.py BINARY` starts BINARY under `valgrind --tool=callgrind`
with instrumentation off, turns it on for N sequential keep-alive scrapes of each
kind (plain, gzip, delimited, and the two requests a Prometheus server sends,
scrape_cost.FORMATS), and prints per scrape: instructions of the
whole process (every thread), calls of malloc, calloc and realloc, and the
functions with the largest inclusive share. `--keep DIR` keeps the callgrind
files for callgrind_annotate. `--bench VASKORY_BENCH` also prints the
instructions of one process collect (after the first) over the proc trees
the benchmark stages for a small and a large host. Every process started
here is stopped by pid."""

import argparse
import collections
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scrape_cost import Client, free_port, log, request_bytes  # noqa: E402
from scrape_cost import FORMATS as KINDS  # noqa: E402

FORMATS = [(kind.name, kind.headers) for kind in KINDS]
ALLOCATORS = ("malloc", "calloc", "realloc")
STAGED_CPUS = (2, 256)
COLLECT = "ProcessCollector::collect("


def control(pid, *args):
    subprocess.run(["callgrind_control", *args, str(pid)], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def name_resolver():
    """A function from a callgrind name field to the name: "(N) name" defines
    the number N, "(N)" refers to it (name compression)."""
    names = {}

    def name_of(field):
        m = re.match(r"\((\d+)\)(?: (.*))?", field)
        if not m:
            return field
        if m.group(2) is not None:
            names[m.group(1)] = m.group(2)
        return names.get(m.group(1), field)
    return name_of


def parse(path):
    """Total instructions, calls per allocator, and inclusive instructions
    of each function, from one callgrind output file (name compression
    resolved)."""
    total, calls = 0, collections.Counter()
    inclusive = collections.Counter()
    fn = cfn = None
    pending_calls = None

    name_of = name_resolver()

    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("fn="):
                fn = name_of(line[3:])
            elif line.startswith("cfn="):
                cfn = name_of(line[4:])
            elif line.startswith("calls="):
                pending_calls = int(line[6:].split()[0])
                if cfn in ALLOCATORS:
                    calls[cfn] += pending_calls
            elif line and (line[0].isdigit() or line[0] in "+-*"):
                parts = line.split()
                cost = int(parts[1]) if len(parts) > 1 else 0
                # A call line carries the callee's inclusive cost, which is
                # the caller's too; any other line is the function's own.
                if pending_calls is None:
                    total += cost
                pending_calls = None
                inclusive[fn] += cost
    return total, calls, inclusive


def call_sites(path, callee):
    """Calls and inclusive instructions of each call site of callee, from one
    callgrind output file."""
    sites = []
    cfn = None
    calls = None

    name_of = name_resolver()

    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("fn="):
                name_of(line[3:])
            elif line.startswith("cfn="):
                cfn = name_of(line[4:])
            elif line.startswith("calls="):
                calls = int(line[6:].split()[0])
            elif calls is not None:
                if cfn.startswith(callee):
                    sites.append((calls, int(line.split()[1])))
                calls = None
    return sites


def staged_collect(bench, tmp, cpus):
    """Instructions of one collect over the benchmark's staged proc tree of a
    host with this many CPUs: the benchmark's timed loop is the call site
    with the most calls; the collect before it, which may read more, is not
    counted."""
    out = os.path.join(tmp, f"callgrind.staged.{cpus}")
    subprocess.run(
        ["valgrind", "--tool=callgrind", f"--toggle-collect={COLLECT}*",
         f"--callgrind-out-file={out}", bench, f"--benchmark_filter=^BM_CollectStaged/cpus:{cpus}$",
         "--benchmark_min_time=0.05"],
        check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL)
    sites = call_sites(out, COLLECT)
    if not sites:
        raise RuntimeError(f"no collect counted for {cpus} CPUs")
    calls, cost = max(sites)
    return cost / calls


def profile(binary, tmp, count):
    port = free_port()
    config = os.path.join(tmp, "profile.yml")
    with open(config, "w") as f:
        f.write(f'vaskory:\n  listen_addr: "127.0.0.1:{port}"\n'
                "  log_level: error\n  march_interval: 3600\n")
    out = os.path.join(tmp, "callgrind.out.%p")
    proc = subprocess.Popen(
        ["valgrind", "--tool=callgrind", "--instr-atstart=no", "--separate-threads=no",
         f"--callgrind-out-file={out}", binary, "-config", config],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    results = {}
    try:
        deadline = time.monotonic() + 60
        while True:
            try:
                client = Client(port, timeout=30)
                break
            except OSError:
                if proc.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("the service did not start under valgrind")
                time.sleep(0.2)
        for name, headers in FORMATS:
            req = request_bytes(port, headers)
            for _ in range(20):  # compressors, buffers and size hints in place
                client.get(req)
            control(proc.pid, "--zero")
            control(proc.pid, "-i", "on")
            for _ in range(count):
                status, _, _ = client.get(req)
                if status != 200:
                    raise RuntimeError(f"{name} scrape answered {status}")
            control(proc.pid, "-i", "off")
            control(proc.pid, "--dump=" + name)
            log(f"{count} {name} scrapes profiled")
        client.close()
    finally:
        proc.kill()
        proc.wait()
    for name, _ in FORMATS:
        dumps = [os.path.join(tmp, f) for f in os.listdir(tmp) if f.startswith("callgrind.out")]
        for path in dumps:
            with open(path) as f:
                head = f.read(4096)
            if f"desc: Trigger: dump {name}\n" in head:
                results[name] = parse(path)
    return results


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("binary")
    ap.add_argument("--scrapes", type=int, default=500)
    ap.add_argument("--top", type=int, default=12)
    ap.add_argument("--keep", help="copy the callgrind files here")
    ap.add_argument("--bench", help="vaskory_bench, for the staged proc trees")
    args = ap.parse_args()
    for tool in ("valgrind", "callgrind_control"):
        if not shutil.which(tool):
            sys.exit(f"scrape_profile: {tool} not found (Debian package valgrind)")
    with tempfile.TemporaryDirectory(prefix="scrape-profile-") as tmp:
        results = profile(args.binary, tmp, args.scrapes)
        staged = {c: staged_collect(args.bench, tmp, c) for c in STAGED_CPUS} if args.bench else {}
        if args.keep:
            os.makedirs(args.keep, exist_ok=True)
            for f in os.listdir(tmp):
                if f.startswith("callgrind.out"):
                    shutil.copy(os.path.join(tmp, f), args.keep)
    n = args.scrapes
    print(f"per scrape, mean of {n} keep-alive scrapes, whole process:")
    print("| format | instructions | malloc | calloc | realloc |")
    print("|---|---|---|---|---|")
    for name, _ in FORMATS:
        if name not in results:
            print(f"| {name} | no dump | | | |")
            continue
        total, calls, _ = results[name]
        print(f"| {name} | {total / n:,.0f} | " +
              " | ".join(f"{calls[a] / n:.1f}" for a in ALLOCATORS) + " |")
    for name, _ in FORMATS:
        if name not in results:
            continue
        total, _, inclusive = results[name]
        print(f"\n{name}: largest inclusive shares")
        for fn, cost in inclusive.most_common(args.top):
            print(f"  {100 * cost / total:5.1f}%  {cost / n:>10,.0f}  {fn[:100]}")
    if staged:
        print("\none process collect over a staged proc tree, after the first:")
        print("| host | instructions |")
        print("|---|---|")
        for cpus, cost in staged.items():
            print(f"| {cpus} CPUs | {cost:,.0f} |")


if __name__ == "__main__":
    sys.exit(main())
