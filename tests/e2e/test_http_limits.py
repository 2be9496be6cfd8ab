"""Limits and framing of the real binary's HTTP server: floods of unfinished
request headers, requests whose framing it refuses, and descriptors held by
idle connections."""

import http.client
import json
import os
import resource
import select
import socket
import subprocess
import threading
import time

import pytest

from conftest import EMULATED, Service, command, config_text, free_port, scrape, wait_until

MIB = 1 << 20
# The request-header bytes the server buffers across all connections.
BUDGET = 64 * MIB
# An unfinished header whose read buffer reaches the per-connection limit.
UNFINISHED = b"GET /metrics HTTP/1.1\r\nHost: t\r\nX-Big: " + b"v" * MIB
FLOODERS = 200
# Sanitizer builds link dynamically. They read too slowly to buffer the whole
# budget before the header deadline, and their allocator keeps its own pages.
static_build = pytest.mark.skipif(
    os.environ.get("VASKORY_STATIC", "ON").upper() in ("OFF", "0", "FALSE"),
    reason="this build links dynamically (sanitizers)")


@pytest.fixture
def service(start, tmp_path):
    port = free_port()
    main = tmp_path / "main.yml"
    main.write_text(config_text(port))
    svc = start(["-config", str(main)])
    svc.wait_record("let's go!")
    return svc, port


