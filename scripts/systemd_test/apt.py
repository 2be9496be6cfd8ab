"""apt and dpkg inside the booted root, whose one APT source is the served
repository."""

KEYRING = "/usr/share/keyrings/tq-vaskory-archive-keyring.gpg"
SOURCES = "/etc/apt/sources.list.d/tq-vaskory.sources"


def add_source(box, repo, keyring):
    """The repository as the root's one APT source, trusted with keyring."""
    box.path(KEYRING).write_bytes(keyring)
    box.path(SOURCES).write_text(
        f"Types: deb\nURIs: {repo.url}/apt\nSuites: stable\nComponents: main\n"
        f"Signed-By: {KEYRING}\n")


def forget_source(box):
    """The source and key this script wrote go, so what comes next writes its own."""
    for inside in (SOURCES, KEYRING):
        box.path(inside).unlink()
    for lists in box.path("/var/lib/apt/lists").glob("127.0.0.1_*"):
        lists.unlink()


def offline(box):
    """The root's Debian sources go: the served repository is all it has."""
    box.path("/etc/apt/sources.list").unlink(missing_ok=True)
    box.path("/etc/apt/sources.list.d/debian.sources").unlink(missing_ok=True)


def apt_get(box, *args):
    """apt-get inside; a question on standard input would read its end."""
    return box.enter(["env", "DEBIAN_FRONTEND=noninteractive", "apt-get", "-q", "-y", *args],
                     timeout=300, stdin="")


def candidate(box):
    out = box.run_ok(["apt-cache", "policy", "tq-vaskory"])
    return next((line.split(":", 1)[1].strip() for line in out.splitlines()
                 if line.strip().startswith("Candidate:")), "(none)")


def installed_version(box):
    r = box.enter(["dpkg-query", "-W", "-f=${db:Status-Abbrev}${Version}", "tq-vaskory"])
    return r.stdout[3:] if r.returncode == 0 and r.stdout.startswith("ii ") else None
