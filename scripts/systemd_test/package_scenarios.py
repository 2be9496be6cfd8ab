"""The package's life on a root: installed from the signed repository (and
what apt must refuse first), its unit as the manager loads it, upgraded,
removed and purged."""

import time

from . import apt
from .apt import apt_get, candidate, installed_version
from .report import expect
from .service import Service, check_exposition, samples, scrape, value


def said_any(text, *words):
    """The first of the words in text: apt says it through gpgv on Debian 12
    and through sqv on Debian 13, in words of their own."""
    return next((w for w in words if w in text), None)


def refused(host):
    """What apt must refuse before anything is installed: the repository
    under a key that did not sign it, a Release changed after signing, and a
    package changed after publishing."""
    box, repo = host.box, host.repo
    apt.add_source(box, repo, host.stranger)
    r = apt_get(box, "update")
    said = r.stdout + r.stderr
    word = said_any(said, "NO_PUBKEY", "Missing key")
    expect(r.returncode != 0 and word and candidate(box) == "(none)",
           f"apt-get update refuses the repository trusted with another key ({word})", said)
    apt.add_source(box, repo, repo.keyring())
    with repo.tampered("apt/dists/stable/InRelease", "apt/dists/stable/Release"):
        r = apt_get(box, "update")
    said = r.stdout + r.stderr
    word = said_any(said, "BADSIG", "Message has been manipulated")
    expect(r.returncode != 0 and word and candidate(box) == "(none)",
           f"apt-get update refuses a Release changed after signing ({word})", said)
    r = apt_get(box, "update")
    expect(r.returncode == 0 and candidate(box) != "(none)",
           "apt-get update takes the repository under its own key", r.stdout + r.stderr)
    [deb] = repo.pool()
    with repo.tampered(deb.relative_to(repo.tree)):
        r = apt_get(box, "install", "tq-vaskory")
    said = r.stdout + r.stderr
    expect(r.returncode != 0 and "Hash Sum mismatch" in said and installed_version(box) is None,
           "apt-get install refuses a package changed after publishing (Hash Sum mismatch)", said)


def install(host, deb, version):
    box = host.box
    apt.offline(box)
    host.repo.publish(deb)
    refused(host)
    r = apt_get(box, "install", "tq-vaskory")
    got = installed_version(box)
    expect(r.returncode == 0 and got == version,
           f"apt-get install tq-vaskory: {version} from {host.repo.url}/apt", r.stdout + r.stderr)
    user = box.enter(["getent", "passwd", "tq-vaskory"])
    expect(user.returncode == 0, "the system user tq-vaskory exists", user.stdout.strip())
    svc = Service(box, 0, version, "")
    state = svc.show("ActiveState", "UnitFileState")
    expect(state == {"ActiveState": "inactive", "UnitFileState": "disabled"},
           "the installation neither starts nor enables the service", repr(state))


def verify_unit(host):
    """The unit as this manager loads it, the generators' drop-ins
    included: no warning, and the reload this manager does best."""
    box = host.box
    r = box.enter(["systemd-analyze", "verify", "--generators=yes", "tq-vaskory.service"])
    said = (r.stdout + r.stderr).strip()
    expect(r.returncode == 0 and not said,
           f"systemd-analyze verify tq-vaskory.service: nothing to say on systemd {host.systemd}",
           said)
    want = "notify-reload" if host.waits else "notify"
    shown = box.run_ok(["systemctl", "show", "-pType", "-pExecReload", "tq-vaskory"])
    reload = [line for line in shown.splitlines() if line.startswith("ExecReload=")]
    expect(f"Type={want}\n" in shown and (reload == [] if host.waits else len(reload) == 2),
           f"Type={want}" + (": the manager sends SIGHUP and waits for the outcome"
                              if host.waits else ", ExecReload= checks, then sends SIGHUP"),
           shown)


