#!/usr/bin/env python3
"""A node syncing from one quiet peer gets through blocks it had to put off. A's chain holds
two blocks merged-mined under Monero seeds new to the chain, 130 blocks apart. C, fetching
A's chain, may build the RandomX cache of one new seed a minute, so it puts off the second
block of the two, asks for it again a minute later and takes it then. A mines nothing more
and announces nothing, yet C must go on to A's tip, well before a download stall (five
minutes) could restart its sync."""

import hashlib
import time

from test_framework.framework import FunctionalTest
from test_framework.p2p import status_args
from test_framework.p2pool import P2PoolClient, chain_id, grind, solution
from test_framework.util import assert_equal, assert_true, free_port, wait_until

MONERO_HEIGHT = 3_000_000
SEED_LEARNED = "the template was built for another Monero seed; the next one uses this seed"
# The minute C waits before it asks for the block again, and time to take the rest.
PROMPT_SECONDS = 150


class SyncNewSeedsTest(FunctionalTest):
    def merged_block(self, node, port, address, seed, monero_height, source):
        """A tip merged-mined under a Monero seed the chain does not know yet: the first share
        teaches A the seed, the second wins under the template built with it."""
        p2pool = P2PoolClient(port, source=source)
        params = {"address": address, "height": monero_height}
        template = p2pool.result("merge_mining_get_aux_block", params)
        first = grind(self.binary, template["aux_hash"], chain_id("regtest"), seed, template["aux_diff"],
                      monero_height)
        assert_equal(p2pool.error("merge_mining_submit_solution", solution(template, first)), SEED_LEARNED,
                     "a share under a new seed")
        learned = p2pool.result("merge_mining_get_aux_block", {**params, "aux_hash": template["aux_hash"]})
        won = grind(self.binary, learned["aux_hash"], chain_id("regtest"), seed, learned["aux_diff"], monero_height)
        assert_equal(p2pool.result("merge_mining_submit_solution", solution(learned, won)), {"status": "accepted"},
                     "a share under the learned seed")
        tip = node.rpc("getblock", node.rpc("getbestblockhash"))
        assert_equal((tip["algo"], tip["extra"]), (2, seed), "a tip keyed by the new seed")

    def run_test(self):
        a = self.add_node()
        port = free_port()
        a.start(status_args(a) + ["--merge-mining-rpc", f"127.0.0.1:{port}"])
        a.wait_started()
        a.wait_for_stdout(rf"P2P on 127\.0\.0\.1:{a.p2p_port}")
        address = self.miner("address", 1)
        a.rpc("generatetoaddress", 10, address)
        self.merged_block(a, port, address, hashlib.sha256(b"first new seed").hexdigest(), MONERO_HEIGHT,
                          "127.0.0.2")
        # A later Monero seed is taken once the chain's last one is 129 blocks old.
        a.rpc("generatetoaddress", 130, address)
        self.merged_block(a, port, address, hashlib.sha256(b"second new seed").hexdigest(), MONERO_HEIGHT + 2048,
                          "127.0.0.3")
        a.rpc("generatetoaddress", 20, address)
        tip = a.rpc("getbestblockhash")
        height = a.rpc("getblockcount")

        c = self.add_node()
        c.start(status_args(c) + ["--connect", f"127.0.0.1:{a.p2p_port}"])
        c.wait_started()
        started = time.monotonic()
        wait_until(lambda: c.rpc("getblockcount") >= height - 20, 120, "C at the second new seed's block")
        wait_until(lambda: c.rpc("getbestblockhash") == tip, 400, "C at A's tip")
        took = time.monotonic() - started
        assert_true(took <= PROMPT_SECONDS, f"C reached A's tip {took:.0f} s after it started")
        for node in (c, a):
            assert_true("banning" not in node.stderr(), f"node{node.index} banned nobody: {node.stderr()}")
            node.stop_and_check()


if __name__ == "__main__":
    SyncNewSeedsTest().main()
