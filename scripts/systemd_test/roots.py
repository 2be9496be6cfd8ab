"""The scratch Debian roots systemd boots in, one per release: made by
mmdebstrap from the Debian archive and cached under
BUILD_DIR/systemd-root/<recipe digest>, so a second run skips the minutes
of bootstrapping. Roots of recipes no longer asked for go."""

import hashlib
import json
import os
import shutil
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import NamedTuple

from .report import Failure, ok, run, say

SOURCE = Path(__file__).resolve().parents[2]
MIRROR = os.environ.get("VASKORY_DEBIAN_MIRROR", "http://deb.debian.org/debian")


class Release(NamedTuple):
    suite: str  # the codename, as the archive names it
    name: str  # as the output names it


RELEASES = {r.suite: r for r in [Release("bookworm", "Debian 12"), Release("trixie", "Debian 13")]}

# Units that could reach beyond the scratch root or fire during the run.
MASKED = [
    "systemd-sysctl.service", "systemd-binfmt.service", "systemd-modules-load.service",
    "systemd-udevd.service", "systemd-udev-trigger.service", "fstrim.timer",
    "e2scrub_all.timer", "e2scrub_reap.service", "apt-daily.timer",
    "apt-daily-upgrade.timer", "dpkg-db-backup.timer", "getty@tty1.service",
]


def package_depends():
    """The package's Depends: the root is offline, its one source the
    repository of this package alone, so the root brings them, and a
    dependency missing from the control file shows up as a failure."""
    for line in (SOURCE / "packaging" / "debian" / "control").read_text().splitlines():
        if line.startswith("Depends:"):
            names = [d.split("|")[0].split("(")[0].strip() for d in line[8:].split(",")]
            return [n for n in names if not n.startswith("${")]
    return []


def recipe(release):
    return {
        "tool": "mmdebstrap",
        "suite": release.suite,
        "variant": "minbase",
        # puppet and ansible-core apply the example module and role to the
        # packaged unit; the role's apt module needs python3-apt; man-db lets
        # systemd-analyze verify find the unit's Documentation= page.
        "include": ["systemd", "systemd-sysv", "dbus", "puppet", "ansible-core", "python3-apt",
                    "man-db", *package_depends()],
        "mirror": f"deb {MIRROR} {release.suite} main",
        "aptopt": ['Acquire::Check-Valid-Until "false"'],
        "hook": "echo vaskory-test >\"$1/etc/hostname\"; "
                "for u in " + " ".join(MASKED) + "; do "
                "ln -sf /dev/null \"$1/etc/systemd/system/$u\"; done",
    }


def recipe_key(release):
    return hashlib.sha256(json.dumps(recipe(release), sort_keys=True).encode()).hexdigest()[:16]


def bootstrap(release, target):
    r = recipe(release)
    args = ["mmdebstrap", f"--variant={r['variant']}", "--include=" + ",".join(r["include"])]
    args += [f"--aptopt={o}" for o in r["aptopt"]]
    args += [f"--customize-hook={r['hook']}", r["suite"], str(target), r["mirror"]]
    done = run(args, timeout=1800)
    if done.returncode != 0:
        raise Failure(f"mmdebstrap {release.suite} failed:\n{done.stdout}{done.stderr}")


def _root(cache, release):
    root = cache / recipe_key(release)
    if root.is_dir():
        ok(f"cached {release.name} root {root}")
        return root
    say(f"bootstrapping a {release.name} root into {root} (once per recipe)")
    partial = cache / (root.name + ".partial")
    shutil.rmtree(partial, ignore_errors=True)
    started = time.monotonic()
    bootstrap(release, partial)
    partial.rename(root)
    ok(f"bootstrapped {root} in {time.monotonic() - started:.0f} s")
    return root


def cached_roots(build, releases):
    """{release: root} for these releases, each bootstrapped once; the
    bootstraps, mostly waiting on the mirror, run side by side. A root of
    another release's current recipe stays for a later run."""
    cache = build / "systemd-root"
    cache.mkdir(parents=True, exist_ok=True)
    current = {recipe_key(r) for r in RELEASES.values()}
    for stale in cache.iterdir():
        if stale.name not in current:
            shutil.rmtree(stale)
    with ThreadPoolExecutor(max_workers=len(releases)) as pool:
        roots = [pool.submit(_root, cache, r) for r in releases]
        return {r: f.result() for r, f in zip(releases, roots)}
