"""The container image built by scripts/build-image, run for real with podman:
what the image holds, a mounted configuration, reloads, a stop, and check mode.
Every container and image tag made here is removed at teardown."""

import hashlib
import json
import os
import resource
import shutil
import stat
import subprocess
import tarfile
import uuid
from pathlib import Path

import pytest

from conftest import (binary, build_info, config_text, free_port, parse_text, require_tool, scrape,
                      statically_linked, wait_until)

SOURCE = Path(os.environ.get("VASKORY_SOURCE_DIR", Path(__file__).resolve().parents[2]))
BUILD_IMAGE = SOURCE / "scripts" / "build-image"
PACKAGED_CONFIG = SOURCE / "packaging" / "tq-vaskory.yml"

USER = "65532:65532"
ENTRYPOINT = ["/usr/bin/tq-vaskory", "-config", "/etc/tq-vaskory/tq-vaskory.yml"]
CONFIG_INFO = "vaskory_config_info"

# crun refuses a hybrid cgroup layout, and podman's default limits can exceed
# the hard ones of the host: runc with cgroupfs, and limits within ours.
PODMAN = ["podman", "--runtime", "runc", "--cgroup-manager", "cgroupfs"]


def within_hard_limit(kind, want=4096):
    hard = resource.getrlimit(kind)[1]
    return want if hard == resource.RLIM_INFINITY else min(hard, want)


NOFILE = within_hard_limit(resource.RLIMIT_NOFILE)
NPROC = within_hard_limit(resource.RLIMIT_NPROC)
LIMITS = [f"--ulimit=nofile={NOFILE}:{NOFILE}", f"--ulimit=nproc={NPROC}:{NPROC}"]


def run(*args, **kw):
    kw.setdefault("timeout", 120)
    return subprocess.run([str(a) for a in args], capture_output=True, text=True, **kw)


class Podman:
    """podman with this machine's options; remembers the containers and image
    repositories it names, so teardown removes them whatever happened."""

    def __init__(self):
        self.prefix = f"tq-vaskory-test-{uuid.uuid4().hex[:12]}"
        self.containers, self.repositories = [], []

    def __call__(self, *args, **kw):
        return run(*PODMAN, *args, **kw)

    def container_name(self):
        name = f"{self.prefix}-{len(self.containers)}"
        self.containers.append(name)
        return name

    def repository(self):
        repo = f"localhost/{self.prefix}-{len(self.repositories)}"
        self.repositories.append(repo)
        return repo

    def remove_all(self):
        for name in self.containers:
            self("rm", "--force", "--ignore", name)
        for repo in self.repositories:
            # Listing by reference shows every name of a matching image, also
            # names given outside this test: remove only this repository's tags.
            names = self("images", "--filter", f"reference={repo}",
                         "--format", "{{.Repository}}:{{.Tag}}").stdout.split()
            ours = sorted({n for n in names if n.startswith(repo + ":")})
            if ours:
                self("rmi", *ours)


def build_image(podman, tmp_path):
    """Runs build-image on a copy of the binary and its build information;
    returns the printed reference."""
    build = tmp_path / "build"
    build.mkdir()
    shutil.copy2(binary(), build / "tq-vaskory")
    shutil.copy2(build_info(), build)
    repo = podman.repository()
    r = run(BUILD_IMAGE, build, repo)
    assert r.returncode == 0, r.stderr
    ref = r.stdout.strip().splitlines()[-1]
    assert ref.startswith(repo + ":")
    return ref


@pytest.fixture(scope="module")
def podman():
    require_tool("podman", "podman not installed (scripts/install-deps installs it)")
    if not statically_linked(binary()):
        pytest.skip("the image holds only the static executable; this build is dynamic (sanitizers)")
    p = Podman()
    try:
        yield p
    finally:
        p.remove_all()


@pytest.fixture(scope="module")
def image(podman, tmp_path_factory):
    return build_image(podman, tmp_path_factory.mktemp("image"))


@pytest.fixture(scope="module")
def version_line():
    r = run(binary(), "-version")
    assert r.returncode == 0
    return r.stdout


def inspect(podman, kind, ref, fmt=None):
    args = [kind, "inspect", ref] + (["--format", fmt] if fmt else [])
    r = podman(*args)
    assert r.returncode == 0, r.stderr
    return r.stdout.strip() if fmt else json.loads(r.stdout)[0]


