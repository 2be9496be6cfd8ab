"""The Debian package built by scripts/build-deb: metadata, contents, the
maintainer scripts, and what lands on disk when it is unpacked."""

import gzip
import os
import re
import stat
import subprocess
from pathlib import Path

import pytest

from conftest import binary, build_package, missing_tool, require_tool, statically_linked
from scriptlet_host import ScriptletHost

SOURCE = Path(os.environ.get("VASKORY_SOURCE_DIR", Path(__file__).resolve().parents[2]))
BUILD_DEB = SOURCE / "scripts" / "build-deb"
PACKAGING = SOURCE / "packaging"
MAINTAINER = "tq-vaskory maintainers <tq-vaskory@example.org>"
COMMON_APACHE = "/usr/share/common-licenses/Apache-2.0"

# Path in the package -> (mode, kind); every entry is owned by root:root.
CONTENTS = {
    "etc/tq-vaskory": (0o755, "d"),
    "etc/tq-vaskory/conf.d": (0o755, "d"),
    "etc/tq-vaskory/tq-vaskory.yml": (0o644, "-"),
    "lib/systemd/system/tq-vaskory.service": (0o644, "-"),
    "lib/systemd/system-generators": (0o755, "d"),
    "lib/systemd/system-generators/tq-vaskory-generator": (0o755, "-"),
    "usr/bin/tq-vaskory": (0o755, "-"),
    "usr/share/man/man8/tq-vaskory.8.gz": (0o644, "-"),
    "usr/share/doc/tq-vaskory/copyright": (0o644, "-"),
    "usr/share/doc/tq-vaskory/changelog.gz": (0o644, "-"),
    "usr/share/lintian/overrides/tq-vaskory": (0o644, "-"),
}

# Lintian tags accepted on purpose: a systemd-only service has no init.d script.
TOLERATED_TAGS = {"package-supports-alternative-init-but-no-init.d-script"}


def run(*args, **kw):
    kw.setdefault("timeout", 300)
    return subprocess.run([str(a) for a in args], capture_output=True, text=True, **kw)


def build_deb(build_dir):
    """build-deb run on a copy of the binary and its build information."""
    deb = build_package(build_dir, BUILD_DEB)
    assert deb.is_file() and deb.parent == build_dir / "deb"
    return deb


@pytest.fixture(scope="module")
def version():
    r = run(binary(), "-version")
    assert r.returncode == 0
    prefix, ver, rev = r.stdout.split(" ")
    assert prefix == "tq-vaskory" and rev.startswith("(")
    return ver


@pytest.fixture(scope="module")
def deb(tmp_path_factory):
    require_tool("dpkg-deb", "dpkg-deb not installed")
    require_tool("dh_installsystemd", "debhelper not installed")
    if not statically_linked(binary()):
        pytest.skip("the package ships the static executable; this build is dynamic (sanitizers)")
    return build_deb(tmp_path_factory.mktemp("pkg") / "build")


@pytest.fixture(scope="module")
def unpacked(deb, tmp_path_factory):
    root = tmp_path_factory.mktemp("root")
    r = run("dpkg", "-x", deb, root)
    assert r.returncode == 0, r.stderr
    return root


def control(deb):
    r = run("dpkg-deb", "-f", deb)
    assert r.returncode == 0, r.stderr
    fields = {}
    for line in r.stdout.splitlines():
        if not line.startswith(" "):
            key, _, value = line.partition(": ")
            fields[key] = value
    return fields


def test_file_name_and_version_are_the_binarys(deb, version):
    arch = run("dpkg", "--print-architecture").stdout.strip()
    assert deb.name == f"tq-vaskory_{version}_{arch}.deb"
    fields = control(deb)
    assert fields["Package"] == "tq-vaskory"
    assert fields["Version"] == version
    assert fields["Architecture"] == arch
    assert "adduser" in [d.strip() for d in fields["Depends"].split(",")]
    assert fields["Maintainer"] == MAINTAINER
    assert fields["Description"]
    assert int(fields["Installed-Size"]) > 0


def test_contents_modes_and_owners(deb):
    r = run("dpkg-deb", "-c", deb)
    assert r.returncode == 0, r.stderr
    listed = {}
    for line in r.stdout.splitlines():
        perms, owner, _size, _date, _time, path = line.split(None, 5)
        listed[path.lstrip("./").rstrip("/")] = (perms, owner)
    for path, (mode, kind) in CONTENTS.items():
        assert path in listed, path
        perms, owner = listed[path]
        assert owner == "root/root", path
        assert perms == kind + stat.filemode(mode)[1:], path
    files = {p for p, (perms, _) in listed.items() if not perms.startswith("d")}
    assert files == {p for p, (_, kind) in CONTENTS.items() if kind == "-"}


