#!/usr/bin/env python3
"""Blocks travel between nodes: a test peer hands node A 50 valid regtest blocks, then A
mines 50 of its own; each time B, connected to A, follows A's announcements to the same tip
within 5 seconds. A peer that sends only valid blocks is never struck."""

import time

from test_framework.framework import FunctionalTest
from test_framework.p2p import TestPeer, start_pair, wait_for_status
from test_framework.util import assert_equal, assert_true, wait_until


class P2PBlockSyncTest(FunctionalTest):
    def run_test(self):
        a, b = start_pair(self)
        wait_for_status(a, lambda s: len(s["peers"]) == 1, "B registered at A")
        wait_for_status(b, lambda s: len(s["peers"]) == 1, "A registered at B")

        feeder = TestPeer(self, a, "feed", "--count", "50", source="127.0.0.2")
        assert_equal(feeder.finish(), ["registered", "fed 50"], "the feeder")
        assert_equal(a.rpc("getblockcount"), 50, "A's height")
        reached_a = time.monotonic()
        tip = a.rpc("getbestblockhash")
        wait_until(lambda: b.rpc("getbestblockhash") == tip, 60, "B at A's tip")
        took = time.monotonic() - reached_a
        assert_true(took <= 5.0, f"B reached A's tip {took:.2f} s after A")
        assert_equal(b.rpc("getblockcount"), 50, "B's height")

        ids = a.rpc("generatetoaddress", 50, self.miner("address", 1))
        assert_equal(len(ids), 50, "blocks A mined")
        mined = time.monotonic()
        wait_until(lambda: b.rpc("getbestblockhash") == ids[-1], 60, "B at A's mined tip")
        took = time.monotonic() - mined
        assert_true(took <= 5.0, f"B reached A's mined tip {took:.2f} s after A")
        assert_equal(b.rpc("getblockcount"), 100, "B's height after A mined")

        for node in (a, b):
            assert_true("banning" not in node.stderr(), f"node{node.index} struck nobody: {node.stderr()}")
        b.stop_and_check()
        a.stop_and_check()


if __name__ == "__main__":
    P2PBlockSyncTest().main()