def layer_members(podman, ref, dest):
    """(TarInfo, bytes or None) of every entry in the image's layers."""
    r = podman("save", "--format", "oci-dir", "--output", dest, ref)
    assert r.returncode == 0, r.stderr

    def blob(digest):
        return dest / "blobs" / digest.replace(":", "/")

    index = json.loads((dest / "index.json").read_text())
    manifest = json.loads(blob(index["manifests"][0]["digest"]).read_text())
    members = []
    for layer in manifest["layers"]:
        with tarfile.open(blob(layer["digest"]), "r:*") as tar:
            for m in tar.getmembers():
                data = tar.extractfile(m).read() if m.isfile() else None
                members.append((m, data))
    return members


def test_metadata_user_port_entrypoint_and_labels(podman, image, version_line):
    _, version, revision = version_line.split()
    stamp = version.split("+")[0].split(".")
    created = "-".join(stamp[:3]) + "T" + ":".join(stamp[3:6]) + "Z"
    config = inspect(podman, "image", image)["Config"]
    assert config["User"] == USER
    assert list(config["ExposedPorts"]) == ["8903/tcp"]
    assert config["Entrypoint"] == ENTRYPOINT
    assert not config.get("Cmd")
    assert config["Labels"] == {
        "org.opencontainers.image.title": "tq-vaskory",
        "org.opencontainers.image.version": version,
        "org.opencontainers.image.revision": revision.strip("()"),
        "org.opencontainers.image.created": created,
        "org.opencontainers.image.licenses": "Apache-2.0",
    }
    assert image.endswith(":" + version.replace("+", "_"))


def test_holds_the_executable_and_its_configuration_only(podman, image, version_line, tmp_path):
    members = layer_members(podman, image, tmp_path / "oci")
    listed = {m.name.rstrip("/"): (m.type, stat.S_IMODE(m.mode), m.uid, m.gid) for m, _ in members}
    d, f = tarfile.DIRTYPE, tarfile.REGTYPE
    assert listed == {
        "etc": (d, 0o755, 0, 0),
        "etc/tq-vaskory": (d, 0o755, 0, 0),
        "etc/tq-vaskory/conf.d": (d, 0o755, 0, 0),
        "etc/tq-vaskory/tq-vaskory.yml": (f, 0o644, 0, 0),
        "usr": (d, 0o755, 0, 0),
        "usr/bin": (d, 0o755, 0, 0),
        "usr/bin/tq-vaskory": (f, 0o755, 0, 0),
    }
    data = {m.name: body for m, body in members if body is not None}
    assert data["etc/tq-vaskory/tq-vaskory.yml"] == PACKAGED_CONFIG.read_bytes()
    exe = tmp_path / "tq-vaskory"
    exe.write_bytes(data["usr/bin/tq-vaskory"])
    exe.chmod(0o755)
    assert statically_linked(exe)
    assert run(exe, "-version").stdout == version_line


def test_build_is_reproducible(podman, image, tmp_path):
    again = build_image(podman, tmp_path)
    assert again.rpartition(":")[2] == image.rpartition(":")[2]
    assert inspect(podman, "image", again, "{{.Id}}") == inspect(podman, "image", image, "{{.Id}}")


@pytest.mark.parametrize("fake", ["dynamic", "script"])
def test_refuses_what_cannot_run_in_the_image(tmp_path, fake):
    build = tmp_path / "build"
    build.mkdir()
    exe = build / "tq-vaskory"
    if fake == "dynamic":
        shutil.copy2("/bin/true", exe)
    else:
        exe.write_text("#!/bin/sh\necho 'tq-vaskory 2026.01.01.00.00.00+g0000000 (0000000)'\n")
        exe.chmod(0o755)
    r = run(BUILD_IMAGE, build, "localhost/tq-vaskory-never-built")
    assert r.returncode == 1
    assert r.stderr == f"build-image: {exe} is not a statically linked executable\n"
    assert not (build / "image").exists()


# --- the service in a container, scraped through a published loopback port ---


def write(path, text):
    path.write_text(text)
    path.chmod(0o644)


def config_dir(tmp_path, main):
    """A main file with an empty conf.d, readable by the image's user."""
    etc = tmp_path / "etc"
    (etc / "conf.d").mkdir(parents=True)
    etc.chmod(0o755)
    (etc / "conf.d").chmod(0o755)
    write(etc / "tq-vaskory.yml", main)
    return etc


def digest(main, fragments=()):
    """config_sha256: the main file's bytes, then each fragment's base name and
    bytes in load order."""
    h = hashlib.sha256(main.read_bytes())
    for frag in sorted(fragments, key=lambda p: os.fsencode(p.name)):
        h.update(os.fsencode(frag.name) + frag.read_bytes())
    return h.hexdigest()[:12]


def digest_of(etc):
    return digest(etc / "tq-vaskory.yml", (etc / "conf.d").glob("*.yml"))


