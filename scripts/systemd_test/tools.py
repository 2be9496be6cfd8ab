"""The example Puppet module and Ansible role, copied into the root and run
there against the packaged service."""

import json
import shutil
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[2]


def copy_examples(box):
    for tool in ("puppet", "ansible"):
        target = box.path(f"/root/{tool}")
        if not target.exists():
            shutil.copytree(SOURCE / "examples" / tool, target)


def puppet_apply(box, svc, settings, allow_restart=False):
    """puppet apply of the example module with these class parameters; the
    fact looks for the service where it listened before the run. Returns the
    exit status, what the module's closed loop said, and the whole output."""
    params = {"cohort": "'systemd-test'", "march_interval": "1",
              "listen_addr": f"'127.0.0.1:{svc.port}'", "purge_fragments": "true",
              "allow_restart": str(allow_restart).lower(), **settings}
    box.path("/root/site.pp").write_text("class { 'tq_vaskory':\n" + "".join(
        f"  {k} => {v},\n" for k, v in params.items()) + "}\n")
    r = box.enter(["env", f"TQ_VASKORY_METRICS_ADDRESS=127.0.0.1:{svc.port}", "puppet", "apply",
                   "--detailed-exitcodes", "--color=false", "--modulepath=/root/puppet",
                   "/root/site.pp"], timeout=300)
    said = [line.split("/returns: ", 1)[1] for line in r.stdout.splitlines()
            if "Tq_vaskory::Verify/Exec" in line and "/returns: " in line and
            not line.endswith("executed successfully")]
    return r.returncode, said, r.stdout + r.stderr


def ansible_playbook(box, host=None):
    """ansible-playbook of the example role on the root itself; host: the
    inventory's variables for it, written first when given."""
    if host is not None:
        box.path("/root/ansible/inventory.json").write_text(
            json.dumps({"tq_vaskory": {"hosts": {"vaskory-test": {
                "ansible_connection": "local", "ansible_python_interpreter": "/usr/bin/python3",
                **host}}}}))
    return box.enter(["env", "HOME=/root", "ANSIBLE_NOCOLOR=1", "ansible-playbook",
                      "-i", "/root/ansible/inventory.json", "/root/ansible/site.yml"],
                     timeout=600)
