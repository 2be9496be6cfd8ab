"""The service end to end: start-up, listening, reloads, signals, log lines."""

import errno
import os
import re
import signal
import socket
import time

import pytest

from conftest import EMULATED, HeldFifo, command, config_text, free_port, scrape, parse_text, wait_until

CONFIG_INFO = "vaskory_config_info"


def series(port):
    status, _, body = scrape(port)
    assert status == 200
    return parse_text(body)


def info_series(s):
    return [k for k in s if k.startswith(CONFIG_INFO + "{")]


def port_free(port, host="0.0.0.0"):
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind((host, port))
            return True
        except OSError:
            return False


def listening(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def start_on(start, tmp_path, port, env=None, **keys):
    main = tmp_path / "main.yml"
    main.write_text(config_text(port, **keys))
    svc = start(["-config", str(main)], env=env)
    svc.wait_record("let's go!")
    return svc, main


def test_startup_serves_the_file_and_reloads(start, tmp_path):
    port = free_port()
    svc, main = start_on(start, tmp_path, port, generation=7, cohort="canary")
    s = series(port)
    [info] = info_series(s)
    assert re.fullmatch(CONFIG_INFO + r'\{cohort="canary",config_sha256="[0-9a-f]{12}",'
                        r'generation="7",source="file"\}', info)
    assert s["vaskory_config_generation"] == "7"
    assert s["vaskory_config_load_success"] == "1"
    assert s["vaskory_config_load_failures_total"] == "0"
    assert s["vaskory_config_pending_restart"] == "0"
    assert s["vaskory_march_interval_seconds"] == "60"

    # A successful reload replaces the config-info series.
    main.write_text(config_text(port, generation=8))
    (tmp_path / "conf.d").mkdir()
    (tmp_path / "conf.d" / "a.yml").write_text("vaskory:\n  cohort: blue\n")
    svc.signal(signal.SIGHUP)
    assert wait_until(lambda: 'generation="8"' in "".join(info_series(series(port))))
    s = series(port)
    assert len(info_series(s)) == 1 and 'cohort="blue"' in info_series(s)[0]
    assert s["vaskory_config_fragments"] == "1"

    # A failed reload changes only the success gauge and the failure counter.
    before = series(port)
    main.write_text("vaskory:\n  march_interval: 0\n")
    svc.signal(signal.SIGHUP)
    rec = svc.wait_record("config load failed")
    assert rec == {"time": rec["time"], "level": "ERROR", "msg": "config load failed",
                   "error": "march_interval 0 outside 1..3600", "startup": False}
    assert wait_until(lambda: series(port)["vaskory_config_load_failures_total"] == "1")
    after = series(port)
    changed = {k for k in before if before[k] != after.get(k) and not k.startswith("process_")}
    assert changed == {"vaskory_config_load_success", "vaskory_config_load_failures_total"}

    svc.signal(signal.SIGTERM)
    assert svc.wait_exit() == 0
    assert svc.records()[-1]["msg"] == "shutting down"
    assert svc.records()[-1]["signal"] == "terminated"


def test_missing_file_runs_on_defaults(start, tmp_path):
    if not port_free(8903):
        pytest.skip("0.0.0.0:8903 is taken on this machine")
    svc = start(["-config", str(tmp_path / "missing.yml")])
    svc.wait_record("let's go!")
    rec = svc.records()[0]
    assert rec["msg"] == "config load failed" and rec["startup"] is True
    assert rec["error"] == f"open {tmp_path}/missing.yml: no such file or directory"
    s = series(8903)
    assert info_series(s) == [CONFIG_INFO + '{cohort="default",config_sha256="",generation="0",source="defaults"}']
    assert s["vaskory_config_load_success"] == "0"
    assert s["vaskory_config_load_failures_total"] == "1"
    assert s["vaskory_config_last_load_timestamp_seconds"] == "0"
    assert s["vaskory_config_file_mtime_seconds"] == "0"
    assert s["vaskory_march_interval_seconds"] == "60"


# A file time past April 2262, where a count of nanoseconds since 1970
# overflows, is published as the seconds it is.
def test_file_time_after_2262(start, tmp_path):
    port = free_port()
    main = tmp_path / "main.yml"
    main.write_text(config_text(port))
    t = 10_413_792_000  # 2300-01-01T00:00:00Z
    os.utime(main, (t, t))
    if os.stat(main).st_mtime != t:
        pytest.skip("the file system of the test's directory cannot hold 2300-01-01")
    svc = start(["-config", str(main)])
    svc.wait_record("let's go!")
    assert series(port)["vaskory_config_file_mtime_seconds"] == "1.0413792e+10"


def test_oh_no_at_startup_never_listens(start, tmp_path):
    port = free_port()
    main = tmp_path / "main.yml"
    main.write_text(config_text(port, oh_no="true"))
    svc = start(["-config", str(main)])
    assert svc.wait_exit() == 1
    assert [r["msg"] for r in svc.records()] == ["oh no!"]
    assert svc.records()[0]["oh_no"] is True and svc.records()[0]["level"] == "ERROR"


def test_oh_no_on_reload(start, tmp_path):
    port = free_port()
    svc, main = start_on(start, tmp_path, port)
    main.write_text(config_text(port, oh_no="yes"))
    svc.signal(signal.SIGHUP)
    assert svc.wait_exit() == 1
    assert [r["msg"] for r in svc.records()][-2:] == ["reloading config", "oh no!"]


def test_listen_fallback_to_default(start, tmp_path):
    if not port_free(8903):
        pytest.skip("0.0.0.0:8903 is taken on this machine")
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        port = busy.getsockname()[1]
        svc, _ = start_on(start, tmp_path, port)
        [fail] = [r for r in svc.records() if r["msg"] == "listen failed, falling back to default"]
        assert fail["addr"] == f"127.0.0.1:{port}" and "address already in use" in fail["error"]
        assert svc.wait_record("let's go!")["listen_addr"] == "0.0.0.0:8903"
        s = series(8903)
        assert s["vaskory_config_load_success"] == "0"
        assert s["vaskory_config_load_failures_total"] == "1"
        assert s["vaskory_config_pending_restart"] == "1"


def test_default_listen_failing_too_exits(start, tmp_path):
    with socket.socket(socket.AF_INET6) as busy:
        busy.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            busy.bind(("::", 8903))
            busy.listen()
        except OSError:
            pass  # someone else holds the port: the outcome is the same
        main = tmp_path / "main.yml"
        main.write_text(config_text(listen_addr='"0.0.0.0:8903"'))
        svc = start(["-config", str(main)])
        assert svc.wait_exit() == 1
        msgs = [(r["msg"], r.get("addr")) for r in svc.records()]
        assert msgs == [("listen failed, falling back to default", "0.0.0.0:8903"),
                        ("default listen failed too", "0.0.0.0:8903")]


def held_ipv6_only(host="::"):
    """A listening IPv6-only socket on a port the system picks, leaving the
    port's IPv4 side free; the test skips where the host has no IPv6."""
    try:
        s = socket.socket(socket.AF_INET6)
    except OSError as e:
        pytest.skip(f"no IPv6 on this host: {e}")
    try:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        s.bind((host, 0))
        s.listen()
    except OSError as e:
        s.close()
        pytest.skip(f"no IPv6 on this host: {e}")
    return s


# Another process on the IPv6 side of the port: the wildcard fails as any
# listen does and the fallback follows, rather than serve the port to IPv4
# clients alone while its IPv6 clients reach the other process.
def test_wildcard_whose_ipv6_side_is_taken_falls_back(start, tmp_path):
    with held_ipv6_only() as held:
        port = held.getsockname()[1]
        addr = f"0.0.0.0:{port}"
        main = tmp_path / "main.yml"
        main.write_text(config_text(listen_addr=f'"{addr}"'))
        svc = start(["-config", str(main)])
        assert wait_until(lambda: svc.has("let's go!") or svc.proc.poll() is not None)
        [fail] = [r for r in svc.records() if r["msg"] == "listen failed, falling back to default"]
        assert fail["addr"] == addr
        assert fail["error"] == f"listen tcp {addr}: bind: address already in use"
        assert not listening(port)
        # The default address may be taken on this machine: then the fallback fails too.
        if svc.has("let's go!"):
            assert svc.wait_record("let's go!")["listen_addr"] == "0.0.0.0:8903"
            s = series(8903)
            assert s["vaskory_config_load_success"] == "0"
            assert s["vaskory_config_load_failures_total"] == "1"
            assert s["vaskory_config_pending_restart"] == "1"
        else:
            assert svc.wait_exit() == 1
            assert svc.records()[-1]["msg"] == "default listen failed too"


def test_reload_to_other_listen_addr_only_raises_pending_restart(start, tmp_path):
    port = free_port()
    svc, main = start_on(start, tmp_path, port)
    main.write_text(config_text(listen_addr=f'"127.0.0.1:{free_port()}"'))
    svc.signal(signal.SIGHUP)
    assert wait_until(lambda: series(port)["vaskory_config_pending_restart"] == "1")
    main.write_text(config_text(port))
    svc.signal(signal.SIGHUP)
    assert wait_until(lambda: series(port)["vaskory_config_pending_restart"] == "0")


def test_log_level_filters_and_follows_reloads(start, tmp_path):
    port = free_port()
    main = tmp_path / "main.yml"
    main.write_text(config_text(port, log_level="error"))
    svc = start(["-config", str(main)])
    # "let's go!" is filtered: wait for the listener and the subscription instead.
    assert wait_until(lambda: listening(port))
    svc.wait_subscribed()
    assert svc.records() == []
    main.write_text(config_text(port, log_level="info"))
    svc.signal(signal.SIGHUP)
    assert wait_until(lambda: series(port)["vaskory_config_load_success"] == "1")
    # "reloading config" was filtered by the old level; later records pass.
    main.write_text(config_text(port, log_level="warn"))
    svc.signal(signal.SIGHUP)
    svc.wait_record("reloading config")
    main.write_text("vaskory: [\n")
    svc.signal(signal.SIGHUP)
    svc.wait_record("config load failed")
    svc.signal(signal.SIGINT)
    assert svc.wait_exit() == 0
    assert [r["msg"] for r in svc.records()] == ["reloading config", "config load failed"]


def test_sigint_stops_cleanly(start, tmp_path):
    svc, _ = start_on(start, tmp_path, free_port())
    svc.signal(signal.SIGINT)
    assert svc.wait_exit() == 0
    last = svc.records()[-1]
    assert (last["msg"], last["signal"], last["level"]) == ("shutting down", "interrupt", "INFO")


@pytest.mark.skipif(EMULATED, reason="qemu-user hands a signal sent to the process to the "
                    "thread that took it on the host; when that thread blocks it in the guest, "
                    "the signal stays pending there and the default action never comes")
def test_sighup_during_startup_ends_the_process(start, tmp_path):
    path = str(tmp_path / "main.yml")
    os.mkfifo(path)
    svc = start(["-config", path])

    def reader_came():
        # Opening a FIFO for writing without blocking succeeds only once
        # someone has it open for reading: here, the first load.
        try:
            return os.open(path, os.O_WRONLY | os.O_NONBLOCK)
        except OSError as e:
            assert e.errno == errno.ENXIO
            return None
    writer = wait_until(reader_came)
    assert writer, "the first load never opened its file"
    try:
        # The load now waits for the writer's first byte.
        svc.signal(signal.SIGHUP)
        assert svc.wait_exit() == -signal.SIGHUP
        assert svc.records() == []
    finally:
        os.close(writer)


def slow_reload_service(start, tmp_path):
    port = free_port()
    main = tmp_path / "main.yml"
    main.write_text(config_text(port))
    (tmp_path / "conf.d").mkdir()
    svc = start(["-config", str(main)])
    svc.wait_record("let's go!")
    # Made only now: at start-up a FIFO without a writer would hold the first load.
    fragment = HeldFifo(str(tmp_path / "conf.d" / "slow.yml"))
    fragment.hold()  # the next load blocks on the fragment
    svc.signal(signal.SIGHUP)
    svc.wait_record("reloading config")
    return svc, fragment, port


def sighup_pending(pid):
    """Whether a SIGHUP waits in the process's pending set."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("ShdPnd:"):
                return bool(int(line.split()[1], 16) & (1 << (signal.SIGHUP - 1)))
    return False


def test_sighups_during_a_slow_reload_give_one_more(start, tmp_path):
    svc, fragment, port = slow_reload_service(start, tmp_path)
    try:
        for _ in range(3):
            svc.signal(signal.SIGHUP)
        assert sighup_pending(svc.proc.pid)
        fragment.release("vaskory:\n  cohort: slow\n")
        svc.wait_record("reloading config", count=2)
        # The second reload took the one SIGHUP kept: none is left for a third.
        assert not sighup_pending(svc.proc.pid)
        assert wait_until(lambda: series(port)["vaskory_config_load_success"] == "1")
        assert sum(r["msg"] == "reloading config" for r in svc.records()) == 2
    finally:
        fragment.release()


def test_sigterm_while_a_sighup_waits_stops(start, tmp_path):
    svc, fragment, _ = slow_reload_service(start, tmp_path)
    try:
        svc.signal(signal.SIGHUP)
        assert sighup_pending(svc.proc.pid)
        svc.signal(signal.SIGTERM)
        svc.wait_record("shutting down")
        # The reload under way may end now; the SIGHUP behind it starts nothing.
        fragment.release("vaskory: {}\n")
        assert svc.wait_exit() == 0
        msgs = [r["msg"] for r in svc.records()]
        assert msgs[-1] == "shutting down" and msgs.count("reloading config") == 1
    finally:
        fragment.release()


# Enough rounds that a stop landing within a fraction of a millisecond of a
# reload's end shows up (before the stop was one gate, a quarter of them
# mixed the two). Sanitizer builds, linked dynamically, start ten times
# slower; there the point is what their runtimes see.
RACE_ROUNDS = 200 if os.environ.get("VASKORY_STATIC", "ON").upper() not in ("OFF", "0", "FALSE") else 20


@pytest.mark.parametrize("fragment_text", ["vaskory:\n  oh_no: true\n", "vaskory:\n  nope: 1\n"],
                         ids=["oh_no", "unknown_key"])
def test_a_stop_racing_a_reloads_end_tells_one_story(start, tmp_path, fragment_text):
    ends = set()
    for i in range(RACE_ROUNDS):
        round_dir = tmp_path / str(i)
        round_dir.mkdir()
        svc, fragment, _ = slow_reload_service(start, round_dir)
        try:
            fragment.release(fragment_text)
            svc.signal(signal.SIGTERM)
            rc = svc.wait_exit()
        finally:
            fragment.release()
            svc.kill()
        msgs = [r["msg"] for r in svc.records()]
        if rc == 0:
            # The stop came first: it is the last word, and the load's end
            # never shows, neither as "oh no!" nor after the stop.
            assert msgs[-1] == "shutting down" and "oh no!" not in msgs, f"round {i}: {msgs}"
        else:
            # The oh_no load ended first: it wins whole.
            assert (rc, msgs[-1]) == (1, "oh no!"), f"round {i}: {rc} {msgs}"
            assert "shutting down" not in msgs, f"round {i}: {msgs}"
        ends.add(rc)
    assert ends <= {0, 1}


@pytest.mark.parametrize("tz,suffix", [("UTC0", "Z"), ("XST-05:30", "+05:30"), ("YST3", "-03:00")])
def test_log_lines_byte_for_byte(start, tmp_path, tz, suffix):
    port = free_port()
    main = tmp_path / "main.yml"
    main.write_text(config_text(port))
    svc = start(["-config", str(main)], env={"TZ": tz})
    svc.wait_record("let's go!")
    svc.signal(signal.SIGTERM)
    assert svc.wait_exit() == 0
    version = __import__("subprocess").run(command("-version"), capture_output=True).stdout.decode().split()[1]
    lines = svc.raw_lines()
    time_re = r'\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?' + re.escape(suffix) + '",'
    expected = [
        f'"level":"INFO","msg":"let\'s go!","version":"{version}","listen_addr":"127.0.0.1:{port}","config":"{main}"}}\n',
        '"level":"INFO","msg":"shutting down","signal":"terminated"}\n',
    ]
    assert len(lines) == 2
    for line, rest in zip(lines, expected):
        m = re.match(time_re, line)
        assert m, line
        assert line[m.end():] == rest


def test_heartbeat_counts(start, tmp_path):
    port = free_port()
    start_on(start, tmp_path, port, march_interval=1)
    assert wait_until(lambda: float(series(port)["vaskory_march_total"]) >= 2, timeout=15)


def test_blocker_halts_the_heartbeat(start, tmp_path):
    port = free_port()
    from conftest import timed_waiters
    svc, _ = start_on(start, tmp_path, port, march_interval=1, blocker="true")
    # The ticks go on while blocked: the marcher's worker, the one thread in
    # a timed wait, wakes for two of them before the counter is read.
    waiters = wait_until(lambda: timed_waiters(svc.proc.pid))
    assert len(waiters) == 1, f"threads in a timed wait: {waiters}"
    [(tid, seen)] = waiters.items()
    assert wait_until(lambda: timed_waiters(svc.proc.pid).get(tid, 0) >= seen + 2), "no ticks"
    s = series(port)
    assert s["vaskory_blocked"] == "1" and s["vaskory_march_total"] == "0"


# A port glibc would wrap, cut at a NUL or read past a blank or sign never
# binds the port it would become: start-up takes the fallback instead, which
# fails too where 0.0.0.0:8903 is taken on this machine.
@pytest.mark.parametrize("yaml_port, port_text, reason", [
    ("{wrapped}", "{wrapped}", "port out of range"),
    ("{port}\\0junk", "{port}\0junk", "invalid port"),
    (" {port}", " {port}", "invalid port"),
    ("+{wrapped}", "+{wrapped}", "invalid port"),
], ids=["above 65535", "nul", "blank", "sign"])
def test_bad_port_never_binds(start, tmp_path, yaml_port, port_text, reason):
    port = free_port()
    fill = {"port": port, "wrapped": port + 65536}
    addr = "127.0.0.1:" + port_text.format(**fill)
    main = tmp_path / "main.yml"
    main.write_text(config_text(listen_addr=f'"127.0.0.1:{yaml_port.format(**fill)}"'))
    svc = start(["-config", str(main)])
    assert wait_until(lambda: svc.has("let's go!") or svc.proc.poll() is not None)
    if svc.has("let's go!"):
        assert svc.wait_record("let's go!")["listen_addr"] == "0.0.0.0:8903"
    else:
        assert svc.wait_exit() == 1
        assert svc.records()[-1]["msg"] == "default listen failed too"
    [fail] = [r for r in svc.records() if r["msg"] == "listen failed, falling back to default"]
    assert fail["addr"] == addr and fail["error"] == f"listen tcp {addr}: lookup: {reason}"
    assert not listening(port)
