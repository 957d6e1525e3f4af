#!/usr/bin/env python3
"""A payment that a reorganisation takes out of the chain comes back into the pool: test
peers feed nodes A and B the same 101 blocks; A pools a payment and mines it into block 102;
B, not connected to A, mines two blocks of its own. Once B dials A, A follows B's longer
branch, the block with the payment is disconnected, and the payment, still valid on B's
branch, is back in A's pool; A's next block confirms it on that branch and both pools are
empty."""

from test_framework.framework import FunctionalTest
from test_framework.p2p import TestPeer
from test_framework.util import assert_equal, assert_true, wait_until


class MempoolReorgTest(FunctionalTest):
    def run_test(self):
        a, b = self.add_node(), self.add_node()
        for node in (a, b):
            node.start()
            node.wait_started()
        for node, source in ((a, "127.0.0.2"), (b, "127.0.0.3")):
            feeder = TestPeer(self, node, "feed", "--count", "101", source=source)
            assert_equal(feeder.finish(timeout=120), ["registered", "fed 101"], f"node{node.index}'s feeder")
        assert_equal(a.rpc("getbestblockhash"), b.rpc("getbestblockhash"), "the same 101 blocks")

        payer = TestPeer(self, a, "send-payment", "--count", "101", source="127.0.0.4")
        lines = payer.finish(timeout=120)
        assert_true(len(lines) == 2 and lines[1].startswith("sent "), f"the payer: {lines}")
        txid = lines[1].split()[1]
        assert_equal(a.rpc("getrawmempool"), [txid], "A's pool")

        address = self.miner("address", 1)
        mined = a.rpc("generatetoaddress", 1, address)
        assert_equal(a.rpc("getrawmempool"), [], "A's pool once its block carries the payment")
        branch = b.rpc("generatetoaddress", 2, address)
        assert_equal(b.rpc("getrawmempool"), [], "B never saw the payment")

        assert_equal(b.rpc("addnode", f"127.0.0.1:{a.p2p_port}"), None, "B dials A")
        wait_until(lambda: a.rpc("getbestblockhash") == branch[-1], 120, "A on B's longer branch")
        assert_true(a.rpc("getblockhash", 102) != mined[0], "A's block with the payment is off its chain")
        wait_until(lambda: a.rpc("getrawmempool") == [txid], 60, "the payment back in A's pool")
        assert_equal(a.rpc("getmempoolentry", txid)["fee_units"], 10000, "its fee")

        confirmed = a.rpc("generatetoaddress", 1, address)
        assert_equal(a.rpc("getrawmempool"), [], "A's pool after the payment is confirmed again")
        wait_until(lambda: b.rpc("getbestblockhash") == confirmed[0], 60, "B following A's block")
        assert_equal(b.rpc("getrawmempool"), [], "B's pool")
        b.stop_and_check()
        a.stop_and_check()


if __name__ == "__main__":
    MempoolReorgTest().main()
