#!/usr/bin/env python3
"""A node catching up on old blocks does not warn that block times trail real time. A holds
2,600 blocks stamped weeks ago; B syncs them from A while C, dialling B, follows it. Old
blocks trail real time by design while a node catches up, and their lags rise and fall with
the pace of the download: B, which has the proven headers ahead of its tip, must print
neither the warning nor its all-clear on the way to A's tip."""

import os
import subprocess

from test_framework.framework import FunctionalTest
from test_framework.p2p import status_args
from test_framework.util import assert_true, wait_until

TRAILING = "block times trail real time"
BACK = "block times are back in step"


class CatchUpClockTest(FunctionalTest):
    def chain_tool(self, *args):
        build = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(self.binary))))
        tool = os.path.join(build, "testing", "chain", "maker", "qmar-chain-tool")
        out = subprocess.run([tool] + list(args), check=True, capture_output=True, text=True, timeout=600)
        return dict(line.split(" ", 1) for line in out.stdout.splitlines())

    def started(self, node, *connect):
        args = status_args(node)
        for other in connect:
            args += ["--connect", f"127.0.0.1:{other.p2p_port}"]
        node.start(args)
        node.wait_started()
        node.wait_for_stdout(rf"P2P on 127\.0\.0\.1:{node.p2p_port}")
        return node

    def run_test(self):
        a = self.add_node()
        tip = self.chain_tool("make", a.datadir, "2600")["tip"]
        self.started(a)
        b = self.started(self.add_node(), a)
        c = self.started(self.add_node(), b)
        for node in (b, c):
            wait_until(lambda: node.rpc("getbestblockhash") == tip, 600, f"node{node.index} at A's tip")
        err = b.stderr()
        assert_true(TRAILING not in err and BACK not in err, f"B warned while catching up: {err}")
        for node in (c, b, a):
            node.stop_and_check()


if __name__ == "__main__":
    CatchUpClockTest().main()
