"""The figures of a run: the fleet's memory and CPU, each server's memory
and samples per second, the alert's times and the scrape durations."""

import os
import time

from .prometheus import FOR_DURATION
from .rollout import ALERT
from .run import mib, proc_figures, say

STEADY = 30  # seconds of plain scraping before the figures are read


def report(servers, fleet, clock, times):
    figures = [proc_figures(i.proc.pid) for i in fleet]
    cpu = sum(f[0] for f in figures)
    rss, peak = sum(f[1] for f in figures), sum(f[2] for f in figures)
    wall = clock.elapsed()
    say(f"fleet: {len(fleet)} instances, RSS {mib(rss)} in total ({mib(rss / len(fleet))} each), "
        f"peak {mib(peak)}; CPU {cpu:.2f} s in {wall:.0f} s "
        f"({100 * cpu / wall:.1f}% of one core, {1000 * cpu / wall / len(fleet):.2f} ms/s each)")
    scraped = sum(s.scalar('sum(process_resident_memory_bytes{job="tq-vaskory"})') or 0
                  for s in servers.scrapers)
    say(f"fleet: RSS as scraped by Prometheus, sum(process_resident_memory_bytes) {mib(scraped)}")
    pending, firing, resolved = times
    say(f"alert: {ALERT} on {servers.view.name} pending {pending:.1f} s and firing "
        f"{firing:.1f} s after the first wave (for: {FOR_DURATION}), resolved {resolved:.1f} s "
        f"after the second")
    window = f"{int(wall) + 1}s"
    for server in servers.scrapers:
        scrape_figures(server, servers.interval, window)
    for server in servers.all:
        pcpu, prss, ppeak = proc_figures(server.proc.pid)
        rate = server.scalar(f"rate(prometheus_tsdb_head_samples_appended_total[{STEADY}s])")
        own = server.scalar('scrape_samples_post_metric_relabeling{job="prometheus"}')
        series = server.scalar("prometheus_tsdb_head_series")
        say(f"{server.name}: RSS {mib(prss)} (peak {mib(ppeak)}), CPU {pcpu:.2f} s in {wall:.0f} s; "
            f"{rate or 0:.0f} samples/s appended over the last {STEADY} s "
            f"({(own or 0) / servers.interval:.0f} of them its own figures), "
            f"{series or 0:.0f} series in the head")
    carried = (f'sum(scrape_samples_post_metric_relabeling{{job="federate"}}) / {servers.interval}'
               if servers.feed == "federate" else
               f"sum(rate(prometheus_remote_storage_samples_total[{STEADY}s]))")
    if servers.shards > 1:
        say(f"global: {sum(s.scalar(carried) or 0 for s in servers.all):.1f} samples/s carried "
            f"from the shards by {servers.feed}")
    load = ", ".join(f"{n:.2f}" for n in os.getloadavg())
    say(f"machine: {os.cpu_count()} CPUs, load average {load}")


def scrape_figures(server, interval, window):
    sel = f'scrape_duration_seconds{{job="tq-vaskory"}}[{window}]'
    rows = [
        ("mean", f"avg(avg_over_time({sel}))"),
        ("median of targets' p50", f"quantile(0.5, quantile_over_time(0.5, {sel}))"),
        ("p99 over targets' p99", f"quantile(0.99, quantile_over_time(0.99, {sel}))"),
        ("max", f"max(max_over_time({sel}))"),
    ]
    text = ", ".join(f"{name} {1000 * (server.scalar(q) or 0):.2f} ms" for name, q in rows)
    say(f"{server.name}: scrape_duration_seconds of the fleet over the run: {text}")
    samples = server.scalar('avg(scrape_samples_scraped{job="tq-vaskory"})')
    gaps = [server.scalar(f'prometheus_target_interval_length_seconds{{interval="{interval}s",'
                          f'quantile="{q}"}}') for q in ("0.5", "0.99")]
    rules = server.scalar('max(max_over_time(prometheus_rule_group_last_duration_seconds'
                          f'{{rule_group=~".*tq-vaskory.*"}}[{window}]))')
    say(f"{server.name}: {samples:.0f} samples per scrape; interval between scrapes p50 "
        f"{gaps[0] or 0:.3f} s, p99 {gaps[1] or 0:.3f} s; "
        f"rule group evaluation at most {1000 * (rules or 0):.2f} ms")



def measure_steady():
    """The fleet left alone for the window the rates are read over."""
    say(f"measuring the steady fleet for {STEADY} s")
    time.sleep(STEADY)
