"""Peer-to-peer helpers: the node's test status file, the qmar-test-peer program, and the
counts of a process's threads and open descriptors."""

import os
import re
import subprocess

from .framework import SkipTest
from .util import DEFAULT_TIMEOUT, TestFailure, assert_equal, duration_text, wait_until

PEER_LINE = re.compile(r"peer (\d+) (\S+) (inbound|outbound) (\d+) (node|client)")
SLOTS_LINE = re.compile(r"slots inbound (\d+) outbound (\d+) pending (\d+)")
SEEDS_LINE = re.compile(r"seeds (\d+)")
NOTE_LINE = re.compile(r"note pending ([01])")


def status_path(node):
    return os.path.join(node.dir, "status")


def status_args(node):
    """The hidden option that makes the node write its status file."""
    return ["--test-status-file", status_path(node)]


def start_connected(node, *peers):
    """Starts `node` writing its status file and dialling each of `peers` on loopback, and
    waits until it listens for peers; returns it."""
    args = status_args(node)
    for other in peers:
        args += ["--connect", f"127.0.0.1:{other.p2p_port}"]
    node.start(args)
    node.wait_started()
    node.wait_for_stdout(rf"P2P on 127\.0\.0\.1:{node.p2p_port}")
    return node


def read_status(node):
    """The node's last status: {"peers": [dicts], "slots": {inbound, outbound, pending},
    "seeds": count of known seed servers, "note_pending": bool}, or None before the first write."""
    try:
        with open(status_path(node)) as f:
            text = f.read()
    except FileNotFoundError:
        return None
    peers, slots, seeds, note_pending = [], None, 0, False
    for line in text.splitlines():
        m = PEER_LINE.fullmatch(line)
        if m:
            peers.append({"id": int(m.group(1)), "address": m.group(2), "inbound": m.group(3) == "inbound",
                          "protocol": int(m.group(4)), "client": m.group(5) == "client"})
        m = SLOTS_LINE.fullmatch(line)
        if m:
            slots = {"inbound": int(m.group(1)), "outbound": int(m.group(2)), "pending": int(m.group(3))}
        m = SEEDS_LINE.fullmatch(line)
        if m:
            seeds = int(m.group(1))
        m = NOTE_LINE.fullmatch(line)
        if m:
            note_pending = m.group(1) == "1"
    return {"peers": peers, "slots": slots, "seeds": seeds, "note_pending": note_pending}


def wait_for_status(node, predicate, what, timeout=DEFAULT_TIMEOUT):
    def check():
        s = read_status(node)
        return s if s is not None and predicate(s) else None
    return wait_until(check, timeout, f"node{node.index}: {what}")


def start_pair(test):
    """Starts node A with the test status file, then B dialling only A; returns (a, b) once
    both have started. Registration is for the caller to wait for."""
    a = test.add_node()
    b = test.add_node()
    a.start(status_args(a))
    a.wait_started()
    a.wait_for_stdout(rf"P2P on 127\.0\.0\.1:{a.p2p_port}")
    b.start(status_args(b) + ["--connect", f"127.0.0.1:{a.p2p_port}"])
    b.wait_started()
    return a, b


def idle(status):
    return not status["peers"] and status["slots"] == {"inbound": 0, "outbound": 0, "pending": 0}


class TestPeer:
    """One qmar-test-peer process; its output lines are read as it runs."""

    def __init__(self, test, node, mode, *args, source="127.0.0.2"):
        if not test.test_peer_binary:
            raise SkipTest("no qmar-test-peer binary given (--test-peer or QMAR_TEST_PEER)")
        cmd = [test.test_peer_binary, "--connect", f"127.0.0.1:{node.p2p_port}", "--network", node.network]
        if source:
            cmd += ["--from", source]
        cmd += list(args) + [mode]
        self.cmd = cmd
        # Some modes wait for a line on standard input (see tell()); the others never read it.
        self.process = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True)
        self.lines = []

    def next_line(self, timeout=DEFAULT_TIMEOUT):
        """The next line it prints (a blocking read: the program prints each result once)."""
        line = self.process.stdout.readline()
        if not line:
            code = self.process.wait(timeout=timeout)
            raise TestFailure(f"{' '.join(self.cmd)} ended ({code}) without a line; stderr: "
                              f"{self.process.stderr.read()}")
        self.lines.append(line.rstrip("\n"))
        return self.lines[-1]

    def tell(self, line=""):
        """A line on its standard input: the go-ahead of the modes that wait for one."""
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def finish(self, timeout=DEFAULT_TIMEOUT, input=None):
        """Waits for the end, after handing it `input` (then the end of its standard input)."""
        try:
            out, err = self.process.communicate(input=input, timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            raise TestFailure(f"{' '.join(self.cmd)} did not end within {duration_text(timeout)}")
        self.lines += [l for l in out.splitlines() if l]
        if self.process.returncode != 0:
            raise TestFailure(f"{' '.join(self.cmd)} exited {self.process.returncode}: {err}")
        return self.lines

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


def start_node_fed_large_blocks(test):
    """Starts a node with the test status file and has a test peer on 127.0.0.2 feed it 112
    blocks, the last ones large; returns the node at height 112."""
    node = test.add_node()
    node.start(status_args(node))
    node.wait_started()
    node.wait_for_stdout(r"P2P on .*")
    feeder = TestPeer(test, node, "feed", "--count", "112", "--large", source="127.0.0.2")
    assert_equal(feeder.finish(timeout=120), ["registered", "fed 112"], "the feeder")
    return node


def thread_count(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def descriptor_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))
