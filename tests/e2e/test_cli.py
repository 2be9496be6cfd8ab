"""The one-shot modes of the real binary: version, usage, check mode."""

import os
import re
import struct
import subprocess
import time

import pytest

from conftest import BINARY, build_info, command, statically_linked

USAGE_TAIL = (
    "  -check-config string\n"
    "    \tvalidate a config file and exit 0/1 (puppet validate_cmd hook)\n"
    "  -config string\n"
    "    \tpath to config file (default \"/etc/tq-vaskory/tq-vaskory.yml\")\n"
    "  -version\n"
    "    \tprint version and exit\n")


def run(*args, cwd=None):
    p = subprocess.run(command(*args), capture_output=True, timeout=20, cwd=cwd)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


def test_binary_is_static():
    if os.environ.get("VASKORY_STATIC", "ON").upper() in ("OFF", "0", "FALSE"):
        pytest.skip("this build links dynamically (sanitizers)")
    assert statically_linked(BINARY)


def test_version_line():
    rc, out, err = run("-version")
    assert rc == 0 and err == ""
    assert re.fullmatch(r"tq-vaskory \d{4}(\.\d\d){5}\+g([0-9a-f]{7}) \(\2\)\n", out), out


# The ELF header's machine, as the packaging names its architecture.
DEBIAN_ARCH = {62: "amd64", 183: "arm64", 40: "armhf"}


def test_build_info_says_what_the_binary_prints():
    """The packaging reads the version from the file CMake writes beside the
    executable, never from the executable: the two must agree."""
    with open(build_info()) as f:
        info = dict(line.rstrip("\n").split("=", 1) for line in f)
    assert sorted(info) == ["arch", "epoch", "revision", "version"]
    rc, out, _ = run("-version")
    assert rc == 0 and out == f"tq-vaskory {info['version']} ({info['revision']})\n"
    stamp = time.strftime("%Y.%m.%d.%H.%M.%S", time.gmtime(int(info["epoch"])))
    assert info["version"] == f"{stamp}+g{info['revision']}"
    with open(BINARY, "rb") as f:
        machine, = struct.unpack_from("<H", f.read(20), 18)
    assert info["arch"] == DEBIAN_ARCH[machine]


def test_version_wins_over_check_and_reads_nothing(tmp_path):
    rc, out, err = run("-check-config", str(tmp_path / "missing.yml"), "-version")
    assert rc == 0 and out.startswith("tq-vaskory ") and err == ""


@pytest.mark.parametrize("args,status,first_line", [
    (["-h"], 0, None),
    (["--help=x"], 0, None),
    (["-bogus"], 2, "flag provided but not defined: -bogus"),
    (["---config", "x"], 2, "bad flag syntax: ---config"),
    (["-config"], 2, "flag needs an argument: -config"),
    (["-version=yes"], 2, 'invalid boolean value "yes" for -version: parse error'),
])
def test_usage_and_errors(args, status, first_line):
    rc, out, err = run(*args)
    assert rc == status and out == ""
    usage = f"Usage of {BINARY}:\n" + USAGE_TAIL
    assert err == (first_line + "\n" if first_line else "") + usage


def write(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    return path


@pytest.mark.parametrize("text,status,message", [
    ("vaskory:\n  generation: 3\n", 0, ""),
    ("", 0, ""),
    # oh_no passes the check; only the service refuses to run it.
    ("vaskory:\n  oh_no: true\n", 0, ""),
    ("vaskory:\n  march_interval: 0\n", 1, "invalid config: march_interval 0 outside 1..3600\n"),
    ("vaskory:\n  march_interval: -1e30\n", 1,
     "invalid config: march_interval -9223372036854775808 outside 1..3600\n"),
    ("vaskory:\n  log_level: INFO\n", 1,
     'invalid config: log_level "INFO" not one of debug|info|warn|error\n'),
    ("vaskory:\n  bogus: 1\n", 1,
     "invalid config: yaml: unmarshal errors:\n  line 2: field bogus not found in type config.vaskory\n"),
])
def test_check_config(tmp_path, text, status, message):
    main = write(tmp_path / "main.yml", text)
    rc, out, err = run("-check-config", str(main))
    assert (rc, out) == (status, "")
    if "unmarshal" in message:
        assert err.startswith("invalid config: yaml: unmarshal errors:\n  line 2: field bogus not found in type ")
    else:
        assert err == message


def test_check_config_missing_file(tmp_path):
    rc, out, err = run("-check-config", "nope.yml", cwd=tmp_path)
    assert (rc, out, err) == (1, "", "invalid config: open nope.yml: no such file or directory\n")


def test_check_config_ignores_fragments(tmp_path):
    main = write(tmp_path / "main.yml", "vaskory:\n  march_interval: 0\n")
    write(tmp_path / "conf.d" / "10-fix.yml", "vaskory:\n  march_interval: 30\n")
    assert run("-check-config", str(main))[0] == 1
    main.write_text("vaskory:\n  generation: 1\n")
    write(tmp_path / "conf.d" / "20-broken.yml", "vaskory: [\n")
    assert run("-check-config", str(main))[:2] == (0, "")


def test_check_config_only_reads_its_own_file(tmp_path):
    good = write(tmp_path / "good.yml", "vaskory: {}\n")
    rc, _, _ = run("-config", str(tmp_path / "missing.yml"), "-check-config", str(good))
    assert rc == 0


def test_check_config_directory(tmp_path):
    rc, _, err = run("-check-config", str(tmp_path))
    assert rc == 1 and err == f"invalid config: read {tmp_path}: is a directory\n"
