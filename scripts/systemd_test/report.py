"""What every part of the run shares: the failure that ends it, the lines it
prints, and the waits it makes."""

import subprocess
import time


class Failure(Exception):
    pass


def say(text):
    print(text, flush=True)


def ok(text):
    say(f"ok   {text}")


def expect(cond, text, detail=""):
    if not cond:
        raise Failure(f"{text}{': ' + detail if detail else ''}")
    ok(text)


def run(args, timeout=120, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=timeout, **kw)


def wait_for(pred, what, timeout=15):
    """pred's first true value, polled until the deadline; an OSError (a
    scrape the service did not answer yet) counts as not yet."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            last = pred()
            if last:
                return last
        except OSError:
            pass
        time.sleep(0.2)
    raise Failure(f"timed out waiting for {what}")
