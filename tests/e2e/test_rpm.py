"""The RPM package built by scripts/build-rpm: metadata, the version as rpm
sees it, contents, rpmlint, reproducibility, an installation, upgrade and
removal in a scratch root with rpm itself, and the scriptlets' effect on the
service."""

import os
import shutil
import stat
import subprocess
import time
from pathlib import Path

import pytest

import rpm_root
from conftest import binary, build_info, build_package, require_tool, statically_linked
from scriptlet_host import ScriptletHost

SOURCE = Path(os.environ.get("VASKORY_SOURCE_DIR", Path(__file__).resolve().parents[2]))
BUILD_RPM = SOURCE / "scripts" / "build-rpm"
BUILD_DEB = SOURCE / "scripts" / "build-deb"
PACKAGING = SOURCE / "packaging"
RPM_ARCH = {"amd64": "x86_64", "arm64": "aarch64", "armhf": "armv7hl"}

# Path -> (mode, flags as rpm's fflags prints them); all owned by root:root.
CONTENTS = {
    "/etc/tq-vaskory": (0o755 | stat.S_IFDIR, ""),
    "/etc/tq-vaskory/conf.d": (0o755 | stat.S_IFDIR, ""),
    "/etc/tq-vaskory/tq-vaskory.yml": (0o644 | stat.S_IFREG, "cn"),
    "/usr/bin/tq-vaskory": (0o755 | stat.S_IFREG, ""),
    "/usr/lib/systemd/system/tq-vaskory.service": (0o644 | stat.S_IFREG, ""),
    "/usr/lib/sysusers.d/tq-vaskory.conf": (0o644 | stat.S_IFREG, ""),
    "/usr/share/man/man8/tq-vaskory.8.gz": (0o644 | stat.S_IFREG, "d"),
    "/usr/share/licenses/tq-vaskory/LICENSE": (0o644 | stat.S_IFREG, "l"),
    "/usr/share/licenses/tq-vaskory/copyright": (0o644 | stat.S_IFREG, "l"),
}

# The .deb's path of each file both packages carry, where it differs.
DEB_PATH = {"/usr/lib/systemd/system/tq-vaskory.service": "/lib/systemd/system/tq-vaskory.service",
            "/usr/share/licenses/tq-vaskory/copyright": "/usr/share/doc/tq-vaskory/copyright"}
ONLY_RPM = {"/usr/lib/sysusers.d/tq-vaskory.conf", "/usr/share/licenses/tq-vaskory/LICENSE"}


def run(*args, **kw):
    kw.setdefault("timeout", 300)
    return subprocess.run([str(a) for a in args], capture_output=True, text=True, **kw)


def query(package, fmt):
    r = run("rpm", "-qp", "--qf", fmt, package)
    assert r.returncode == 0, r.stderr
    return r.stdout


def later_build_info(minutes):
    """The build information of the same revision built `minutes` later."""
    fields = dict(line.partition("=")[::2] for line in Path(build_info()).read_text().splitlines())
    epoch = int(fields["epoch"]) + 60 * minutes
    stamp = time.strftime("%Y.%m.%d.%H.%M.%S", time.gmtime(epoch))
    return (f"version={stamp}+g{fields['revision']}\nrevision={fields['revision']}\n"
            f"arch={fields['arch']}\nepoch={epoch}\n")


@pytest.fixture(scope="module")
def version():
    r = run(binary(), "-version")
    assert r.returncode == 0
    return r.stdout.split(" ")[1]


@pytest.fixture(scope="module")
def package(tmp_path_factory):
    if not statically_linked(binary()):
        pytest.skip("the package ships the static executable; this build is dynamic (sanitizers)")
    require_tool("rpmbuild", "rpmbuild not installed (package rpm)")
    return build_package(tmp_path_factory.mktemp("rpm") / "build", BUILD_RPM)


def test_name_version_arch_and_licence(package, version):
    arch = RPM_ARCH[run("dpkg", "--print-architecture").stdout.strip()]
    assert package.name == f"tq-vaskory-{version}-1.{arch}.rpm"
    fields = query(package, "%{NAME}\n%{VERSION}\n%{RELEASE}\n%{ARCH}\n%{OS}\n%{LICENSE}\n")
    assert fields.splitlines() == ["tq-vaskory", version, "1", arch, "linux", "Apache-2.0"]


def test_requires_only_what_the_scriptlets_run(package, version):
    """The static executable needs nothing; %pre needs a shell and useradd."""
    requires = set(query(package, "[%{REQUIRENAME} %{REQUIREFLAGS:deptype}\n]").splitlines())
    own = {r for r in requires if not r.startswith("rpmlib(")}
    shell = {f"/bin/sh {when},interp" for when in ["pre", "post", "preun", "postun"]}
    assert own == shell | {"shadow-utils pre", "config(tq-vaskory) config"}, requires


