"""A stand-in host for running a package's maintainer scripts or scriptlets:
systemctl is a stub that keeps the state of the one unit (running or not,
enabled or not) and records what changed it, deb-systemd-invoke decides as
the real one does and hands over to that stub, deb-systemd-helper keeps
the unit's enablement as recorded for dpkg, the user tools record their
calls, and /run/systemd/system (how the scripts tell that systemd runs) is
there or not in a mount namespace of the script's own, whatever this
machine runs. No script reaches this machine's own service manager or
/etc/systemd: every tool it would call is a stub here."""

import os
import subprocess

UNIT = "tq-vaskory.service"

# The stub service manager: the unit is "active" or "inactive" in STATE and
# "enabled" or "disabled" in ENABLED; each call that reloads the manager or
# changes the unit's state or enablement is one line in EVENTS (the verb, the
# unit's name only if it is another unit's), and try-restart restarts only a
# running unit, as systemctl does.
SYSTEMCTL = r"""#!/bin/sh
echo "systemctl $*" >>"$HOST/calls"
state=$(cat "$HOST/state")
verb= unit= now=
for arg in "$@"; do
    case $arg in
        --now) now=yes ;;
        -*) ;;
        *) if [ -z "$verb" ]; then verb=$arg; elif [ -z "$unit" ]; then unit=$arg; fi ;;
    esac
done
event() {
    name="$1"
    [ -z "$unit" ] || [ "$unit" = "__UNIT__" ] || name="$1 $unit"
    echo "${CALLER:+$CALLER }$name" >>"$HOST/events"
}
case $verb in
    is-active) [ "$state" = active ]; exit ;;
    is-enabled) cat "$HOST/enabled"; [ "$(cat "$HOST/enabled")" = enabled ]; exit ;;
    daemon-reload|preset) event "$verb" ;;
    enable) event enable; echo enabled >"$HOST/enabled" ;;
    start|restart) event "$verb"; echo active >"$HOST/state" ;;
    try-restart) [ "$state" != active ] || event restart ;;
    stop) [ "$state" != active ] || event stop; echo inactive >"$HOST/state" ;;
    disable)
        event disable
        echo disabled >"$HOST/enabled"
        if [ -n "$now" ] && [ "$state" = active ]; then
            event stop
            echo inactive >"$HOST/state"
        fi ;;
esac
exit 0
""".replace("__UNIT__", UNIT)

# As the real one: start and restart leave a disabled unit alone, but a
# disabled one that runs is restarted; the rest goes to systemctl.
DEB_SYSTEMD_INVOKE = """#!/bin/sh
echo "deb-systemd-invoke $*" >>"$HOST/calls"
case $1 in
    start|restart)
        if ! systemctl is-enabled "$2" >/dev/null; then
            if [ "$1" = start ] || ! systemctl is-active "$2"; then
                exit 0
            fi
        fi ;;
esac
CALLER=deb-systemd-invoke exec systemctl "$@"
"""

# The unit's links as dpkg records them (STATE_FILE: the state file names
# the links [Install] makes), kept apart from the links themselves (ENABLED,
# which systemctl enable makes too): a purge removes the recorded links.
DEB_SYSTEMD_HELPER = """#!/bin/sh
echo "deb-systemd-helper $*" >>"$HOST/calls"
[ "$1" != --quiet ] || shift
recorded() { [ -e "$HOST/state-file" ]; }
case $1 in
    debian-installed) recorded ;;
    was-enabled) recorded && [ "$(cat "$HOST/enabled")" = enabled ] ;;
    update-state) touch "$HOST/state-file" ;;
    enable)
        touch "$HOST/state-file"
        if [ "$(cat "$HOST/enabled")" != enabled ]; then
            echo "deb-systemd-helper enable" >>"$HOST/events"
            echo enabled >"$HOST/enabled"
        fi ;;
    purge)
        if recorded && [ "$(cat "$HOST/enabled")" = enabled ]; then
            echo "deb-systemd-helper purge" >>"$HOST/events"
            echo disabled >"$HOST/enabled"
        fi
        rm -f "$HOST/state-file" ;;
    unmask|mask) ;;
    *) echo "deb-systemd-helper: unexpected $*" >&2; exit 1 ;;
esac
"""

USER_TOOLS = ["adduser", "deluser", "userdel", "groupdel", "useradd", "groupadd"]


class ScriptletHost:
    """One host: the unit running or not, systemd booted or not, the
    service's user there or not."""

    def __init__(self, directory, running, systemd, user_exists=False, enabled=False,
                 installed=None):
        """installed: whether dpkg recorded the unit's links before (a
        package configured earlier); by default, when the user exists."""
        self.dir = directory
        self.systemd = systemd
        stubs = directory / "stubs"
        stubs.mkdir(parents=True)
        (directory / "state").write_text("active\n" if running else "inactive\n")
        (directory / "enabled").write_text("enabled\n" if enabled else "disabled\n")
        if user_exists if installed is None else installed:
            (directory / "state-file").write_text("")
        (directory / "calls").write_text("")
        (directory / "events").write_text("")
        scripts = {"systemctl": SYSTEMCTL, "deb-systemd-invoke": DEB_SYSTEMD_INVOKE,
                   "deb-systemd-helper": DEB_SYSTEMD_HELPER}
        entry = "tq-vaskory:x:999:999::/nonexistent:/usr/sbin/nologin"
        scripts["getent"] = ('#!/bin/sh\necho "getent $*" >>"$HOST/calls"\n'
                             + (f'echo "{entry}"\nexit 0\n' if user_exists else "exit 2\n"))
        for tool in USER_TOOLS:
            scripts[tool] = f'#!/bin/sh\necho "{tool} $*" >>"$HOST/calls"\nexit 0\n'
        for name, text in scripts.items():
            (stubs / name).write_text(text)
            (stubs / name).chmod(0o755)
        self.env = {"PATH": f"{stubs}:/usr/sbin:/usr/bin:/sbin:/bin", "HOST": str(directory)}

    def run(self, script, *args):
        """Runs the script's text with sh, as dpkg and rpm do; fails the test
        on a non-zero status."""
        path = self.dir / "script"
        path.write_text(script)
        # A tmpfs over /run, private to this process, with systemd's
        # directory in it or not.
        setup = ('mount -t tmpfs tmpfs /run && '
                 'if [ "$1" = yes ]; then mkdir -p /run/systemd/system; fi')
        unshare = ["unshare", "--mount", "--propagation", "private"]
        if os.geteuid() != 0:
            unshare.append("--map-root-user")
        cmd = [*unshare, "sh", "-c", setup + ' && shift && exec "$@"', "setup",
               "yes" if self.systemd else "no", "sh", str(path), *map(str, args)]
        r = subprocess.run(cmd, env=self.env, capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, f"{' '.join(map(str, args))}: {r.stderr}"

    @property
    def running(self):
        return (self.dir / "state").read_text().strip() == "active"

    @property
    def enabled(self):
        return (self.dir / "enabled").read_text().strip() == "enabled"

    @property
    def events(self):
        return (self.dir / "events").read_text().splitlines()

    @property
    def calls(self):
        return (self.dir / "calls").read_text().splitlines()
