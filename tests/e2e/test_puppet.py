"""The example Puppet module (examples/puppet/tq_vaskory) applied by Debian's
puppet against the real binary. Each scratch host stands in for
/etc/tq-vaskory and runs its own service, which the module reloads by signal
instead of through systemd. Puppet runs unprivileged (as a user of this
file's own when the tests run as root), every directory of its own in the
scratch tree; one `puppet apply` compiles one host, so hosts that do not
depend on each other are applied side by side."""

import configparser
import grp
import hashlib
import json
import os
import pwd
import re
import shutil
import subprocess
import tempfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from conftest import (Service, become, binary, config_text, free_port, own_uid, parse_text,
                      require_tool, scrape)

SOURCE = Path(os.environ.get("VASKORY_SOURCE_DIR", Path(__file__).resolve().parents[2]))
MODULES = SOURCE / "examples" / "puppet"

# Who runs puppet and the services: puppet needs no privilege once its
# directories are its own, and root would hide a module that only works as root.
# As root, a user of this file's own that has no account (puppet takes numeric
# owners and groups, and needs no account to run as): a user that anything else
# runs as, nobody say, would share its process count with a limit set for it.
ROOT = os.geteuid() == 0
if ROOT:
    UID = GID = own_uid("puppet")
    OWNER, GROUP = str(UID), str(GID)
else:
    UID, GID = os.geteuid(), os.getegid()
    OWNER, GROUP = pwd.getpwuid(UID).pw_name, grp.getgrgid(GID).gr_name


def as_user():
    if ROOT:
        become(UID)


def tool(name):
    return require_tool(name, f"{name} not installed (Debian packages puppet, puppet-lint)")


def run(args, cwd, env=None, timeout=300):
    r = subprocess.run(args, cwd=cwd, env=env, preexec_fn=as_user, capture_output=True,
                       text=True, timeout=timeout)
    return r.returncode, r.stdout + r.stderr


def own(path):
    if ROOT:
        for p in [path, *Path(path).rglob("*")]:
            os.lchown(p, UID, GID)


def digest(conf_dir, leave_out=()):
    """config_sha256 of what lies on disk, by the rule docs/configuration.md gives."""
    h = hashlib.sha256((conf_dir / "tq-vaskory.yml").read_bytes())
    for frag in sorted((conf_dir / "conf.d").glob("*.yml"), key=lambda p: bytes(p)):
        if frag.name not in leave_out:
            h.update(frag.name.encode() + frag.read_bytes())
    return h.hexdigest()[:12]


def literal(value):
    """A Python value as Puppet source."""
    if value is None:
        return "undef"
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, dict):
        return "{ " + ", ".join(f"{literal(k)} => {literal(v)}" for k, v in value.items()) + " }"
    text = value.replace("\\", "\\\\").replace('"', '\\"').replace("$", "\\$").replace("\n", "\\n")
    return f'"{text}"'


