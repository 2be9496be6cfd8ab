"""One booted root as the scenarios see it, and how they take a reload's
outcome there."""

from .report import Failure, wait_for

# The first systemd with Type=notify-reload.
NOTIFY_RELOAD = 253


class Host:
    """One booted root and what its scenarios share: the repository it
    installs from, a key that did not sign it, and whether its systemd
    waits for a reload's outcome."""

    def __init__(self, box, repo, stranger):
        self.box, self.repo, self.stranger = box, repo, stranger
        self.systemd = box.systemd_version()
        self.waits = self.systemd >= NOTIFY_RELOAD


def outcome(host, pred, what):
    """pred's value on a scrape: at once where systemctl reload waited for
    the outcome, else once a scrape shows it."""
    if host.waits:
        got = pred()
        if not got:
            raise Failure(f"right after systemctl reload returned: not {what}")
        return got
    return wait_for(pred, what)
