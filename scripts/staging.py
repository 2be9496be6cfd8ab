"""Files put in place for a package or a tarball: modes set here rather than
by the umask, and compressed without names or times, so that two builds of
one commit hold the same bytes."""

import os
import shutil
import subprocess


def install(source, dest, mode=0o644):
    shutil.copyfile(source, dest)
    os.chmod(dest, mode)


def gzip_to(data, dest):
    """gzip -9n, so two packages of one build are byte for byte the same."""
    with open(dest, "wb") as out:
        subprocess.run(["gzip", "-9n"], input=data, stdout=out, check=True)
    os.chmod(dest, 0o644)
