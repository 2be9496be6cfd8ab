"""The APT and DNF repositories that scripts/build-repos writes, fetched by
the real apt-get and dnf from a web server on 127.0.0.1 in this process:
the signatures and digests are checked on the way, and a repository that
was changed after signing, or is checked against another key, is refused.
Nothing is installed into this machine's root: apt-get runs on a scratch
state and dnf installs into a scratch root."""

import functools
import gzip
import http.server
import os
import re
import shutil
import stat
import subprocess
import threading
from pathlib import Path
from typing import NamedTuple

import pytest

import rpm_root
from conftest import binary, build_package, require_tool, statically_linked

SOURCE = Path(os.environ.get("VASKORY_SOURCE_DIR", Path(__file__).resolve().parents[2]))
SCRIPTS = SOURCE / "scripts"
NAME = "tq-vaskory"


def run(*args, **kw):
    kw.setdefault("timeout", 300)
    return subprocess.run([str(a) for a in args], capture_output=True, text=True, **kw)


def check(*args, **kw):
    r = run(*args, **kw)
    assert r.returncode == 0, f"{args}: {r.stdout}{r.stderr}"
    return r.stdout


class Key(NamedTuple):
    home: Path
    fingerprint: str


def make_key(home, user):
    """A throwaway signing key without a passphrase. RSA, which every rpm verifies."""
    home.mkdir(mode=0o700)
    check("gpg", "--homedir", home, "--batch", "--passphrase", "", "--quick-gen-key", user,
          "rsa2048", "sign", "never")
    listing = check("gpg", "--homedir", home, "--with-colons", "--list-secret-keys")
    return Key(home, next(line.split(":")[9] for line in listing.splitlines()
                          if line.startswith("fpr:")))


def require_static():
    if not statically_linked(binary()):
        pytest.skip("the packages ship the static executable; this build is dynamic (sanitizers)")


@pytest.fixture(scope="module")
def keys(tmp_path_factory):
    """The archive's key, and a stranger's."""
    require_static()
    require_tool("gpg", "gnupg not installed")
    top = tmp_path_factory.mktemp("keys")
    made = {}
    try:
        for role in ("archive", "stranger"):
            made[role] = make_key(top / role, f"{NAME} {role} test <{role}@example.org>")
        yield made
    finally:
        # gpg leaves an agent running for each home it signed with.
        for key in made.values():
            run("gpgconf", "--homedir", key.home, "--kill", "all")


class Served(NamedTuple):
    root: Path  # what the server serves
    url: str  # its address
    packages: Path  # the .deb and the .rpm
    deb: Path
    rpm: Path
    archive: Key  # the key the repositories are signed with

    def variant(self, name, change=None):
        """A copy of the built repositories at URL/name, changed by change(dir)."""
        shutil.copytree(self.root / "repo", self.root / name, symlinks=True)
        if change:
            change(self.root / name)
        return f"{self.url}/{name}"


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


@pytest.fixture(scope="module")
def served(keys, tmp_path_factory):
    """Both repositories of this build's packages, signed by the archive key and
    served over HTTP; built once for every case."""
    for tool in ("dpkg-deb", "rpmbuild", "rpmsign", "createrepo_c"):
        require_tool(tool)
    work = tmp_path_factory.mktemp("repos")
    packages = work / "packages"
    packages.mkdir()
    deb = build_package(work / "build", SCRIPTS / "build-deb")
    rpm = build_package(work / "build", SCRIPTS / "build-rpm")
    for p in (deb, rpm):
        shutil.copy2(p, packages)
    root = work / "www"
    root.mkdir()
    server = http.server.ThreadingHTTPServer(
        ("127.0.0.1", 0), functools.partial(QuietHandler, directory=str(root)))
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        url = f"http://127.0.0.1:{server.server_address[1]}"
        env = dict(os.environ, VASKORY_GNUPGHOME=str(keys["archive"].home))
        env.pop("VASKORY_SIGNING_KEY", None)
        r = run(SCRIPTS / "build-repos", "--url", f"{url}/repo", packages, root / "repo", env=env)
        assert r.returncode == 0, r.stderr
        assert keys["archive"].fingerprint in r.stderr
        stranger = keys["stranger"]
        for armor, name in (([], "stranger.gpg"), (["--armor"], "stranger.asc")):
            check("gpg", "--homedir", stranger.home, *armor, "--output", root / name,
                  "--export", stranger.fingerprint)
        yield Served(root, url, packages, deb, rpm, keys["archive"])
    finally:
        server.shutdown()
        server.server_close()
        thread.join()


