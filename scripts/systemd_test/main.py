"""The run: both builds' packages, a root for each release, and on each a
booted systemd, a repository of its own and every scenario."""

import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from .container import Container
from .report import Failure, say
from .repository import BUILD_REPOS, Repository, new_key, stop_agent
from .roots import RELEASES, cached_roots
from .host import Host
from .scenarios import run_all

USAGE = "BUILD_DIR NEXT_BUILD_DIR [SUITE...]"


def package(build):
    import buildinfo  # beside the entry point: what the build's configuration recorded
    info = buildinfo.read(build, "systemd-test")
    deb = build / "deb" / f"tq-vaskory_{info.version}_{info.arch}.deb"
    if not deb.is_file():
        raise Failure(f"no package {deb}: run scripts/build-deb {build} first")
    return deb, info.version, info.revision


def preflight():
    if os.geteuid() != 0:
        raise Failure("needs root (namespaces, mounts, dpkg in the scratch root)")
    missing = [t for t in ["mmdebstrap", "unshare", "nsenter", "setpriv", "gpg", "gpgconf"]
               if not shutil.which(t)]
    if missing:
        raise Failure(f"missing tools: {' '.join(missing)} (apt-get install mmdebstrap gnupg)")
    if not BUILD_REPOS.is_file():
        raise Failure(f"no {BUILD_REPOS}")


def on_release(release, lower, work, first, later):
    """Every scenario on a booted overlay of one release's root."""
    box = repo = None
    try:
        repo = Repository(work / "repository")
        stranger = new_key(work / "stranger", "tq-vaskory-stranger")
        stop_agent(work / "stranger")
        box = Container(lower, work)
        box.boot()
        host = Host(box, repo, stranger)
        say(f"---- {release.name} ({release.suite}), systemd {host.systemd}")
        started = time.monotonic()
        run_all(host, first, later)
        say(f"---- {release.name}: passed in {time.monotonic() - started:.0f} s")
    except (Failure, subprocess.TimeoutExpired, OSError) as e:
        say(f"FAIL {release.name}: {e}")
        if box and box.running():
            say(box.enter(["journalctl", "-u", "tq-vaskory", "-o", "cat", "--no-pager"]).stdout)
        if box:
            say("console:\n" + box.console_text())
        raise Failure(f"{release.name}: failed") from None
    finally:
        if box:
            box.stop()
        if repo:
            repo.close()


def main(argv):
    if len(argv) < 3 or any(s not in RELEASES for s in argv[3:]):
        print(f"usage: {argv[0]} {USAGE} (suites: {', '.join(RELEASES)})", file=sys.stderr)
        return 2
    build, next_build = (Path(a).resolve() for a in argv[1:3])
    releases = [RELEASES[s] for s in argv[3:]] or list(RELEASES.values())
    started = time.monotonic()
    run_dir = None
    try:
        preflight()
        first, later = package(build), package(next_build)
        if first[1] >= later[1]:
            raise Failure(f"{next_build} has version {later[1]}, not newer than {first[1]}")
        roots = cached_roots(build, releases)
        run_dir = Path(tempfile.mkdtemp(prefix="systemd-run.", dir=build))
        for release in releases:
            on_release(release, roots[release], run_dir / release.suite, first, later)
    except (Failure, subprocess.TimeoutExpired, OSError) as e:
        say(f"FAIL {e}")
        return 1
    finally:
        if run_dir:
            shutil.rmtree(run_dir, ignore_errors=True)
    say(f"systemd-test: passed in {time.monotonic() - started:.0f} s")
    return 0
