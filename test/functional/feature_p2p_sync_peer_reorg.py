#!/usr/bin/env python3
"""A node syncing from its one peer keeps up when that peer reorganises half-way. F fetches
A's 2,600 blocks; once F is past height 600, A learns of B's heavier chain (3,000 blocks,
forking from A's at height 1,000) and switches to it. A serves only blocks of its active
chain, so the blocks F has asked for above the fork never come. F must still reach A's new
tip well within the five minutes after which a download without arrivals is given up."""

import time

from test_framework.framework import FunctionalTest
from test_framework.p2p import start_connected
from test_framework.util import assert_true, wait_until

PROMPT_SECONDS = 120


class SyncPeerReorgTest(FunctionalTest):
    def run_test(self):
        a = self.add_node()
        self.chain_tool("make", a.datadir, "2600")
        b = self.add_node()
        heavier = self.chain_tool("make", b.datadir, "3000", "--fork-at", "1000")["tip"]
        start_connected(a)
        start_connected(b)
        f = start_connected(self.add_node(), a)
        wait_until(lambda: f.rpc("getblockcount") >= 600, 300, "F past height 600")
        a.rpc("addnode", f"127.0.0.1:{b.p2p_port}")
        wait_until(lambda: a.rpc("getbestblockhash") == heavier, 300, "A on B's chain")
        switched = time.monotonic()
        wait_until(lambda: f.rpc("getbestblockhash") == heavier, 600, "F on B's chain")
        took = time.monotonic() - switched
        assert_true(took <= PROMPT_SECONDS, f"F followed A's switch {took:.0f} s after it")
        for node in (f, b, a):
            assert_true("banning" not in node.stderr(), f"node{node.index} banned nobody: {node.stderr()}")
            node.stop_and_check()


if __name__ == "__main__":
    SyncPeerReorgTest().main()
