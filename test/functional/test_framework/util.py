"""Waiting without fixed sleeps, free loopback ports, and small file helpers."""

import os
import socket
import stat
import time

# Generous: a loaded CI machine may be many times slower than a desk.
DEFAULT_TIMEOUT = 60.0
POLL_INTERVAL = 0.05


class TestFailure(AssertionError):
    pass


def wait_until(predicate, timeout=DEFAULT_TIMEOUT, what="the condition"):
    """Polls `predicate` until it returns a true value, which is returned."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TestFailure(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(POLL_INTERVAL)


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on right now. The kernel hands out
    ephemeral ports in turn, so one just closed is not given again soon."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def file_mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def assert_equal(got, want, what="value"):
    if got != want:
        raise TestFailure(f"{what}: got {got!r}, want {want!r}")


def assert_true(cond, what):
    if not cond:
        raise TestFailure(what)
