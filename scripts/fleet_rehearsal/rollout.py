"""The rollout and its checks, a phase each: every target scraped where its
hashmod puts it; the cohort on one digest with no alert firing; a new
fragment rolled to part of one cohort (over shards: the cohort's hosts in
shard 0, so that only the global view sees the split) until
VaskoryCohortDigestSplit fires where the cohort alerts run; then rolled to
the rest until it resolves. Alerts and queries are read through the
Prometheus HTTP API."""

import time

from .hosts import COHORTS, FRAGMENT
from .prometheus import FOR_DURATION
from .run import Failure, ok, say

ALERT = "VaskoryCohortDigestSplit"
# The recording rules' series that carry the cohorts to the global server.
RECORDED_DIGESTS = "job_cohort_config_sha256:vaskory_config_info:count"
# The rollout queries docs/fleet.md gives operators, on a server that
# scrapes the hosts, and on the global one.
ROLLOUT_SPLIT = 'count by (cohort, config_sha256) (vaskory_config_info{job="tq-vaskory"})'
ROLLOUT_PROGRESS = ('count by (cohort) (vaskory_config_info{job="tq-vaskory", config_sha256="NEW"})'
                    ' / count by (cohort) (vaskory_config_info{job="tq-vaskory"})')
GLOBAL_SPLIT = f'sum by (cohort, config_sha256) ({RECORDED_DIGESTS}{{job="tq-vaskory"}})'
GLOBAL_PROGRESS = (f'sum by (cohort) ({RECORDED_DIGESTS}{{job="tq-vaskory", config_sha256="NEW"}})'
                   f' / sum by (cohort) ({RECORDED_DIGESTS}{{job="tq-vaskory"}})')


