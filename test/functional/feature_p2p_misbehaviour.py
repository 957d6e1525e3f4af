#!/usr/bin/env python3
"""Peers that break the rules: a block that breaks a rule bans its sender for 10 minutes, one
whose proof of work fails for 24 hours, each with its log line; every message kind sent
malformed, and every other case of the test peer's table, gets its answer (dropped, closed or
banned), and the node goes on serving."""

from test_framework.framework import FunctionalTest
from test_framework.p2p import TestPeer, status_args
from test_framework.util import assert_equal, assert_true


class P2PMisbehaviourTest(FunctionalTest):
    def run_test(self):
        node = self.add_node()
        node.start(status_args(node))
        node.wait_started()
        node.wait_for_stdout(r"P2P on .*")

        invalid = TestPeer(self, node, "bad-block", "--kind", "invalid", source="127.0.0.3")
        assert_equal(invalid.finish(), ["banned"], "a block that breaks a rule")
        node.wait_for_stderr(r"banning 127\.0\.0\.3:\d+ for 10 minutes: it sent an invalid block")
        bad_work = TestPeer(self, node, "bad-block", "--kind", "bad-work", source="127.0.0.4")
        assert_equal(bad_work.finish(), ["banned"], "a block whose work fails")
        node.wait_for_stderr(r"banning 127\.0\.0\.4:\d+ for 24 hours: it sent a block whose proof of work failed")

        table = TestPeer(self, node, "misbehave", source="127.0.1.1")
        lines = table.finish(timeout=300)
        assert_true(lines[-1].startswith("all ") and lines[-1].endswith(" as expected"),
                    "the misbehaviour table:\n" + "\n".join(lines))
        assert_true(any(l == "malformed Block: closed" for l in lines), "a malformed block ends the session")

        assert_equal(node.rpc("getblockcount"), 0, "no bad block got in")
        node.stop_and_check()


if __name__ == "__main__":
    P2PMisbehaviourTest().main()
