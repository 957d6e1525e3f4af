#!/usr/bin/env python3
"""The framework's waits say how long they waited in a form that reads right for short
waits too: a wait of a quarter second that times out says "250 ms", not "0 s"."""

from test_framework.framework import FunctionalTest
from test_framework.util import TestFailure, assert_equal, duration_text, wait_until


class WaitsTest(FunctionalTest):
    def run_test(self):
        for seconds, text in [(0.25, "250 ms"), (0.0004, "0 ms"), (0.9996, "1 s"), (1, "1 s"),
                              (1.5, "1.5 s"), (2.75, "2.8 s"), (60, "60 s"), (60.0, "60 s")]:
            assert_equal(duration_text(seconds), text, f"the text of {seconds} s")

        try:
            wait_until(lambda: False, timeout=0.25, what="nothing")
            raise AssertionError("a condition never met must time out")
        except TestFailure as e:
            assert_equal(str(e), "timed out after 250 ms waiting for nothing", "the time-out's text")
        calls = []
        assert_equal(wait_until(lambda: calls.append(1) or len(calls) >= 3, timeout=60, what="three calls"), True,
                     "the predicate's value")

        # A node that outlives a short wait for its end is reported in the same form.
        node = self.add_node()
        node.start()
        try:
            node.wait_exit(timeout=0.3)
            raise AssertionError("a running node must outlive the wait")
        except TestFailure as e:
            assert_equal(str(e), "node0 did not end within 300 ms", "the process wait's text")
        assert_equal(node.stop(), 0, "the node's exit code")


if __name__ == "__main__":
    WaitsTest().main()
