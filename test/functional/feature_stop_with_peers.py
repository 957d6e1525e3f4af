#!/usr/bin/env python3
"""A node stopped while many peers are connected in every state: registered sessions (nodes
and clients), a session that only listens, connections that never began the handshake or
stopped half-way through it, and a peer feeding it blocks. The stop (by RPC, then by
SIGTERM) ends the process promptly, well inside the handshake deadline, with exit code 0
and no thread left behind; the restarted node has exactly the chain it said it stopped at."""

import os
import socket
import signal
import time

from test_framework.framework import FunctionalTest
from test_framework.p2p import TestPeer, status_args, wait_for_status
from test_framework.util import assert_equal, assert_true, wait_until

# The node gives a handshake 10 s; a stop must not wait for one.
PROMPT_SECONDS = 5


def half_open(node, source, first_bytes=b""):
    """A TCP connection from `source` that sends `first_bytes` (nothing, or the start of a
    handshake message) and then nothing more."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((source, 0))
    s.connect(("127.0.0.1", node.p2p_port))
    if first_bytes:
        s.sendall(first_bytes)
    return s


class StopWithPeersTest(FunctionalTest):
    def connect_everything(self, node, feed):
        # Loopback is one group, which has six places for nodes: five here, the feeder's.
        peers = [TestPeer(self, node, "sessions", "--count", "5", "--seconds", "600", source="127.0.0.2")]
        assert_equal(peers[0].next_line(), "registered 5 refused 0", "the held sessions")
        listener = TestPeer(self, node, "silent", "--client", "--seconds", "600", source="127.0.0.3")
        assert_equal(listener.next_line(), "registered", "the silent session")
        peers.append(listener)
        if feed:
            feeder = TestPeer(self, node, "feed", "--count", "112", source="127.0.0.8")
            assert_equal(feeder.next_line(), "registered", "the feeder")
            peers.append(feeder)
        # One /16 may have four handshakes pending: three that never start, one that stops
        # inside the first handshake message.
        raw = [half_open(node, f"127.0.0.{4 + i}") for i in range(3)]
        # (a length of 32, then 5 of those bytes)
        raw.append(half_open(node, "127.0.0.7", b"\x00\x20" + b"\x00" * 5))
        sessions = 7 if feed else 6
        wait_for_status(node, lambda s: len(s["peers"]) >= sessions - 1 and s["slots"]["pending"] == 4,
                        "the sessions and four pending handshakes")
        if feed:
            # Stopped while blocks still come in (or just after the last).
            wait_until(lambda: node.rpc("getblockcount") >= 10, what="the first fed blocks connected")
        return listener, peers, raw

    def stop_promptly(self, node, sig):
        started = time.monotonic()
        height = node.stop_and_check(sig)
        took = time.monotonic() - started
        assert_true(took < PROMPT_SECONDS, f"the stop took {took:.1f} s")
        assert_true("threads still running" not in node.stderr(), f"a thread outlived the stop: {node.stderr()}")
        # The store was closed, not left to the end of the process: the database's own log
        # ends with its shutdown.
        with open(os.path.join(node.datadir, "chain", "LOG")) as f:
            last = f.read().rstrip().splitlines()[-1]
        assert_true(last.endswith("Shutdown complete"), f"the chain store's log ends with: {last}")
        return height

    def run_test(self):
        node = self.add_node()
        node.start(status_args(node))
        node.wait_started()

        listener, peers, raw = self.connect_everything(node, feed=True)
        height = self.stop_promptly(node, None)
        # The node ended the listening session itself, rather than the process going.
        line = listener.next_line()
        assert_true(line.startswith("closed after"), f"the silent session saw: {line}")
        for s in raw:
            s.settimeout(10)
            try:
                assert_equal(s.recv(1), b"", "a half-open connection after the stop")
            except ConnectionResetError:
                pass
            s.close()
        for p in peers:
            p.kill()

        node.start(status_args(node))
        node.wait_started()
        restarted, tip = node.wait_for_chain_line()
        assert_equal(restarted, height, "height after the restart, as the stop said")
        assert_true(height >= 10, f"the fed blocks are kept ({height})")
        assert_equal(node.rpc("getbestblockhash"), tip, "the tip the start line names")

        # Again by SIGTERM, with the same crowd and no feeder.
        listener, peers, raw = self.connect_everything(node, feed=False)
        assert_equal(self.stop_promptly(node, signal.SIGTERM), height, "height at the second stop")
        for s in raw:
            s.close()
        for p in peers:
            p.kill()

        node.start(status_args(node))
        node.wait_started()
        assert_equal(node.wait_for_chain_line(), (height, tip), "the chain after the second restart")
        node.stop_and_check()


if __name__ == "__main__":
    StopWithPeersTest().main()
