#!/usr/bin/env python3
"""Evidence mined burns the offender's stake on every node: on a staked network of three
nodes with finality on (a fourth stake signed for by nobody), a test peer sends node A two
conflicting finality votes of the fourth stake's key. Once every node pools the evidence, A
mines the next block, which carries it. Every node then has that stake burned: its output
is gone from the coin set and from the stake list, the staked total has dropped by exactly
its amount, the other stakes are untouched, the evidence has left every pool, and the same
conflicting votes sent again make no new evidence. All of it holds after every node
restarts."""

from test_framework.framework import FunctionalTest
from test_framework.staking import StakedNetwork, send_messages
from test_framework.util import assert_equal, assert_true, wait_until

CYCLE = 30  # seconds between rebroadcasts


def evidence_keys(net, node):
    return [e["keys"] for e in net.template_contents(node)["evidence"]]


def stake_view(node, stakes):
    """What RPC shows of the stakes: the stake totals and, per stake, whether its output is
    still a coin."""
    info = node.rpc("getstakeinfo")
    coins = {s.number: node.rpc("gettxout", s.txid, s.index) is not None for s in stakes}
    return {"stakes": info["stakes"], "staked_units": info["staked_units"], "coins": coins}


class VotesEvidenceBurnTest(FunctionalTest):
    def check_burned(self, net, offender, before, tip):
        others = [s for s in net.stakes if s is not offender]
        for node in net.nodes:
            assert_equal(node.rpc("getbestblockhash"), tip, f"node{node.index}'s tip")
            want = {"stakes": before["stakes"] - 1, "staked_units": before["staked_units"] - offender.amount,
                    "coins": {**{s.number: True for s in others}, offender.number: False}}
            assert_equal(stake_view(node, net.stakes), want, f"node{node.index}'s stakes after the burn")

    def run_test(self):
        net = StakedNetwork(self, nodes=3, stakes=4, helper_nodes=True, finality_signers=True).start()
        a, b, c = net.nodes
        net.mine_until_finality()
        net.wait_synced()
        offender = net.stakes[3]
        before = stake_view(a, net.stakes)
        assert_equal(before["stakes"], 4, "stakes before the evidence")
        assert_true(all(before["coins"].values()), f"every stake is a coin before the evidence: {before}")
        for node in net.nodes:
            assert_equal(stake_view(node, net.stakes), before, f"node{node.index}'s stakes before the evidence")

        epoch = a.rpc("getblockcount") // 5  # regtest's finality epochs are 5 blocks long
        lines = [net.finality_vote_message(offender, epoch * 5 + 2, 0, 0, 1, 0, "00" * 32, epoch, target * 32)
                 for target in ("a1", "b2")]
        assert_equal(send_messages(self, a, lines, source="127.0.0.2"), "dropped", "A's answer to the votes")
        for node in net.nodes:
            wait_until(lambda: evidence_keys(net, node) == [[offender.finality_key]], 2 * CYCLE,
                       f"node{node.index} to pool the evidence")

        [block] = net.mine(a, 1)
        assert_equal(net.block_contents(a, block)["evidence"], [{"keys": [offender.finality_key]}],
                     "the mined block's evidence")
        tip = net.wait_synced(block)
        self.check_burned(net, offender, before, tip)
        for node in net.nodes:
            assert_equal(evidence_keys(net, node), [], f"node{node.index}'s pool after the block")

        # The same conflict again burns nothing more. B has taken the votes in by the time it
        # answers, so its pool and its next block show whether it kept evidence; one it kept
        # nothing of, it relays nothing of.
        assert_equal(send_messages(self, b, lines, source="127.0.0.3"), "dropped", "B's answer to the old votes")
        assert_equal(evidence_keys(net, b), [], "B's pool after the old votes again")
        [again] = net.mine(b, 1)
        assert_equal(net.block_contents(b, again)["evidence"], [], "B's next block's evidence")
        tip = net.wait_synced(again)
        self.check_burned(net, offender, before, tip)
        for node in net.nodes:
            assert_equal(evidence_keys(net, node), [], f"node{node.index}'s pool after the old votes again")

        # Every node restarts with the burn in place.
        for node in net.nodes:
            node.stop_and_check()
        for i, node in enumerate(net.nodes):
            node.start(net.args_of(i))
            node.wait_started()
        net.wait_connected()
        self.check_burned(net, offender, before, tip)
        # And the chain goes on from there on every node.
        [after] = net.mine(a, 1)
        assert_equal(net.block_contents(a, after)["evidence"], [], "the next block's evidence")
        self.check_burned(net, offender, before, net.wait_synced(after))


if __name__ == "__main__":
    VotesEvidenceBurnTest().main()
