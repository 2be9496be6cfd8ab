"""The files operators use beside the binary: example and packaged
configuration, systemd unit, man page, Prometheus rules, Grafana dashboard,
README and docs/. Each is checked with the tool that consumes it, and against what the
built binary really exposes, so a renamed metric or key cannot go unnoticed.
"""

import json
import os
import re
import subprocess
import time
import urllib.request
from pathlib import Path

import pytest

from conftest import binary, free_port, require_tool

SOURCE = Path(os.environ.get("VASKORY_SOURCE_DIR", Path(__file__).resolve().parents[2]))
EXAMPLES = SOURCE / "examples"
PACKAGING = SOURCE / "packaging"
PROM = EXAMPLES / "prometheus"
DOCS = SOURCE / "docs"
DASHBOARD = EXAMPLES / "grafana" / "tq-vaskory.json"

# Grafana variables replaced by values PromQL accepts, for checking queries.
GRAFANA_VARS = {
    "$__rate_interval": "5m",
    "$__interval": "1m",
    "$__range": "1h",
    "$job": "tq-vaskory",
    "$cohort": ".*",
    "$instance": ".*",
}


def need(tool):
    return require_tool(tool, f"{tool} not installed")


class Service:
    """The binary in service mode on a loopback port, killed on exit."""

    def __init__(self, config):
        self.config = config
        self.proc = None

    def __enter__(self):
        self.proc = subprocess.Popen(
            [binary(), "-config", str(self.config)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        return self

    def __exit__(self, *exc):
        self.proc.kill()
        self.proc.wait()

    def scrape(self, port, deadline=30.0):
        end = time.monotonic() + deadline
        while True:
            try:
                with urllib.request.urlopen(
                        f"http://127.0.0.1:{port}/metrics", timeout=5) as r:
                    return r.read().decode()
            except OSError:
                if self.proc.poll() is not None:
                    out, err = self.proc.communicate()
                    pytest.fail(f"service exited {self.proc.returncode}: {out!r} {err!r}")
                if time.monotonic() > end:
                    raise
                time.sleep(0.1)


def samples(text):
    """{name: [(labels dict, value text)]} of a text exposition."""
    out = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        m = re.match(r'([a-zA-Z_:][a-zA-Z0-9_:]*)(\{(.*)\})? (\S+)$', line)
        assert m, f"unparsable sample line {line!r}"
        labels = dict(re.findall(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"', m.group(3) or ""))
        out.setdefault(m.group(1), []).append((labels, m.group(4)))
    return out


def scrape_with(tmp_path, main_text, fragments):
    """Serve main_text plus fragments (name -> text) on a free port."""
    port = free_port()
    conf_d = tmp_path / "conf.d"
    conf_d.mkdir()
    main = tmp_path / "tq-vaskory.yml"
    main.write_text(main_text)
    for name, text in fragments.items():
        (conf_d / name).write_text(text)
    # Sorts last, so it wins over every fragment that names listen_addr.
    (conf_d / "zz-port.yml").write_text(f'vaskory:\n  listen_addr: "127.0.0.1:{port}"\n')
    with Service(main) as svc:
        return samples(svc.scrape(port))


def one(metrics, name):
    series = metrics.get(name)
    assert series and len(series) == 1, f"{name}: {series}"
    return series[0]


@pytest.fixture(scope="module")
def exposed(tmp_path_factory):
    """Family names and label names the binary exposes with the example config."""
    tmp = tmp_path_factory.mktemp("exposed")
    fragments = {p.name: p.read_text() for p in (EXAMPLES / "conf.d").glob("*.yml")}
    m = scrape_with(tmp, (EXAMPLES / "tq-vaskory.yml").read_text(), fragments)
    labels = {k for series in m.values() for lbl, _ in series for k in lbl}
    return set(m), labels


# --- configuration files ----------------------------------------------------

@pytest.mark.parametrize("path", [
    EXAMPLES / "tq-vaskory.yml",
    *sorted((EXAMPLES / "conf.d").glob("*.yml")),
    PACKAGING / "tq-vaskory.yml",
], ids=lambda p: str(p.relative_to(SOURCE)))
def test_shipped_config_files_pass_the_check(path):
    r = subprocess.run([binary(), "-check-config", str(path)],
                       capture_output=True, text=True, timeout=30)
    assert (r.returncode, r.stderr) == (0, "")


def test_example_config_with_its_fragment_is_what_make_run_serves(tmp_path):
    assert '127.0.0.1:8903' in (EXAMPLES / "tq-vaskory.yml").read_text()
    fragments = {p.name: p.read_text() for p in (EXAMPLES / "conf.d").glob("*.yml")}
    assert fragments, "examples/conf.d should show a fragment"
    m = scrape_with(tmp_path, (EXAMPLES / "tq-vaskory.yml").read_text(), fragments)
    labels, _ = one(m, "vaskory_config_info")
    # The fragment's generation wins over the main file's.
    assert labels["cohort"] == "example"
    assert labels["generation"] == "2"
    assert labels["source"] == "file"
    assert one(m, "vaskory_config_fragments")[1] == str(len(fragments) + 1)
    assert one(m, "vaskory_config_load_success")[1] == "1"


def test_packaged_config_spells_out_the_defaults(tmp_path):
    """Served from the conffile the service must look exactly as on defaults,
    apart from source; so every documented default is the real one."""
    m = scrape_with(tmp_path, (PACKAGING / "tq-vaskory.yml").read_text(), {})
    labels, _ = one(m, "vaskory_config_info")
    assert (labels.get("generation"), labels.get("cohort"), labels.get("source")) == (
        "0", "default", "file")
    assert one(m, "vaskory_march_interval_seconds")[1] == "60"
    assert one(m, "vaskory_blocked")[1] == "0"
    assert one(m, "vaskory_config_generation")[1] == "0"
    text = (PACKAGING / "tq-vaskory.yml").read_text()
    for key, default in [("march_interval", "60"), ("generation", "0"),
                         ("cohort", "default"), ("log_level", "info"),
                         ("listen_addr", '"0.0.0.0:8903"'), ("blocker", "false"),
                         ("oh_no", "false")]:
        assert re.search(rf"^  {key}: {re.escape(default)}$", text, re.M), key


# --- systemd unit -------------------------------------------------------------

def unit_lines():
    return (PACKAGING / "tq-vaskory.service").read_text().splitlines()


def test_unit_runs_the_service_as_its_user_and_checks_before_reload():
    lines = unit_lines()
    assert "ExecStart=/usr/bin/tq-vaskory -config /etc/tq-vaskory/tq-vaskory.yml" in lines
    reload = [line for line in lines if line.startswith("ExecReload=")]
    assert reload == [
        "ExecReload=/usr/bin/tq-vaskory -check-config /etc/tq-vaskory/tq-vaskory.yml",
        "ExecReload=/bin/kill -HUP $MAINPID",
    ]
    for want in ["User=tq-vaskory", "Restart=on-failure", "NoNewPrivileges=yes",
                 "ProtectSystem=strict", "CapabilityBoundingSet=",
                 "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX",
                 "SystemCallFilter=@system-service", "MemoryDenyWriteExecute=yes"]:
        assert want in lines


def test_unit_passes_systemd_analyze_verify(tmp_path):
    analyze = need("systemd-analyze")
    # verify wants the executables to exist: point the unit at the built one.
    text = (PACKAGING / "tq-vaskory.service").read_text()
    text = text.replace("/usr/bin/tq-vaskory", binary())
    unit = tmp_path / "tq-vaskory.service"
    unit.write_text(text)
    r = subprocess.run([analyze, "verify", "--man=no", str(unit)],
                       capture_output=True, text=True, timeout=120)
    # Complaints about units of the host (not ours) are not our business.
    ours = [line for line in r.stderr.splitlines() if "tq-vaskory" in line]
    assert r.returncode == 0 and not ours, r.stderr


# --- man page -----------------------------------------------------------------

def test_man_page_renders_without_warnings():
    man = need("man")
    r = subprocess.run([man, "--warnings", "-l", str(PACKAGING / "tq-vaskory.8")],
                       capture_output=True, text=True, env={**os.environ, "MANWIDTH": "80"},
                       timeout=60)
    assert r.returncode == 0
    assert r.stderr == ""
    for section in ["SYNOPSIS", "OPTIONS", "CONFIGURATION", "FILES", "SIGNALS",
                    "EXIT STATUS", "METRICS", "LOG RECORDS", "EXAMPLES"]:
        assert re.search(rf"^{section}$", r.stdout, re.M), section


# --- Prometheus -----------------------------------------------------------------

def promtool(*args, cwd=PROM):
    r = subprocess.run([need("promtool"), *args], cwd=cwd, capture_output=True,
                       text=True, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    return r.stdout


# The rules of every server that scrapes hosts, and the cohort alerts, which
# run where every host is seen: the single server, or the global one over
# the shards. Each test file is the view of one kind of server.
RULE_FILES = ["rules.yml", "cohorts.yml"]
RULE_TESTS = {"rules_test.yml": ["rules.yml", "cohorts.yml"], "cohorts_test.yml": ["cohorts.yml"]}
SCRAPE_CONFIGS = {"prometheus.yml": RULE_FILES, "shard.yml": ["rules.yml"],
                  "global.yml": ["cohorts.yml"]}


def test_rules_are_valid():
    promtool("check", "rules", *RULE_FILES)


@pytest.mark.parametrize("tests", sorted(RULE_TESTS))
def test_rule_unit_tests_pass(tests):
    promtool("test", "rules", tests)


@pytest.mark.parametrize("config", sorted(SCRAPE_CONFIGS))
def test_scrape_config_is_valid_and_loads_its_rule_files(config, tmp_path):
    # A copy beside the shards' target file, so that nothing it names is missing.
    for name in [config, *RULE_FILES]:
        (tmp_path / name).write_text((PROM / name).read_text())
    (tmp_path / "tq-vaskory-targets.json").write_text('[{"targets": ["a.example.net:8903"]}]')
    out = promtool("check", "config", config, cwd=tmp_path)
    assert "WARNING" not in out
    assert rule_files(PROM / config) == SCRAPE_CONFIGS[config]


def rule_files(config):
    text = config.read_text().split("rule_files:\n", 1)[1]
    return re.findall(r"^  - (\S+)$", text.split("\n\n", 1)[0], re.M)


def rule_alerts(name):
    return re.findall(r"^\s*- alert: (\S+)$", (PROM / name).read_text(), re.M)


def recorded(name):
    return re.findall(r"^\s*- record: (\S+)$", (PROM / name).read_text(), re.M)


@pytest.mark.parametrize("tests,rules", [(t, r) for t, rs in RULE_TESTS.items() for r in rs])
def test_every_alert_has_a_unit_test_that_fires_and_one_that_does_not(tests, rules):
    blocks = re.split(r"^\s*- eval_time:", (PROM / tests).read_text(), flags=re.M)[1:]
    for alert in rule_alerts(rules):
        mine = [b for b in blocks if re.search(rf"alertname: {alert}$", b, re.M)]
        assert any("exp_alerts: []" in b for b in mine), f"{alert}: no silent case"
        assert any("exp_labels:" in b for b in mine), f"{alert}: no firing case"


def test_the_global_server_federates_what_the_cohort_alerts_read():
    records = recorded("rules.yml")
    cohorts = (PROM / "cohorts.yml").read_text()
    read = {r for r in records if r in cohorts}
    assert read and read == set(re.findall(r"\b(\w+:\w+:\w+)\b", cohorts))
    [selector] = re.findall(r"^\s*- '\{__name__=~\"(.+)\"\}'$",
                            (PROM / "global.yml").read_text(), re.M)
    assert {r for r in records if re.fullmatch(selector, r)} == read


# --- Grafana ------------------------------------------------------------------

def dashboard_exprs():
    dash = json.loads(DASHBOARD.read_text())
    exprs = [t["expr"] for p in dash["panels"] for t in p.get("targets", [])]
    assert exprs
    return dash, exprs


def promql(expr):
    for var, value in GRAFANA_VARS.items():
        expr = expr.replace(var, value)
    assert "$" not in expr, f"unknown dashboard variable in {expr}"
    return expr


def test_dashboard_queries_parse(tmp_path):
    _, exprs = dashboard_exprs()
    rules = {"groups": [{"name": "dashboard", "rules": [
        {"record": f"dashboard:query{i}", "expr": promql(e)} for i, e in enumerate(exprs)]}]}
    # JSON is YAML, so promtool reads this file as is.
    path = tmp_path / "dashboard_rules.yml"
    path.write_text(json.dumps(rules))
    promtool("check", "rules", str(path), cwd=tmp_path)


def test_dashboard_has_the_fleet_table_and_panels():
    dash, _ = dashboard_exprs()
    by_title = {p["title"]: p for p in dash["panels"]}
    fleet = by_title["Fleet"]
    assert fleet["type"] == "table"
    fleet_exprs = " ".join(t["expr"] for t in fleet["targets"])
    for needle in ["instance", "cohort", "generation", "config_sha256", "source",
                   "vaskory_config_pending_restart"]:
        assert needle in fleet_exprs
    for title in ["Config load failures", "Heartbeat rate", "Blocked hosts"]:
        assert title in by_title
    ids = [p["id"] for p in dash["panels"]]
    assert len(ids) == len(set(ids))


# --- names that must match the binary ------------------------------------------

def referenced_metrics(text):
    # Not the tail of "tq-vaskory_<version>.deb" and the like.
    return set(re.findall(r"(?<![\w-])(vaskory_[a-z0-9_]+)", text))


@pytest.mark.parametrize("path", [
    *(PROM / name for name in [*RULE_FILES, "global.yml"]), DASHBOARD, SOURCE / "README.md",
    *sorted(DOCS.glob("*.md")),
    PACKAGING / "tq-vaskory.8",
], ids=lambda p: str(p.relative_to(SOURCE)))
def test_referenced_metric_names_exist(path, exposed):
    families, _ = exposed
    unknown = referenced_metrics(path.read_text()) - families
    assert not unknown, f"{path.name} names metrics the binary does not expose"


def test_docs_describe_every_exposed_family(exposed):
    families, _ = exposed
    own = {f for f in families if f.startswith("vaskory_")}
    assert len(own) == 12
    # The metrics reference of docs/, and the man page.
    for path in [DOCS / "metrics.md", PACKAGING / "tq-vaskory.8"]:
        missing = own - referenced_metrics(path.read_text())
        assert not missing, f"{path.name} lacks {sorted(missing)}"


def test_grouping_labels_exist(exposed):
    _, labels = exposed
    _, exprs = dashboard_exprs()
    rules = [line for name in RULE_FILES for line in (PROM / name).read_text().splitlines()
             if not re.match(r"\s*(summary|description):", line)]
    text = "\n".join(rules + exprs)
    used = set()
    for group in re.findall(r"\b(?:by|on)\s*\(([^)]*)\)", text):
        used |= {g.strip() for g in group.split(",") if g.strip()}
    # job and instance are attached by Prometheus, not by the binary.
    assert used - {"job", "instance"} <= labels
