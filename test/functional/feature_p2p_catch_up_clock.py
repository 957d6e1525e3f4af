#!/usr/bin/env python3
"""A node catching up on old blocks does not warn that block times trail real time. A holds
2,600 blocks stamped weeks ago; B syncs them from A while C, dialling B, follows it. Old
blocks trail real time by design while a node catches up, and their lags rise and fall with
the pace of the download: B, which has the proven headers ahead of its tip, must print
neither the warning nor its all-clear on the way to A's tip."""


from test_framework.framework import FunctionalTest
from test_framework.p2p import start_connected
from test_framework.util import assert_true, wait_until

TRAILING = "block times trail real time"
BACK = "block times are back in step"


class CatchUpClockTest(FunctionalTest):
    def run_test(self):
        a = self.add_node()
        tip = self.chain_tool("make", a.datadir, "2600")["tip"]
        start_connected(a)
        b = start_connected(self.add_node(), a)
        c = start_connected(self.add_node(), b)
        for node in (b, c):
            wait_until(lambda: node.rpc("getbestblockhash") == tip, 600, f"node{node.index} at A's tip")
        err = b.stderr()
        assert_true(TRAILING not in err and BACK not in err, f"B warned while catching up: {err}")
        for node in (c, b, a):
            node.stop_and_check()


if __name__ == "__main__":
    CatchUpClockTest().main()
