"""The packaged service under systemd: started, scraped, reloaded (and what
`systemctl reload` promises on this root's systemd), stopped, restarted,
and its journal."""

import json
import signal
import time

from .host import outcome
from .report import Failure, expect, ok, wait_for
from .service import answers, check_exposition, show_lines, value


def enable_and_scrape(host, svc):
    box = host.box
    svc.write(svc.MAIN, svc.main_text(3))
    before = time.time()
    box.run_ok(["systemctl", "enable", "--now", "tq-vaskory"])
    # Type=notify: the start job ends only when the service says it is ready,
    # which it does once the port answers.
    expect(answers(svc.port), "systemctl enable --now returns with the port already answering")
    expect(box.run_ok(["systemctl", "is-active", "tq-vaskory"], check=False).strip() == "active",
           "systemctl enable --now: the service is active")
    svc.status_shows(f'generation 3, cohort "systemd-test", digest {svc.running_digest()} '
                     "(file); last load succeeded", "after start")
    m = svc.ticking("the first scrape with a heartbeat tick")
    ok(f"scraped http://127.0.0.1:{svc.port}/metrics from the host")
    check_exposition(m, svc.expected(3, before), "after start")
    ticks = value(m, "vaskory_march_total")
    wait_for(lambda: value(svc.metrics(), "vaskory_march_total") > ticks, "another tick")
    ok("the heartbeat ticks under the unit's system-call filter")


def analyze_security(host):
    out = host.box.run_ok(["systemd-analyze", "security", "--no-pager", "tq-vaskory.service"])
    last = [line for line in out.splitlines() if "Overall exposure level" in line]
    verdict = last[0].split(":", 1)[1].split()[:2] if last else ["?", "?"]
    expect(verdict[1] in ("OK", "SAFE", "PERFECT"),
           f"systemd-analyze security: {verdict[0]} {verdict[1]}", out[-2000:])


def reload_fragment(host, svc):
    pid = svc.show("MainPID")["MainPID"]
    svc.write(f"{svc.CONF_D}/50-rollout.yml", "vaskory:\n  generation: 4\n")
    before = time.time()
    host.box.run_ok(["systemctl", "reload", "tq-vaskory"])
    m = outcome(host, lambda: (lambda m: value(m, "vaskory_config_generation") == 4 and m)(
        svc.metrics()), "generation 4 after the reload")
    check_exposition(m, svc.expected(4, before), "after the reload")
    expect(svc.show("MainPID")["MainPID"] == pid,
           "systemctl reload with a new fragment: generation 4, same process")


def reload_then_scrape(host, svc, rounds=50):
    """Rounds of a new fragment, `systemctl reload`, and a scrape the moment
    it returns. Where systemd waits for the outcome every scrape shows the
    new generation; where it cannot, the figure is only reported, and the
    configuration tools wait for the digest instead."""
    box = host.box
    box.run_ok(["systemctl", "start", "tq-vaskory"])
    svc.ticking("the service started again")
    pid = svc.show("MainPID")["MainPID"]
    fragment = box.path(f"{svc.CONF_D}/60-round.yml")
    staged = fragment.with_name(".60-round.yml.new")
    seen = 0
    for i in range(rounds):
        generation = 100 + i
        staged.write_text(f"vaskory:\n  generation: {generation}\n")
        staged.rename(fragment)
        box.run_ok(["systemctl", "reload", "tq-vaskory"])
        seen += value(svc.metrics(), "vaskory_config_generation") == generation
    if host.waits:
        expect(seen == rounds, f"{seen} of {rounds} scrapes right after systemctl reload show "
               "the generation it applied")
    else:
        ok(f"{seen} of {rounds} scrapes right after systemctl reload show the generation it "
           f"applied (systemd {host.systemd} does not promise it: tools wait for the digest)")
    wait_for(lambda: value(svc.metrics(), "vaskory_config_generation") == 100 + rounds - 1,
             "the last round's generation")
    expect(svc.show("MainPID")["MainPID"] == pid, f"{rounds} reloads, the same process")
    fragment.unlink()
    box.run_ok(["systemctl", "stop", "tq-vaskory"])


