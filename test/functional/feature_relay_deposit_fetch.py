#!/usr/bin/env python3
"""The chat relay's story with a real peer: a mailbox envelope posted with a stamp of the
bits the relay asks (18 by default) is stored; its owner fetches it with a proof bound to
that very connection, and the same proof on a second connection fetches nothing. A room
post whose signature fails gets outcome 9 and is not stored. After a kill, the envelope is
still in relay.db. A node without --relay says it runs none."""

import os
import sqlite3

from test_framework.framework import FunctionalTest
from test_framework.p2p import TestPeer
from test_framework.util import assert_equal


class RelayDepositFetchTest(FunctionalTest):
    def run_test(self):
        node = self.add_node()
        node.start(["--relay"])
        node.wait_for_stdout(r"P2P on .*")
        lines = TestPeer(self, node, "relay").finish()
        assert_equal(lines, ["registered", "status 18", "posted 0", "fetched 1", "registered",
                             "other connection fetched 0", "room post 9", "room holds 0"], "the story")

        # Acknowledged means stored: it survives a kill.
        node.kill()
        db = sqlite3.connect(f"file:{os.path.join(node.datadir, 'relay.db')}?mode=ro", uri=True)
        try:
            assert_equal(db.execute("SELECT COUNT(*), SUM(size) FROM items").fetchone(), (1, 700),
                         "rows after the kill")
        finally:
            db.close()

        plain = self.add_node()
        plain.start()
        plain.wait_for_stdout(r"P2P on .*")
        assert_equal(TestPeer(self, plain, "relay").finish(), ["registered", "no relay"], "a node without a relay")
        plain.stop_and_check()


if __name__ == "__main__":
    RelayDepositFetchTest().main()
