"""The output directory that build-repos and release empty before they fill
it, checked against what they read, before anything is deleted: an output
that is an input, holds one, or lies inside an input directory would delete
or overwrite what it is made from (the packages, the build, the signing key,
the source tree)."""

import subprocess
from pathlib import Path
from typing import NamedTuple


class Input(NamedTuple):
    path: Path
    what: str  # for the message: "the packages directory", "the GnuPG home"...
    # Whether the output may lie inside it: a directory of which only some
    # entries are read (the packages at the top of a directory, the files git
    # tracks in the source tree).
    may_hold_output: bool = False


def overlap(out, inputs):
    """Why the output directory `out` overlaps one of `inputs`, or None."""
    out = Path(out).resolve()
    for given in inputs:
        path = Path(given.path).resolve()
        if out == path:
            return f"{out} is {given.what}"
        if out in path.parents:
            return f"{out} holds {given.what} ({path})"
        if path in out.parents and not given.may_hold_output:
            return f"{out} lies inside {given.what} ({path})"
    return None


def tracked_files_under(tree, out):
    """The files git tracks in `tree` (in its index or its commit) that lie
    in `out`; none outside a checkout, or when out is not inside the tree."""
    tree, out = Path(tree).resolve(), Path(out).resolve()
    if tree != out and tree not in out.parents:
        return []
    rel = str(out.relative_to(tree)) if tree != out else "."
    found = set()
    for listing in (["ls-files", "-z", "--"], ["ls-tree", "-r", "-z", "--name-only", "HEAD", "--"]):
        r = subprocess.run(["git", "-C", str(tree), *listing, rel], capture_output=True)
        if r.returncode == 0:
            found.update(n for n in r.stdout.decode(errors="replace").split("\0") if n)
    return sorted(found)
