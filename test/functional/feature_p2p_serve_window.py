#!/usr/bin/env python3
"""Serving is paid for: a peer that asks for a block of close to 1,000,000 bytes 500 times in
one GetBlocks gets what fits its 256 MiB window for the minute, and nothing more in that
window."""

from test_framework.framework import FunctionalTest
from test_framework.p2p import TestPeer, start_node_fed_large_blocks
from test_framework.util import assert_equal, assert_true


class P2PServeWindowTest(FunctionalTest):
    def run_test(self):
        node = start_node_fed_large_blocks(self)
        assert_equal(node.rpc("getblockcount"), 112, "the node's height")

        drain = TestPeer(self, node, "drain-window", source="127.0.0.3")
        lines = drain.finish(timeout=400)  # a sanitizer's build serves its 256 MiB slowly
        words = lines[-1].split()
        assert_equal(words[0], "served", f"the drain: {lines}")
        served, expected, after, took = int(words[1]), int(words[3]), int(words[5]), int(words[7])
        assert_equal(served, expected, f"blocks served within the window: {lines}")
        assert_true(200 < served < 500, f"the window, not the request, ended the answer: {lines}")
        if took < 60:
            assert_equal(after, 0, "nothing more in the same window")
        else:
            # A slow build (a sanitizer's) took past the window's minute: the last request
            # may be a new window's.
            print(f"the exchange took {took} s, past the window's 60: its last answer is not checked")
        node.stop_and_check()


if __name__ == "__main__":
    P2PServeWindowTest().main()
