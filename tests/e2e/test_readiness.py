"""Ready means ready: once the port answers, SIGHUP reloads and SIGTERM stops
cleanly, and the service manager hears readiness, reloads, the stop and a
status line naming what runs."""

import os
import signal
import socket
import time
import uuid

import pytest

from conftest import Service, config_text, free_port

# Enough starts that a window of a millisecond between the port answering
# and the signals being taken over shows up (it did in three of four).
# Sanitizer builds (linked dynamically) start ten times slower; there the
# point is what their runtimes see, which a few starts show.
STARTS = 200 if os.environ.get("VASKORY_STATIC", "ON").upper() not in ("OFF", "0", "FALSE") else 20


def first_answer(svc, port):
    """Connects until the port accepts, as a health check or a tool's
    wait-for-port does, and returns once it has. The process must still be
    alive while it is waited for."""
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except ConnectionRefusedError:
            assert svc.proc.poll() is None, f"exited with {svc.proc.returncode}: {svc.raw_lines()}"
            time.sleep(0.0005)


@pytest.mark.parametrize("sig", [signal.SIGHUP, signal.SIGTERM], ids=["hup", "term"])
def test_a_signal_at_the_first_answer_is_never_fatal(tmp_path, sig):
    main = tmp_path / "main.yml"
    for i in range(STARTS):
        port = free_port()
        main.write_text(config_text(port))
        svc = Service(["-config", str(main)])
        try:
            first_answer(svc, port)
            svc.signal(sig)
            if sig == signal.SIGHUP:
                svc.wait_record("reloading config")
                svc.signal(signal.SIGTERM)
            assert svc.wait_exit() == 0, f"start {i}: {svc.raw_lines()}"
            assert svc.records()[-1]["msg"] == "shutting down"
        finally:
            svc.kill()


class Manager:
    """The service manager's end of the notification socket: a datagram
    socket at a path or, for a name starting with "@", in the abstract
    namespace."""

    def __init__(self, name):
        self.name = name
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind("\0" + name[1:] if name.startswith("@") else name)
        self.sock.settimeout(10)

    def next(self):
        """The next message as {key: value}."""
        data = self.sock.recv(65536).decode()
        return dict(line.split("=", 1) for line in data.splitlines())

    def close(self):
        self.sock.close()


def notified_service(tmp_path, name, **keys):
    port = free_port()
    main = tmp_path / "main.yml"
    main.write_text(config_text(port, **keys))
    manager = Manager(name)
    svc = Service(["-config", str(main)], env=dict(os.environ, NOTIFY_SOCKET=name))
    return svc, manager, main, port


def answers(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


@pytest.mark.parametrize("abstract", [False, True], ids=["path", "abstract"])
def test_the_manager_hears_ready_reloads_and_the_stop(tmp_path, abstract):
    name = f"@vaskory-test-{uuid.uuid4().hex}" if abstract else str(tmp_path / "notify")
    svc, manager, main, port = notified_service(tmp_path, name, generation=7, cohort="canary")
    try:
        ready = manager.next()
        # The port answers by the time the manager hears of readiness.
        assert answers(port)
        assert ready["READY"] == "1"
        assert ready["STATUS"].startswith('generation 7, cohort "canary", digest ')
        assert ready["STATUS"].endswith(" (file); last load succeeded")
        digest = ready["STATUS"].split("digest ")[1][:12]
        svc.wait_record("let's go!")

        main.write_text(config_text(port, generation=7, cohort="canary", march_interval=0))
        svc.signal(signal.SIGHUP)
        reloading = manager.next()
        assert reloading["RELOADING"] == "1"
        assert int(reloading["MONOTONIC_USEC"]) > 0
        after = manager.next()
        assert after["READY"] == "1"
        assert after["STATUS"] == (
            "last load failed: march_interval 0 outside 1..3600; running generation 7, "
            f'cohort "canary", digest {digest} (file)')

        svc.signal(signal.SIGTERM)
        assert manager.next() == {"STOPPING": "1"}
        assert svc.wait_exit() == 0
    finally:
        svc.kill()
        manager.close()


def reload_then_stop(svc):
    """Serves, reloads and stops cleanly, whatever became of its manager."""
    svc.wait_record("let's go!")
    svc.signal(signal.SIGHUP)
    svc.wait_record("reloading config")
    svc.signal(signal.SIGTERM)
    assert svc.wait_exit() == 0


def test_a_manager_that_is_gone_is_ignored(tmp_path):
    port = free_port()
    main = tmp_path / "main.yml"
    main.write_text(config_text(port))
    svc = Service(["-config", str(main)],
                  env=dict(os.environ, NOTIFY_SOCKET=str(tmp_path / "nobody-listens")))
    try:
        reload_then_stop(svc)
    finally:
        svc.kill()


def stream_socket(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(path)
    s.listen()
    return s


@pytest.mark.parametrize("name,make,error", [
    ("notify", None, "not an absolute path or an abstract name"),
    ("/" + "n" * 107, None, "longer than 107 bytes"),
    ("{tmp}/missing", None, "connect: no such file or directory"),
    ("{tmp}/stream", stream_socket, "connect: protocol wrong type for socket"),
    ("@vaskory-test-nobody-{uuid}", None, "connect: connection refused"),
], ids=["relative", "too_long", "missing", "stream", "abstract_unbound"])
def test_an_unusable_notify_socket_is_said_once(tmp_path, name, make, error):
    name = name.format(tmp=tmp_path, uuid=uuid.uuid4().hex)
    held = make(name) if make else None
    port = free_port()
    main = tmp_path / "main.yml"
    main.write_text(config_text(port))
    svc = Service(["-config", str(main)], env=dict(os.environ, NOTIFY_SOCKET=name))
    try:
        reload_then_stop(svc)
        said = [{k: v for k, v in r.items() if k != "time"}
                for r in svc.records() if r["msg"] == "notify socket unusable"]
        assert said == [{"level": "ERROR", "msg": "notify socket unusable",
                         "notify_socket": name, "error": error}]
    finally:
        svc.kill()
        if held:
            held.close()