class Host:
    """One scratch host: its configuration directory, its running service,
    and its own puppet directories."""

    def __init__(self, name, root):
        self.modules = root / "modules"
        self.name, self.dir, self.port = name, root / name, free_port()
        self.etc, self.bin = self.dir / "etc", self.dir / "bin"
        (self.etc / "conf.d").mkdir(parents=True)
        self.bin.mkdir()
        shutil.copy(binary(), self.bin / "tq-vaskory")
        (self.etc / "tq-vaskory.yml").write_text(
            config_text(self.port, generation=1, cohort="before"))
        own(self.dir)
        self.svc = Service(["-config", str(self.etc / "tq-vaskory.yml")], preexec_fn=as_user,
                           executable=self.bin / "tq-vaskory", cwd=self.dir)
        self.svc.wait_record("let's go!")
        # Where the fact looks for the service, as the host had it before a run.
        self.fact_port = self.port

    def params(self, settings=None, **overrides):
        """The class parameters for this host: the given ones over a base."""
        pid = self.svc.proc.pid
        return {
            "listen_addr": f"127.0.0.1:{self.port}", "cohort": "puppet", **(settings or {}),
            "binary": str(self.bin / "tq-vaskory"), "config_dir": str(self.etc),
            "candidate_dir": str(self.dir / "candidate"), "checker": str(self.bin / "converged"),
            "owner": OWNER, "group": GROUP,
            "manage_package": False, "manage_service": False, "service_provider": "base",
            "service_status": f"kill -0 {pid}", "reload_command": f"kill -HUP {pid}",
            "verify_timeout": 10, **overrides,
        }

    def apply(self, params):
        manifest = self.dir / "site.pp"
        manifest.write_text("class { 'tq_vaskory':\n" + "".join(
            f"  {key} => {literal(value)},\n" for key, value in params.items()) + "}\n")
        own(manifest)
        state = self.dir / "puppet"
        dirs = [f"--{d}dir={state / d}" for d in ("conf", "var", "code", "log", "run", "public")]
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(self.dir),
               "LANG": "C.UTF-8", "TQ_VASKORY_METRICS_ADDRESS": f"127.0.0.1:{self.fact_port}"}
        return Apply(*run([tool("puppet"), "apply", *dirs, f"--modulepath={self.modules}",
                           "--detailed-exitcodes", "--color=false", str(manifest)],
                          cwd=self.dir, env=env))

    def files(self):
        return {str(p.relative_to(self.etc)): p.read_bytes()
                for p in sorted(self.etc.rglob("*")) if p.is_file()}

    def metrics(self, port=None):
        status, _, body = scrape(port or self.port)
        assert status == 200
        return parse_text(body)

    def info(self, port=None):
        [series] = [s for s in self.metrics(port) if s.startswith("vaskory_config_info{")]
        return series

    def reloads(self):
        return len([r for r in self.svc.records() if r.get("msg") == "reloading config"])


class Apply:
    """One puppet apply: its --detailed-exitcodes status and its output."""

    def __init__(self, returncode, out):
        self.returncode, self.out = returncode, out

    @property
    def failed(self):
        """Compilation failed (1), or a resource did (4, or 6 with changes)."""
        return self.returncode in (1, 4, 6)

    def checker(self):
        """What the closed loop's checker said, line by line."""
        said = re.findall(r"^Notice: /Stage\[main\]/Tq_vaskory::Verify/Exec\[[^]]*\]/returns: "
                          r"(.*)$", self.out, re.M)
        return [line for line in said if line != "executed successfully"]


@pytest.fixture(scope="module")
def hosts():
    """Makes hosts in one scratch tree that the unprivileged user can reach,
    with a copy of the module; their services end with the module."""
    tool("puppet")
    root = Path(tempfile.mkdtemp(prefix="vaskory-puppet-"))
    os.chmod(root, 0o755)
    shutil.copytree(MODULES, root / "modules")
    own(root)
    made = []

    def _make(name):
        made.append(Host(name, root))
        return made[-1]

    _make.root = root
    yield _make
    for h in made:
        h.svc.kill()
    for pidfile in root.glob("*/restarted.pid"):
        try:
            os.kill(int(pidfile.read_text()), 9)
        except (ProcessLookupError, ValueError):
            pass
    shutil.rmtree(root)


def side_by_side(jobs):
    """{name: result of job()} for independent jobs, run two at a time."""
    with ThreadPoolExecutor(max_workers=2) as pool:
        futures = {name: pool.submit(job) for name, job in jobs.items()}
        return {name: f.result() for name, f in futures.items()}


def test_the_module_passes_the_parser_and_the_linter(hosts):
    module = hosts.root / "modules" / "tq_vaskory"
    pps = [str(p) for p in sorted(module.rglob("*.pp"))]
    epps = [str(p) for p in sorted(module.rglob("*.epp"))]
    for args in ([tool("puppet"), "parser", "validate", *pps],
                 [tool("puppet"), "epp", "validate", *epps],
                 [tool("puppet-lint"), "--fail-on-warnings", str(module)]):
        rc, out = run(args, cwd=hosts.root, env={**os.environ, "HOME": str(hosts.root)})
        assert (rc, out) == (0, ""), args
    for rb in sorted(module.rglob("*.rb")):
        rc, out = run(["ruby", "-wc", str(rb)], cwd=hosts.root)
        assert (rc, out) == (0, "Syntax OK\n"), rb


