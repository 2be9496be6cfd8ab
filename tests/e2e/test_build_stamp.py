"""The version the build stamps: a scratch clone of this working tree is
configured once and built again after each change of commit or of
SOURCE_DATE_EPOCH, never configured again, as `make build` and every make
target after it build. Each build's executable (-version) and its
tq-vaskory.buildinfo name the commit built, and a build with nothing new
to stamp relinks nothing."""

import importlib.machinery
import importlib.util
import os
import shutil
import subprocess
import time
from pathlib import Path

import pytest

from conftest import EMULATED, require_tool

SOURCE = Path(os.environ.get("VASKORY_SOURCE_DIR", Path(__file__).resolve().parents[2]))

# The build's architecture as the packages name it: this machine's.
ARCH = subprocess.run(["dpkg", "--print-architecture"], capture_output=True,
                      text=True).stdout.strip()

pytestmark = pytest.mark.skipif(EMULATED, reason="builds for this machine, not the emulated one")


def load_script(path):
    loader = importlib.machinery.SourceFileLoader(path.name.replace("-", "_"), str(path))
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(module)
    return module


def run(*args, **kw):
    r = subprocess.run([str(a) for a in args], capture_output=True, text=True, timeout=1200, **kw)
    assert r.returncode == 0, f"{' '.join(map(str, args))}:\n{r.stdout[-3000:]}{r.stderr[-3000:]}"
    return r.stdout


def stamp(epoch):
    return time.strftime("%Y.%m.%d.%H.%M.%S", time.gmtime(epoch))


class Clone:
    """The working tree as repro-check copies it (a clone of the commit with
    the tree's files over it), and one build directory configured once:
    without the tests, unoptimised, the cheapest build of the executable."""

    def __init__(self, top):
        if not (SOURCE / ".git").exists():
            pytest.skip(f"{SOURCE} is not a git checkout")
        require_tool("git")
        require_tool("cmake")
        self.src, self.build = top / "src", top / "build"
        load_script(SOURCE / "scripts" / "repro-check").copy_tree(self.src)
        # The index of the commit, so that a commit here keeps the tree.
        self.git("reset", "--quiet")
        self.env = {k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"}
        run("cmake", "-S", self.src, "-B", self.build, "-DVASKORY_TESTS=OFF",
            "-DCMAKE_BUILD_TYPE=Debug", "-DCMAKE_CXX_FLAGS_DEBUG=-O0", env=self.env)

    def git(self, *args, env=None):
        return run("git", "-C", self.src, *args, env=env).strip()

    def commit(self, epoch):
        """An empty commit dated epoch; its short revision."""
        when = f"@{epoch} +0000"
        self.git("-c", "user.name=Stamp Test", "-c", "user.email=stamp@example.org", "commit",
                 "--quiet", "--allow-empty", "--no-verify", "-m", "next",
                 env=dict(self.env, GIT_AUTHOR_DATE=when, GIT_COMMITTER_DATE=when))
        return self.head()

    def head(self):
        return self.git("rev-parse", "--short=7", "HEAD"), int(self.git("log", "-1", "--format=%ct"))

    def make(self, **env):
        run("cmake", "--build", self.build, "-j", "2", "--target", "tq-vaskory",
            env=dict(self.env, **env))
        exe = self.build / "tq-vaskory"
        printed = run(exe, "-version")
        info = dict(line.split("=", 1) for line in
                    (self.build / "tq-vaskory.buildinfo").read_text().splitlines())
        return printed, info, exe.stat().st_mtime_ns



def expected(revision, epoch):
    """What -version prints and the build information holds for a commit."""
    version = f"{stamp(epoch)}+g{revision}"
    return (f"tq-vaskory {version} ({revision})\n",
            {"version": version, "revision": revision, "arch": ARCH, "epoch": str(epoch)})


@pytest.fixture(scope="module")
def clone(tmp_path_factory):
    c = Clone(tmp_path_factory.mktemp("stamp"))
    yield c
    shutil.rmtree(c.build, ignore_errors=True)


def test_every_build_stamps_the_commit_it_builds(clone):
    printed, info, _ = clone.make()
    assert (printed, info) == expected(*clone.head())

    # A commit, then a build without configuring: the new revision and time.
    revision, epoch = clone.commit(1_900_000_000)
    printed, info, linked = clone.make()
    assert (printed, info) == expected(revision, 1_900_000_000)

    # Nothing new to stamp: nothing relinked.
    assert clone.make()[2] == linked

    # SOURCE_DATE_EPOCH in the build's environment wins over the commit's time.
    printed, info, _ = clone.make(SOURCE_DATE_EPOCH="1900000060")
    assert (printed, info) == expected(revision, 1_900_000_060)
    printed, info, _ = clone.make()
    assert (printed, info) == expected(revision, 1_900_000_000)
