"""The example Puppet module and Ansible role on the packaged service, and
installing it from the repository themselves."""

import hashlib
import time

from . import apt
from .apt import KEYRING, SOURCES, installed_version
from .report import expect, say, wait_for
from .service import check_exposition, free_port, show_lines, value
from .tools import ansible_playbook, copy_examples, puppet_apply


def puppet(host, svc):
    """The example Puppet module takes over the running service: a new
    fragment reloads it (same process) and the run waits until the service
    shows the digest of the installed files; a run with nothing to change
    changes nothing; a stopped unit is started; a new listen_addr with
    allow_restart restarts it."""
    box = host.box
    copy_examples(box)
    svc.write(svc.MAIN, svc.main_text(4))
    box.run_ok(["systemctl", "start", "tq-vaskory"])
    wait_for(svc.metrics, "the service started again")
    rc, said, out = puppet_apply(box, svc, {"generation": "5"})
    expect(rc == 2 and len(said) == 1 and said[0].startswith("tq-vaskory runs config_sha256 "),
           "puppet apply takes over the files and the closed loop passes", out)
    expect(not box.path(f"{svc.CONF_D}/50-rollout.yml").exists(),
           "purge_fragments removed the fragment Puppet did not write")
    pid = svc.show("MainPID")["MainPID"]
    frag = {"generation": "5", "fragments": "{ '60-puppet.yml' => { 'generation' => 6 } }"}
    before = time.time()
    rc, said, out = puppet_apply(box, svc, frag)
    sha = svc.running_digest()
    expect(rc == 2 and said == [f"tq-vaskory runs config_sha256 {sha} "
                                f"(http://127.0.0.1:{svc.port}/metrics)"],
           f"puppet apply with a new fragment: reloaded, converged on config_sha256 {sha}", out)
    show_lines(line for line in out.splitlines()
               if "Triggered 'refresh'" in line or "/returns: tq-vaskory" in line)
    expect(svc.show("MainPID")["MainPID"] == pid, "same process: a reload, not a restart")
    check_exposition(svc.metrics(), svc.expected(6, before), "after the puppet reload")
    rc, said, out = puppet_apply(box, svc, frag)
    expect(rc == 0, "a second puppet apply changes nothing (--detailed-exitcodes 0)", out)

    box.run_ok(["systemctl", "stop", "tq-vaskory"])
    rc, said, out = puppet_apply(box, svc, frag)
    expect(rc == 2 and said == [f"tq-vaskory runs config_sha256 {sha} "
                                f"(http://127.0.0.1:{svc.port}/metrics)"] and
           box.run_ok(["systemctl", "is-active", "tq-vaskory"], check=False).strip() == "active",
           "a stopped unit: puppet apply starts it and the closed loop passes", out)
    pid = svc.show("MainPID")["MainPID"]

    new = svc.moved(free_port())
    moved = {**frag, "listen_addr": f"'127.0.0.1:{new.port}'"}
    rc, said, out = puppet_apply(box, svc, moved, allow_restart=True)
    expect(rc == 2 and len(said) == 1 and said[0].startswith(
        "tq-vaskory restarted for its new listen_addr"),
        f"a new listen_addr with allow_restart: restarted, listening on {new.port}", out)
    say(f"     {said[0]}")
    expect(svc.show("MainPID")["MainPID"] != pid, "a new process")
    expect(value(new.metrics(), "vaskory_config_pending_restart") == 0,
           "vaskory_config_pending_restart 0 on the new listener")
    return new


def ansible(host, svc, version):
    """The example role installs the package from the repository (state
    latest), with a source and key of its own, the key pinned by its SHA-256;
    configures and starts it, and waits until it runs the files. A second
    run changes nothing. Pinned to another key, it installs nothing."""
    box, repo = host.box, host.repo
    apt.forget_source(box)
    copy_examples(box)

    def pinned(key):
        return ansible_playbook(box, {
            "tq_vaskory_repo_url": repo.url, "tq_vaskory_package_state": "latest",
            "tq_vaskory_repo_key_sha256": hashlib.sha256(key).hexdigest(),
            "tq_vaskory_settings": {"listen_addr": f"127.0.0.1:{svc.port}",
                                    "cohort": "systemd-test", "generation": 7,
                                    "march_interval": 1}})

    r = pinned(host.stranger)
    expect(r.returncode != 0 and "checksum" in r.stdout and installed_version(box) is None and
           not box.path(KEYRING).exists() and not box.path(SOURCES).exists(),
           "pinned to another key, the role stops at the key: no source, nothing installed",
           r.stdout + r.stderr)
    r = pinned(repo.keyring())
    expect(r.returncode == 0 and installed_version(box) == version,
           f"ansible-playbook with tq_vaskory_repo_url: installed {version} from the repository",
           r.stdout + r.stderr)
    expect(f"Signed-By: {KEYRING}" in box.path(SOURCES).read_text() and
           box.path(KEYRING).read_bytes() == repo.keyring(),
           "the role wrote the deb822 source with Signed-By and the repository's key")
    info = svc.metrics()["vaskory_config_info"][0][0]
    expect(info.get("config_sha256") == svc.running_digest() and info.get("generation") == "7",
           "the role's closed loop passed: the service runs the role's files", repr(info))
    pid = svc.show("MainPID")["MainPID"]
    msgs = [msg for p, msg in svc.journal_messages() if p == pid]
    expect(msgs == ["let's go!", "reloading config"],
           "the package started the unit it found enabled, the role reloaded it", repr(msgs))
    r = ansible_playbook(box)
    expect(r.returncode == 0 and "changed=0" in r.stdout, "a second run changes nothing",
           r.stdout + r.stderr)


def puppet_from_repository(host, svc, version):
    """On a host without the package, the example module installs it from
    the repository (latest), with a source and key of its own, configures
    and starts it, and waits until it runs the files."""
    box = host.box
    apt.forget_source(box)
    settings = {"generation": "8", "repo_url": f"'{host.repo.url}'",
                "package_ensure": "'latest'", "purge_fragments": "true"}
    rc, said, out = puppet_apply(box, svc, settings)
    expect(rc == 2 and installed_version(box) == version and
           said == [f"tq-vaskory runs config_sha256 {svc.running_digest()} "
                    f"(http://127.0.0.1:{svc.port}/metrics)"],
           f"puppet apply with repo_url: installed {version} from the repository, started it "
           "and the closed loop passed", out)
    expect(f"Signed-By: {KEYRING}" in box.path(SOURCES).read_text() and
           box.path(KEYRING).read_bytes() == host.repo.keyring(),
           "the module wrote the deb822 source with Signed-By and the repository's key")
    rc, said, out = puppet_apply(box, svc, {**settings, "package_ensure": "'installed'"})
    expect(rc == 0, "a second run with package_ensure installed changes nothing", out)
