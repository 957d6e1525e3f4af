#!/usr/bin/env python3
"""A transaction given to node A reaches the pool of node B, connected to A: a test peer
feeds A 101 blocks (so that a coinbase has matured), B follows, and the test peer then hands
A a payment that spends that coinbase. A peer that sends ten transactions with broken
signatures is only struck; the eleventh bans it for 10 minutes."""

from test_framework.framework import FunctionalTest
from test_framework.p2p import TestPeer, start_pair, wait_for_status
from test_framework.util import assert_equal, assert_true, wait_until


class P2PTxRelayTest(FunctionalTest):
    def run_test(self):
        a, b = start_pair(self)
        wait_for_status(a, lambda s: len(s["peers"]) == 1, "B registered at A")

        feeder = TestPeer(self, a, "feed", "--count", "101", source="127.0.0.2")
        assert_equal(feeder.finish(timeout=120), ["registered", "fed 101"], "the feeder")
        tip = a.rpc("getbestblockhash")
        wait_until(lambda: b.rpc("getbestblockhash") == tip, 60, "B at A's tip")

        payer = TestPeer(self, a, "send-payment", "--count", "101", source="127.0.0.3")
        lines = payer.finish(timeout=120)
        assert_equal(lines[0], "registered", "the payer")
        assert_true(lines[1].startswith("sent "), f"the payer: {lines}")
        txid = lines[1].split()[1]
        assert_equal(a.rpc("getrawmempool"), [txid], "A's pool")
        wait_until(lambda: b.rpc("getrawmempool") == [txid], 60, "the payment in B's pool")
        entry = a.rpc("getmempoolentry", txid)
        assert_equal(entry["txid"], txid, "A's entry")
        assert_equal(entry["fee_units"], 10000, "the fee")
        assert_equal(b.rpc("getmempoolentry", txid), entry, "B's entry")
        for node in (a, b):
            assert_equal(node.rpc("getblockchaininfo")["mempool_transactions"], 1, f"node{node.index}'s pool count")
        for node in (a, b):
            assert_true("banning" not in node.stderr(), f"node{node.index} struck nobody: {node.stderr()}")

        ten = TestPeer(self, a, "broken-signatures", "--count", "101", "--number", "10", source="127.0.0.4")
        assert_equal(ten.finish(timeout=120), ["dropped"], "ten broken signatures")
        # Other transactions: the first ten are refused at this tip already, and a refusal the
        # node remembers is not checked, nor counted, again.
        eleven = TestPeer(self, a, "broken-signatures", "--count", "101", "--number", "11", "--fee", "30000",
                          source="127.0.0.5")
        assert_equal(eleven.finish(timeout=120), ["banned"], "eleven broken signatures")
        a.wait_for_stderr(r"banning 127\.0\.0\.5:\d+ for 10 minutes: it sent transactions with broken signatures")
        assert_true("127.0.0.4" not in a.stderr(), "ten strikes ban nobody")
        assert_equal(a.rpc("getrawmempool"), [txid], "A's pool after the broken ones")
        b.stop_and_check()
        a.stop_and_check()


if __name__ == "__main__":
    P2PTxRelayTest().main()