def reload_broken(host, svc):
    """A broken main file. On systemd 252 the unit's check refuses the
    reload before the service is signalled; from 253 on the manager signals
    the service itself, which rejects the file and says so before the
    command returns. Either way the last good configuration stays."""
    box = host.box
    pid = svc.show("MainPID")["MainPID"]
    info = svc.metrics()["vaskory_config_info"][0][0]
    svc.write(svc.MAIN, svc.main_text(5, interval=0))
    r = box.enter(["systemctl", "reload", "tq-vaskory"])
    why = "march_interval 0 outside 1..3600"
    if host.waits:
        expect(r.returncode == 0, "systemctl reload with a broken main file returns 0 once the "
               "service has rejected it", f"exit {r.returncode} {r.stderr}")
        svc.status_shows(f"last load failed: {why}; running generation {info['generation']}, "
                         f'cohort "systemd-test", digest {info["config_sha256"]} (file)',
                         "right after the reload")
    else:
        expect(r.returncode != 0, "systemctl reload with a broken main file fails",
               f"exit {r.returncode}")
    state = svc.show("ActiveState", "MainPID")
    expect(state == {"ActiveState": "active", "MainPID": pid},
           "the service keeps running, same process", repr(state))
    if not host.waits:
        # No reload under way: no SIGHUP pending (a kill that went out anyway
        # shows as one until the service takes it) and the main thread back
        # to waiting for signals (it waits for the load while one runs).
        def idle():
            text = box.run_ok(["cat", f"/proc/{pid}/status", f"/proc/{pid}/wchan"])
            pending = [int(line.split()[1], 16) for line in text.splitlines()
                       if line.startswith(("SigPnd:", "ShdPnd:"))]
            sighup = 1 << (signal.SIGHUP - 1)
            return (len(pending) == 2 and not any(p & sighup for p in pending)
                    and text.splitlines()[-1].startswith("do_sigtimedwait"))

        wait_for(idle, "the service waiting for signals, no SIGHUP pending")
    m = svc.metrics()
    failures = 1 if host.waits else 0
    expect(m["vaskory_config_info"][0][0] == info and
           value(m, "vaskory_config_load_success") == 1 - failures and
           value(m, "vaskory_config_load_failures_total") == failures,
           "the last good configuration stays in force" +
           (", the failed load shown" if host.waits else ", the service never signalled"),
           repr(m["vaskory_config_info"]))
    journal = svc.journal_text()
    said = "config load failed" if host.waits else f"invalid config: {why}"
    expect(any(said in line for line in journal.splitlines()),
           f"the journal says why: {said}", journal[-2000:])
    show_lines(line for line in journal.splitlines()
               if "Reload failed" in line or "Control process exited" in line or
               '"config load failed"' in line)


def stop(host, svc):
    host.box.run_ok(["systemctl", "stop", "tq-vaskory"])
    st = svc.show("ActiveState", "Result", "ExecMainCode", "ExecMainStatus")
    expect(st == {"ActiveState": "inactive", "Result": "success", "ExecMainCode": "1",
                  "ExecMainStatus": "0"}, "systemctl stop: exited with status 0", repr(st))


def journal_lines(host, svc, runs):
    """runs: each process's PID and the messages it must have logged."""
    entries = svc.journal_entries()
    pids = [pid for pid, _ in runs]
    ours = [e["MESSAGE"] for e in entries if e.get("_PID") in pids]
    cat = svc.journal_text().splitlines()
    records = []
    for line in ours:
        if not (isinstance(line, str) and line.startswith('{"time":"')):
            raise Failure(f"not a JSON line: {line!r}")
        records.append(json.loads(line))
    for pid, want in runs:
        msgs = [json.loads(e["MESSAGE"])["msg"] for e in entries if e.get("_PID") == pid]
        expect(msgs == want, f"the journal lines of PID {pid}: {', '.join(want)}", repr(msgs))
    expect(all(list(r)[:3] == ["time", "level", "msg"] for r in records) and
           all(line in cat for line in ours),
           "journalctl -u tq-vaskory -o cat shows them as written, one JSON object a line")
    show_lines(ours)


