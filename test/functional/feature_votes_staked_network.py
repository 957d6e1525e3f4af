#!/usr/bin/env python3
"""A staked regtest network of three nodes, each a helper node and a finality signer for one
of three stakes deposited through sendrawtransaction: each signer loads the keys the stake
was deposited with, all three nodes agree on the stakes and the helper registry, voting
starts, and the blocks each node mines carry the committee's votes on their parents, signed
by the helper nodes and counted as carried by each signer; each helper's vote on the tip is
pooled by all three."""

from test_framework.framework import FunctionalTest
from test_framework.staking import StakedNetwork
from test_framework.util import assert_equal, assert_true, wait_until


class VotesStakedNetworkTest(FunctionalTest):
    def run_test(self):
        net = StakedNetwork(self, nodes=3, stakes=3, helper_nodes=True, finality_signers=True).start()
        a, b, c = net.nodes
        for stake, node in zip(net.stakes, net.nodes):
            node.wait_for_stdout(f"helper node: key {stake.voting_key}")
            node.wait_for_stdout(rf"finality signer: key {stake.finality_key} \(record .*\)")

        infos = [n.rpc("getstakeinfo") for n in net.nodes]
        for info in infos[1:]:
            assert_equal(info, infos[0], "getstakeinfo on every node")
        got = (infos[0]["stakes"], infos[0]["eligible_stakes"], infos[0]["staked_units"], infos[0]["voting_active"])
        assert_equal(got, (3, 3, 3 * net.amount, True), "the stakes and voting")
        registries = [n.rpc("getservicenodes") for n in net.nodes]
        for registry in registries[1:]:
            assert_equal(registry, registries[0], "getservicenodes on every node")
        for stake in net.stakes:
            out = a.rpc("gettxout", stake.txid, stake.index)
            assert_true(out is not None, f"{stake} is unspent")

        carried = [n.rpc("getserviceinfo")["votes_carried"] for n in net.nodes]
        # Each node mines in turn: every block carries votes of all three stakes on its parent.
        for miner in (b, c, a):
            ids = net.mine(miner, 2)
            for block_id in ids:
                for node in net.nodes:
                    assert_equal(node.rpc("getblock", block_id)["votes"], 3, f"votes in {block_id} on node{node.index}")

        # Each helper's vote on the tip reaches the other two: the pools end up the same.
        tip = net.wait_synced()
        every = sorted((s.txid, s.index) for s in net.stakes)
        for node in net.nodes:
            wait_until(lambda: sorted((v["stake_txid"], v["stake_index"]) for v in node.rpc("getpooledvotes")["votes"])
                       == every, 60, f"node{node.index} to pool the three helpers' votes on the tip")
            assert_equal(node.rpc("getpooledvotes")["block"], tip, f"node{node.index}'s pool is for the tip")

        for stake, node, before in zip(net.stakes, net.nodes, carried):
            info = node.rpc("getserviceinfo")
            assert_equal(info["node_key"], stake.voting_key, f"node{node.index}'s helper key")
            wait_until(lambda: node.rpc("getserviceinfo")["votes_carried"] >= before + 6, 60,
                       f"node{node.index}'s six new votes counted as carried")

        for node in net.nodes:
            assert_true("banning" not in node.stderr(), f"node{node.index} struck nobody: {node.stderr()}")
        for node in (c, b, a):
            node.stop_and_check()


if __name__ == "__main__":
    VotesStakedNetworkTest().main()
