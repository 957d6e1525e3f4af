#!/usr/bin/env python3
"""Two conflicting finality votes become evidence everywhere: on a staked network of three
nodes with finality on (each node a finality signer for one stake, a fourth stake signed for
by nobody), a test peer sends node A two finality votes of the fourth stake's key for the
same target epoch and two different target blocks. A finds the conflict, pools the evidence
and relays it: within one 30 s rebroadcast cycle the next blocks of A, B and C (their
templates) carry it, naming that key. A peer that sends the same pair again, or the evidence
itself, is not struck. A fourth node that joins afterwards, dialling only C, learns the
evidence and the tip's votes from C's rebroadcast, within one cycle of having the tip."""

import time

from test_framework.framework import FunctionalTest
from test_framework.p2p import read_status
from test_framework.staking import StakedNetwork, send_messages
from test_framework.util import assert_equal, assert_true, wait_until

CYCLE = 30  # seconds between rebroadcasts


def evidence_keys(net, node):
    return [e["keys"] for e in net.template_contents(node)["evidence"]]


class VotesEvidenceTest(FunctionalTest):
    def run_test(self):
        net = StakedNetwork(self, nodes=3, stakes=4, helper_nodes=True, finality_signers=True).start()
        a, b, c = net.nodes
        net.mine_until_finality()
        tip = net.wait_synced()
        height = a.rpc("getblockcount")
        epoch = height // 5  # regtest's finality epochs are 5 blocks long
        double = net.stakes[3]
        for node in net.nodes:
            assert_equal(evidence_keys(net, node), [], f"node{node.index}'s evidence before the votes")

        lines = [net.finality_vote_message(double, epoch * 5 + 2, 0, 0, 1, 0, "00" * 32, epoch, target * 32)
                 for target in ("a1", "b2")]
        sent = time.monotonic()
        assert_equal(send_messages(self, a, lines, source="127.0.0.2"), "dropped", "A's answer to the votes")
        for node in net.nodes:
            wait_until(lambda: evidence_keys(net, node) == [[double.finality_key]], CYCLE,
                       f"node{node.index}'s next block to carry the evidence")
        took = time.monotonic() - sent
        assert_true(took <= CYCLE, f"the evidence reached every node {took:.1f} s after the votes")

        # The same votes again, to B, change nothing and cost the sender nothing.
        assert_equal(send_messages(self, b, lines * 11, source="127.0.0.3"), "dropped", "B's answer to the repeats")
        for node in net.nodes:
            assert_equal(evidence_keys(net, node), [[double.finality_key]], f"node{node.index} pools one item")
            assert_true("banning" not in node.stderr(), f"node{node.index} struck nobody: {node.stderr()}")
        assert_equal(a.rpc("getbestblockhash"), tip, "no block came meanwhile")

        # Relay went by before D was there: only the rebroadcast can bring it the pools.
        d = net.add_late_node([c])
        joined = time.monotonic()
        wait_until(lambda: evidence_keys(net, d) == [[double.finality_key]], 2 * CYCLE,
                   "the late node's next block to carry the evidence")
        took = time.monotonic() - joined
        assert_true(took <= CYCLE + 10, f"the late node had the evidence {took:.1f} s after it had the tip")
        assert_equal(sorted(v["stake_txid"] for v in net.template_contents(d)["votes"]),
                     sorted(v["stake_txid"] for v in net.template_contents(c)["votes"]),
                     "the late node pools C's votes on the tip")
        # The cycle that carried the pools to D closed no session.
        for node, sessions in ((a, 2), (b, 2), (c, 3), (d, 1)):
            peers = [p for p in read_status(node)["peers"] if not p["client"]]
            assert_equal(len(peers), sessions, f"node{node.index}'s sessions after the rebroadcast")


if __name__ == "__main__":
    VotesEvidenceTest().main()
