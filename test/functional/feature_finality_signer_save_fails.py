#!/usr/bin/env python3
"""A finality signer whose record can't be saved signs nothing: on the staked regtest
network of three nodes, node1 signs every epoch until its record's temporary file can no
longer be made (a folder planted in its place). From then on every round reports the
failed save on standard error and no vote is signed, the record on disk stays as it was,
and after a SIGKILL and a start with the way cleared the signer watches again and signs
only later epochs: no node ever holds evidence against the key."""

import json
import os

from feature_finality_signer_staked import EPOCH_BLOCKS, FinalitySignerStakedTest
from test_framework.p2p import wait_for_status
from test_framework.staking import StakedNetwork
from test_framework.util import assert_equal, assert_true, wait_until

# Epochs mined while the record can't be saved: more than one slot of node1 falls in them.
BLOCKED_EPOCHS = 3


class FinalitySignerSaveFailsTest(FinalitySignerStakedTest):
    def run_test(self):
        net = StakedNetwork(self, nodes=3, stakes=3, helper_nodes=True,
                            node_args=lambda i: ["--finality-seed", self.net.stakes[1].seed_file] if i == 1 else [])
        self.net = net
        self.carried = {0: 0, 2: 0}
        self.fresh = set()
        self.blocked = False
        net.start()
        a, b, c = net.nodes
        stake = net.stakes[1]
        record = b.wait_for_stdout(r"finality signer: key [0-9a-f]{96} \(record (.*)\)").group(1)
        self.label = stake.finality_key[:16]

        self.mine_until_signed(epochs=2)
        before = self.all_signed(b)
        with open(record) as f:
            saved = json.load(f)

        # The save writes "<record>.new" first; a folder there makes every save fail.
        blocker = record + ".new"
        os.mkdir(blocker)
        self.blocked = True
        failure = f"finality signer {self.label}: creating {blocker}: File exists (os error 17)"
        start_height = a.rpc("getblockcount")
        while a.rpc("getblockcount") < start_height + BLOCKED_EPOCHS * EPOCH_BLOCKS:
            self.mine_one()
        wait_until(lambda: failure in b.stderr().splitlines(), what="node1 to report the failed save")
        assert_equal(self.all_signed(b), before, "no vote signed while the record can't be saved")
        with open(record) as f:
            assert_equal(json.load(f), saved, "the record on disk as it was before the failures")
        others = [l for l in b.stderr().splitlines() if "finality signer" in l and l != failure]
        assert_equal(others, [], "only the failed save is reported")
        assert_true(b.running(), "node1 keeps running")

        # Killed, and started again with the way cleared: the record it loads allows no vote
        # below one it signed; the new run watches before it signs.
        self.before_kill()
        b.kill()
        os.rmdir(blocker)
        self.blocked = False
        b.start(net.args_of(1))
        b.wait_started()
        wait_for_status(b, lambda s: any(not p["client"] for p in s["peers"]), "node1 back in session with node0")
        net.wait_synced()
        self.mine_until_signed(epochs=1)
        after = self.signed(b)
        assert_true(any(l.startswith("watching for this key") for l in self.signer_lines(b)),
                    "the new run watches first")
        assert_true(after[0][0] > max(e for e, _ in before), f"votes after the restart: {before} then {after}")

        self.mine_one()
        self.mine_one()
        assert_equal(sum(self.carried.values()), len(self.all_signed(b)), "attestations carried and votes signed")
        for node in net.nodes:
            assert_equal(self.template(node)["evidence"], [], f"no evidence against the key on node{node.index}")
        for node in (c, b, a):
            node.stop_and_check()

    def wait_for_epoch_vote(self):
        # While the record can't be saved no vote comes; the blocks don't wait for one.
        if not self.blocked:
            super().wait_for_epoch_vote()


if __name__ == "__main__":
    FinalitySignerSaveFailsTest().main()
