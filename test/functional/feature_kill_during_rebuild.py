#!/usr/bin/env python3
"""A node killed with SIGKILL while it rebuilds its chain from a store of the previous
format comes back, on the next start, on the whole chain it had: no block of its own is
left behind in the folder it set aside."""

import os
import signal

from test_framework.framework import FunctionalTest
from test_framework.util import assert_equal, assert_true

BLOCKS = 3000
# A whole rebuild of these blocks took 148 s on a machine with a load of 60 to 90: the waits
# for the rebuild's lines get most of the test's ten minutes, not the usual one.
REBUILD_TIMEOUT = 480


class KillDuringRebuildTest(FunctionalTest):
    def run_test(self):
        node = self.add_node()
        tip = self.chain_in_older_format(node, BLOCKS, 25)

        node.start()
        node.wait_for_stdout(r"rebuilding the chain from its own blocks: 1000 of 3000", timeout=REBUILD_TIMEOUT)
        node.process.send_signal(signal.SIGKILL)
        node.wait_exit()

        node.start()
        node.wait_started(timeout=REBUILD_TIMEOUT)
        node.wait_for_rpc()
        kept = [n for n in os.listdir(node.datadir) if n.startswith("chain.format-25-")]
        print("folders set aside:", kept, "height after the restart:", node.rpc("getblockcount"))
        assert_equal(node.rpc("getblockcount"), BLOCKS, "height after a rebuild cut short by a kill")
        assert_equal(node.rpc("getbestblockhash"), tip, "tip after a rebuild cut short by a kill")
        node.stop_and_check()


if __name__ == "__main__":
    KillDuringRebuildTest().main()
