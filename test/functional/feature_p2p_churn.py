#!/usr/bin/env python3
"""A hundred test peers connect and disconnect in a loop for a minute. Afterwards the node
holds no more threads, descriptors or connection slots than before they came."""

from test_framework.framework import FunctionalTest
from test_framework.p2p import TestPeer, descriptor_count, idle, status_args, thread_count, wait_for_status
from test_framework.util import assert_true, wait_until


class P2PChurnTest(FunctionalTest):
    def run_test(self):
        node = self.add_node()
        node.start(status_args(node))
        node.wait_started()
        node.wait_for_stdout(r"P2P on .*")
        pid = node.process.pid
        wait_for_status(node, idle, "a quiet start")
        threads_before = thread_count(pid)
        fds_before = descriptor_count(pid)

        churn = TestPeer(self, node, "churn", "--count", "100", "--seconds", "60", source=None)
        lines = churn.finish(timeout=180)
        sessions, refused = int(lines[-1].split()[1]), int(lines[-1].split()[3])
        assert_true(sessions >= 200, f"the peers got in often enough to matter: {lines[-1]}")

        wait_for_status(node, idle, "every connection and slot gone", timeout=60)
        # Session and writer threads end soon after their connection; allow them a moment.
        wait_until(lambda: thread_count(pid) <= threads_before, 60,
                   f"the thread count back to {threads_before} (now {thread_count(pid)})")
        wait_until(lambda: descriptor_count(pid) <= fds_before, 60,
                   f"the descriptor count back to {fds_before} (now {descriptor_count(pid)})")
        print(f"churn: {sessions} sessions, {refused} refused; threads {threads_before}, "
              f"descriptors {fds_before} before and after")
        node.stop_and_check()


if __name__ == "__main__":
    P2PChurnTest().main()