FRAGMENTS = {"50-rollout.yml": {"generation": 7},
             # A hidden name is a fragment too; the cohort needs escapes in
             # YAML and in the exposition alike.
             ".10-cohort.yml": {"cohort": 'we"b\\\n', "blocker": False}}


@pytest.fixture(scope="module")
def good(hosts):
    host = hosts("good")
    (host.etc / "conf.d" / "90-stray.yml").write_text("vaskory:\n  generation: 99\n")
    params = host.params({"generation": 2, "march_interval": 5}, fragments=FRAGMENTS,
                         purge_fragments=True)
    return host, host.apply(params), host.apply(params)


def test_a_good_change_converges_and_a_second_run_changes_nothing(good):
    host, first, again = good
    assert first.returncode == 2, first.out
    assert sorted(p.name for p in (host.etc / "conf.d").iterdir()) == [
        ".10-cohort.yml", "50-rollout.yml"]
    sha = digest(host.etc)
    # The run returned only after the service showed the digest of exactly
    # the files on disk now, the stray fragment gone.
    assert first.checker() == [f"tq-vaskory runs config_sha256 {sha} "
                               f"(http://127.0.0.1:{host.port}/metrics)"], first.out
    m = host.metrics()
    assert host.info() == ('vaskory_config_info{cohort="we\\"b\\\\\\n",config_sha256="%s",'
                           'generation="7",source="file"}' % sha)
    assert (m["vaskory_config_load_success"], m["vaskory_config_fragments"],
            m["vaskory_march_interval_seconds"]) == ("1", "2", "5")
    assert host.reloads() == 1

    assert again.returncode == 0, again.out
    assert host.reloads() == 1


def test_the_fact_reports_the_running_service_and_nothing_without_one(good, hosts):
    host = good[0]
    version = subprocess.run([binary(), "-version"], capture_output=True,
                             text=True).stdout.split()[1]
    lib = hosts.root / "modules" / "tq_vaskory" / "lib" / "facter"
    nobody_there = free_port()
    for port, want in [
        (host.port, {"url": f"http://127.0.0.1:{host.port}/metrics", "version": version,
                     "generation": 7, "cohort": 'we"b\\\n', "config_sha256": digest(host.etc),
                     "source": "file", "load_success": True, "pending_restart": False}),
        (nobody_there, None),
    ]:
        rc, out = run([tool("facter"), "--custom-dir", str(lib), "--json", "tq_vaskory"],
                      cwd=hosts.root, env={**os.environ, "HOME": str(hosts.root),
                                           "TQ_VASKORY_METRICS_ADDRESS": f"127.0.0.1:{port}"})
        assert rc == 0, out
        assert json.loads(out) == {"tq_vaskory": want}


# name -> (main keys, fragments, text the failure must hold). Each is valid
# Puppet; which values the service accepts is the executable's to say, except
# for keys the file cannot have and oh_no, which every check accepts.
REFUSED = {
    "main-value": ({"march_interval": 0}, {},
                   "invalid config: march_interval 0 outside 1..3600"),
    # Together the two are valid: the fragment overrides the bad value. The
    # main file alone is not, and nothing may reach the host half-checked.
    "main-value-overridden": ({"march_interval": 0}, {"50-fix.yml": {"march_interval": 5}},
                              "invalid config: march_interval 0 outside 1..3600"),
    "fragment-value": ({}, {"50-level.yml": {"log_level": "INFO"}},
                       'invalid config: log_level "INFO" not one of debug|info|warn|error'),
    "fragment-address": ({}, {"50-addr.yml": {"listen_addr": "localhost"}},
                         "listen_addr: address localhost: missing port in address"),
    "fragment-unknown-key": ({}, {"50-typo.yml": {"march_intervall": 5}},
                             "entry '50-typo.yml' unrecognized key 'march_intervall'"),
    # Valid alone, refused together: the service would exit on the reload.
    "oh-no": ({}, {"50-stop.yml": {"oh_no": True}}, "oh_no would end tq-vaskory on reload"),
}


@pytest.fixture(scope="module")
def refused(hosts):
    made = {name: hosts(name) for name in REFUSED}
    before = {name: (h.files(), h.info()) for name, h in made.items()}
    runs = side_by_side({
        name: (lambda h=h, main=main, frags=frags:
               h.apply(h.params({"generation": 2, **main}, fragments=frags)))
        for (name, (main, frags, _)), h in zip(REFUSED.items(), made.values())})
    return made, before, runs


