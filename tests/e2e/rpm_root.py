"""An empty root that rpm and dnf install packages into, with just what the
package's scriptlets run: a shell and the tools that make the system user,
copied from this machine with the libraries they load; the account files a
fresh RHEL root has (from its setup package); and a package that tells rpm's
database they are there."""

import os
import re
import shutil
import subprocess
from pathlib import Path

# RHEL has them from bash, glibc-common and shadow-utils.
TOOLS = ["/bin/sh", "/usr/bin/getent", "/usr/sbin/groupadd", "/usr/sbin/useradd"]
ACCOUNT_FILES = {
    "etc/passwd": "root:x:0:0:root:/root:/bin/sh\n",
    "etc/group": "root:x:0:\n",
    "etc/shadow": "root:*:20000:0:99999:7:::\n",
    "etc/gshadow": "root:*::\n",
}
PROVIDER_RECIPE = """\
Name: scratch-root
Version: 1
Release: 1
Summary: the shell and user tools copied into a scratch root
License: Apache-2.0
BuildArch: noarch
Provides: /bin/sh shadow-utils
%description
Stands for the files copied beside it, for the dependencies of scriptlets.
%files
"""


def check(*args):
    r = subprocess.run([str(a) for a in args], capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, f"{args}: {r.stdout}{r.stderr}"
    return r.stdout


def provider_package(top):
    """The package that provides the copied tools, built under top."""
    recipe = Path(top) / "scratch-root.rpmbuild"
    recipe.write_text(PROVIDER_RECIPE)
    check("rpmbuild", "-bb", "--quiet", "--define", f"_topdir {top}", recipe)
    [rpm] = (Path(top) / "RPMS/noarch").glob("*.rpm")
    return rpm


def libraries(program):
    """The shared objects the dynamic loader maps for program, loader included."""
    return {m.group(1) for m in re.finditer(r"(/\S+) \(0x", check("ldd", program))}


def make_root(root, provider):
    """root made as the module's docstring says, rpm's database holding provider."""
    copies = {tool: os.path.realpath(tool) for tool in TOOLS}
    for tool in TOOLS:
        copies.update({lib: lib for lib in libraries(tool)})
    for dest, source in copies.items():
        target = Path(root) / dest.lstrip("/")
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(source, target)
    (Path(root) / "etc").mkdir(exist_ok=True)
    if os.path.isfile("/etc/login.defs"):  # the system users' id range
        shutil.copy2("/etc/login.defs", Path(root) / "etc/login.defs")
    for path, text in ACCOUNT_FILES.items():
        (Path(root) / path).write_text(text)
    for name in ("etc/shadow", "etc/gshadow"):
        (Path(root) / name).chmod(0o600)
    check("rpm", "--root", root, "--install", "--nosignature", provider)
