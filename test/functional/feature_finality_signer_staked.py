#!/usr/bin/env python3
"""The finality signer on a staked regtest network of three nodes (each a helper node for
one of three stakes), node1 alone started with --finality-seed for its stake: its key line,
the watch, then "signing" and one "signed epoch N (source M)" line per epoch. Each vote
reaches the pool of the other node about to mine (node0 and node2 take turns) and is
carried by the chain exactly once. Killed with SIGKILL at the start of an epoch it has not
voted in, and started again inside it, the signer loads its record and watches again
first: its first vote is for a later epoch, and no node ever holds evidence against the
key. The same seed given to node2 as well is stopped by its watch, which sees node1's
votes: it never signs, and stays stopped after a SIGKILL."""

import json
import os
import re

from test_framework.framework import FunctionalTest
from test_framework.node import RpcError
from test_framework.p2p import wait_for_status
from test_framework.staking import StakedNetwork
from test_framework.util import assert_equal, assert_true, wait_until

EPOCH_BLOCKS = 5  # regtest's finality epoch
# Enough epochs for finality to switch on and for the longest watch (4 epochs with a vote
# due), with room to spare.
MAX_EPOCHS = 40


class FinalitySignerStakedTest(FunctionalTest):
    def run_test(self):
        net = StakedNetwork(self, nodes=3, stakes=3, helper_nodes=True,
                            node_args=lambda i: ["--finality-seed", self.net.stakes[1].seed_file] if i == 1 else [])
        self.net = net
        self.carried = {0: 0, 2: 0}  # attestations in the blocks each miner made
        self.fresh = set()  # miners started again since the last block
        net.start()
        a, b, c = net.nodes
        stake = net.stakes[1]

        m = b.wait_for_stdout(r"finality signer: key ([0-9a-f]{96}) \(record (.*)\)")
        assert_equal(m.group(1), stake.finality_key, "the key of the stake's seed")
        self.label = stake.finality_key[:16]
        record = m.group(2)
        assert_equal(record, os.path.join(b.datadir, f"finality-signer-{self.label}.json"), "the record's path")

        first = self.mine_until_signed(epochs=4)
        lines = self.signer_lines(b)
        watch = [i for i, l in enumerate(lines) if l.startswith("watching for this key signing elsewhere, until epoch ")]
        assert_true(watch and watch[0] < lines.index("signing"), f"the watch comes before signing: {lines}")
        signed = self.signed(b)
        epochs = [e for e, _ in signed]
        assert_equal(len(epochs), len(set(epochs)), f"one line per epoch: {signed}")
        assert_equal([e for e in epochs if e >= first], list(range(first, first + 4)), "a vote in every epoch")
        sources = [s for _, s in signed]
        assert_equal(sources, sorted(sources), f"sources never go back: {signed}")
        assert_true(all(s < e for e, s in signed), f"each source before its target: {signed}")

        # Killed at the start of an epoch, before its slot, and started again inside it.
        while a.rpc("getblockcount") % EPOCH_BLOCKS != 0 or sum(self.carried.values()) < len(self.all_signed(b)):
            self.mine_one()
        restart_epoch = a.rpc("getblockcount") // EPOCH_BLOCKS
        assert_true(restart_epoch not in self.epochs_signed(b), "no vote yet in the epoch of the restart")
        self.before_kill()
        b.kill()
        b.start(net.args_of(1))
        b.wait_started()
        assert_equal(b.wait_for_stdout(r"finality signer: key ([0-9a-f]{96}) \(record (.*)\)").group(2), record,
                     "the same record after the restart")
        wait_for_status(b, lambda s: any(not p["client"] for p in s["peers"]), "node1 back in session with node0")
        net.wait_synced()
        assert_equal(a.rpc("getblockcount") // EPOCH_BLOCKS, restart_epoch, "still the epoch of the restart")

        self.mine_until_signed(epochs=1)
        after = self.signed(b)  # this run's
        assert_true(after and after[0][0] > restart_epoch,
                    f"the first vote after the restart in epoch {restart_epoch}: {after}")
        assert_true(any(l.startswith("watching for this key") for l in self.signer_lines(b)),
                    "a new run watches first")
        assert_true(after[0][0] > max(epochs) and after[0][1] >= max(sources),
                    f"no vote after the restart below one before it: {signed} then {after}")

        # The same seed on node2 too: its watch sees node1's votes, it stops the key for good
        # and never signs, and the stop survives a SIGKILL.
        self.before_kill()
        c.kill()
        self.fresh.add(c)
        c.start(net.args_of(2) + ["--finality-seed", stake.seed_file])
        c.wait_started()
        twin_record = os.path.join(c.datadir, f"finality-signer-{self.label}.json")
        wait_for_status(c, lambda s: len([p for p in s["peers"] if not p["client"]]) >= 2, "node2 back with both")
        stop_line = (f"finality signer {self.label}: STOPPED: this finality key signed a vote somewhere else; "
                     "no more votes from here (signing twice would burn its stakes)")
        for _ in range(6 * EPOCH_BLOCKS):
            if stop_line in c.stderr().splitlines():
                break
            self.mine_one()
        assert_true(stop_line in c.stderr().splitlines(), f"node2 stopped the key: {self.signer_lines(c)}")
        self.mine_until_signed(epochs=1)
        with open(twin_record) as f:
            assert_equal(json.load(f)["stopped"], True, "the stop is in node2's record")
        self.before_kill()
        c.kill()
        self.fresh.add(c)
        c.start(net.args_of(2) + ["--finality-seed", stake.seed_file])
        c.wait_started()
        wait_for_status(c, lambda s: len([p for p in s["peers"] if not p["client"]]) >= 2, "node2 back with both")
        self.mine_until_signed(epochs=1)
        for run in (-2, -1):
            assert_equal(self.signed(c, run), [], "node2 never signs with the key")
        with open(twin_record) as f:
            assert_equal(json.load(f)["stopped"], True, "still stopped after the restart")

        # Every vote printed is carried by the chain exactly once.
        self.mine_one()
        self.mine_one()
        assert_equal(sum(self.carried.values()), len(self.all_signed(b)), "attestations carried and votes signed")
        assert_true(all(n > 0 for n in self.carried.values()), f"both other nodes' blocks carry votes: {self.carried}")
        for node in (a, c):
            assert_equal(self.template(node)["attestations"], 0, f"no vote left behind in node{node.index}'s pool")
        for node in net.nodes:
            assert_equal(self.template(node)["evidence"], [], f"no evidence against the key on node{node.index}")
            assert_true("banning" not in node.stderr(), f"node{node.index} struck nobody: {node.stderr()}")
        for run in range(len(b.runs)):
            assert_equal([l for l in b.stderr(run).splitlines() if "finality signer" in l], [], "no signer errors")
        for node in (c, b, a):
            node.stop_and_check()

    # The signer's lines.

    def signer_lines(self, node, run=-1):
        prefix = f"finality signer {self.label}: "
        return [l[len(prefix):] for l in node.stdout(run).splitlines() if l.startswith(prefix)]

    def signed(self, node, run=-1):
        out = []
        for line in self.signer_lines(node, run):
            m = re.fullmatch(r"signed epoch (\d+) \(source (\d+)\)", line)
            if m:
                out.append((int(m.group(1)), int(m.group(2))))
        return out

    def epochs_signed(self, node, run=-1):
        return [e for e, _ in self.signed(node, run)]

    def template(self, node):
        """The node's next block's contents, once its pool holds the votes on its tip."""
        def contents():
            try:
                return self.net.template_contents(node)
            except RpcError as e:
                if "waiting for stake votes" in e.error.get("message", ""):
                    return None
                raise
        return wait_until(contents, what=f"node{node.index}'s template")

    # Mining, paced by the signer.

    def all_signed(self, node):
        return [v for run in range(len(node.runs)) for v in self.signed(node, run)]

    def mine_one(self):
        """Mines one block, on node0 and node2 in turn. node1 is the only finality signer, so
        every attestation a block carries is one of its votes, come to the miner by relay:
        while a vote it printed is not carried yet, it must first be in the miner's pool."""
        a, b, c = self.net.nodes
        self.wait_for_epoch_vote()
        pending = len(self.all_signed(b)) > sum(self.carried.values())
        # A miner that has carried no vote yet mines every block until it does, so that both
        # are seen carrying one. Choosing it only while a vote is seen pending is not enough:
        # node1 looks every half second and hands its vote to the pools before it prints it,
        # so a vote often lands in the other miner's pool after the choice, while its block
        # still waits for its parent's stake votes, and that miner may carry every vote.
        idle = [m for m in (c, a) if m not in self.fresh and self.carried[m.index] == 0]
        miner = idle[0] if idle else (a, c)[a.rpc("getblockcount") % 2]
        if miner in self.fresh:
            miner = a
        if pending:
            wait_until(lambda: self.template(miner)["attestations"] >= 1,
                       what=f"node1's vote {self.all_signed(b)[-1]} in node{miner.index}'s pool")
        (block_id,) = self.net.mine(miner, 1)
        block = json.loads(self.miner("block-contents", a.rpc("getblock", block_id)["hex"]))
        self.carried[miner.index] += block["attestations"]
        self.fresh.clear()
        # node1 hands its vote to its pool before it prints the line.
        wait_until(lambda: sum(self.carried.values()) <= len(self.all_signed(b)),
                   what=f"block {block_id}: no more attestations carried ({self.carried}) than node1 printed votes")

    def wait_for_epoch_vote(self):
        """Once node1 signs, the last block of each epoch waits for its vote in that epoch: its
        slot is due by then at the latest. Mined past it first, node1's next look (every half
        second) finds the epoch over, and a twin's watch then sees an epoch with no vote."""
        a, b, _ = self.net.nodes
        height = a.rpc("getblockcount")
        epoch = height // EPOCH_BLOCKS
        if "signing" in self.signer_lines(b) and height % EPOCH_BLOCKS == EPOCH_BLOCKS - 1:
            wait_until(lambda: epoch in self.epochs_signed(b), what=f"node1 to sign epoch {epoch}")

    def before_kill(self):
        """Waits until node0's pool holds every stake's vote on the tip. A node started again
        signs the tip's votes at once, before it is back in session, and its peers would get
        them only with the next rebroadcast; node0 then mines without them. A miner started
        again has none of the others' votes on the tip, so the next block is node0's."""
        a = self.net.nodes[0]
        tip = a.rpc("getbestblockhash")
        wait_until(lambda: len([v for v in self.template(a)["votes"] if v["block"] == tip]) == len(self.net.stakes),
                   what="every stake's vote on the tip in node0's pool")

    def mine_until_signed(self, epochs):
        """Mines until node1 has signed `epochs` epochs in a row since it printed "signing";
        returns the first of them. Once it signs, the last block of each epoch waits for its
        vote: its slot is due by then at the latest."""
        a, b, _ = self.net.nodes
        first = None
        for _ in range(MAX_EPOCHS * EPOCH_BLOCKS):
            height = a.rpc("getblockcount")
            epoch = height // EPOCH_BLOCKS
            if "signing" in self.signer_lines(b) and height % EPOCH_BLOCKS == EPOCH_BLOCKS - 1:
                first = epoch if first is None else first
                wait_until(lambda: epoch in self.epochs_signed(b), what=f"node1 to sign epoch {epoch}")
                if epoch - first + 1 >= epochs:
                    return first
            self.mine_one()
        raise AssertionError(f"node1 signed no {epochs} epochs within {MAX_EPOCHS} epochs: {self.signer_lines(b)}")


if __name__ == "__main__":
    FinalitySignerStakedTest().main()
