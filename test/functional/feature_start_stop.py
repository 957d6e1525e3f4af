#!/usr/bin/env python3
"""A node starts in a fresh data folder, prints its start lines, and stops in order on
SIGTERM and on SIGINT (Ctrl-C): exit code 0 and the cookie gone. A stop asked for while the
node is still starting is honoured as soon as it can wait."""

import os
import signal

from test_framework.framework import FunctionalTest
from test_framework.util import assert_equal, assert_true, file_mode


class StartStopTest(FunctionalTest):
    def run_test(self):
        node = self.add_node()

        node.start()
        node.wait_started()
        assert_true(os.path.isdir(node.datadir), "the data folder exists")
        assert_equal(file_mode(node.datadir), 0o700, "data folder mode")
        assert_equal(file_mode(os.path.join(node.datadir, "node_key")), 0o600, "node key mode")
        assert_true(os.path.exists(node.cookie_path), ".cookie exists while the node runs")
        assert_equal(node.stop(signal.SIGTERM), 0, "exit code after SIGTERM")
        assert_true(not os.path.exists(node.cookie_path), ".cookie is gone after the stop")
        assert_equal(node.stderr(), "", "standard error of a plain start")

        node.start()
        node.wait_started()
        assert_equal(node.stop(signal.SIGINT), 0, "exit code after SIGINT")
        assert_true(not os.path.exists(node.cookie_path), ".cookie is gone after Ctrl-C")

        # A signal that comes while the start is still going is not lost.
        node.start()
        node.send_signal(signal.SIGTERM)
        code = node.wait_exit()
        # The signal may even land before the handlers exist; then the default action ends
        # the process. Either way nothing hangs.
        assert_true(code in (0, -signal.SIGTERM), f"exit code {code} of an early stop")


if __name__ == "__main__":
    StartStopTest().main()