def resident_bytes(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


def flood(port):
    """Connections that each send an unfinished header of 1 MiB."""
    socks = []
    for _ in range(FLOODERS):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        socks.append(s)
        try:
            s.sendall(UNFINISHED)
        except OSError:
            pass  # answered and closed while sending
    return socks


def refusals(socks, deadline):
    """How many of the connections were answered 431 before the deadline.
    Those the server holds on to stay silent; at most BUDGET / 1 MiB can."""
    refused, pending = 0, list(socks)
    while pending and refused < FLOODERS - BUDGET // MIB and time.monotonic() < deadline:
        ready, _, _ = select.select(pending, [], [], 0.1)
        for s in ready:
            pending.remove(s)
            try:
                answer = s.recv(4096)
            except OSError:
                continue
            if answer:
                assert answer.startswith(b"HTTP/1.1 431 Request Header Fields Too Large\r\n"), answer
                refused += 1
    return refused


@static_build
def test_header_flood_beyond_the_budget_is_refused_at_once(service):
    _, port = service
    socks = flood(port)
    try:
        # Refused with an answer, where the header deadline would have closed
        # them without one.
        refused = refusals(socks, time.monotonic() + 10)
    finally:
        for s in socks:
            s.close()
    assert refused >= FLOODERS - BUDGET // MIB
    status, _, _ = scrape(port)
    assert status == 200


@static_build
def test_memory_goes_back_after_a_header_flood(service):
    svc, port = service
    scrape(port)
    base = resident_bytes(svc.proc.pid)
    peak, flooding = [base], [True]

    def sample():
        while flooding[0]:
            peak[0] = max(peak[0], resident_bytes(svc.proc.pid))
            time.sleep(0.01)

    sampler = threading.Thread(target=sample)
    sampler.start()
    socks = flood(port)
    try:
        refusals(socks, time.monotonic() + 10)
    finally:
        flooding[0] = False
        sampler.join()
        for s in socks:
            s.close()
    # Generous bounds: without the budget the flood takes ~200 MiB, and
    # without handing memory back tens of MiB stay resident.
    assert peak[0] < base + 2 * BUDGET, f"peak {peak[0] // MIB} MiB, base {base // MIB} MiB"
    settled = wait_until(lambda: resident_bytes(svc.proc.pid) < base + 10 * MIB, timeout=5)
    assert settled, f"{resident_bytes(svc.proc.pid) // MIB} MiB resident, base {base // MIB} MiB"


def exchange(port, data):
    """All the server sends in answer to `data`, and whether it then closed."""
    received = b""
    with socket.create_connection(("127.0.0.1", port), timeout=3) as s:
        s.sendall(data)
        try:
            while chunk := s.recv(65536):
                received += chunk
        except socket.timeout:
            return received, False
    return received, True


SMUGGLED = b"GET /nowhere HTTP/1.1\r\nHost: t\r\n\r\n"
LENGTH = b"Content-Length: %d\r\n" % len(SMUGGLED)


@pytest.mark.parametrize("framing,status", [
    (b"Transfer-Encoding: xchunked\r\n", b"501 Not Implemented"),
    (b"Transfer-Encoding: gzip, chunked\r\n", b"501 Not Implemented"),
    (b"Transfer-Encoding: chunked, gzip\r\n", b"400 Bad Request"),
    (b"Transfer-Encoding: xchunked\r\n" + LENGTH, b"400 Bad Request"),
])
def test_untrusted_framing_is_answered_once_and_closed(service, framing, status):
    _, port = service
    received, closed = exchange(port, b"POST /metrics HTTP/1.1\r\nHost: t\r\n" + framing + b"\r\n" + SMUGGLED)
    assert received.startswith(b"HTTP/1.1 " + status + b"\r\n"), received
    assert received.endswith(b"\r\n\r\n" + status)
    assert received.count(b"HTTP/1.1 ") == 1, "the body was answered as a request"
    assert closed


def test_host_is_required_of_http11_only(service):
    _, port = service
    received, closed = exchange(port, b"GET /metrics HTTP/1.1\r\n\r\n")
    assert received.startswith(b"HTTP/1.1 400 Bad Request\r\n") and closed
    received, closed = exchange(port, b"GET /metrics HTTP/1.0\r\n\r\n")
    assert received.startswith(b"HTTP/1.1 200 OK\r\n") and closed


CHUNKED_POST = b"POST /metrics HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
CHUNKED_GET = b"GET /metrics HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
# More than the per-connection header limit (1 MiB + 4 KiB) of framing bytes.
ENDLESS = 2 * MIB


def trailer_lines(size):
    line = b"X-Trailer: value\r\n"
    return line * (size // len(line))


def send_flood(port, head, filler):
    """Sends `head`, then `filler` until the server answers or closes; returns
    what it answered and whether it then closed."""
    received = b""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(head)
        view = memoryview(filler)
        try:
            while view:
                n = s.send(view[:65536])
                view = view[n:]
                if select.select([s], [], [], 0)[0]:
                    break
        except OSError:
            pass  # refused and closed while sending
        try:
            while chunk := s.recv(65536):
                received += chunk
        except socket.timeout:
            return received, False
        except OSError:
            pass
    return received, True


# Endless chunk-size lines, chunk extensions and trailer sections are bounded
# like a header: refused and closed, never answered 200 and kept.
@pytest.mark.parametrize("head,filler,status", [
    (CHUNKED_POST + b"0\r\n", trailer_lines(ENDLESS), b"431 Request Header Fields Too Large"),
    (CHUNKED_POST + b"1;", b"e" * ENDLESS, b"400 Bad Request"),
    (CHUNKED_POST, b"0" * ENDLESS, b"400 Bad Request"),
    (CHUNKED_GET + b"0\r\nX-Trailer: ", b"v" * ENDLESS, b"431 Request Header Fields Too Large"),
], ids=["trailer lines", "chunk extension", "chunk-size zeros", "one trailer line"])
def test_chunked_framing_is_bounded(service, head, filler, status):
    svc, port = service
    received, closed = send_flood(port, head, filler)
    assert received.startswith(b"HTTP/1.1 " + status + b"\r\n"), received[:200]
    assert received.count(b"HTTP/1.1 ") == 1
    assert closed
    assert scrape(port)[0] == 200


def test_trailer_arriving_in_pieces_is_read(service):
    """The last chunk, then its trailer a byte at a time: a parser that
    asserts on short input would abort the process here."""
    svc, port = service
    answer = b""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            s.sendall(CHUNKED_POST + b"0\r\n")
            for byte in b"T: v\r\n\r\n":
                time.sleep(0.02)
                s.sendall(bytes([byte]))
            answer = s.recv(65536)
        except OSError:
            pass
    assert svc.proc.poll() is None, f"the service ended with status {svc.proc.returncode}"
    assert answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer[:200]


def serving(port):
    try:
        return scrape(port)[0] == 200
    except OSError:
        return False


# An address-space limit under which the service starts and serves (it needs
# about 11 MB), but the large headers alone run it out of memory well inside
# the header budget, however slowly the idle connections come after them.
ADDRESS_SPACE = 48 * 1000 * 1024


@static_build
@pytest.mark.skipif(EMULATED, reason="qemu-user maps its 128 MiB translation buffer into the same "
                    "address space, so the limit stops qemu before the program starts")
def test_memory_failures_close_connections_not_the_service(tmp_path):
    """The connections that hit a failed allocation are closed, the rest
    served, and the log says so at most about once a second."""
    port = free_port()
    main = tmp_path / "main.yml"
    main.write_text(config_text(port))
    proc = subprocess.Popen(command("-config", main), stdout=subprocess.PIPE,
                            preexec_fn=lambda: resource.setrlimit(
                                resource.RLIMIT_AS, (ADDRESS_SPACE, ADDRESS_SPACE)))
    lines = []
    reader = threading.Thread(target=lambda: lines.extend(proc.stdout), daemon=True)
    reader.start()

    def oom_records():
        return [r for r in (json.loads(line) for line in list(lines))
                if r.get("msg") == "http: out of memory; connection closed"]

    try:
        assert wait_until(lambda: serving(port))
        start = time.monotonic()
        socks = []
        idle = min(1000, resource.getrlimit(resource.RLIMIT_NOFILE)[0] - 128)
        for i in range(80 + idle):
            try:
                s = socket.create_connection(("127.0.0.1", port), timeout=5)
                socks.append(s)
                if i < 80:
                    s.sendall(UNFINISHED)
            except OSError:
                pass  # refused, or closed while sending
        ran_out = wait_until(oom_records, timeout=10)
        assert proc.poll() is None, f"the service ended with status {proc.returncode}"
        for s in socks:
            s.close()
        # While memory is short even the record may not be had; it is written
        # once the connections are gone and memory is back.
        ran_out = ran_out or wait_until(oom_records, timeout=10)
        assert wait_until(lambda: serving(port)), "no scrape served after the flood"
        assert proc.poll() is None, f"the service ended with status {proc.returncode}"
        elapsed = time.monotonic() - start
    finally:
        proc.terminate()
        proc.wait(timeout=10)
        reader.join(timeout=5)
    assert ran_out, "memory never ran out: the limit is too generous to test anything"
    assert len(oom_records()) <= elapsed + 2, oom_records()


# Few enough descriptors that kept-alive connections soon hold them all. The
# service raises its soft limit to the hard one, so both are set.
OPEN_FILES = 32


def closed_by_server(sock):
    """True when the server closes the connection within a few seconds,
    having sent nothing more."""
    if not select.select([sock], [], [], 5)[0]:
        return False
    try:
        return sock.recv(1) == b""
    except OSError:
        return True


@static_build
def test_idle_connections_give_way_when_descriptors_run_out(tmp_path):
    """Twice as many kept-alive connections as the process may have
    descriptors, each opened after the one before was answered: every one is
    served, the longest idle closed to make room, the newest kept, and the
    closes logged about once a second at most."""
    port = free_port()
    main = tmp_path / "main.yml"
    main.write_text(config_text(port))
    svc = Service(["-config", main], preexec_fn=lambda: resource.setrlimit(
        resource.RLIMIT_NOFILE, (OPEN_FILES, OPEN_FILES)))
    record = f"http: Accept error: accept tcp 127.0.0.1:{port}: accept4: too many open files; closed "

    def closed_counts():
        return [int(r["msg"][len(record):].split()[0]) for r in svc.records()
                if r.get("msg", "").startswith(record)]

    conns = []
    try:
        svc.wait_record("let's go!")
        start = time.monotonic()
        for i in range(2 * OPEN_FILES):
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
            conns.append(conn)
            try:
                conn.request("GET", "/metrics")
                response = conn.getresponse()
                response.read()
            except OSError as e:
                raise AssertionError(f"connection {i} was not served: {e!r}") from e
            assert response.status == 200
            assert not response.will_close, f"connection {i} was not kept alive"
        svc.wait_record(record + "1 idle connection")
        assert closed_by_server(conns[0].sock), "the longest idle connection is still open"
        conns[-1].request("GET", "/metrics")
        response = conns[-1].getresponse()
        response.read()
        assert response.status == 200, "the newest connection was closed"
        # The process holds at most OPEN_FILES descriptors, so at least that
        # many of these connections were closed; the burst's last closes are
        # logged in a record of their own.
        assert wait_until(lambda: sum(closed_counts()) >= OPEN_FILES), closed_counts()
        elapsed = time.monotonic() - start
    finally:
        for conn in conns:
            conn.close()
        svc.kill()
    assert len(closed_counts()) <= elapsed + 2, closed_counts()