@pytest.mark.parametrize("older,newer", [
    ("2026.12.17.19.11.48", "2026.12.17.19.11.49"),
    ("2026.12.17.19.59.59", "2026.12.17.20.00.00"),
    ("2026.09.30.23.59.59", "2026.10.01.00.00.00"),
    ("2026.12.31.23.59.59", "2027.01.01.00.00.00"),
])
def test_later_builds_sort_later_for_rpm_as_for_dpkg(older, newer):
    """Version is the binary's version as it is: the stamp orders both
    package managers' comparisons, whatever the revisions after '+'."""
    require_tool("rpm", "rpm not installed")
    old, new = f"{older}+gfedcba9", f"{newer}+g0123456"
    r = run("rpm", "--eval", f'%{{lua: print(rpm.vercmp("{new}-1", "{old}-1"))}}')
    assert r.stdout.strip() == "1", r.stdout + r.stderr
    assert run("dpkg", "--compare-versions", new, "gt", old).returncode == 0


def test_contents_modes_owners_and_config_flags(package):
    listed = {}
    for line in query(package, "[%{FILENAMES}\t%{FILEMODES}\t%{FILEUSERNAME}:%{FILEGROUPNAME}"
                      "\t%{FILEFLAGS:fflags}\n]").splitlines():
        path, mode, owner, flags = line.split("\t")
        listed[path] = (int(mode) & 0xFFFF, owner, flags)
    assert listed == {path: (mode, "root:root", flags) for path, (mode, flags) in CONTENTS.items()}


def test_rpmlint_is_clean(package):
    require_tool("rpmlint", "rpmlint not installed")
    r = run("rpmlint", "-c", PACKAGING / "rpm/rpmlint.toml", package)
    assert r.returncode == 0 and " 0 errors, 0 warnings" in r.stdout, r.stdout + r.stderr


def test_build_is_reproducible(package, tmp_path):
    again = build_package(tmp_path / "elsewhere" / "build", BUILD_RPM)
    assert again.read_bytes() == package.read_bytes()


