#!/usr/bin/env python3
"""A stop asked for by SIGTERM while the node rebuilds its chain from a store of the
previous format ends the process in order (exit code 0, a line that says so) without
finishing the rebuild and without starting its services (no RPC, no P2P listener), and the
next start rebuilds the whole chain."""

import signal

from test_framework.framework import FunctionalTest
from test_framework.util import assert_equal, assert_true

BLOCKS = 3000
# A whole rebuild of these blocks took 148 s on a machine with a load of 60 to 90: the waits
# for the rebuild's lines get most of the test's ten minutes, not the usual one.
REBUILD_TIMEOUT = 480


class StopDuringRebuildTest(FunctionalTest):
    def run_test(self):
        node = self.add_node()
        tip = self.chain_in_older_format(node, BLOCKS, 25)

        node.start()
        node.wait_for_stdout(r"rebuilding the chain from its own blocks: 1000 of 3000", timeout=REBUILD_TIMEOUT)
        node.send_signal(signal.SIGTERM)
        assert_equal(node.wait_exit(), 0, "exit code of a stop during the rebuild")
        out = node.stdout()
        assert_equal(out.splitlines()[-1], "the chain rebuild was stopped before it ended; the next start begins it again",
                     "the last line")
        assert_true(f"rebuilding the chain from its own blocks: {BLOCKS} of {BLOCKS}" not in out,
                    f"the rebuild ends at the stop: {out}")
        assert_true("RPC on" not in out and "P2P on" not in out, f"no service started after the stop: {out}")

        node.start()
        node.wait_started(timeout=REBUILD_TIMEOUT)
        node.wait_for_rpc()
        assert_equal(node.rpc("getblockcount"), BLOCKS, "height after the rebuild done again")
        assert_equal(node.rpc("getbestblockhash"), tip, "tip after the rebuild done again")
        node.stop_and_check()


if __name__ == "__main__":
    StopDuringRebuildTest().main()
