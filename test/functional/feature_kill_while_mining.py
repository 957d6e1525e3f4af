#!/usr/bin/env python3
"""A node killed with SIGKILL while it adds blocks keeps every block it acknowledged, and
its coins, totals and stakes after the restart equal those of a node that was fed the same
blocks without a crash."""

import random
import signal
import threading
import time

from test_framework.framework import FunctionalTest
from test_framework.util import assert_equal, assert_true

ROUNDS = 8


class KillWhileMiningTest(FunctionalTest):
    def run_test(self):
        address = self.miner("address", 1)
        other = self.miner("address", 2)
        node = self.add_node()
        rng = random.Random(0x5EED)
        acked = 0
        for _ in range(ROUNDS):
            node.start()
            node.wait_started()
            node.wait_for_rpc()
            assert_true(node.rpc("getblockcount") >= acked, "height kept over the kill")
            done = threading.Event()
            heights = []

            def mine():
                try:
                    while not done.is_set():
                        ids = node.rpc("generatetoaddress", 1, address if rng.random() < 0.5 else other)
                        heights.append(len(ids))
                except Exception:
                    pass

            t = threading.Thread(target=mine)
            t.start()
            time.sleep(rng.uniform(0.3, 1.5))
            node.process.send_signal(signal.SIGKILL)
            node.wait_exit()
            done.set()
            t.join()
            acked += sum(heights)
        node.start()
        node.wait_started()
        node.wait_for_rpc()
        height = node.rpc("getblockcount")
        assert_true(height >= acked, f"height {height} below the {acked} acknowledged blocks")

        # An oracle fed the same blocks without a kill.
        fresh = self.add_node()
        fresh.start()
        fresh.wait_started()
        fresh.wait_for_rpc()
        for h in range(1, height + 1):
            block = node.rpc("getblock", node.rpc("getblockhash", h))
            fresh.rpc("submitblock", block["hex"])
        assert_equal(fresh.rpc("getbestblockhash"), node.rpc("getbestblockhash"), "same tip")
        a, b = node.rpc("getblockchaininfo"), fresh.rpc("getblockchaininfo")
        for key in ("minted_units", "staking_reserve_units", "chain_work", "final_height"):
            assert_equal(a[key], b[key], key)
        assert_equal(node.rpc("getfundinfo"), fresh.rpc("getfundinfo"), "fund info")
        for addr in (address, other):
            assert_equal(node.rpc("listunspent", addr), fresh.rpc("listunspent", addr), "coins of " + addr)
        assert_equal(node.rpc("getstakeinfo"), fresh.rpc("getstakeinfo"), "stake info")
        print("height", height, "acked", acked)
        node.stop_and_check()
        fresh.stop_and_check()


if __name__ == "__main__":
    KillWhileMiningTest().main()
