#!/usr/bin/env python3
"""A node killed with SIGKILL while a longer branch handed in by submitblock takes its own
blocks off the active chain ends, after the restart and the rest of the branch, in the same
state as the node that mined that branch: same tip, totals, fund balances, coins and stakes."""

import random
import signal
import threading
import time

from test_framework.framework import FunctionalTest
from test_framework.util import assert_equal, assert_true

ROUNDS = 10


def compare(a, b, addresses):
    assert_equal(a.rpc("getbestblockhash"), b.rpc("getbestblockhash"), "tip")
    ia, ib = a.rpc("getblockchaininfo"), b.rpc("getblockchaininfo")
    for key in ("height", "minted_units", "staking_reserve_units", "chain_work", "final_height"):
        assert_equal(ia[key], ib[key], key)
    assert_equal(a.rpc("getfundinfo"), b.rpc("getfundinfo"), "fund info")
    for addr in addresses:
        assert_equal(a.rpc("listunspent", addr), b.rpc("listunspent", addr), "coins of " + addr)
    assert_equal(a.rpc("getstakeinfo"), b.rpc("getstakeinfo"), "stake info")


class KillDuringReorgTest(FunctionalTest):
    def run_test(self):
        mine_a = self.miner("address", 1)
        mine_b = self.miner("address", 2)
        a = self.add_node()
        b = self.add_node()
        for n in (a, b):
            n.start()
            n.wait_started()
            n.wait_for_rpc()
        rng = random.Random(0xC0FFEE)
        for _ in range(ROUNDS):
            # A mines a short branch of its own on the common tip; B a longer one.
            a.rpc("generatetoaddress", rng.randint(3, 12), mine_a)
            ids = b.rpc("generatetoaddress", rng.randint(15, 40), mine_b)
            blocks = [b.rpc("getblock", i)["hex"] for i in ids]

            def feed():
                # Ends at the kill: a refused block is fine, a node that went away ends the feed.
                for hexed in blocks:
                    try:
                        a.rpc("submitblock", hexed)
                    except Exception as e:
                        if "connect" in str(e).lower() or "refused" in str(e).lower() or "reset" in str(e).lower():
                            return

            t = threading.Thread(target=feed)
            t.start()
            time.sleep(rng.uniform(0.0, 0.4))
            a.process.send_signal(signal.SIGKILL)
            a.wait_exit()
            t.join()
            a.start()
            a.wait_started()
            a.wait_for_rpc()
            for hexed in blocks:
                try:
                    a.rpc("submitblock", hexed)
                except Exception:
                    pass
            compare(a, b, (mine_a, mine_b))
        print("height", b.rpc("getblockcount"))
        a.stop_and_check()
        b.stop_and_check()


if __name__ == "__main__":
    KillDuringReorgTest().main()