def wait_all_up(servers, clock, count):
    """Every target up, on exactly the server its hashmod gives; over
    shards, every host counted on the global server too."""
    for server, expected in zip(servers.scrapers, servers.expected):
        expr = 'count(up{job="tq-vaskory"} == 1)'
        clock.wait_for(lambda: server.scalar(expr) == len(expected),
                       f"{len(expected)} targets up on {server.name}", 60 + count // 10)
        kept = {r["metric"]["instance"] for r in server.query('up{job="tq-vaskory"}')}
        if kept != expected:
            raise Failure(f"{server.name} scrapes {len(kept)} targets, not the "
                          f"{len(expected)} its hashmod keeps: {sorted(kept ^ expected)[:10]}")
    if servers.shards > 1:
        sizes = " and ".join(str(len(e)) for e in servers.expected)
        ok(f"{servers.shards} shards scrape {sizes} of the {count} targets every "
           f"{servers.interval} s, each exactly those whose address hashes to its number")
        expr = f"sum({RECORDED_DIGESTS})"
        clock.wait_for(lambda: servers.view.scalar(expr) == count,
                       f"the global server to count all {count} hosts", 60)
        ok(f"the global server ({servers.feed}) counts all {count} hosts: {expr}")
    else:
        ok(f"Prometheus scrapes all {count} targets every {servers.interval} s")


class Plan:
    """Who gets the fragment when, and the queries that follow it: the
    first cohort, its first wave and the rest, and the split and progress
    queries where every host is seen."""

    def __init__(self, servers, fleet):
        self.cohort = COHORTS[0]
        self.members = [i for i in fleet if i.cohort == self.cohort]
        self.first = first_wave(servers, self.members)
        self.rest = [i for i in self.members if i not in self.first]
        self.split, self.progress = ((ROLLOUT_SPLIT, ROLLOUT_PROGRESS) if servers.shards == 1
                                     else (GLOBAL_SPLIT, GLOBAL_PROGRESS))


def first_wave(servers, members):
    """Half the cohort; over shards, the cohort's hosts in shard 0, so that
    each shard on its own sees the cohort agree."""
    if servers.shards == 1:
        return members[: len(members) // 2]
    wave = [i for i in members if i.target() in servers.expected[0]]
    if not wave or len(wave) == len(members):
        raise Failure(f"cohort {members[0].cohort} does not span the shards")
    return wave


def rollout(servers, clock, fleet):
    """The fragment over one cohort in two waves; returns the seconds from
    the first wave to the alert pending and firing, and from the second to
    its resolving."""
    plan = Plan(servers, fleet)
    cohort_agrees(servers, clock, plan)
    pending, firing, new_sha = first_wave_splits(servers, clock, plan)
    resolved = second_wave_rejoins(servers, clock, plan, new_sha)
    return pending, firing, resolved


def cohort_agrees(servers, clock, plan):
    cohort = plan.cohort
    clock.wait_for(lambda: [r["metric"]["cohort"] for r in servers.view.query(plan.split)]
                   .count(cohort) == 1, "one digest in the cohort", 30)
    no_alerts(servers, "before the rollout")
    ok(f"cohort {cohort} agrees on one digest; no alert fires")


def first_wave_splits(servers, clock, plan):
    """The first wave splits the cohort: the split alert fires on the view,
    and nothing else does."""
    view, cohort = servers.view, plan.cohort
    started = time.monotonic()
    for i in plan.first:
        i.roll()
    where = " (all of its hosts in shard 0)" if servers.shards > 1 else ""
    ok(f"rolled {FRAGMENT} to {len(plan.first)} of the {len(plan.members)} hosts of cohort "
       f"{cohort}{where}")
    clock.wait_for(lambda: alert_state(view, cohort) is not None, f"{ALERT} pending", 60)
    pending = time.monotonic() - started
    clock.wait_for(lambda: alert_state(view, cohort) == "firing", f"{ALERT} firing", 60)
    firing = time.monotonic() - started
    [alert] = [a for a in view.alerts(ALERT) if a["labels"].get("cohort") == cohort]
    ok(f"{ALERT}{{cohort=\"{cohort}\"}} on {view.name} pending after {pending:.1f} s, firing "
       f"after {firing:.1f} s (for: {FOR_DURATION}): {alert['annotations']['summary']}")
    others = firing_alerts(servers, lambda labels: labels.get("cohort") == cohort and
                           labels["alertname"] == ALERT)
    if others:
        raise Failure(f"other alerts active: {others}")
    ok("no other alert fires: the generation and every other cohort agree")
    if servers.shards > 1:
        each_shard_agrees(servers, cohort)
    new_sha = plan.first[0].digest()
    show_progress(view, clock, plan, new_sha, len(plan.first) / len(plan.members))
    return pending, firing, new_sha


def second_wave_rejoins(servers, clock, plan, new_sha):
    """The rest of the cohort follows: the alert resolves and none fires."""
    view, cohort = servers.view, plan.cohort
    started = time.monotonic()
    for i in plan.rest:
        i.roll()
    ok(f"rolled {FRAGMENT} to the other {len(plan.rest)}")
    clock.wait_for(lambda: alert_state(view, cohort) is None, f"{ALERT} to resolve", 60)
    resolved = time.monotonic() - started
    ok(f"{ALERT} resolved after {resolved:.1f} s")
    show_progress(view, clock, plan, new_sha, 1.0)
    no_alerts(servers, "after the rollout")
    ok(f"cohort {cohort} runs one digest again; no alert fires")
    return resolved


def alert_state(prom, cohort):
    for a in prom.alerts(ALERT):
        if a["labels"].get("cohort") == cohort:
            return a["state"]
    return None


def firing_alerts(servers, but=lambda labels: False):
    """The alerts firing on any server. A pending one is only noted: on a
    loaded machine a scrape may time out, and one missed scrape makes
    VaskoryTargetDown pending until the next."""
    alerts = [(s.name, a) for s in servers.all for a in s.alerts() if not but(a["labels"])]
    for name, a in alerts:
        if a["state"] != "firing":
            say(f"note {a['state']} on {name}: {a['labels']}")
    return [(name, a["labels"]) for name, a in alerts if a["state"] == "firing"]


def no_alerts(servers, when):
    active = firing_alerts(servers)
    if active:
        raise Failure(f"alerts firing {when}: {active}")


def each_shard_agrees(servers, cohort):
    expr = f'count(count by (config_sha256) (vaskory_config_info{{cohort="{cohort}"}}))'
    seen = {s.name: s.scalar(expr) for s in servers.scrapers}
    if set(seen.values()) != {1}:
        raise Failure(f"{expr} on the shards: {seen}, expected 1 on each")
    ok(f"each shard on its own sees one digest in cohort {cohort} ({expr} -> 1): "
       f"only the global view holds the split")


def show_progress(prom, clock, plan, new_sha, share):
    """The rollout queries of docs/fleet.md, answered where every host is
    seen; a global server sees a wave whole a federation interval after the
    shards do."""
    cohort = plan.cohort
    query = plan.progress.replace("NEW", new_sha)
    shares = lambda: {r["metric"]["cohort"]: float(r["value"][1])  # noqa: E731
                      for r in prom.query(query)}
    try:
        clock.wait_for(lambda: shares() == {cohort: share}, f"{query} to reach {share}", 30)
    finally:
        rows = sorted((r["metric"]["cohort"], r["metric"]["config_sha256"], r["value"][1])
                      for r in prom.query(plan.split))
        say(f"     {plan.split} -> " + ", ".join(f"{c} {sha}: {n}" for c, sha, n in rows))
    ok(f"{query} -> {shares()}: the share of {cohort} on the new digest, "
       f"computed here by the digest rule")