def test_every_file_is_dated_by_a_stamp_ahead_of_the_clock(package, tmp_path):
    """rpmbuild's clamp only lowers times past the stamp: with a stamp ahead
    of the build machine's clock (SOURCE_DATE_EPOCH set ahead, or a commit
    from a clock ahead) the files kept the staging's times, a new one with
    every build."""
    now = int(time.time())
    epoch = int(Path(build_info()).read_text().split("epoch=")[1].split()[0])
    info = later_build_info((now - epoch) // 60 + 60 * 24 * 365)
    ahead = build_package(tmp_path / "build", BUILD_RPM, info)
    stamp = info.split("epoch=")[1].strip()
    assert set(query(ahead, "[%{FILEMTIMES}\n]").split()) == {stamp}
    assert query(ahead, "%{BUILDTIME}") == stamp


def test_refuses_a_build_without_build_information(tmp_path):
    build = tmp_path / "build"
    build.mkdir()
    shutil.copy2(binary(), build / "tq-vaskory")
    r = run(BUILD_RPM, build)
    assert r.returncode != 0 and "no build information" in r.stderr
    assert not list(build.glob("rpm/*.rpm"))


# --- installed with rpm into a scratch root ---

@pytest.fixture(scope="module")
def provider(tmp_path_factory):
    require_tool("rpm", "rpm not installed")
    return rpm_root.provider_package(tmp_path_factory.mktemp("provider"))


def rpm_in(root, *args):
    r = run("rpm", "--root", root, *args)
    assert r.returncode == 0, r.stdout + r.stderr
    return r.stdout


@pytest.fixture
def root(tmp_path, provider):
    """An empty root with just the scriptlets' programs and the account files
    (rpm_root), and rpm's database."""
    root = tmp_path / "root"
    rpm_root.make_root(root, provider)
    return root


def test_installs_as_the_deb_does_and_makes_the_user(package, root, tmp_path, version):
    rpm_in(root, "-i", "--nosignature", package)
    deb = build_package(tmp_path / "deb-build", BUILD_DEB)
    unpacked = tmp_path / "deb-root"
    assert run("dpkg", "-x", deb, unpacked).returncode == 0
    for path, (mode, _) in CONTENTS.items():
        st = (root / path.lstrip("/")).lstat()
        assert (st.st_mode, st.st_uid, st.st_gid) == (mode, 0, 0), path
        if stat.S_ISREG(mode) and path not in ONLY_RPM:
            theirs = unpacked / DEB_PATH.get(path, path).lstrip("/")
            assert (root / path.lstrip("/")).read_bytes() == theirs.read_bytes(), path
    assert rpm_in(root, "-q", "--qf", "%{VERSION}", "tq-vaskory") == version
    assert run(root / "usr/bin/tq-vaskory", "-version").stdout.split(" ")[1] == version
    assert rpm_in(root, "-V", "tq-vaskory") == ""

    users = {e.split(":")[0]: e.split(":") for e in (root / "etc/passwd").read_text().splitlines()}
    groups = {e.split(":")[0]: e.split(":") for e in (root / "etc/group").read_text().splitlines()}
    _, _, uid, gid, _, home, shell = users["tq-vaskory"]
    assert 0 < int(uid) < 1000 and gid == groups["tq-vaskory"][2]
    assert (home, shell) == ("/nonexistent", "/usr/sbin/nologin")
    assert not (root / "nonexistent").exists()


def test_upgrade_keeps_the_configuration_and_removal_the_changed_file(package, root, tmp_path):
    rpm_in(root, "-i", "--nosignature", package)
    conf = root / "etc/tq-vaskory/tq-vaskory.yml"
    mine = conf.read_text() + "cohort: canary\n"
    conf.write_text(mine)
    fragment = root / "etc/tq-vaskory/conf.d/site.yml"
    fragment.write_text("generation: 7\n")
    users_before = (root / "etc/passwd").read_text()

    newer = build_package(tmp_path / "newer", BUILD_RPM, info=later_build_info(1))
    rpm_in(root, "-U", "--nosignature", newer)
    assert rpm_in(root, "-q", "--qf", "%{VERSION}", "tq-vaskory") == \
        query(newer, "%{VERSION}")
    assert (conf.read_text(), fragment.read_text()) == (mine, "generation: 7\n")
    assert not list(conf.parent.glob("*.rpm*"))
    assert (root / "etc/passwd").read_text() == users_before

    rpm_in(root, "-e", "tq-vaskory")
    assert not (root / "usr/bin/tq-vaskory").exists()
    assert (root / "etc/tq-vaskory/tq-vaskory.yml.rpmsave").read_text() == mine
    assert fragment.read_text() == "generation: 7\n"
    assert (root / "etc/passwd").read_text() == users_before


# --- the scriptlets, on a stand-in host ---

# What rpm runs of one package for each operation, in its order, and the
# argument each gets: the number of its versions installed after it. An
# upgrade runs the replaced package's %preun and %postun, here the same ones.
RPM_RUNS = {
    "install": [("PREIN", 1), ("POSTIN", 1)],
    "upgrade": [("PREIN", 2), ("POSTIN", 2), ("PREUN", 1), ("POSTUN", 1)],
    "erase": [("PREUN", 0), ("POSTUN", 0)],
}


@pytest.mark.parametrize("operation,running,systemd,events,running_after", [
    # The host's preset policy decides about enabling; nothing starts it.
    ("install", False, True, ["daemon-reload", "preset"], False),
    ("install", False, False, ["preset"], False),
    ("upgrade", True, True, ["daemon-reload", "daemon-reload", "restart"], True),
    ("upgrade", False, True, ["daemon-reload", "daemon-reload"], False),
    # An install root or image: no manager to reload, nothing to restart.
    ("upgrade", True, False, [], True),
    ("erase", True, True, ["disable", "stop", "daemon-reload"], False),
    ("erase", False, True, ["disable", "daemon-reload"], False),
    ("erase", True, False, ["disable"], True),
])
def test_service_across_package_operations(package, tmp_path, operation, running, systemd, events,
                                           running_after):
    host = ScriptletHost(tmp_path, running, systemd, user_exists=operation != "install")
    for tag, count in RPM_RUNS[operation]:
        host.run(query(package, f"%{{{tag}}}"), count)
    assert (host.events, host.running) == (events, running_after)


@pytest.mark.parametrize("user_exists,expected", [
    (False, ["groupadd -r tq-vaskory",
             "useradd -r -g tq-vaskory -d /nonexistent -M -s /usr/sbin/nologin "
             "-c tq-vaskory service tq-vaskory"]),
    (True, []),
])
def test_pre_makes_the_user_once(package, tmp_path, user_exists, expected):
    host = ScriptletHost(tmp_path, False, False, user_exists=user_exists)
    host.run(query(package, "%{PREIN}"), 1)
    assert [c for c in host.calls if not c.startswith("getent")] == expected