@pytest.mark.parametrize("name", REFUSED)
def test_a_refused_candidate_never_reaches_the_live_files(refused, name):
    made, before, runs = refused
    host, run_, text = made[name], runs[name], REFUSED[name][2]
    assert run_.failed, run_.out
    assert text in run_.out, run_.out
    assert (host.files(), host.info()) == before[name]
    assert host.reloads() == 0
    assert host.svc.proc.poll() is None


@pytest.fixture(scope="module")
def unconverged(hosts):
    """Every check passes, but the host does not end up running the files:
    the reload never reaches the service, the service fails to load them
    (conf.d holds a directory named like a fragment), the service dies
    applying them, or it loads a fragment Puppet did not write."""
    made = {name: hosts(name) for name in ("deaf", "unloadable", "dying", "stray")}
    (made["unloadable"].etc / "conf.d" / "60-dir.yml").mkdir()
    (made["stray"].etc / "conf.d" / "90-stray.yml").write_text("vaskory: {}\n")
    for h in made.values():
        own(h.etc)
    old = {name: h.info().split('config_sha256="')[1][:12] for name, h in made.items()}
    params = {
        "deaf": made["deaf"].params({"generation": 2}, fragments=FRAGMENTS, reload_command="true"),
        "unloadable": made["unloadable"].params({"generation": 2}),
        "dying": made["dying"].params({"oh_no": True}, allow_oh_no=True),
        "stray": made["stray"].params({"generation": 2}),
    }
    for p in params.values():
        p["verify_timeout"] = 2
    runs = side_by_side({name: (lambda h=made[name], p=p: h.apply(p))
                         for name, p in params.items()})
    # Nothing changes on a second run, and the host still does not run the files.
    again = made["deaf"].apply(params["deaf"])
    return made, old, runs, again


def test_the_closed_loop_fails_the_run_when_the_host_does_not_run_the_files(unconverged):
    made, old, runs, again = unconverged
    expected = ("tq-vaskory does not run the configuration Puppet installed: expected "
                "config_sha256 {} with vaskory_config_load_success 1 within 2 s, but {}.{} "
                'Look for "config load failed" in its log (journalctl -u tq-vaskory).')
    conf_d = made["stray"].etc / "conf.d"
    why = {
        "deaf": f"it shows config_sha256 {old['deaf']} with vaskory_config_load_success 1",
        "unloadable": (f"it shows config_sha256 {old['unloadable']} with "
                       "vaskory_config_load_success 0"),
        "dying": f"http://127.0.0.1:{made['dying'].port}/metrics could not be scraped",
        "stray": (f"it shows config_sha256 {digest(made['stray'].etc)} with "
                  "vaskory_config_load_success 1"),
    }
    extra = {"unloadable": (f" {made['unloadable'].etc / 'conf.d'} also holds fragments Puppet "
                            "did not write (60-dir.yml): the service loads them too; "
                            "purge_fragments removes them."),
             "stray": (f" {conf_d} also holds fragments Puppet did not write (90-stray.yml): "
                       "the service loads them too; purge_fragments removes them.")}
    for name, host in made.items():
        run_ = runs[name]
        assert run_.returncode == 6, run_.out
        installed = digest(host.etc, leave_out=("60-dir.yml", "90-stray.yml"))
        said = run_.checker()
        if name == "dying":  # the connection error's own text follows
            said = [re.sub(r" could not be scraped \(.*\)\. Look", " could not be scraped. Look", s)
                    for s in said]
        assert said == [expected.format(installed, why[name], extra.get(name, ""))], run_.out
    assert made["dying"].svc.wait_exit() == 1

    assert again.returncode == 4, again.out
    assert again.checker() == [expected.format(digest(made["deaf"].etc), why["deaf"], "")], \
        again.out