def test_conffile_and_maintainer_scripts(deb, tmp_path):
    r = run("dpkg-deb", "-e", deb, tmp_path / "DEBIAN")
    assert r.returncode == 0, r.stderr
    meta = tmp_path / "DEBIAN"
    # debhelper marks every file under /etc a conffile.
    assert (meta / "conffiles").read_text().split() == ["/etc/tq-vaskory/tq-vaskory.yml"]
    for script in ["postinst", "prerm", "postrm"]:
        assert stat.S_IMODE((meta / script).stat().st_mode) == 0o755
        assert run("sh", "-n", meta / script).returncode == 0


def test_unpacked_tree_works(unpacked, version):
    exe = unpacked / "usr/bin/tq-vaskory"
    assert run(exe, "-version").stdout.split(" ")[1] == version
    conf = unpacked / "etc/tq-vaskory/tq-vaskory.yml"
    assert conf.read_bytes() == (PACKAGING / "tq-vaskory.yml").read_bytes()
    check = run(exe, "-check-config", conf)
    assert (check.returncode, check.stderr) == (0, "")
    assert (unpacked / "etc/tq-vaskory/conf.d").is_dir()
    assert not list((unpacked / "etc/tq-vaskory/conf.d").iterdir())
    unit = (unpacked / "lib/systemd/system/tq-vaskory.service").read_bytes()
    assert unit == (PACKAGING / "tq-vaskory.service").read_bytes()
    generator = unpacked / "lib/systemd/system-generators/tq-vaskory-generator"
    assert generator.read_bytes() == (PACKAGING / "tq-vaskory-generator").read_bytes()
    man = gzip.decompress((unpacked / "usr/share/man/man8/tq-vaskory.8.gz").read_bytes())
    assert man == (PACKAGING / "tq-vaskory.8").read_bytes()
    changelog = gzip.decompress(
        (unpacked / "usr/share/doc/tq-vaskory/changelog.gz").read_bytes()).decode()
    assert changelog.splitlines()[0] == f"tq-vaskory ({version}) unstable; urgency=medium"
    assert changelog.splitlines()[-1].startswith(f" -- {MAINTAINER}  ")


def test_installed_man_page_renders(unpacked):
    require_tool("man", "man not installed")
    r = run("man", "--warnings", "-l", unpacked / "usr/share/man/man8/tq-vaskory.8.gz",
            env={**os.environ, "MANWIDTH": "80"})
    assert (r.returncode, r.stderr) == (0, "")
    assert "tq-vaskory" in r.stdout


def test_lintian_is_clean(deb):
    require_tool("lintian", "lintian not installed")
    r = run("lintian", "--pedantic", "-I", deb)
    tags = [line for line in r.stdout.splitlines() if line[:2] in ("E:", "W:", "I:", "P:")]
    unexpected = [t for t in tags if t.split()[2] not in TOLERATED_TAGS]
    assert not unexpected, r.stdout + r.stderr


def paragraphs(text):
    """The paragraphs of a deb822 file, continuation lines joined with newlines."""
    out = []
    for block in re.split(r"\n\s*\n", text.strip()):
        fields, key = {}, None
        for line in block.splitlines():
            if line[:1] in (" ", "\t"):
                fields[key] += "\n" + line.strip()
            else:
                key, _, value = line.partition(":")
                fields[key] = value.strip()
        out.append(fields)
    return out


def test_copyright_is_machine_readable_apache_2(unpacked):
    header, *rest = paragraphs((unpacked / "usr/share/doc/tq-vaskory/copyright").read_text())
    assert header["Format"] == "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
    assert header["Upstream-Name"] == "tq-vaskory"
    assert header["Upstream-Contact"] == MAINTAINER
    assert [(p["Files"], p["License"]) for p in rest if "Files" in p] == [("*", "Apache-2.0")]
    [licence] = [p["License"] for p in rest if "Files" not in p]
    assert licence.splitlines()[0] == "Apache-2.0"
    assert f'"{COMMON_APACHE}"' in licence


def test_license_file_names_apache_2_and_where_its_text_is():
    text = (SOURCE / "LICENSE").read_text()
    assert "Apache License, Version 2.0" in text and "Apache-2.0" in text
    assert COMMON_APACHE in text


def unit_programs(unit_text):
    """Absolute paths of the programs the unit's Exec lines run."""
    lines = [line.split("=", 1)[1] for line in unit_text.splitlines()
             if re.match(r"Exec[A-Za-z]*=", line)]
    return sorted({line.split()[0].lstrip("-@:+!") for line in lines})


