"""The release tooling: the bill of materials (which Debian packages
scripts/linked-packages finds in a linked executable, from its linker map and
the line tables of its debug information); the output directories that
scripts/release refuses, and the repositories it writes (signed, unsigned
only when asked for, or none)."""

import importlib.machinery
import importlib.util
import os
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import binary, build_package, missing_tool, statically_linked

SOURCE = Path(os.environ.get("VASKORY_SOURCE_DIR", Path(__file__).resolve().parents[2]))
LINKED_PACKAGES = SOURCE / "scripts" / "linked-packages"


def load_script(path):
    loader = importlib.machinery.SourceFileLoader(path.name.replace("-", "_"), str(path))
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(module)
    return module


linked_packages = load_script(LINKED_PACKAGES)

# readelf --debug-dump=line prints DWARF 5 tables (GCC's default) with string
# forms and DWARF 4 tables (GCC's choice for armhf) with times and sizes.
DWARF5 = """\
 The Directory Table (offset 0x22, lines 3, columns 1):
  Entry\tName
  0\t(indirect line string, offset: 0xf): build
  1\t(indirect line string, offset: 0x15): ./src
  2\t(indirect line string, offset: 0x1b): /usr/include/c++/12/bits

 The File Name Table (offset 0x48, lines 3, columns 2):
  Entry\tDir\tName
  0\t1\t(indirect line string, offset: 0x6): main.cpp
  1\t2\t(indirect line string, offset: 0x115): std_function.h
  2\t1\t(indirect line string, offset: 0x124): cli.h

 Line Number Statements:
  [0x00000090]  Set column to 12
"""
DWARF4 = """\
 The Directory Table (offset 0x1b):
  1\t./src
  2\t/usr/arm-linux-gnueabihf/include/c++/12/bits
  3\t/usr/include/boost/move

 The File Name Table (offset 0x109):
  Entry\tDir\tTime\tSize\tName
  1\t1\t0\t0\tmain.cpp
  2\t2\t0\t0\tstd_function.h
  3\t3\t0\t0\tutility_core.hpp

 Line Number Statements:
  [0x0000036d]  Set File Name to entry 2 in the File Name Table
"""


@pytest.mark.parametrize("text,files", [
    (DWARF5, {"./src/main.cpp", "/usr/include/c++/12/bits/std_function.h", "./src/cli.h"}),
    (DWARF4, {"./src/main.cpp", "/usr/arm-linux-gnueabihf/include/c++/12/bits/std_function.h",
              "/usr/include/boost/move/utility_core.hpp"}),
    (DWARF5 + DWARF4, {"./src/main.cpp", "/usr/include/c++/12/bits/std_function.h", "./src/cli.h",
                       "/usr/arm-linux-gnueabihf/include/c++/12/bits/std_function.h",
                       "/usr/include/boost/move/utility_core.hpp"}),
], ids=["dwarf5", "dwarf4", "one table after another"])
def test_files_of_the_line_tables(text, files):
    assert linked_packages.line_table_files(text) == files


@pytest.fixture(scope="module")
def linked_build(tmp_path_factory):
    """A copy of the executable with its linker map."""
    exe = binary()
    if not os.path.isfile(exe + ".map"):
        pytest.skip("this build wrote no linker map")
    if not statically_linked(exe):
        pytest.skip("this build links dynamically (sanitizers)")
    if not shutil.which("dpkg-query") or not shutil.which("readelf"):
        missing_tool("dpkg-query or readelf is not installed")
    build = tmp_path_factory.mktemp("linked")
    shutil.copy2(exe, build / "tq-vaskory")
    shutil.copy2(exe + ".map", build / "tq-vaskory.map")
    return build / "tq-vaskory"


def run_linked_packages(exe):
    arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                          check=True).stdout.strip()
    own = [SOURCE, os.environ.get("VASKORY_BUILD_DIR", SOURCE / "build")]
    return subprocess.run([LINKED_PACKAGES, "--own", own[0], "--own", own[1], exe, arch],
                          capture_output=True, text=True, timeout=120)


def test_every_library_linked_in_is_named_with_its_source_version(linked_build):
    r = run_linked_packages(linked_build)
    assert r.returncode == 0, r.stderr
    rows = [line.split("\t") for line in r.stdout.splitlines()]
    sources = {row[0]: row[1] for row in rows}
    # The C and C++ runtimes, the archives named in CMakeLists.txt, and the
    # header-only Boost whose code is compiled in.
    for source in ["glibc", "gcc-12", "libyaml", "nettle", "libdeflate", "boost1.74"]:
        assert source in sources, r.stdout
    installed = set(subprocess.run(["dpkg-query", "-W", "-f", "${source:Package} ${source:Version}\n"],
                                   capture_output=True, text=True).stdout.splitlines())
    assert {f"{source} {version}" for source, version in sources.items()} <= installed
    # Declarations alone put no code in: the kernel's headers are not listed.
    assert "linux" not in sources


