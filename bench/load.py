#!/usr/bin/python3
"""Whole-process figures: scrapes per second, latency and memory of the real
binary under concurrent keep-alive scrapes on loopback, for text, gzip and
protobuf. Each case is warmed up first, then run once per round over several
rounds in a turning order (bench/rounds.py); each figure is the median of
the rounds with their spread (min..max), and a case's scrapes per second
against text's is taken round by round, ≈ 0 when within the spread. Bounded
in count and time; prints one table and stops the service it started."""

import argparse
import http.client
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

from rounds import Spread, difference, difference_text, interleaved

CASES = {
    "text": {},
    "gzip": {"Accept-Encoding": "gzip"},
    "protobuf": {"Accept": "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
                           "encoding=delimited"},
}

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def worker(port, count, headers, latencies, errors):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    for _ in range(count):
        start = time.perf_counter()
        try:
            conn.request("GET", "/metrics", headers=headers)
            resp = conn.getresponse()
            resp.read()
            if resp.status != 200:
                errors.append(resp.status)
        except OSError as e:
            errors.append(str(e))
            conn.close()
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
            continue
        latencies.append(time.perf_counter() - start)
    conn.close()


def run_case(port, clients, per_client, headers):
    latencies, errors = [], []
    threads = [threading.Thread(target=worker, args=(port, per_client, headers, latencies, errors))
               for _ in range(clients)]
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.perf_counter() - start
    latencies.sort()
    pick = lambda q: latencies[min(len(latencies) - 1, int(q * len(latencies)))] * 1e3
    return len(latencies) / elapsed, pick(0.5), pick(0.99), len(errors)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--clients", type=int, default=4)
    ap.add_argument("--scrapes", type=int, default=500,
                    help="per client and case, over all rounds")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--warm-up", type=int, default=100,
                    help="scrapes per client and case before the first round, not counted")
    args = ap.parse_args()
    per_round = max(1, args.scrapes // args.rounds)

    port = free_port()
    with tempfile.TemporaryDirectory() as tmp:
        cfg = os.path.join(tmp, "tq-vaskory.yml")
        with open(cfg, "w") as f:
            f.write(f'vaskory:\n  listen_addr: "127.0.0.1:{port}"\n  log_level: error\n')
        proc = subprocess.Popen([args.binary, "-config", cfg], stdout=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    break
                except OSError:
                    time.sleep(0.05)
            idle = rss_kib(proc.pid)
            figures = interleaved(
                CASES, args.rounds,
                lambda name: run_case(port, args.clients, per_round, CASES[name]),
                warm_up=lambda name: run_case(port, args.clients, args.warm_up, CASES[name]))
            print(f"{args.clients} clients, {args.rounds} rounds of {per_round} scrapes per "
                  f"client and case after {args.warm_up} to warm up: median (min..max)")
            print(f"{'case':<10} {'scrapes/s':>20} {'p50 ms':>20} {'p99 ms':>20} {'errors':>6}")
            for name, rounds in figures.items():
                rate, p50, p99 = (Spread(r[i] for r in rounds) for i in range(3))
                print(f"{name:<10} {rate.text(0):>20} {p50.text(2):>20} {p99.text(2):>20} "
                      f"{sum(r[3] for r in rounds):>6}")
            text_rates = [r[0] for r in figures["text"]]
            for name, rounds in figures.items():
                if name != "text":
                    print(f"scrapes/s, {name} against text: "
                          f"{difference_text(difference([r[0] for r in rounds], text_rates), 0, '/s')}")
            print(f"RSS idle {idle} KiB, after load {rss_kib(proc.pid)} KiB")
        finally:
            proc.kill()
            proc.wait()


if __name__ == "__main__":
    sys.exit(main())
