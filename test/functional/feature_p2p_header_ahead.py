#!/usr/bin/env python3
"""A peer answers a node's headers request with a header stamped further ahead than the
node's clock allows (regtest allows two hours; this one is three hours ahead). The node
refuses it for now, and does not ask the same peer again at once, which would only bring the
same header back, answer after answer, for as long as it stays ahead; it asks again about a
minute later."""

from test_framework.framework import FunctionalTest
from test_framework.p2p import TestPeer, status_args
from test_framework.util import assert_equal, assert_true

HOURS_AHEAD = 3


class HeaderAheadTest(FunctionalTest):
    def run_test(self):
        node = self.add_node()
        node.start(status_args(node))
        node.wait_started()
        node.wait_for_stdout(rf"P2P on 127\.0\.0\.1:{node.p2p_port}")

        peer = TestPeer(self, node, "header-ahead", "--seconds", str(HOURS_AHEAD * 3600), "--count", "150",
                        source="127.0.0.2")
        lines = peer.finish(timeout=240)
        assert_equal(lines[:2], ["registered", "asked again 0"], "the answer right after the header")
        retry = lines[2].split()
        assert_true(lines[2].startswith("asked again after "), f"the node asks again later: {lines}")
        seconds = int(retry[3])
        assert_true(55 <= seconds <= 130, f"about a minute on: {lines[2]}")

        assert_true("banning" not in node.stderr(), f"nobody was struck: {node.stderr()}")
        node.stop_and_check()


if __name__ == "__main__":
    HeaderAheadTest().main()
