#!/usr/bin/env python3
"""Block votes travel: on a staked network of three nodes with no helper node, a test peer
hands node A votes signed with the stakes' keys, one at a time; each is pooled on A and
relayed, so that the votes pooled for the tip (getpooledvotes) are the same on A, B and C
after each one, and the block B then mines carries them. A vote on another block, or a
second copy, changes no pool and strikes nobody."""

from test_framework.framework import FunctionalTest
from test_framework.staking import StakedNetwork, send_messages
from test_framework.util import assert_equal, assert_true, wait_until


def pool_of(node):
    answer = node.rpc("getpooledvotes")
    return answer["block"], sorted((v["stake_txid"], v["stake_index"], v["choice"]) for v in answer["votes"])


class VotesRelayTest(FunctionalTest):
    def run_test(self):
        net = StakedNetwork(self, nodes=3, stakes=3).start()
        a, b, c = net.nodes
        tip = net.wait_synced()
        for node in net.nodes:
            assert_equal(pool_of(node), (tip, []), f"node{node.index}'s pool before any vote")

        expected = []
        # A reject, then two accepts: every choice is pooled as it was signed.
        for stake, choice in zip(net.stakes, (0, 1, 1)):
            answer = send_messages(self, a, [net.vote_message(stake, tip, choice)], source="127.0.0.2")
            assert_equal(answer, "dropped", f"A's answer to {stake}'s vote")
            expected = sorted(expected + [(stake.txid, stake.index, choice)])
            for node in net.nodes:
                wait_until(lambda: pool_of(node) == (tip, expected), 60,
                           f"node{node.index} to pool {len(expected)} vote(s) on the tip")

        # Votes that change nothing: the same vote again (to B, which has it from A) and a
        # vote on the tip's parent.
        parent = a.rpc("getblock", tip)["previous_block_hash"]
        lines = [net.vote_message(net.stakes[0], tip, 0), net.vote_message(net.stakes[1], parent, 1)]
        assert_equal(send_messages(self, b, lines, source="127.0.0.3"), "dropped", "B's answer to stale votes")
        for node in net.nodes:
            assert_equal(pool_of(node), (tip, expected), f"node{node.index}'s pool after stale votes")

        # B's next block carries exactly the pooled votes, and every node takes it.
        [block_id] = net.mine(b, 1)
        carried = b.rpc("getblock", block_id)
        assert_equal(carried["votes"], 3, "votes in B's block")
        assert_equal(carried["votes_rejecting_parent"], 1, "rejections in B's block")
        for node in net.nodes:
            assert_equal(pool_of(node)[0], block_id, f"node{node.index}'s pool follows the new tip")
            assert_true("banning" not in node.stderr(), f"node{node.index} struck nobody: {node.stderr()}")


if __name__ == "__main__":
    VotesRelayTest().main()
