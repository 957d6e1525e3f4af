#!/usr/bin/env python3
"""A node stopped while its dials are still connecting: a kept peer of --connect and an
addnode call, both to loopback listeners that never answer (their queues are full, so the
system drops every further SYN). The stop ends both dials at once instead of at their 10 s
connect time-out: the process ends promptly with exit code 0, no thread left behind, and the
addnode caller has its answer."""

import socket
import threading
import time

from test_framework.framework import FunctionalTest
from test_framework.node import RpcError
from test_framework.p2p import status_args, wait_for_status
from test_framework.util import assert_equal, assert_true

# A dial's connect time-out is 10 s; the stop must not wait for it.
PROMPT_SECONDS = 5


class NeverAnswers:
    """A loopback listener that never accepts, with its queue filled, so that a further
    connection attempt hangs in its handshake."""

    def __init__(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(0)
        self.port = self.listener.getsockname()[1]
        self.queued = []
        for _ in range(16):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.settimeout(0.3)
            try:
                s.connect(("127.0.0.1", self.port))
            except (socket.timeout, TimeoutError):
                s.close()
                return
            self.queued.append(s)
        raise AssertionError("the listener's queue never filled")

    def close(self):
        for s in self.queued:
            s.close()
        self.listener.close()


class StopWhileDiallingTest(FunctionalTest):
    def run_test(self):
        kept = NeverAnswers()
        added = NeverAnswers()
        node = self.add_node()
        node.start(status_args(node) + ["--no-discovery", "--connect", f"127.0.0.1:{kept.port}"])
        node.wait_started()
        # The kept peer's dial holds an outbound slot while it connects.
        wait_for_status(node, lambda s: s["slots"]["outbound"] == 1, "the kept peer's dial under way")

        answer = {}

        def add_node():
            try:
                answer["result"] = node.rpc("addnode", f"127.0.0.1:{added.port}", timeout=60)
            except RpcError as e:
                answer["error"] = e.error
            except Exception as e:  # noqa: BLE001 - reported below
                answer["failure"] = repr(e)

        caller = threading.Thread(target=add_node)
        caller.start()
        wait_for_status(node, lambda s: s["slots"]["outbound"] == 2, "the addnode call's dial under way")

        started = time.monotonic()
        assert_equal(node.stop(), 0, "exit code of the stop")
        took = time.monotonic() - started
        assert_true(took < PROMPT_SECONDS, f"the stop took {took:.1f} s")
        assert_true("threads still running" not in node.stderr(), f"a thread outlived the stop: {node.stderr()}")
        caller.join(30)
        assert_true(not caller.is_alive(), "the addnode call was answered")
        assert_true("error" in answer, f"the addnode call ended without its connection: {answer}")
        assert_equal(answer["error"]["message"], "connection abandoned", "the addnode call's answer")

        kept.close()
        added.close()


if __name__ == "__main__":
    StopWhileDiallingTest().main()
