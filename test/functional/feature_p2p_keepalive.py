#!/usr/bin/env python3
"""The keep-alive: a peer that says nothing after its hello is closed within 150 s (pinged
every 30 s, closed after 120 s of silence), while a peer that answers its pings stays; a
peer that sends but stops reading is closed when the node's write misses its deadline; a
peer that sends a broken frame is dropped at once. The three run side by side."""

import time

from test_framework.framework import FunctionalTest
from test_framework.p2p import TestPeer, idle, status_args, wait_for_status
from test_framework.util import TestFailure, assert_equal, assert_true


def seconds_of(line):
    if not line.startswith("closed after "):
        raise TestFailure(f"the peer was not closed: {line!r}")
    return float(line.split()[2])


class P2PKeepAliveTest(FunctionalTest):
    def run_test(self):
        node = self.add_node()
        node.start(status_args(node))
        node.wait_started()
        node.wait_for_stdout(r"P2P on .*")

        start = time.monotonic()
        silent = TestPeer(self, node, "silent", "--seconds", "200", source="127.0.0.2")
        talking = TestPeer(self, node, "session", "--seconds", "160", source="127.0.0.3")
        deaf = TestPeer(self, node, "no-read", "--seconds", "120", source="127.0.0.4")
        broken = TestPeer(self, node, "bad-frame", "--seconds", "30", source="127.0.0.5")
        for p in (silent, talking, deaf, broken):
            assert_equal(p.next_line(), "registered", f"{p.cmd[-1]} peer's session")

        assert_true(seconds_of(broken.next_line()) < 10, "a broken frame ends the session at once")
        # The node's pongs pile up unread; the first write that misses its 30 s (and more)
        # deadline closes the peer.
        deaf_after = seconds_of(deaf.next_line(timeout=150))
        assert_true(25 <= deaf_after <= 100, f"the deaf peer was closed after {deaf_after} s")
        silent_after = seconds_of(silent.next_line(timeout=220))
        assert_true(100 <= silent_after <= 150 + 5, f"the silent peer was closed after {silent_after} s")
        assert_equal(talking.next_line(timeout=200), "still open", "a peer that answers its pings")
        assert_true(time.monotonic() - start >= 150, "the answering peer was watched past 150 s")
        for p in (silent, talking, deaf, broken):
            p.finish()
        wait_for_status(node, idle, "every connection gone")
        node.stop_and_check()


if __name__ == "__main__":
    P2PKeepAliveTest().main()
