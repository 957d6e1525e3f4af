"""Waiting without fixed sleeps, free loopback ports, and small file helpers."""

import atexit
import os
import socket
import stat
import time

# Generous: a loaded CI machine may be many times slower than a desk.
DEFAULT_TIMEOUT = 60.0
POLL_INTERVAL = 0.05


class TestFailure(AssertionError):
    pass


def duration_text(seconds):
    """A wait's length as a failure tells it: milliseconds under a second ("250 ms"), else
    seconds, with one decimal unless whole ("1.5 s", "60 s")."""
    ms = round(seconds * 1000)
    if ms < 1000:
        return f"{ms} ms"
    if ms % 1000 == 0:
        return f"{ms // 1000} s"
    return f"{seconds:.1f} s"


def wait_until(predicate, timeout=DEFAULT_TIMEOUT, what="the condition"):
    """Polls `predicate` until it returns a true value, which is returned."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TestFailure(f"timed out after {duration_text(timeout)} waiting for {what}")
        time.sleep(POLL_INTERVAL)


# Ports handed out by free_port, with the lock files that keep them this process's.
_held_ports = {}

# The folder of those lock files, shared by every test process of this user. Each process
# removes its own files as it ends, with those no process holds, and the folder once empty.
_PORTS_FOLDER = os.path.join("/tmp", f"qmar-test-ports-{os.getuid()}")


def _port_range():
    """Ports below the kernel's ephemeral range, which outgoing connections never take."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(x) for x in f.read().split())
    except (OSError, ValueError):
        low, high = 32768, 60999
    if low - 1 - 16000 >= 4000:
        return 16000, low - 1
    return high + 1, 65535


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on right now, never handed out twice
    to this process, and held against every other test process (by a lock on a file of
    its own that the kernel drops when this process ends) until then. The ports lie
    outside the kernel's ephemeral range, so that no node's outgoing connection takes one
    between the test choosing it and the node binding it."""
    import fcntl
    import random
    os.makedirs(_PORTS_FOLDER, exist_ok=True)
    first, last = _port_range()
    for _ in range(1000):
        port = random.randint(first, last)
        if port in _held_ports:
            continue
        path = os.path.join(_PORTS_FOLDER, str(port))
        try:
            fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o600)
        except FileNotFoundError:
            # The last process holding ports removed the folder as it ended.
            os.makedirs(_PORTS_FOLDER, exist_ok=True)
            continue
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(fd)
            continue
        # A holder removes its file before it lets the lock go: a lock taken on a file that
        # is no longer the one in the folder holds nothing.
        try:
            held = os.stat(path)
            ours = os.fstat(fd)
            current = (held.st_dev, held.st_ino) == (ours.st_dev, ours.st_ino)
        except FileNotFoundError:
            current = False
        if not current:
            os.close(fd)
            continue
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
                s.bind(("127.0.0.1", port))
        except OSError:
            os.close(fd)
            continue
        if not _held_ports:
            atexit.register(_release_ports)
        _held_ports[port] = fd
        return port
    raise TestFailure("no free loopback port found")


def _release_ports():
    """Removes this process's lock files and those of processes gone without removing theirs,
    each while its lock is held, and then the folder, which stays while another process holds
    a file in it."""
    import fcntl
    for port, fd in _held_ports.items():
        try:
            os.unlink(os.path.join(_PORTS_FOLDER, str(port)))
        except OSError:
            pass
        os.close(fd)
    _held_ports.clear()
    try:
        names = os.listdir(_PORTS_FOLDER)
    except OSError:
        names = []
    for name in names:
        path = os.path.join(_PORTS_FOLDER, name)
        try:
            fd = os.open(path, os.O_RDWR)
        except OSError:
            continue
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            os.unlink(path)
        except OSError:
            pass
        finally:
            os.close(fd)
    try:
        os.rmdir(_PORTS_FOLDER)
    except OSError:
        pass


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