def flip_byte(path, offset=-100):
    data = bytearray(path.read_bytes())
    data[offset] ^= 0x01
    path.write_bytes(bytes(data))


def edit_bytes(path, old, new):
    data = path.read_bytes()
    assert old in data, f"{old!r} not in {path}"
    path.write_bytes(data.replace(old, new, 1))


def edit_text(path, old, new):
    text = path.read_text()
    assert old in text, f"{old!r} not in {path}"
    path.write_text(text.replace(old, new, 1))


# ---------------------------------------------------------------- APT

APT_DIST = "apt/dists/stable"
APT_POOL = f"apt/pool/main/t/{NAME}"


def only(directory, pattern):
    found = list(Path(directory).glob(pattern))
    assert len(found) == 1, f"{pattern} in {directory}: {found}"
    return found[0]


class Apt:
    """apt-get on a state of its own under tmp_path, with the repository's
    sources file, its Signed-By pointed at `keyring`."""

    def __init__(self, tmp_path, sources_text, keyring):
        top = tmp_path / "apt"
        for d in ("etc/sources.list.d", "etc/trusted.gpg.d", "etc/preferences.d",
                  "etc/apt.conf.d", "state/lists/partial", "cache/archives/partial", "log",
                  "download"):
            (top / d).mkdir(parents=True)
        (top / "status").write_text("")
        sources = re.sub(r"(?m)^Signed-By: .*$", f"Signed-By: {keyring}", sources_text)
        (top / f"etc/sources.list.d/{NAME}.sources").write_text(sources)
        arch = native_arch()
        (top / "apt.conf").write_text(
            f'Dir::State "{top}/state";\n'
            f'Dir::State::status "{top}/status";\n'
            f'Dir::Cache "{top}/cache";\n'
            f'Dir::Etc "{top}/etc";\n'
            f'Dir::Log "{top}/log";\n'
            f'APT::Architecture "{arch}";\n'
            f'APT::Architectures {{ "{arch}"; }};\n'
            'APT::Sandbox::User "root";\n'
            'Acquire::Languages "none";\n'
            'Acquire::Retries "0";\n'
            'Acquire::http::Proxy "DIRECT";\n')
        self.top = top
        self.env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
        self.env.update(APT_CONFIG=str(top / "apt.conf"), LC_ALL="C")

    def __call__(self, *args, tool="apt-get"):
        return run(tool, "-q", *args, env=self.env, cwd=self.top / "download")


def release_fields(path):
    """A Release file's fields; a multi-line one's lines after its first."""
    fields, name = {}, None
    for line in path.read_text().splitlines():
        if line.startswith(" ") and name:
            fields[name] += line + "\n"
        else:
            name, _, value = line.partition(":")
            fields[name] = value.strip()
    return fields


def apt_for(served, tmp_path, url, keyring):
    sources = (served.root / "repo" / f"{NAME}.sources").read_text()
    return Apt(tmp_path, sources.replace(f"{served.url}/repo", url), keyring)


def test_apt_fetches_the_package_through_the_signed_release(served, tmp_path):
    apt = apt_for(served, tmp_path, served.variant("apt-good"),
                  served.root / f"repo/{NAME}-archive-keyring.gpg")
    release = release_fields(served.root / "repo" / APT_DIST / "Release")
    assert {k: release[k] for k in ("Suite", "Codename", "Components", "Architectures")} == {
        "Suite": "stable", "Codename": "stable", "Components": "main",
        "Architectures": "amd64 arm64 armhf"}
    indexes = {line.split()[2] for line in release["SHA256"].splitlines() if line.strip()}
    assert indexes == {f"main/binary-{a}/Packages{z}" for a in ("amd64", "arm64", "armhf")
                       for z in ("", ".gz")}
    update = apt("update")
    assert update.returncode == 0, update.stdout + update.stderr
    assert "InRelease" in update.stdout
    assert not re.search(r"(?m)^[WE]:", update.stdout + update.stderr), update.stderr
    policy = apt("policy", NAME, tool="apt-cache")
    version = check(binary(), "-version").split(" ")[1]
    assert f"Candidate: {version}" in policy.stdout, policy.stdout
    download = apt("download", NAME)
    assert download.returncode == 0, download.stderr
    fetched = only(apt.top / "download", "*.deb")
    assert fetched.name == served.deb.name
    assert fetched.read_bytes() == served.deb.read_bytes()