def test_a_linked_file_of_no_package_fails_the_list(linked_build, tmp_path):
    stray = tmp_path / "libstray.a"
    stray.write_bytes(b"!<arch>\n")
    map_path = Path(str(linked_build) + ".map")
    original = map_path.read_text()
    try:
        map_path.write_text(f"Archive member included to satisfy reference by file (symbol)\n\n"
                            f"{stray}(stray.o)    main.cpp.o (stray)\n" + original)
        r = run_linked_packages(linked_build)
    finally:
        map_path.write_text(original)
    assert r.returncode != 0 and r.stdout == ""
    assert str(stray) in r.stderr


SPELLING_OVERRIDES = SOURCE / "scripts" / "binary-spelling-overrides"


@pytest.mark.parametrize("data,hints", [
    # Code bytes that read as "\twtH" and "oFO", as in two real builds.
    (b"\x7fELF\x00\x13\twtH\x00\x88 oFO\x93\x00", ["oFO of", "wtH with"]),
    (b"\x7fELF\x00usage: teh flag\x00", ["teh the"]),
    (b"\x7fELF\x00\x01\x02 the flag\x00", []),
], ids=["code bytes", "text", "clean"])
def test_spelling_overrides_are_the_hints_lintian_gives(tmp_path, data, hints):
    if not os.path.isdir("/usr/share/lintian/lib/Lintian"):
        missing_tool("lintian is not installed")
    exe = tmp_path / "exe"
    exe.write_bytes(data)
    r = subprocess.run([SPELLING_OVERRIDES, "tq-vaskory", exe, "usr/bin/tq-vaskory"],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [f"tq-vaskory: spelling-error-in-binary {h} [usr/bin/tq-vaskory]"
                                     for h in hints]


# ---- scripts/release: its output directory and its repositories --------------------

RELEASE = SOURCE / "scripts" / "release"


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    """A copy of the working tree, as repro-check makes one, beside a build
    directory and a GnuPG home, each holding a file: a refusal that failed
    would delete these, never this checkout."""
    if not (SOURCE / ".git").exists():
        pytest.skip(f"{SOURCE} is not a git checkout")
    if not shutil.which("git"):
        missing_tool("git is not installed")
    top = tmp_path_factory.mktemp("release")
    load_script(SOURCE / "scripts" / "repro-check").copy_tree(top / "src")
    build = top / "builds" / f"b-{NO_ARCH}"
    home = top / "gnupg"
    for d in (build, home):
        d.mkdir(parents=True)
        (d / "kept").write_text("kept")
    return top / "src", build, home


# An architecture without a toolchain file: a release that got past the
# refusal fails at its first build at once, rather than building for minutes.
NO_ARCH = "none"

# (case, DIST_DIR given the tree, the build directory and the GnuPG home,
# what the refusal says)
RELEASE_OVERLAPS = [
    ("the source tree", lambda src, build, home: src, "is the source tree"),
    ("above the source tree", lambda src, build, home: src.parent, "holds the source tree"),
    ("tracked files", lambda src, build, home: src / "docs", "holds files of the source tree"),
    ("a build directory", lambda src, build, home: build, "is a build directory"),
    ("inside a build directory", lambda src, build, home: build / "dist",
     "lies inside a build directory"),
    ("above the build directories", lambda src, build, home: build.parent,
     "holds a build directory"),
    ("the key", lambda src, build, home: home, "is the GnuPG home"),
    ("inside the key", lambda src, build, home: home / "dist", "lies inside the GnuPG home"),
]


@pytest.mark.parametrize("case,where,refusal", RELEASE_OVERLAPS,
                         ids=[c[0] for c in RELEASE_OVERLAPS])
def test_release_refuses_an_output_that_overlaps_its_inputs(tree, case, where, refusal):
    src, build, home = tree
    kept = [build / "kept", home / "kept", *sorted((src / "docs").glob("*.md")),
            src / "README.md"]
    env = {k: v for k, v in os.environ.items() if not k.startswith("VASKORY_")}
    env.update(ARCHES=NO_ARCH, BUILD_PREFIX=str(build.parent / "b"), IMAGE="no",
               VASKORY_GNUPGHOME=str(home))
    r = subprocess.run([src / "scripts" / "release", where(src, build, home)], env=env,
                       capture_output=True, text=True, timeout=60)
    assert r.returncode != 0
    assert "release: refusing DIST_DIR: " in r.stderr and refusal in r.stderr, r.stderr
    assert all(p.is_file() for p in kept)


@pytest.fixture(scope="module")
def packages(tmp_path_factory):
    """This build's .deb and .rpm, as one architecture's part of a release
    leaves them, with the build information they were made from."""
    exe = binary()
    if not statically_linked(exe):
        pytest.skip("the packages ship the static executable; this build is dynamic (sanitizers)")
    for tool in ("dpkg-deb", "rpmbuild", "createrepo_c", "gpg"):
        if not shutil.which(tool):
            missing_tool(f"{tool} is not installed")
    build = tmp_path_factory.mktemp("packages") / "build"
    made = [build_package(build, SOURCE / "scripts" / script) for script in ("build-deb",
                                                                             "build-rpm")]
    return build, made


@pytest.fixture(scope="module")
def signing_home(tmp_path_factory):
    """A GnuPG home with one throwaway key."""
    home = tmp_path_factory.mktemp("signing") / "gnupg"
    home.mkdir(mode=0o700)
    subprocess.run(["gpg", "--homedir", home, "--batch", "--passphrase", "", "--quick-gen-key",
                    "tq-vaskory release test <release@example.org>", "rsa2048", "sign", "never"],
                   capture_output=True, check=True, timeout=120)
    yield home
    subprocess.run(["gpgconf", "--homedir", home, "--kill", "all"], capture_output=True)


# (case, a key, --unsigned-repositories, the repositories' directory and the
# stem of their host files, or None for no repository)
REPOSITORY_CASES = [
    ("no key", False, False, None),
    ("no key, unsigned asked for", False, True, ("repo-unsigned", "tq-vaskory-unsigned")),
    ("a key", True, False, ("repo", "tq-vaskory")),
    ("a key, unsigned asked for", True, True, ("repo", "tq-vaskory")),
]


@pytest.mark.parametrize("case,key,flag,written", REPOSITORY_CASES,
                         ids=[c[0] for c in REPOSITORY_CASES])
def test_release_writes_repositories_signed_or_unsigned_on_request_only(
        packages, signing_home, tmp_path, monkeypatch, capfd, case, key, flag, written):
    """scripts/release's own steps, the build of each architecture aside:
    that step leaves this build's packages in DIST_DIR."""
    build, made = packages
    monkeypatch.syspath_prepend(str(SOURCE / "scripts"))
    release = load_script(RELEASE)
    info = release.buildinfo.read(build, "test")

    def one_architecture(dist, arch, build_dir, repo, image, version):
        for p in made:
            shutil.copy2(p, dist)
        return info

    monkeypatch.setattr(release, "release", one_architecture)
    for name in ("VASKORY_GNUPGHOME", "VASKORY_SIGNING_KEY", "VASKORY_REPOSITORY_URL"):
        monkeypatch.delenv(name, raising=False)
    # Set here so that they are put back: the release sets them for itself.
    monkeypatch.setenv("LC_ALL", "C")
    monkeypatch.setenv("TZ", "UTC")
    monkeypatch.setenv("ARCHES", info.arch)
    monkeypatch.setenv("IMAGE", "no")
    monkeypatch.setenv("BUILD_PREFIX", str(tmp_path / "b"))
    if key:
        monkeypatch.setenv("VASKORY_GNUPGHOME", str(signing_home))
    dist = tmp_path / "dist"
    monkeypatch.setattr("sys.argv", ["release", *(["--unsigned-repositories"] if flag else []),
                                     str(dist)])
    assert release.main() is None
    err = capfd.readouterr().err

    tops = sorted(p.name for p in dist.iterdir())
    assert tops == sorted([*(p.name for p in made), "SHA256SUMS", *([written[0]] if written
                                                                     else [])])
    assert sorted(line.split()[1] for line in (dist / "SHA256SUMS").read_text().splitlines()) \
        == sorted(p.name for p in made)
    if not written:
        assert "NO REPOSITORIES: VASKORY_GNUPGHOME is not set" in err, err
        return
    repo = dist / written[0]
    assert sorted(p.name for p in repo.glob("tq-vaskory*.sources")) == [f"{written[1]}.sources"]
    sources = (repo / f"{written[1]}.sources").read_text()
    if key:
        assert "Signed-By: " in sources and (repo / "tq-vaskory-archive-keyring.gpg").is_file()
    else:
        assert sources.startswith("# UNSIGNED: ") and "Trusted: yes" in sources, sources
        assert not list(repo.glob("*.gpg")) and not list(repo.glob("*.asc"))
