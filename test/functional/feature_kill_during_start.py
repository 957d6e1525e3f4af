#!/usr/bin/env python3
"""A node killed with SIGKILL at any moment of its start (while it makes its data folder,
its key, its store) starts cleanly the next time, and from its first complete start on
keeps one identity."""

import random
import signal
import time

from test_framework.framework import FunctionalTest
from test_framework.util import assert_equal

KILLS = 12


class KillDuringStartTest(FunctionalTest):
    def run_test(self):
        node = self.add_node()
        rng = random.Random(0x51ED)
        for _ in range(KILLS):
            node.start()
            # Spread the kills over the start; some land before it begins, some after it
            # finished, most in between.
            time.sleep(rng.uniform(0.0, 0.05))
            node.process.send_signal(signal.SIGKILL)
            code = node.wait_exit()
            assert_equal(code, -signal.SIGKILL, "exit code of a killed start")

        node.start()
        key = node.wait_started()
        assert_equal(node.stop(), 0, "exit code of the start after the kills")
        node.start()
        assert_equal(node.wait_started(), key, "node key on the next start")
        assert_equal(node.stop(), 0, "exit code of the last start")


if __name__ == "__main__":
    KillDuringStartTest().main()