def test_every_program_the_unit_runs_comes_with_the_package_or_its_depends(deb, unpacked):
    """dpkg installs no dependency by itself: a program from a package that is
    neither essential nor in Depends is missing on a minimal system."""
    depends = {alt.split("(")[0].strip() for dep in control(deb)["Depends"].split(",")
               for alt in dep.split("|")}
    unit = (unpacked / "lib/systemd/system/tq-vaskory.service").read_text()
    for program in unit_programs(unit):
        if (unpacked / program.lstrip("/")).exists():
            continue
        r = run("dpkg", "-S", program)
        if r.returncode != 0:
            missing_tool(f"{program} is not installed on this machine")
        owner = r.stdout.split(": ")[0].split(":")[0]
        essential = run("dpkg-query", "-W", "-f=${Essential}", owner).stdout.strip()
        assert owner in depends or essential == "yes", f"{program} comes from {owner}"


def test_unit_hardening_is_rated_ok_or_better(tmp_path):
    analyze = require_tool("systemd-analyze", "systemd-analyze not installed")
    unit = tmp_path / "tq-vaskory.service"
    unit.write_text((PACKAGING / "tq-vaskory.service").read_text().replace(
        "/usr/bin/tq-vaskory", binary()))
    r = run(analyze, "security", "--offline=true", "--no-pager", unit)
    m = re.search(r"Overall exposure level for tq-vaskory\.service: (\S+) (\w+)", r.stdout)
    assert m and m.group(2) in ("OK", "SAFE", "PERFECT"), r.stdout + r.stderr


@pytest.mark.parametrize("version,drop_in", [
    ("systemd 252 (252.39-1~deb12u1)", False),
    ("systemd 253 (253.1-1)", True),
    ("systemd 257 (257.13-1~deb13u1)", True),
    ("systemd 1000 (1000)", True),
    # No answer, or one this generator cannot read: the unit as shipped.
    ("", False),
    ("something else 300", False),
])
def test_generator_asks_for_notify_reload_where_systemd_can_wait(unpacked, tmp_path, version,
                                                                 drop_in):
    """systemd runs the generator with three output directories; the drop-in
    goes to the first, the normal one, and only for a manager that knows
    Type=notify-reload."""
    stubs, dirs = tmp_path / "stubs", [tmp_path / d for d in ("normal", "early", "late")]
    for d in [stubs, *dirs]:
        d.mkdir()
    (stubs / "systemctl").write_text(
        f'#!/bin/sh\n[ "$*" = --version ] && echo "{version}"\nexit 0\n')
    (stubs / "systemctl").chmod(0o755)
    generator = unpacked / "lib/systemd/system-generators/tq-vaskory-generator"
    r = run(generator, *dirs, env={"PATH": f"{stubs}:/usr/bin:/bin"})
    assert (r.returncode, r.stderr) == (0, "")
    written = sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*")
                     if p.is_file() and stubs not in p.parents)
    if not drop_in:
        assert written == []
        return
    conf = "normal/tq-vaskory.service.d/notify-reload.conf"
    assert written == [conf]
    settings = [line for line in (tmp_path / conf).read_text().splitlines()
                if line and not line.startswith("#")]
    assert settings == ["[Service]", "Type=notify-reload", "ExecReload="]


def test_build_is_reproducible(deb, tmp_path):
    again = build_deb(tmp_path / "build")
    assert again.read_bytes() == deb.read_bytes()


def test_refuses_a_binary_with_an_unexpected_version_line(tmp_path):
    build = tmp_path / "build"
    build.mkdir()
    fake = build / "tq-vaskory"
    fake.write_text("#!/bin/sh\necho 'something else'\n")
    fake.chmod(0o755)
    r = run(BUILD_DEB, build)
    assert r.returncode != 0
    assert not list(build.glob("deb/*.deb"))


# --- maintainer scripts, with the system tools replaced by recording stubs ---

@pytest.fixture(scope="module")
def scripts(deb, tmp_path_factory):
    """The package's maintainer scripts: packaging/debian's, with what
    debhelper wrote into them."""
    meta = tmp_path_factory.mktemp("control")
    r = run("dpkg-deb", "-e", deb, meta)
    assert r.returncode == 0, r.stderr
    return {name: (meta / name).read_text() for name in ["postinst", "prerm", "postrm"]}


