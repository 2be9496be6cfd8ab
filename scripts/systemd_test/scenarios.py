"""The order the scenarios play in on each root, each scenario a function
named for what it proves (package_scenarios, service_scenarios,
tool_scenarios). Where systemd waits for a reload's outcome (253 and
later, Type=notify-reload), a scrape right after `systemctl reload`
returns must show it; where it cannot (252), the scenarios wait for it as
a configuration tool would."""

from .package_scenarios import install, purge, remove, upgrade, verify_unit
from .service import Service, free_port
from .service_scenarios import (analyze_security, enable_and_scrape, journal_lines,
                                reload_broken, reload_failing_fragment, reload_fragment,
                                reload_then_scrape, restart_then_reload, stop)
from .tool_scenarios import ansible, puppet, puppet_from_repository


def run_all(host, first, later):
    """Every scenario on one root. first and later: the two builds'
    (package, version, revision)."""
    (deb, version, revision), (next_deb, next_version, next_revision) = first, later
    install(host, deb, version)
    verify_unit(host)
    svc = Service(host.box, free_port(), version, revision)
    enable_and_scrape(host, svc)
    first_pid = svc.show("MainPID")["MainPID"]
    analyze_security(host)
    reload_fragment(host, svc)
    upgrade(host, svc, next_deb, next_version, next_revision)
    upgraded_pid = svc.show("MainPID")["MainPID"]
    reload_broken(host, svc)
    stop(host, svc)
    # The upgrade stopped the first process as systemctl stop does the second,
    # which saw the broken main file where the manager signals it itself.
    broken = ["reloading config", "config load failed"] if host.waits else []
    journal_lines(host, svc, [(first_pid, ["let's go!", "reloading config", "shutting down"]),
                              (upgraded_pid, ["let's go!", *broken, "shutting down"])])
    svc.write(svc.MAIN, svc.main_text(4))
    reload_then_scrape(host, svc)
    moved = puppet(host, svc)
    reload_failing_fragment(host, moved)
    restart_then_reload(host, moved)
    remove(host, moved)
    # The removal kept the unit enabled, so the role's installation starts
    # it again, where it listened before.
    ansible(host, moved, next_version)
    purge(host, moved)
    puppet_from_repository(host, moved, next_version)