def upgrade(host, svc, deb, version, revision):
    """The repository gains a newer build; apt-get upgrades the running
    service to it: the configuration as it was, a new process, the new
    version on /metrics as soon as apt-get returns."""
    box = host.box
    files, pid = svc.files(), svc.show("MainPID")["MainPID"]
    generation = value(svc.metrics(), "vaskory_config_generation")
    host.repo.publish(deb)
    r = apt_get(box, "update")
    expect(r.returncode == 0 and candidate(box) == version,
           f"apt-get update: {version} is the candidate", r.stdout + r.stderr)
    before = time.time()
    r = apt_get(box, "install", "--only-upgrade", "tq-vaskory")
    expect(r.returncode == 0 and installed_version(box) == version,
           f"apt-get upgraded tq-vaskory to {version}", r.stdout + r.stderr)
    build = samples(scrape(svc.port))["vaskory_build_info"][0][0]
    expect(build.get("version") == version,
           f"right after apt-get: vaskory_build_info shows {version}", repr(build))
    state = svc.show("ActiveState", "MainPID")
    expect(state["ActiveState"] == "active" and state["MainPID"] != pid,
           f"a new process: MainPID {pid} -> {state['MainPID']}", repr(state))
    expect(svc.files() == files, "the edited conffile and the conf.d fragment are as they were")
    svc.want.update(version=version, revision=revision)
    m = svc.ticking("a heartbeat tick of the new process")
    check_exposition(m, svc.expected(int(generation), before), "after the upgrade")


def remove(host, svc):
    """Removed while running: stopped first; the configuration stays."""
    box = host.box
    r = apt_get(box, "remove", "tq-vaskory")
    state = box.enter(["systemctl", "is-active", "tq-vaskory"]).stdout.strip()
    expect(r.returncode == 0 and state in ("inactive", "unknown"),
           "apt-get remove stopped the running service", r.stdout + r.stderr + state)
    expect(not box.path("/usr/bin/tq-vaskory").exists() and box.path(svc.MAIN).exists() and
           box.enter(["getent", "passwd", "tq-vaskory"]).returncode == 0,
           "the executable went; the configuration and the user stay until purged")


def enabling_links(box):
    """Every link under /etc/systemd that names the unit, dangling or not."""
    return sorted(str(p.relative_to(box.path("/"))) for p in box.path("/etc/systemd").rglob("*")
                  if p.is_symlink() and p.name == "tq-vaskory.service")


def purge(host, svc):
    """Enabled and running, then purged with apt-get: stopped first (or the
    user of a running service could not be removed), and nothing of the
    package left: its files, its user and group, and the links that enabled
    it, which would otherwise dangle."""
    box = host.box
    svc.write(svc.MAIN, svc.main_text(5))
    box.run_ok(["systemctl", "enable", "--now", "tq-vaskory"])
    links = enabling_links(box)
    expect(svc.show("ActiveState") == {"ActiveState": "active"} and links,
           f"enabled ({', '.join(links)}) and running, to be purged")
    shipped = box.run_ok(["dpkg-query", "-L", "tq-vaskory"]).split()
    r = apt_get(box, "purge", "tq-vaskory")
    state = box.enter(["systemctl", "is-active", "tq-vaskory"]).stdout.strip()
    expect(r.returncode == 0 and state in ("inactive", "unknown"),
           "apt-get purge stopped the service first", r.stdout + r.stderr + state)
    gone = [box.enter(["getent", db, "tq-vaskory"]).returncode for db in ("passwd", "group")]
    expect(gone == [2, 2], "apt-get purge removed the user and the group", repr(gone))
    expect(enabling_links(box) == [], "no link to the unit is left, dangling or not",
           repr(enabling_links(box)))
    left = [p for p in shipped if "tq-vaskory" in p and box.path(p).exists()]
    expect(left == [] and not box.path("/etc/tq-vaskory").exists(),
           "every file and directory of the package went, /etc/tq-vaskory too", repr(left))
    state_files = [p.name for p in box.path("/var/lib/systemd").rglob("*tq-vaskory*")]
    drop_ins = box.path("/run/systemd/generator/tq-vaskory.service.d").exists()
    expect(state_files == [] and not drop_ins,
           "no enablement state and no generated drop-in either",
           f"{state_files} {'drop-in' if drop_ins else ''}")