def test_maintainer_scripts_hold_debhelpers_parts(scripts):
    """The service's part of each script is dh_installsystemd's, with the
    package's own part (the user) beside it."""
    for name, text in scripts.items():
        assert "#DEBHELPER#" not in text
        assert "# Automatically added by dh_installsystemd/" in text, name
    assert "deb-systemd-helper update-state 'tq-vaskory.service'" in scripts["postinst"]
    assert "deb-systemd-helper purge 'tq-vaskory.service'" in scripts["postrm"]
    assert "adduser --system" in scripts["postinst"]


USER_TOOLS = ("adduser", "deluser", "userdel", "groupdel")


@pytest.mark.parametrize("script,arg,user_exists,expected", [
    ("postinst", "configure", False, [
        "adduser --system --group --quiet --no-create-home --home /nonexistent tq-vaskory"]),
    ("postinst", "configure", True, []),
    ("postinst", "abort-upgrade", False, []),
    ("postrm", "purge", True, ["deluser --system --quiet tq-vaskory", "groupdel tq-vaskory"]),
    ("postrm", "purge", False, []),
    ("postrm", "remove", True, []),
    ("postrm", "upgrade", True, []),
    ("prerm", "upgrade", True, []),
])
def test_system_user_lifecycle(scripts, tmp_path, script, arg, user_exists, expected):
    host = ScriptletHost(tmp_path, False, False, user_exists=user_exists)
    host.run(scripts[script], arg)
    assert [c for c in host.calls if c.startswith(USER_TOOLS)] == expected


@pytest.mark.parametrize("systemd,expected", [
    (True, ["deb-systemd-invoke stop tq-vaskory.service"]),
    (False, []),
])
def test_prerm_stops_a_running_service_on_remove(scripts, tmp_path, systemd, expected):
    host = ScriptletHost(tmp_path, True, systemd, user_exists=True)
    host.run(scripts["prerm"], "remove")
    assert [c for c in host.calls if c.startswith("deb-systemd-invoke")] == expected


# --- the service across installs, upgrades and removals ---

OLD, NEW = "2026.01.01.00.00.00+g1111111", "2026.02.01.00.00.00+g2222222"

# What dpkg runs for each operation, in its order; an upgrade runs the
# replaced package's prerm and postrm, here this package's own.
DPKG_RUNS = {
    "install": [("postinst", "configure")],
    "upgrade": [("prerm", "upgrade", NEW), ("postrm", "upgrade", NEW),
                ("postinst", "configure", OLD)],
    "remove": [("prerm", "remove"), ("postrm", "remove")],
    "purge": [("prerm", "remove"), ("postrm", "remove"), ("postrm", "purge")],
}


@pytest.mark.parametrize("operation,running,enabled,systemd,events,after", [
    # Installed, nothing is enabled or started (deb-systemd-invoke leaves a
    # disabled unit alone), with or without a manager.
    ("install", False, False, True, ["daemon-reload"], (False, False)),
    ("install", False, False, False, [], (False, False)),
    # An upgrade restarts what runs, through deb-systemd-invoke (policy-rc.d
    # may veto it), and starts what is enabled.
    ("upgrade", True, True, True, ["daemon-reload", "deb-systemd-invoke restart"], (True, True)),
    ("upgrade", True, False, True, ["daemon-reload", "deb-systemd-invoke restart"],
     (True, False)),
    ("upgrade", False, True, True, ["daemon-reload", "deb-systemd-invoke restart"],
     (True, True)),
    ("upgrade", False, False, True, ["daemon-reload"], (False, False)),
    # An image being built, or a chroot: nothing runs to restart.
    ("upgrade", True, True, False, [], (True, True)),
    # Removed, it is stopped; the links stay with the configuration...
    ("remove", True, True, True, ["deb-systemd-invoke stop", "daemon-reload"], (False, True)),
    ("remove", False, False, True, ["daemon-reload"], (False, False)),
    ("remove", True, False, False, [], (True, False)),
    # ...until a purge, which removes them whoever made them.
    ("purge", True, True, True,
     ["deb-systemd-invoke stop", "daemon-reload", "deb-systemd-helper purge"], (False, False)),
    ("purge", False, True, False, ["deb-systemd-helper purge"], (False, False)),
    ("purge", False, False, True, ["daemon-reload"], (False, False)),
])
def test_service_across_package_operations(scripts, tmp_path, operation, running, enabled,
                                           systemd, events, after):
    host = ScriptletHost(tmp_path, running, systemd, user_exists=operation != "install",
                         enabled=enabled)
    for script, *args in DPKG_RUNS[operation]:
        host.run(scripts[script], *args)
    assert (host.events, (host.running, host.enabled)) == (events, after)