def native_arch():
    return check("dpkg", "--print-architecture").strip()


def edit_index(packages):
    """The same edit in the index and its compressed copy, whichever apt fetches."""
    edit_text(packages, "Priority: optional", "Priority: optionaL")
    gz = packages.with_name("Packages.gz")
    gz.write_bytes(gzip.compress(packages.read_bytes()))


def apt_unsigned(repo):
    for name in ("InRelease", "Release.gpg"):
        (repo / APT_DIST / name).unlink()


# (case, change to the repository copy, keyring of the sources file (the
# repository's own, or the stranger's), the step that must refuse, what it says)
APT_REFUSALS = [
    ("release-edited", lambda r: edit_text(r / APT_DIST / "InRelease", "Label: tq-vaskory",
                                          "Label: tq-vaskorx"),
     "archive", "update", "The following signatures were invalid"),
    ("other-key", None, "stranger", "update", "NO_PUBKEY"),
    ("unsigned", apt_unsigned, "archive", "update", "is not signed"),
    ("index-edited", lambda r: edit_index(r / APT_DIST / f"main/binary-{native_arch()}/Packages"),
     "archive", "update", "Hash Sum mismatch|File has unexpected size"),
    ("package-edited", lambda r: flip_byte(only(r / APT_POOL, "*.deb")),
     "archive", "download", "Hash Sum mismatch"),
]


@pytest.mark.parametrize("case,change,keyring,step,message", APT_REFUSALS,
                         ids=[c[0] for c in APT_REFUSALS])
def test_apt_refuses(served, tmp_path, case, change, keyring, step, message):
    keyrings = {"archive": served.root / f"repo/{NAME}-archive-keyring.gpg",
                "stranger": served.root / "stranger.gpg"}
    apt = apt_for(served, tmp_path, served.variant(f"apt-{case}", change), keyrings[keyring])
    update = apt("update")
    if step == "update":
        assert update.returncode != 0, update.stdout
        assert re.search(message, update.stdout + update.stderr), update.stdout + update.stderr
    else:
        assert update.returncode == 0, update.stdout + update.stderr
    download = apt("download", NAME)
    assert download.returncode != 0, download.stdout
    if step == "download":
        assert re.search(message, download.stdout + download.stderr), download.stderr
    assert not list((apt.top / "download").glob("*.deb"))


# ---------------------------------------------------------------- DNF

@pytest.fixture(scope="module")
def provider(tmp_path_factory):
    require_tool("rpmbuild")
    return rpm_root.provider_package(tmp_path_factory.mktemp("provider"))


class Dnf:
    """dnf installing into a root of its own under tmp_path, from the
    repository's .repo file alone (gpgcheck and repo_gpgcheck on)."""

    def __init__(self, tmp_path, provider, repo_text):
        self.root = tmp_path / "root"
        rpm_root.make_root(self.root, provider)
        self.repos = self.root / "etc/yum.repos.d"
        self.repos.mkdir(parents=True)
        (self.repos / f"{NAME}.repo").write_text(repo_text)

    def install(self):
        try:
            return run("dnf", "--assumeyes", f"--installroot={self.root}", "--releasever=9",
                       f"--setopt=reposdir={self.repos}", "--setopt=install_weak_deps=0",
                       "install", NAME, env=dict(os.environ, LC_ALL="C.UTF-8"))
        finally:
            # dnf checks signatures with gpg, whose agents outlive it.
            for home in self.root.glob("var/cache/dnf/*/pubring"):
                run("gpgconf", "--homedir", home, "--kill", "all")

    def installed(self):
        return run("rpm", "--root", self.root, "--query", NAME)


def dnf_for(served, tmp_path, provider, url, key_url=None):
    require_tool("dnf")
    repo = (served.root / "repo" / f"{NAME}.repo").read_text()
    repo = repo.replace(f"{served.url}/repo/rpm", f"{url}/rpm")
    if key_url:
        repo = re.sub(r"(?m)^gpgkey=.*$", f"gpgkey={key_url}", repo)
    return Dnf(tmp_path, provider, repo)


def deb_tree(served, tmp_path):
    root = tmp_path / "deb"
    check("dpkg-deb", "--extract", served.deb, root)
    return root


