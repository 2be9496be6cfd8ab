"""The signed APT repository the roots install from: what scripts/build-repos
writes from the packages given so far, signed with a throwaway key and
served on 127.0.0.1 from the host."""

import os
import shutil
import subprocess
import threading
from contextlib import contextmanager
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

from .report import Failure, run

BUILD_REPOS = Path(__file__).resolve().parents[1] / "build-repos"


def new_key(home, name):
    """A throwaway signing key in a GnuPG home of its own; its public key as
    a binary keyring."""
    home.mkdir(mode=0o700)
    gpg = ["gpg", "--homedir", str(home), "--batch", "--quiet"]
    made = subprocess.run(gpg + ["--passphrase", "", "--quick-gen-key",
                                 f"{name} <{name}@example.invalid>", "ed25519", "sign", "never"],
                          capture_output=True, timeout=120)
    exported = subprocess.run(gpg + ["--export"], capture_output=True, timeout=60)
    if made.returncode != 0 or not exported.stdout:
        raise Failure(f"gpg could not make a key for {name}: "
                      f"{(made.stderr + exported.stderr).decode(errors='replace')}")
    return exported.stdout


def stop_agent(home):
    """gpg started an agent for the home; it ends with the home."""
    if home.is_dir():
        run(["gpgconf", "--homedir", str(home), "--kill", "all"])


class QuietHandler(SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class Repository:
    """Each publish writes a new tree from every package given so far and
    serves it from then on."""

    def __init__(self, work):
        self.work, self.packages = work, work / "packages"
        self.packages.mkdir(parents=True)
        self.gnupg, self.tree = work / "gnupg", None
        new_key(self.gnupg, "tq-vaskory-test")
        # A handler per request, over whichever tree is published then.
        self.server = ThreadingHTTPServer(
            ("127.0.0.1", 0), lambda *a: QuietHandler(*a, directory=str(self.tree)))
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def publish(self, deb):
        shutil.copy(deb, self.packages)
        tree = self.work / f"repo.{len(list(self.packages.iterdir()))}"
        r = run([str(BUILD_REPOS), str(self.packages), str(tree)], timeout=300,
                env={**os.environ, "VASKORY_GNUPGHOME": str(self.gnupg)})
        if r.returncode != 0:
            raise Failure(f"build-repos failed:\n{r.stdout}{r.stderr}")
        self.tree = tree

    def keyring(self):
        return (self.tree / "tq-vaskory-archive-keyring.gpg").read_bytes()

    def pool(self):
        return sorted((self.tree / "apt" / "pool").rglob("*.deb"))

    @contextmanager
    def tampered(self, *paths):
        """The served files with one byte changed in the middle, then restored."""
        saved = {p: (self.tree / p).read_bytes() for p in paths}
        try:
            for p, data in saved.items():
                at = len(data) // 2
                (self.tree / p).write_bytes(data[:at] + bytes([data[at] ^ 1]) + data[at + 1:])
            yield
        finally:
            for p, data in saved.items():
                (self.tree / p).write_bytes(data)

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        stop_agent(self.gnupg)