def series(port):
    try:
        status, _, body = scrape(port)
    except OSError:
        return None
    return parse_text(body) if status == 200 else None


def info(cohort, generation, sha):
    return f'{CONFIG_INFO}{{cohort="{cohort}",config_sha256="{sha}",generation="{generation}",source="file"}}'


def wait_series(port, expected):
    """The first scrape whose series include every expected value."""
    def matches():
        s = series(port)
        return s if s and all(s.get(k) == v for k, v in expected.items()) else None
    found = wait_until(matches)
    assert found, f"no {expected} in {series(port)}"
    return found


def start(podman, image, port, *options):
    name = podman.container_name()
    r = podman("run", "--detach", "--name", name, *LIMITS,
               "--publish", f"127.0.0.1:{port}:8903", *options, image)
    assert r.returncode == 0, r.stderr
    return name


def signal(podman, name, sig):
    r = podman("kill", "--signal", sig, name)
    assert r.returncode == 0, r.stderr


def log_records(podman, name):
    r = podman("logs", name)
    assert r.returncode == 0, r.stderr
    return [json.loads(line) for line in r.stdout.splitlines()]


def test_runs_on_its_own_configuration_as_the_numeric_user(podman, image):
    port = free_port()
    name = start(podman, image, port)
    found = wait_series(port, {info("default", 0, digest(PACKAGED_CONFIG)): "1"})
    assert found["vaskory_config_fragments"] == "0"
    assert found["process_max_fds"] == str(NOFILE)
    pid = inspect(podman, "container", name, "{{.State.Pid}}")
    ids = [line.split()[1:] for line in Path(f"/proc/{pid}/status").read_text().splitlines()
           if line.startswith(("Uid:", "Gid:"))]
    assert ids == [["65532"] * 4] * 2


def test_mounted_configuration_reloads_keeps_last_good_and_stops(podman, image, tmp_path):
    etc = config_dir(tmp_path, config_text(generation=7, cohort="boxed", listen_addr='":8903"'))
    port = free_port()
    name = start(podman, image, port, "--volume", f"{etc}:/etc/tq-vaskory:ro")
    wait_series(port, {info("boxed", 7, digest_of(etc)): "1"})

    write(etc / "conf.d" / "10-generation.yml", config_text(generation=8))
    signal(podman, name, "HUP")
    good = digest_of(etc)
    wait_series(port, {info("boxed", 8, good): "1", "vaskory_config_fragments": "1",
                       "vaskory_config_load_success": "1"})

    write(etc / "tq-vaskory.yml", "vaskory: [\n")
    signal(podman, name, "HUP")
    found = wait_series(port, {"vaskory_config_load_success": "0",
                               "vaskory_config_load_failures_total": "1"})
    assert found[info("boxed", 8, good)] == "1"
    assert found["vaskory_config_generation"] == "8"

    r = podman("stop", "--time", "10", name)
    assert r.returncode == 0, r.stderr
    assert inspect(podman, "container", name, "{{.State.ExitCode}}") == "0"
    records = log_records(podman, name)
    failed = [rec for rec in records if rec["msg"] == "config load failed"]
    assert len(failed) == 1 and failed[0]["startup"] is False
    assert (records[-1]["msg"], records[-1]["signal"]) == ("shutting down", "terminated")


GOOD = config_text(generation=3, cohort="next")
BAD = config_text(march_interval=0)


# (files in the mounted directory or None for no mount, path checked, status, message)
@pytest.mark.parametrize("files,path,status,message", [
    ({"candidate.yml": GOOD}, "/candidate/candidate.yml", 0, None),
    ({"candidate.yml": BAD}, "/candidate/candidate.yml", 1,
     "invalid config: march_interval 0 outside 1..3600"),
    ({}, "/candidate/missing.yml", 1,
     "invalid config: open /candidate/missing.yml: no such file or directory"),
    (None, "/etc/tq-vaskory/tq-vaskory.yml", 0, None),
], ids=["good", "bad", "missing", "image-own-file"])
def test_check_mode_from_the_image(podman, image, tmp_path, files, path, status, message):
    mount = []
    if files is not None:
        tmp_path.chmod(0o755)
        for file_name, text in files.items():
            write(tmp_path / file_name, text)
        mount = ["--volume", f"{tmp_path}:/candidate:ro"]
    r = podman("run", "--rm", "--name", podman.container_name(), *LIMITS, "--network", "none",
               *mount, image, "-check-config", path)
    assert (r.returncode, r.stdout) == (status, "")
    if message:
        assert message in r.stderr.splitlines(), r.stderr
    else:
        assert "invalid config" not in r.stderr, r.stderr