def test_a_new_listen_addr_waits_for_a_restart_unless_one_is_allowed(hosts):
    host = hosts("listen")
    new_port = free_port()
    params = host.params({"generation": 2, "listen_addr": f"127.0.0.1:{new_port}"})
    moved = host.apply(params)
    assert moved.returncode == 2, moved.out
    sha = digest(host.etc)
    # The service runs the new files on its old listener, which is where the
    # checker found it: the fact had seen it there.
    assert moved.checker() == [
        f"tq-vaskory runs config_sha256 {sha} but needs a restart: listen_addr changed and it "
        "keeps its old listener until restarted (vaskory_config_pending_restart 1). "
        "Restart it, or set allow_restart."], moved.out
    assert host.metrics()["vaskory_config_pending_restart"] == "1"

    again = host.apply(params)
    assert again.returncode == 0, again.out
    assert "Warning: Scope(Class[Tq_vaskory::Verify]): tq-vaskory needs a restart: its " \
           "listen_addr changed (vaskory_config_pending_restart 1). Restart it, or set " \
           "allow_restart." in again.out

    main = host.etc / "tq-vaskory.yml"
    restart = (f"kill -TERM {host.svc.proc.pid}; {host.bin / 'tq-vaskory'} -config {main} "
               f">{host.dir / 'restarted.log'} 2>&1 </dev/null & "
               f"echo $! >{host.dir / 'restarted.pid'}")
    restarted = host.apply({**params, "allow_restart": True, "restart_command": restart})
    assert restarted.returncode == 2, restarted.out
    assert restarted.checker() == [
        f"tq-vaskory restarted for its new listen_addr and runs config_sha256 {sha} "
        f"(http://127.0.0.1:{new_port}/metrics)"], restarted.out
    assert host.svc.wait_exit() == 0
    assert host.metrics(new_port)["vaskory_config_pending_restart"] == "0"
    assert host.info(new_port) == ('vaskory_config_info{cohort="puppet",config_sha256="%s",'
                                   'generation="2",source="file"}' % sha)


# The host's family (an external fact over the real one) -> the failure the
# run must end with, or None: the .repo written. The Debian family's source
# is written and used by apt in scripts/systemd-test, under a real systemd.
FAMILIES = {
    "RedHat": None,
    "Archlinux": "tq-vaskory's repositories are for the Debian and RedHat families, not Archlinux",
}


@pytest.fixture(scope="module")
def from_repository(hosts):
    made = {family: hosts(f"family-{family}") for family in FAMILIES}
    params = {}
    for family, host in made.items():
        facts = host.dir / "puppet" / "var" / "facts.d"
        facts.mkdir(parents=True)
        (facts / "os.yaml").write_text(f"os:\n  family: {family}\n")
        (host.dir / "published-key.asc").write_text("-----BEGIN PGP PUBLIC KEY BLOCK-----\n")
        own(host.dir)
        params[family] = host.params(
            {"generation": 2}, repo_url="http://127.0.0.1:9/tq-vaskory",
            repo_key_source=str(host.dir / "published-key.asc"),
            repo_key_file=str(host.dir / "RPM-GPG-KEY-tq-vaskory"),
            repo_file=str(host.dir / "tq-vaskory.repo"))
    runs = side_by_side({family: (lambda h=made[family], p=params[family]: h.apply(p))
                         for family in FAMILIES})
    return made, runs


@pytest.mark.parametrize("family", FAMILIES)
def test_the_repository_is_defined_the_family_s_way(from_repository, family):
    made, runs = from_repository
    host, run_, failure = made[family], runs[family], FAMILIES[family]
    if failure:
        assert run_.returncode == 1 and failure in run_.out, run_.out
        assert not (host.dir / "tq-vaskory.repo").exists()
        return
    assert run_.returncode == 2, run_.out
    repo = configparser.ConfigParser(interpolation=None)
    repo.read_string((host.dir / "tq-vaskory.repo").read_text())
    # $basearch is dnf's to expand, per host, never Puppet's.
    assert dict(repo["tq-vaskory"]) == {
        "name": "tq-vaskory", "baseurl": "http://127.0.0.1:9/tq-vaskory/rpm/$basearch",
        "enabled": "1", "gpgcheck": "1", "repo_gpgcheck": "1",
        "gpgkey": f"file://{host.dir / 'RPM-GPG-KEY-tq-vaskory'}"}
    assert (host.dir / "RPM-GPG-KEY-tq-vaskory").read_bytes() == \
        (host.dir / "published-key.asc").read_bytes()
