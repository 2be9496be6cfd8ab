"""The example Ansible role (examples/ansible) run by the real ansible-playbook
of Debian's ansible-core, over a local connection, against the real binary.
Each managed host is a scratch directory standing in for /etc/tq-vaskory and
/usr/bin, with its own service, reloaded by signal instead of through
systemd. Cases that differ only in their variables are hosts of one play."""

import hashlib
import json
import os
import re
import subprocess
from pathlib import Path

import pytest

from conftest import Service, binary, config_text, free_port, parse_text, require_tool, scrape

SOURCE = Path(os.environ.get("VASKORY_SOURCE_DIR", Path(__file__).resolve().parents[2]))
PLAYBOOK = SOURCE / "examples" / "ansible" / "site.yml"


def ansible_playbook():
    return require_tool("ansible-playbook",
                        "ansible-playbook not installed (Debian package ansible-core)")


def digest(conf_dir):
    """config_sha256 of what lies on disk, by the rule docs/configuration.md gives."""
    h = hashlib.sha256((conf_dir / "tq-vaskory.yml").read_bytes())
    for frag in sorted((conf_dir / "conf.d").glob("*.yml"), key=lambda p: bytes(p)):
        h.update(frag.name.encode() + frag.read_bytes())
    return h.hexdigest()[:12]


class Host:
    """One managed host: its configuration directory and its running service."""

    def __init__(self, name, tmp):
        self.name, self.dir, self.port = name, tmp / name, free_port()
        self.etc, self.bin = self.dir / "etc", self.dir / "bin" / "tq-vaskory"
        (self.etc / "conf.d").mkdir(parents=True)
        self.bin.parent.mkdir()
        (self.etc / "tq-vaskory.yml").write_text(
            config_text(self.port, generation=1, cohort="before"))
        self.svc = Service(["-config", str(self.etc / "tq-vaskory.yml")])
        self.svc.wait_record("let's go!")
        self.vars = {}

    def set(self, settings, fragments=(), **overrides):
        """The role's variables for this host: the given keys over a base."""
        self.vars = {
            "ansible_connection": "local", "ansible_python_interpreter": "/usr/bin/python3",
            "tq_vaskory_binary_src": binary(), "tq_vaskory_binary": str(self.bin),
            "tq_vaskory_config_dir": str(self.etc),
            "tq_vaskory_file_owner": "", "tq_vaskory_file_group": "",
            "tq_vaskory_manage_service": False,
            "tq_vaskory_reload_command": f"kill -HUP {self.svc.proc.pid}",
            "tq_vaskory_metrics_url": f"http://127.0.0.1:{self.port}/metrics",
            "tq_vaskory_verify_timeout": 10,
            "tq_vaskory_settings": {"listen_addr": f"127.0.0.1:{self.port}",
                                    "cohort": "ansible", **settings},
            "tq_vaskory_fragments": list(fragments),
            **overrides,
        }
        return self

    def files(self):
        return {str(p.relative_to(self.etc)): p.read_bytes()
                for p in sorted(self.etc.rglob("*")) if p.is_file()}

    def metrics(self):
        status, _, body = scrape(self.port)
        assert status == 200
        return parse_text(body)

    def info(self):
        [series] = [s for s in self.metrics() if s.startswith("vaskory_config_info{")]
        return series

    def reloads(self):
        return len([r for r in self.svc.records() if r.get("msg") == "reloading config"])


class Play:
    """One ansible-playbook run of site.yml over the given hosts."""

    def __init__(self, tmp, hosts):
        inventory = tmp / "inventory.json"
        inventory.write_text(json.dumps(
            {"tq_vaskory": {"hosts": {h.name: h.vars for h in hosts}}}))
        env = {**os.environ, "ANSIBLE_NOCOLOR": "1", "ANSIBLE_RETRY_FILES_ENABLED": "0",
               "ANSIBLE_LOCAL_TEMP": str(tmp / "ansible-local"),
               "ANSIBLE_REMOTE_TEMP": str(tmp / "ansible-remote"),
               "ANSIBLE_HOME": str(tmp / "ansible-home")}
        r = subprocess.run([ansible_playbook(), "-i", str(inventory), str(PLAYBOOK)],
                           cwd=tmp, env=env, capture_output=True, text=True, timeout=600)
        self.returncode, self.out = r.returncode, r.stdout + r.stderr

    def failure(self, host):
        """The message of the task that failed this host, or None."""
        m = re.search(rf"^(?:fatal: \[{re.escape(host.name)}\]: FAILED!|"
                      rf"failed: \[{re.escape(host.name)}\] \(item=[^)]*\)) => (.*)$", self.out, re.M)
        return json.loads(m.group(1)).get("msg", "") if m else None

    def recap(self, host):
        m = re.search(rf"^{re.escape(host.name)}\s+: (.*)$", self.out, re.M)
        return dict(kv.split("=") for kv in m.group(1).split()) if m else {}


