"""The release tooling's bill of materials: which Debian packages
scripts/linked-packages finds in a linked executable, from its linker map and
the line tables of its debug information."""

import importlib.machinery
import importlib.util
import os
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import binary, missing_tool, statically_linked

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
