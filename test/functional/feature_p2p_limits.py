#!/usr/bin/env python3
"""Connection limits a peer meets: the 17th inbound connection from one address is refused
at once, and so is a 5th handshake pending from one /16; a banned address is closed before
its handshake while its neighbour still gets in. Each misbehaving peer dials from a loopback
address of its own."""

from test_framework.framework import FunctionalTest
from test_framework.p2p import TestPeer, idle, status_args, wait_for_status
from test_framework.util import assert_equal


class P2PLimitsTest(FunctionalTest):
    def run_test(self):
        node = self.add_node()
        node.start(status_args(node) + ["--test-ban", "127.0.0.9"])
        node.wait_started()
        node.wait_for_stdout(r"P2P on .*")

        # Sixteen sessions from 127.0.0.2 fill its address's slots; the 17th is cut off.
        held = TestPeer(self, node, "sessions", "--count", "17", "--seconds", "600", source="127.0.0.2")
        assert_equal(held.next_line(), "registered 16 refused 1", "sessions from one address")
        wait_for_status(node, lambda s: s["slots"]["inbound"] == 16 and len(s["peers"]) == 16, "16 registered")

        # Four pending handshakes from 127.0/16 are held, the fifth is closed at once.
        pending = TestPeer(self, node, "pending", "--count", "5", source="127.0.0.3")
        assert_equal(pending.finish(), ["open 4 closed 1"], "pending handshakes from one /16")

        # The banned address is closed before any handshake; another address gets in.
        banned = TestPeer(self, node, "banned", source="127.0.0.9")
        assert_equal(banned.finish(), ["closed before handshake"], "the banned address")
        # (as a client: the six nodes from 127.0/16 fill its group's node places)
        other = TestPeer(self, node, "session", "--client", "--seconds", "1", source="127.0.0.10")
        lines = other.finish()
        assert_equal(lines[0], "registered", "an address that is not banned")

        held.kill()
        wait_for_status(node, idle, "every connection gone")
        node.stop_and_check()


if __name__ == "__main__":
    P2PLimitsTest().main()