def reload_failing_fragment(host, svc):
    """A fragment the check mode cannot see (it reads the main file alone)
    fails in the service: the status says so, and what still runs."""
    box = host.box
    running = svc.running_digest()
    svc.write(f"{svc.CONF_D}/90-broken.yml", "vaskory:\n  march_interval: 0\n")
    box.run_ok(["systemctl", "reload", "tq-vaskory"])
    want = ("last load failed: march_interval 0 outside 1..3600; running "
            f'generation 6, cohort "systemd-test", digest {running} (file)')
    outcome(host, lambda: svc.show("StatusText")["StatusText"] == want, "the failed reload's status")
    svc.status_shows(want, "a failed reload")
    outcome(host, lambda: value(svc.metrics(), "vaskory_config_load_success") == 0,
            "vaskory_config_load_success 0")
    ok("and vaskory_config_load_success 0" + (", on the first scrape" if host.waits else ""))
    box.path(f"{svc.CONF_D}/90-broken.yml").unlink()
    box.run_ok(["systemctl", "reload", "tq-vaskory"])
    want = f'generation 6, cohort "systemd-test", digest {running} (file); last load succeeded'
    outcome(host, lambda: svc.show("StatusText")["StatusText"] == want,
            "the status after a good reload")
    ok("a good reload after it: the status says so again")


def restart_then_reload(host, svc, rounds=50):
    """A reload asked for right after a restart reaches a service that is
    ready for it: never a death by SIGHUP, which Restart=on-failure would
    otherwise hide by starting it again. Every other round does not wait for
    the restart: systemd then folds the reload into the pending start (the
    new process reads the files anyway)."""
    box = host.box
    restarts = svc.show("NRestarts")["NRestarts"]
    reloads_before = sum(msg == "reloading config" for _, msg in svc.journal_messages())
    waited = 0
    for i in range(rounds):
        restart = ["systemctl", "restart", "tq-vaskory"]
        if i % 2 == 0:
            restart.insert(2, "--no-block")
        else:
            waited += 1
        # Clears the start rate limit (five starts in ten seconds), which a
        # round a tenth of a second long would hit.
        box.run_ok(["systemctl", "reset-failed", "tq-vaskory"])
        box.run_ok(restart)
        box.run_ok(["systemctl", "reload", "tq-vaskory"])
        st = svc.show("ActiveState", "NRestarts")
        if st["ActiveState"] not in ("active", "reloading") or st["NRestarts"] != restarts:
            raise Failure(f"round {i + 1}: {st!r}")
    m = wait_for(lambda: (lambda m: value(m, "vaskory_config_load_success") == 1 and m)(
        svc.metrics()), "a healthy scrape after the rounds")
    expect(value(m, "vaskory_config_load_failures_total") == 0 and
           svc.show("NRestarts")["NRestarts"] == restarts,
           f"{rounds} rounds of restart then reload: no death, no failed load, no restart by "
           "the manager")
    # The journal takes the lines a moment after the service wrote them.
    reloads = wait_for(
        lambda: (lambda n: n >= waited and n)(
            sum(msg == "reloading config" for _, msg in svc.journal_messages()) - reloads_before),
        f"{waited} reloads in the journal")
    # A reload after a start not waited for is folded into the start only
    # when the start job is still pending.
    expect(waited <= reloads <= rounds, f"{reloads} reloads: each after a waited restart, and "
           f"{reloads - waited} of the {rounds - waited} after one not waited for",
           f"{reloads} reloads")
    pid = svc.show("MainPID")["MainPID"]
    msgs = [msg for p, msg in svc.journal_messages() if p == pid]
    expect(msgs == ["let's go!", "reloading config"], "the last process: started, then reloaded",
           repr(msgs))
