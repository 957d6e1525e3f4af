"""Hand-made HTTP exchanges over plain sockets, for what http.client won't send: a head
without its body, a body that never comes, a connection that says nothing."""

import socket

from .util import DEFAULT_TIMEOUT


def connect(port, timeout=DEFAULT_TIMEOUT):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def head(lines):
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def read_response(s):
    """Reads one response to its end (the server closes after it); returns (status line,
    header dict with lower-case names, body bytes)."""
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    head_bytes, _, body = data.partition(b"\r\n\r\n")
    lines = head_bytes.decode().split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return lines[0], headers, body


def read_until(s, marker):
    """Reads until `marker` has arrived; returns what was read."""
    data = b""
    while marker not in data:
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


def exchange(port, data, timeout=DEFAULT_TIMEOUT):
    s = connect(port, timeout)
    try:
        s.sendall(data)
        return read_response(s)
    finally:
        s.close()
