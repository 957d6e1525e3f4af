#!/usr/bin/env python3
"""Two nodes connect: B, started with --connect to A, and A register each other (B as A's
inbound peer, A as B's outbound peer, both at protocol 31), and a kept peer that is lost is
dialled again. A node that dials its own listening address ends that connection quietly."""

from test_framework.framework import FunctionalTest
from test_framework.p2p import idle, start_pair, status_args, wait_for_status
from test_framework.util import assert_equal, assert_true


class P2PConnectTest(FunctionalTest):
    def run_test(self):
        a, b = start_pair(self)

        at_a = wait_for_status(a, lambda s: len(s["peers"]) == 1, "B registered")["peers"][0]
        at_b = wait_for_status(b, lambda s: len(s["peers"]) == 1, "A registered")["peers"][0]
        assert_true(at_a["inbound"], f"A sees B inbound: {at_a}")
        assert_true(not at_b["inbound"], f"B sees A outbound: {at_b}")
        assert_equal(at_a["protocol"], 31, "protocol at A")
        assert_equal(at_b["protocol"], 31, "protocol at B")
        assert_equal(at_b["address"], f"127.0.0.1:{a.p2p_port}", "B's peer address")
        assert_equal(at_a["id"], 1, "the first peer's id")
        assert_true(not at_a["client"] and not at_b["client"], "both are full nodes")
        b.wait_for_stderr(rf"kept peer 127\.0\.0\.1:{a.p2p_port}: connected")

        # A goes away: B notices the loss, and dials again when A is back.
        a.stop_and_check()
        b.wait_for_stderr(rf"kept peer 127\.0\.0\.1:{a.p2p_port}: lost, redialling in \d+ s")
        a.start(status_args(a))
        a.wait_started()
        wait_for_status(a, lambda s: len(s["peers"]) == 1, "B registered again", timeout=90)
        b.stop_and_check()
        wait_for_status(a, idle, "A idle after B stopped")
        a.stop_and_check()

        # A node that dials itself: the dialling side sees its own key and ends quietly,
        # the accepting side then finds no hello; neither registers a peer.
        c = self.add_node()
        c.start(status_args(c) + ["--connect", f"127.0.0.1:{c.p2p_port}"])
        c.wait_started()
        c.wait_for_stdout(rf"P2P on 127\.0\.0\.1:{c.p2p_port}")
        wait_for_status(c, lambda s: s["slots"] is not None, "the first status")
        # Watch a few status writes while the first dial comes and goes.
        seen = []
        wait_for_status(c, lambda s: (seen.append(s) or len(seen) > 15) and idle(s), "a quiet self-dial")
        assert_true(all(not s["peers"] for s in seen), f"no peer was registered: {seen}")
        assert_equal([l for l in c.stderr().splitlines() if not l.startswith("kept peer ")], [],
                     "c's standard error")
        c.stop_and_check()


if __name__ == "__main__":
    P2PConnectTest().main()
