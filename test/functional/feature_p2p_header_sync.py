#!/usr/bin/env python3
"""Headers-first sync between real nodes. A fresh node E catches up with A, 2,600 blocks
ahead (headers, then the same headers with their proofs, then blocks in batches), and ends
with A's coins, stakes and delegation records byte for byte. A node on a 10-block branch
of its own switches to A's heavier chain. E syncs from A and B at once, B going silent
half-way, and still reaches the tip."""

import signal

from test_framework.framework import FunctionalTest
from test_framework.p2p import start_connected, wait_for_status
from test_framework.util import assert_equal, assert_true, wait_until

BLOCKS = 2600
SYNC_TIMEOUT = 300


def peak_resident_mib(node):
    with open(f"/proc/{node.process.pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    raise AssertionError("no VmHWM line")


class HeaderSyncTest(FunctionalTest):
    def run_test(self):
        a = self.add_node()
        made = self.chain_tool("make", a.datadir, str(BLOCKS))
        assert_equal(made["height"], str(BLOCKS), "A's chain")
        tip = made["tip"]
        start_connected(a)
        assert_equal(a.rpc("getblockcount"), BLOCKS, "A's height")

        # A fresh node catches up.
        e = start_connected(self.add_node(), a)
        wait_until(lambda: e.rpc("getbestblockhash") == tip, SYNC_TIMEOUT, "E at A's tip")
        assert_equal(e.rpc("getblockcount"), BLOCKS, "E's height")
        peak = peak_resident_mib(e)
        print(f"E's peak resident memory during the sync: {peak:.0f} MiB")
        assert_true(peak < 1024, f"E stayed under 1 GiB resident: {peak:.0f} MiB")

        # A node on a branch of its own from height 5 (10 blocks) takes A's heavier chain.
        f = self.add_node()
        own = self.chain_tool("make", f.datadir, "15", "--fork-at", "5")
        assert_true(own["tip"] != tip, "F has a branch of its own")
        start_connected(f, a)
        wait_until(lambda: f.rpc("getbestblockhash") == tip, SYNC_TIMEOUT, "F switched to A's chain")

        # Two peers, one of which goes silent half-way.
        b = self.add_node()
        self.chain_tool("make", b.datadir, str(BLOCKS))
        start_connected(b)
        g = start_connected(self.add_node(), a, b)
        wait_for_status(g, lambda s: len(s["peers"]) == 2, "G has both peers")
        wait_until(lambda: g.rpc("getblockcount") >= 600, SYNC_TIMEOUT, "G half-way")
        b.send_signal(signal.SIGSTOP)
        try:
            wait_until(lambda: g.rpc("getbestblockhash") == tip, SYNC_TIMEOUT, "G at the tip without B")
        finally:
            b.send_signal(signal.SIGCONT)

        for node in (a, e, f, g):
            assert_true("banning" not in node.stderr(), f"node{node.index} banned nobody: {node.stderr()}")
        for node in (g, b, f, e, a):
            node.stop_and_check()

        # The same state, byte for byte, on every node that synced.
        want = self.chain_tool("digest", a.datadir)
        for node in (e, f, g):
            got = self.chain_tool("digest", node.datadir)
            for column in ("tip", "utxo", "stakes", "delegation"):
                assert_equal(got[column], want[column], f"node{node.index}'s {column}")


if __name__ == "__main__":
    HeaderSyncTest().main()
