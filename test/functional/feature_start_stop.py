#!/usr/bin/env python3
"""A node starts in a fresh data folder, prints its start lines, and stops in order on
SIGTERM and on SIGINT (Ctrl-C): exit code 0 and the cookie gone. A stop asked for while the
node is still starting is honoured as soon as it can wait."""

import os
import re
import signal

from test_framework.framework import FunctionalTest
from test_framework.util import assert_equal, assert_true, file_mode


class StartStopTest(FunctionalTest):
    def run_test(self):
        node = self.add_node()

        node.start()
        node.wait_started()
        lines = node.stdout().splitlines()
        assert_true(re.fullmatch(r"Quillmar regtest node, height 0, tip [0-9a-f]{64}", lines[0]) is not None,
                    f"the chain line comes first: {lines}")
        assert_true(re.fullmatch(r"node key (?:[0-9a-f]{8} ){7}[0-9a-f]{8}", lines[1]) is not None,
                    f"the node key follows: {lines}")
        assert_true(os.path.isdir(node.datadir), "the data folder exists")
        assert_equal(file_mode(node.datadir), 0o700, "data folder mode")
        assert_equal(file_mode(os.path.join(node.datadir, "node_key")), 0o600, "node key mode")
        assert_true(os.path.exists(node.cookie_path), ".cookie exists while the node runs")
        assert_true(os.path.isdir(os.path.join(node.datadir, "chain")), "the chain store exists")
        assert_equal(node.stop_and_check(signal.SIGTERM), 0, "height after SIGTERM")
        assert_equal(node.stderr(), "", "standard error of a plain start")

        node.start()
        node.wait_started()
        assert_equal(node.stop_and_check(signal.SIGINT), 0, "height after SIGINT (Ctrl-C)")

        # A signal that comes while the start is still going is not lost.
        node.start()
        node.send_signal(signal.SIGTERM)
        code = node.wait_exit()
        # The signal may even land before the handlers exist; then the default action ends
        # the process. Either way nothing hangs.
        assert_true(code in (0, -signal.SIGTERM), f"exit code {code} of an early stop")


if __name__ == "__main__":
    StartStopTest().main()