# Each path the .deb installs (Debian's unit directory) and the same file
# from the .rpm (the RPM distributions').
SAME_FILES = [
    ("usr/bin/tq-vaskory", "usr/bin/tq-vaskory"),
    ("etc/tq-vaskory/tq-vaskory.yml", "etc/tq-vaskory/tq-vaskory.yml"),
    ("etc/tq-vaskory/conf.d", "etc/tq-vaskory/conf.d"),
    ("lib/systemd/system/tq-vaskory.service", "usr/lib/systemd/system/tq-vaskory.service"),
    ("usr/share/man/man8/tq-vaskory.8.gz", "usr/share/man/man8/tq-vaskory.8.gz"),
]


def test_dnf_installs_the_signed_package_as_the_deb_installs_it(served, provider, tmp_path):
    dnf = dnf_for(served, tmp_path, provider, served.variant("dnf-good"))
    r = dnf.install()
    assert r.returncode == 0, r.stdout + r.stderr
    version = check(binary(), "-version").split(" ")[1]
    arch = check("rpm", "--eval", "%_arch").strip()
    assert dnf.installed().stdout.strip() == f"{NAME}-{version}-1.{arch}"
    deb = deb_tree(served, tmp_path)
    for deb_path, rpm_path in SAME_FILES:
        want, got = os.lstat(deb / deb_path), os.lstat(dnf.root / rpm_path)
        assert stat.filemode(got.st_mode) == stat.filemode(want.st_mode), rpm_path
        assert (got.st_uid, got.st_gid) == (0, 0), rpm_path
        if stat.S_ISREG(want.st_mode):
            assert (dnf.root / rpm_path).read_bytes() == (deb / deb_path).read_bytes(), rpm_path
        else:
            assert not list((dnf.root / rpm_path).iterdir()), rpm_path
    config = check("rpm", "--root", dnf.root, "--query", "--configfiles", NAME).split()
    assert config == ["/etc/tq-vaskory/tq-vaskory.yml"]
    users = {line.split(":")[0]: line.split(":") for line in
             (dnf.root / "etc/passwd").read_text().splitlines()}
    groups = {line.split(":")[0]: line.split(":") for line in
              (dnf.root / "etc/group").read_text().splitlines()}
    _, _, uid, gid, _, home, shell = users[NAME]
    assert (home, shell) == ("/nonexistent", "/usr/sbin/nologin")
    assert 0 < int(uid) < 1000, "not a system user"
    assert groups[NAME][2] == gid
    assert not (dnf.root / "nonexistent").exists()


def dnf_unsigned(served):
    """The unsigned package in metadata the archive key signs: only the
    package's own signature is missing."""
    def change(repo):
        arch_dir = only(repo / "rpm", f"*/{served.rpm.name}").parent
        shutil.copyfile(served.rpm, arch_dir / served.rpm.name)
        rebuild_metadata(served, arch_dir)
    return change


def rebuild_metadata(served, arch_dir):
    key = served.archive
    shutil.rmtree(arch_dir / "repodata")
    check("createrepo_c", "--quiet", "--no-database", arch_dir)
    repomd = arch_dir / "repodata/repomd.xml"
    check("gpg", "--homedir", key.home, "--batch", "--armor", "--local-user", key.fingerprint,
          "--detach-sign", "--output", repomd.with_name("repomd.xml.asc"), repomd)


def dnf_resigned_after_edit(served):
    """A package changed after it was signed, in metadata signed again: the
    package's own signature is what fails."""
    def change(repo):
        arch_dir = only(repo / "rpm", f"*/{served.rpm.name}").parent
        edit_bytes(arch_dir / served.rpm.name, b"Publishes the state", b"Publishes the statf")
        rebuild_metadata(served, arch_dir)
    return change


def rpm_in(repo, name):
    return only(repo / "rpm", f"*/{name}")


# (case, change to the repository copy (given the served repositories), the
# key the .repo file names (None: the archive's), what dnf says)
DNF_REFUSALS = [
    ("package-edited", lambda s: lambda r: flip_byte(rpm_in(r, s.rpm.name)), None,
     "checksum doesn't match"),
    ("metadata-edited", lambda s: lambda r: edit_text(
        rpm_in(r, s.rpm.name).parent / "repodata/repomd.xml", "<revision>", "<revision>1"),
     None, "repomd.xml GPG signature verification error: Bad GPG signature"),
    ("other-key", lambda s: None, "stranger.asc",
     "repomd.xml GPG signature verification error: Bad GPG signature"),
    ("unsigned-package", dnf_unsigned, None, r"is not signed\nError: GPG check FAILED"),
    ("package-edited-after-signing", dnf_resigned_after_edit, None,
     r"Problem opening package \S+\nError: GPG check FAILED"),
]