@pytest.fixture(scope="module")
def hosts(tmp_path_factory):
    """Makes hosts in one scratch directory; their services end with the module."""
    ansible_playbook()
    tmp, made = tmp_path_factory.mktemp("ansible"), []

    def _make(name):
        made.append(Host(name, tmp))
        return made[-1]

    _make.tmp = tmp
    yield _make
    for h in made:
        h.svc.kill()


FRAGMENTS = [
    {"name": "50-rollout.yml", "settings": {"generation": 7}},
    {"name": "10-cohort.yml", "settings": {"cohort": "web", "blocker": False}},
]


def test_a_good_change_is_applied_visible_on_metrics_and_idempotent(hosts):
    host = hosts("good").set({"generation": 2, "march_interval": 5}, FRAGMENTS)
    (host.etc / "conf.d" / "90-stray.yml").write_text("vaskory:\n  generation: 99\n")
    play = Play(hosts.tmp, [host])
    assert play.returncode == 0, play.out
    assert host.bin.read_bytes() == Path(binary()).read_bytes()
    assert sorted(p.name for p in (host.etc / "conf.d").iterdir()) == [
        "10-cohort.yml", "50-rollout.yml"]
    m = host.metrics()
    # The play returned only after the host showed this digest: the digest of
    # exactly the files on disk now, the stray fragment gone.
    assert host.info() == ('vaskory_config_info{cohort="web",config_sha256="%s",'
                           'generation="7",source="file"}' % digest(host.etc))
    assert (m["vaskory_config_load_success"], m["vaskory_config_fragments"],
            m["vaskory_march_interval_seconds"]) == ("1", "2", "5")
    assert host.reloads() == 1

    again = Play(hosts.tmp, [host])
    assert again.returncode == 0, again.out
    assert again.recap(host)["changed"] == "0", again.out
    assert host.reloads() == 1


# name -> (main keys, fragments, extra variables, text the failure must hold)
REFUSED = {
    "main-value": ({"march_interval": 0}, [], {},
                   "invalid config: march_interval 0 outside 1..3600"),
    "fragment-value": ({}, [{"name": "50-level.yml", "settings": {"log_level": "INFO"}}], {},
                       'invalid config: log_level "INFO" not one of debug|info|warn|error'),
    "fragment-unknown-key": ({}, [{"name": "50-typo.yml", "settings": {"march_intervall": 5}}],
                             {}, "field march_intervall not found"),
    "fragment-address": ({}, [{"name": "50-addr.yml", "settings": {"listen_addr": "localhost"}}],
                         {}, "listen_addr: address localhost: missing port in address"),
    "fragment-type": ({}, [{"name": "50-type.yml", "settings": {"blocker": "yes please"}}], {},
                      "invalid config: yaml: unmarshal errors:"),
    "fragment-not-loaded": ({}, [{"name": "50-x.yaml", "settings": {"generation": 3}}], {},
                            "a file needs a name ending in .yml"),
    "empty-value": ({"cohort": None}, [], {}, "without empty values"),
    "oh-no": ({}, [{"name": "50-stop.yml", "settings": {"oh_no": True}}], {},
              "oh_no would end tq-vaskory on reload"),
}


@pytest.fixture(scope="module")
def refused(hosts):
    """Every refused candidate as a host of one play, with what it had before."""
    made = {name: hosts(name).set({"generation": 2, **main}, frags, **extra)
            for name, (main, frags, extra, _) in REFUSED.items()}
    before = {name: (h.files(), h.info()) for name, h in made.items()}
    return Play(hosts.tmp, list(made.values())), made, before


@pytest.mark.parametrize("name", REFUSED)
def test_a_bad_candidate_never_reaches_the_live_files(refused, name):
    play, made, before = refused
    host, text = made[name], REFUSED[name][3]
    msg = play.failure(host)
    assert msg and text in msg, play.out
    assert (host.files(), host.info()) == before[name]
    assert host.reloads() == 0
    assert host.svc.proc.poll() is None


def test_the_closed_loop_fails_the_play_when_the_host_does_not_run_the_files(hosts):
    """Every file validates, but the host does not end up running them: the
    reload never reaches the service, or the service dies applying them."""
    deaf = hosts("deaf").set({"generation": 2}, FRAGMENTS, tq_vaskory_reload_command="true",
                             tq_vaskory_verify_timeout=2)
    dying = hosts("dying").set({"oh_no": True}, tq_vaskory_allow_oh_no=True,
                               tq_vaskory_verify_timeout=2)
    old = deaf.info().split('config_sha256="')[1][:12]
    play = Play(hosts.tmp, [deaf, dying])
    assert play.returncode != 0
    expected = ("tq-vaskory on {} does not run the configuration this play installed: "
                "expected config_sha256 {} with vaskory_config_load_success 1 within 2 s, ")
    assert play.failure(deaf) == (
        expected.format("deaf", digest(deaf.etc)) +
        f"but it shows config_sha256 {old} with vaskory_config_load_success 1. "
        'Look for "config load failed" in its log (journalctl -u tq-vaskory).'), play.out
    assert dying.svc.wait_exit() == 1
    assert play.failure(dying).startswith(
        expected.format("dying", digest(dying.etc)) +
        f"but http://127.0.0.1:{dying.port}/metrics could not be scraped"), play.out
