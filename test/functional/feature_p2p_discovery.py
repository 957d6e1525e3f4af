#!/usr/bin/env python3
"""Discovery through address gossip: A dials D (its --connect peer), so D is a good address
in A's book. G, given only --connect A, asks A for addresses when it connects, learns D and
its discovery thread dials D. At the stop G saves its book in peers.dat; a restarted G
loads it again, and a damaged peers.dat is set aside with a warning."""

import os
import re

from test_framework.framework import FunctionalTest
from test_framework.p2p import status_args, wait_for_status
from test_framework.util import assert_true


def has_outbound(address):
    return lambda s: any(p["address"] == address and not p["inbound"] for p in s["peers"])


class P2PDiscoveryTest(FunctionalTest):
    def run_test(self):
        d = self.add_node()
        a = self.add_node()
        g = self.add_node()
        d.start(status_args(d))
        d.wait_started()
        d.wait_for_stdout(rf"P2P on 127\.0\.0\.1:{d.p2p_port}")
        a.start(status_args(a) + ["--connect", f"127.0.0.1:{d.p2p_port}"])
        a.wait_started()
        a.wait_for_stdout(rf"P2P on 127\.0\.0\.1:{a.p2p_port}")
        wait_for_status(a, has_outbound(f"127.0.0.1:{d.p2p_port}"), "A dialled D")

        g.start(status_args(g) + ["--connect", f"127.0.0.1:{a.p2p_port}"])
        g.wait_started()
        wait_for_status(g, has_outbound(f"127.0.0.1:{a.p2p_port}"), "G connected to A")
        wait_for_status(g, has_outbound(f"127.0.0.1:{d.p2p_port}"), "G found and dialled D", timeout=90)

        g.stop_and_check()
        peers_dat = os.path.join(g.dir, "data", "peers.dat")
        with open(peers_dat, "rb") as f:
            saved = f.read()
        assert_true(saved.startswith(b"QAB2") and len(saved) > 40, f"peers.dat holds entries: {saved[:48]!r}")

        # A damaged book is set aside, never fatal.
        with open(peers_dat, "wb") as f:
            f.write(saved[:-3])
        g.start(status_args(g) + ["--connect", f"127.0.0.1:{a.p2p_port}"])
        g.wait_started()
        g.wait_for_stderr("WARNING: " + re.escape(peers_dat) + r" is damaged; moved it to .*peers\.dat\.bad and starting without it")
        assert_true(os.path.exists(peers_dat + ".bad"), "the damaged file was kept")
        wait_for_status(g, has_outbound(f"127.0.0.1:{a.p2p_port}"), "G connected to A again")
        g.stop_and_check()
        a.stop_and_check()
        d.stop_and_check()


if __name__ == "__main__":
    P2PDiscoveryTest().main()