@pytest.mark.parametrize("case,change,key,message", DNF_REFUSALS, ids=[c[0] for c in DNF_REFUSALS])
def test_dnf_refuses(served, provider, tmp_path, case, change, key, message):
    url = served.variant(f"dnf-{case}", change(served))
    dnf = dnf_for(served, tmp_path, provider, url, key and f"{served.url}/{key}")
    r = dnf.install()
    assert r.returncode != 0, r.stdout
    assert re.search(message, r.stdout + r.stderr), r.stdout + r.stderr
    assert dnf.installed().returncode != 0
    assert not (dnf.root / "usr/bin/tq-vaskory").exists()


# ---------------------------------------------------------------- signing


@pytest.fixture(scope="module")
def two_keys(tmp_path_factory):
    """A GnuPG home with two secret keys."""
    require_tool("gpg", "gnupg not installed")
    home = tmp_path_factory.mktemp("two") / "gnupg"
    first = make_key(home, f"{NAME} first <first@example.org>")
    check("gpg", "--homedir", home, "--batch", "--passphrase", "", "--quick-gen-key",
          f"{NAME} second <second@example.org>", "rsa2048", "sign", "never")
    listing = check("gpg", "--homedir", home, "--with-colons", "--list-secret-keys")
    fingerprints = [line.split(":")[9] for line in listing.splitlines() if line.startswith("fpr:")]
    assert len(fingerprints) == 2 and first.fingerprint in fingerprints
    try:
        yield home, fingerprints
    finally:
        run("gpgconf", "--homedir", home, "--kill", "all")


def build_repos(served, out, *flags, packages=None, **env):
    clean = {k: v for k, v in os.environ.items() if not k.startswith("VASKORY_")}
    return run(SCRIPTS / "build-repos", *flags, packages or served.packages, out,
               env=dict(clean, SOURCE_DATE_EPOCH="1800000000", **env))


SIGNATURES = ["apt/dists/stable/InRelease", "apt/dists/stable/Release.gpg",
              "rpm/x86_64/repodata/repomd.xml.asc", f"{NAME}-archive-keyring.gpg",
              f"{NAME}-archive-key.asc"]


def test_without_a_key_nothing_is_built_unless_asked_for_unsigned(served, tmp_path):
    # Refused, and an earlier output left as it was.
    (tmp_path / "a").mkdir()
    (tmp_path / "a" / "earlier").write_text("kept")
    refused = build_repos(served, tmp_path / "a")
    assert refused.returncode != 0
    assert "no signing key: VASKORY_GNUPGHOME is not set" in refused.stderr, refused.stderr
    assert [p.name for p in (tmp_path / "a").iterdir()] == ["earlier"]

    first = build_repos(served, tmp_path / "a", "--unsigned")
    assert first.returncode == 0, first.stderr
    assert "UNSIGNED" in first.stderr
    for name in SIGNATURES:
        assert not (tmp_path / "a" / name).exists(), name
    # The host files say so in their names and in a warning at their top.
    assert not list((tmp_path / "a").glob(f"{NAME}.*"))
    for name, blind in ((f"{NAME}-unsigned.repo", "gpgcheck=0"),
                        (f"{NAME}-unsigned.sources", "Trusted: yes")):
        text = (tmp_path / "a" / name).read_text()
        assert text.startswith("# UNSIGNED: ") and blind in text, text
    # The same packages and stamp give the same bytes, file for file.
    assert build_repos(served, tmp_path / "b", "--unsigned").returncode == 0
    tree = {p.relative_to(tmp_path / "a"): p.read_bytes()
            for p in sorted((tmp_path / "a").rglob("*")) if p.is_file()}
    assert tree == {p.relative_to(tmp_path / "b"): p.read_bytes()
                    for p in sorted((tmp_path / "b").rglob("*")) if p.is_file()}


def test_unsigned_is_refused_with_a_key(served, two_keys, tmp_path):
    r = build_repos(served, tmp_path / "out", "--unsigned", VASKORY_GNUPGHOME=str(two_keys[0]))
    assert r.returncode != 0 and "--unsigned, and VASKORY_GNUPGHOME names a key" in r.stderr
    assert not (tmp_path / "out").exists()


