#!/usr/bin/env python3
"""Helper nodes on a staked regtest network of two nodes, four stakes and two voting keys:
each node runs --service-node with one voting key, so it signs for the two stakes that vote
with it and for no other. The next blocks, whichever node mines them, carry each node's
votes on their parents; getserviceinfo counts the votes signed, and as carried exactly the
node's votes the active chain holds. A helper node killed and started again signs again
with counters of its own run."""

import json

from test_framework.framework import FunctionalTest
from test_framework.node import RpcError
from test_framework.staking import StakedNetwork
from test_framework.util import assert_equal, assert_true, wait_until


class ServiceNodeVotesTest(FunctionalTest):
    def block_votes(self, node, block_id):
        block = node.rpc("getblock", block_id)
        return block, json.loads(self.miner("block-contents", block["hex"]))["votes"]

    def own_votes_in_chain(self, node, stakes, from_height=1):
        """The votes of `stakes` in the node's active chain from `from_height` on."""
        outpoints = {(s.txid, s.index) for s in stakes}
        count = 0
        for height in range(from_height, node.rpc("getblockcount") + 1):
            block_id = node.rpc("getblockhash", height)
            if node.rpc("getblock", block_id)["votes"] == 0:
                continue
            _, votes = self.block_votes(node, block_id)
            count += sum(1 for v in votes if (v["stake_txid"], v["stake_index"]) in outpoints)
        return count

    def wait_for_pooled_votes(self, net, node, count):
        """Waits until the node's next block would carry `count` votes on its tip."""
        def pooled():
            try:
                return len(net.pooled_votes(node)) >= count
            except RpcError as e:
                if "waiting for stake votes" in e.error.get("message", ""):
                    return False
                raise
        wait_until(pooled, what=f"node{node.index} to pool {count} votes on its tip")

    def stake_queries(self, net, node):
        tip = node.rpc("getblockcount")
        deposit_height = node.rpc("gettxout", net.stakes[0].txid, 0)["height"]
        interval = 10  # regtest's voter period
        records = {}
        for height in range(0, tip + 1):
            root = node.rpc("getstakeroot", height)
            header = node.rpc("getblock", node.rpc("getblockhash", height))
            assert_equal(root["root"], header["stake_root"], f"getstakeroot {height} and its block's header")
            assert_equal(root["height"], height, "the height asked for")
            period = height - height % interval
            got = {k: v for k, v in root.items() if k != "height"}
            assert_equal(records.setdefault(period, got), got, f"one record in the period from {period} ({height})")
            if height < deposit_height:
                assert_equal((root["count"], root["total_units"]), (0, 0), f"no stakes at {height}")
        last = records[tip - tip % interval]
        assert_equal((last["count"], last["total_units"], last["active"]), (4, 4 * net.amount, True),
                     "the tip's period counts the four stakes")
        expect_error = None
        try:
            node.rpc("getstakeroot", tip + 1)
        except RpcError as e:
            expect_error = e.error
        assert_equal(expect_error, {"code": -1, "message": "height is beyond the chain tip"}, "above the tip")
        info = node.rpc("getstakeinfo")
        assert_equal((info["stakes"], info["staked_units"], info["eligible_stakes"], info["eligible_units"],
                      info["voting_active"]), (4, 4 * net.amount, 4, 4 * net.amount, True), "getstakeinfo")
        registry = node.rpc("getservicenodes")
        assert_equal((registry["height"], registry["nodes"]), (tip, []), "no helper node has registered")

    def run_test(self):
        net = StakedNetwork(self, nodes=2, stakes=4, voters=2, helper_nodes=True).start()
        a, b = net.nodes
        self.stake_queries(net, a)
        signers = {a: [s for s in net.stakes if s.voter == 1], b: [s for s in net.stakes if s.voter == 2]}
        for node, stakes in signers.items():
            assert_equal(len(stakes), 2, f"node{node.index} signs for two stakes")
            info = node.rpc("getserviceinfo")
            assert_equal(info["node_key"], stakes[0].voting_key, f"node{node.index}'s helper key")
            wait_until(lambda: node.rpc("getserviceinfo")["votes_signed"] >= 1, what=f"node{node.index} to sign")

        # Blocks mined on either node carry both nodes' votes on their parents, and only
        # votes of the four stakes.
        all_stakes = {(s.txid, s.index) for s in net.stakes}
        for miner in (b, a, b, a):
            parent = miner.rpc("getbestblockhash")
            self.wait_for_pooled_votes(net, miner, len(all_stakes))
            (block_id,) = net.mine(miner, 1)
            for node in net.nodes:
                block, votes = self.block_votes(node, block_id)
                assert_equal(block["previous_block_hash"], parent, "the mined block's parent")
                assert_true(all(v["block"] == parent and v["choice"] == 1 for v in votes),
                            f"votes in {block_id} accept its parent: {votes}")
                got = {(v["stake_txid"], v["stake_index"]) for v in votes}
                assert_equal(got, all_stakes, f"the stakes voting in {block_id} on node{node.index}")

        # Carried: exactly the node's own votes found in the active chain.
        for node, stakes in signers.items():
            own = self.own_votes_in_chain(node, stakes)
            assert_true(own >= 8, f"node{node.index}'s votes in the chain: {own}")
            wait_until(lambda: node.rpc("getserviceinfo")["votes_carried"] == own,
                       what=f"node{node.index}'s votes_carried to reach its {own} votes in the chain")
            info = node.rpc("getserviceinfo")
            assert_true(info["votes_signed"] >= info["votes_carried"],
                        f"node{node.index} signed no fewer votes than blocks carried: {info}")
            assert_true(info["carried_bp"] > 0, f"node{node.index}'s carried share: {info}")
            assert_true(info["connected_bp"] > 0, f"node{node.index} has been connected: {info}")

        # Killed and started again (it dials the other node at once), a helper node signs
        # again; its counters are its run's.
        # node0's pool holds node1's votes on the tip first: the new run signs them again
        # before it is back in session, and node0 would see those only at a rebroadcast.
        self.wait_for_pooled_votes(net, a, len(all_stakes))
        b.kill()
        restart_height = a.rpc("getblockcount")
        b.start(net.args_of(1))
        b.wait_started()
        net.wait_connected()
        net.wait_synced()
        info = b.rpc("getserviceinfo")
        # At most its two stakes' votes on the tip it stopped at, none carried yet.
        assert_true(info["votes_signed"] <= 2 and info["votes_carried"] == 0, f"a new run before a new block: {info}")
        net.mine(a, 2)
        own = self.own_votes_in_chain(b, signers[b], restart_height + 1)
        assert_true(own >= 2, f"node1's votes after its restart: {own}")
        wait_until(lambda: b.rpc("getserviceinfo")["votes_carried"] == own,
                   what=f"node1's votes_carried to reach its {own} votes since the restart")

        for node in net.nodes:
            assert_true("banning" not in node.stderr(), f"node{node.index} struck nobody: {node.stderr()}")
        for node in net.nodes:
            node.stop_and_check()


if __name__ == "__main__":
    ServiceNodeVotesTest().main()
