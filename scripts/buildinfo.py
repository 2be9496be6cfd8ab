"""What a build directory holds, for the packaging scripts: the values the
build wrote beside the executable when it linked it (cmake/StampBuildInfo.cmake
stamps every build from the commit, writing tq-vaskory.buildinfo from the
same values it compiles into the executable, and the link copies the file to
BUILD_DIR/tq-vaskory.buildinfo, so the two always agree), and the stripped
copy of the executable that every artefact ships. Nothing here runs the
executable."""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path
from typing import NamedTuple

FILE_NAME = "tq-vaskory.buildinfo"
VERSION = re.compile(r"^\d{4}(\.\d{2}){5}\+g[0-9a-f]+$")
# The strip of each architecture's binutils, the build machine's own aside.
STRIP = {"amd64": "x86_64-linux-gnu-strip", "arm64": "aarch64-linux-gnu-strip",
         "armhf": "arm-linux-gnueabihf-strip"}


class BuildInfo(NamedTuple):
    version: str  # YYYY.MM.DD.HH.MM.SS+gREVISION, as -version prints it
    revision: str
    arch: str  # the Debian architecture: amd64, arm64, armhf
    epoch: int  # the instant of the version's stamp, in Unix seconds


def read(build_dir, tool):
    """The build's values; exits naming `tool` on a missing or malformed file."""
    path = Path(build_dir) / FILE_NAME
    try:
        text = path.read_text()
    except OSError as e:
        sys.exit(f"{tool}: no build information: {e.strerror}: {path} (build it first)")
    fields = dict(line.partition("=")[::2] for line in text.splitlines())
    try:
        info = BuildInfo(fields["version"], fields["revision"], fields["arch"], int(fields["epoch"]))
    except (KeyError, ValueError):
        sys.exit(f"{tool}: {path}: expected version, revision, arch and epoch lines")
    if not VERSION.match(info.version) or not info.version.endswith("+g" + info.revision):
        sys.exit(f"{tool}: {path}: unexpected version {info.version}")
    if info.arch not in STRIP:
        sys.exit(f"{tool}: {path}: no Debian architecture known for this build ({info.arch!r})")
    return info


def native_arch():
    return subprocess.run(["dpkg", "--print-architecture"], check=True, capture_output=True,
                          text=True).stdout.strip()


def strip(executable, arch, out):
    """A stripped copy at `out`, the same bytes wherever it runs. The build ID
    note stays: it is a digest of the linked bytes, and ties the shipped
    executable to the unstripped one."""
    tool = "strip" if arch == native_arch() else STRIP[arch]
    shutil.copyfile(executable, out)
    os.chmod(out, 0o755)
    subprocess.run([tool, "--remove-section=.comment", "--remove-section=.note",
                    "--strip-unneeded", str(out)], check=True)