# (case, the output directory given the packages directory and the GnuPG
# home, what the refusal says it is)
OVERLAPS = [
    ("the packages", lambda packages, home: packages, "is the packages directory"),
    ("above the packages", lambda packages, home: packages.parent, "holds the packages directory"),
    ("a package", lambda packages, home: next(packages.glob("*.deb")), "is a package"),
    ("the key", lambda packages, home: home, "is the GnuPG home"),
    ("above the key", lambda packages, home: home.parent, "holds the GnuPG home"),
    ("inside the key", lambda packages, home: home / "repo", "lies inside the GnuPG home"),
]


@pytest.mark.parametrize("case,where,refusal", OVERLAPS, ids=[c[0] for c in OVERLAPS])
def test_an_output_that_overlaps_the_inputs_is_refused_before_deleting(served, keys, tmp_path,
                                                                      case, where, refusal):
    packages = tmp_path / "packages"
    packages.mkdir()
    for p in (served.deb, served.rpm):
        shutil.copy2(p, packages)
    home = tmp_path / "keys" / "gnupg"
    shutil.copytree(keys["archive"].home, home, ignore=shutil.ignore_patterns("S.*"))
    try:
        # The packages and the secret key (gpg itself may touch the rest of its home).
        kept = [*packages.iterdir(), *(home / "private-keys-v1.d").iterdir()]
        before = {p: p.read_bytes() for p in kept}
        r = build_repos(served, where(packages, home), packages=packages,
                        VASKORY_GNUPGHOME=str(home))
        assert r.returncode != 0
        assert "refusing the output directory: " in r.stderr and refusal in r.stderr, r.stderr
        for path, data in before.items():
            assert path.read_bytes() == data, path
    finally:
        run("gpgconf", "--homedir", home, "--kill", "all")


def test_an_output_inside_the_packages_directory_is_built(served, tmp_path):
    """As a release's repo-unsigned/ lies inside dist/: only the packages at
    the top of the directory are read."""
    packages = tmp_path / "packages"
    packages.mkdir()
    for p in (served.deb, served.rpm):
        shutil.copy2(p, packages)
    r = build_repos(served, packages / "repo", "--unsigned", packages=packages)
    assert r.returncode == 0, r.stderr
    assert (packages / "repo" / f"{NAME}-unsigned.sources").is_file()
    assert sorted(p.name for p in packages.iterdir()) == sorted(
        [served.deb.name, served.rpm.name, "repo"])


# (case, VASKORY_SIGNING_KEY: an index into the home's fingerprints or a
# text, the refusal's text or None for a build signed by that key)
KEY_CHOICES = [
    ("two-keys-no-choice", None, "holds 2 secret keys"),
    ("chosen-by-fingerprint", 1, None),
    ("chosen-by-user-id", "second@example.org", None),
    ("no-such-key", "nobody@example.org", "no secret key nobody@example.org"),
]


@pytest.mark.parametrize("case,choice,refusal", KEY_CHOICES, ids=[c[0] for c in KEY_CHOICES])
def test_the_signing_key_is_the_one_chosen(served, two_keys, tmp_path, case, choice, refusal):
    home, fingerprints = two_keys
    env = {"VASKORY_GNUPGHOME": str(home)}
    if choice is not None:
        env["VASKORY_SIGNING_KEY"] = fingerprints[choice] if isinstance(choice, int) else choice
    out = tmp_path / "out"
    r = build_repos(served, out, **env)
    if refusal:
        assert r.returncode != 0 and refusal in r.stderr, r.stderr
        return
    assert r.returncode == 0, r.stderr
    for name in SIGNATURES:
        assert (out / name).is_file(), name
    # Signed by the chosen key alone: the second key made in the home.
    packets = check("gpg", "--list-packets", out / f"{NAME}-archive-keyring.gpg")
    assert "secret" not in packets
    (tmp_path / "check").mkdir(mode=0o700)
    listing = check("gpg", "--homedir", tmp_path / "check", "--with-colons", "--import-options",
                    "show-only", "--import", out / f"{NAME}-archive-keyring.gpg")
    signer = [line.split(":")[9] for line in listing.splitlines() if line.startswith("fpr:")]
    assert signer == [fingerprints[1]]
