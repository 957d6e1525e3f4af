#!/usr/bin/env python3
"""A transaction travels between nodes: a test peer hands node A 101 regtest blocks, B,
connected to A, follows them, and then a payment the test peer sends A lands in A's pool and
reaches B's pool through A's relay. The sender is never struck, and the pool's answers agree
on both nodes."""

from test_framework.framework import FunctionalTest
from test_framework.p2p import TestPeer, status_args, wait_for_status
from test_framework.util import assert_equal, assert_true, wait_until

BLOCKS = 101  # regtest coinbases mature at depth 100


class P2PTxRelayTest(FunctionalTest):
    def run_test(self):
        a = self.add_node()
        b = self.add_node()
        a.start(status_args(a))
        a.wait_started()
        a.wait_for_stdout(rf"P2P on 127\.0\.0\.1:{a.p2p_port}")
        b.start(status_args(b) + ["--connect", f"127.0.0.1:{a.p2p_port}"])
        b.wait_started()
        wait_for_status(a, lambda s: len(s["peers"]) == 1, "B registered at A")
        wait_for_status(b, lambda s: len(s["peers"]) == 1, "A registered at B")

        feeder = TestPeer(self, a, "feed", "--count", str(BLOCKS), source="127.0.0.2")
        assert_equal(feeder.finish(), ["registered", f"fed {BLOCKS}"], "the feeder")
        tip = a.rpc("getbestblockhash")
        wait_until(lambda: b.rpc("getbestblockhash") == tip, 60, "B at A's tip")
        assert_equal(a.rpc("getrawmempool"), [], "A's pool before")
        assert_equal(b.rpc("getrawmempool"), [], "B's pool before")

        payer = TestPeer(self, a, "pay", "--count", str(BLOCKS), source="127.0.0.3")
        lines = payer.finish()
        assert_equal(lines[0], "registered", "the payer's session")
        assert_true(len(lines) == 2 and lines[1].startswith("sent "), f"the payer's lines: {lines}")
        txid = lines[1][len("sent "):]
        assert_equal(a.rpc("getrawmempool"), [txid], "A's pool")
        wait_until(lambda: b.rpc("getrawmempool") == [txid], 60, "the payment in B's pool")

        entry_a = a.rpc("getmempoolentry", txid)
        entry_b = b.rpc("getmempoolentry", txid)
        assert_equal(entry_a["fee_units"], 10000, "the fee")
        assert_equal(entry_a, entry_b, "both pools' entry")
        assert_equal(a.rpc("getblockchaininfo")["mempool_transactions"], 1, "A's pool count")
        assert_equal(b.rpc("getblockchaininfo")["mempool_transactions"], 1, "B's pool count")

        for node in (a, b):
            assert_true("banning" not in node.stderr(), f"node{node.index} struck nobody: {node.stderr()}")
        b.stop_and_check()
        a.stop_and_check()


if __name__ == "__main__":
    P2PTxRelayTest().main()
