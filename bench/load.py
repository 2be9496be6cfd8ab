#!/usr/bin/python3
"""Whole-process figures: scrapes per second, latency and memory of the real
binary under concurrent keep-alive scrapes on loopback. Bounded in count and
time; prints one table and stops the service it started."""

import argparse
import http.client
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time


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
    ap.add_argument("--scrapes", type=int, default=500, help="per client and case")
    args = ap.parse_args()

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
            print(f"{'case':<10} {'scrapes/s':>10} {'p50 ms':>8} {'p99 ms':>8} {'errors':>6}")
            for name, headers in [("text", {}), ("gzip", {"Accept-Encoding": "gzip"}),
                                  ("protobuf", {"Accept": "application/vnd.google.protobuf;"
                                                "proto=io.prometheus.client.MetricFamily;"
                                                "encoding=delimited"})]:
                rate, p50, p99, errors = run_case(port, args.clients, args.scrapes, headers)
                print(f"{name:<10} {rate:>10.0f} {p50:>8.2f} {p99:>8.2f} {errors:>6}")
            print(f"RSS idle {idle} KiB, after load {rss_kib(proc.pid)} KiB")
        finally:
            proc.kill()
            proc.wait()


if __name__ == "__main__":
    sys.exit(main())
