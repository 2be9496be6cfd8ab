"""Limits and framing of the real binary's HTTP server: requests whose
framing it refuses."""

import socket

import pytest

from conftest import config_text, free_port


@pytest.fixture
def service(start, tmp_path):
    port = free_port()
    main = tmp_path / "main.yml"
    main.write_text(config_text(port))
    svc = start(["-config", str(main)])
    svc.wait_record("let's go!")
    return svc, port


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
