#!/usr/bin/env python3
"""What block votes from a peer cost it, on a staked network of three nodes and 27 stakes
(so the tip's committee has 27 seats, 5 open at once and one more every 30 s): 21 invalid
votes (broken signatures, stakes outside the committee) ban the peer and 20 do not; valid
votes from seats the committee has not opened yet are refused without a strike; and node C,
whose clock runs 700 s ahead so that the tip's whole committee is open to it, pools the votes
of seats 26 and 27 too, and relays them to A and B, which do not strike it for them."""

import time

from test_framework.framework import FunctionalTest
from test_framework.p2p import read_status
from test_framework.staking import StakedNetwork, send_messages
from test_framework.util import assert_equal, assert_true

STAKES = 27
AHEAD = 700  # seconds: 5 + 700 / 30 = 28 seats, more than the 27 stakes
STEP = 30    # the committee's growth step, seconds per seat
NOT_A_STAKE = "5e" * 32


def pooled(node):
    return {(v["stake_txid"], v["stake_index"]) for v in node.rpc("getpooledvotes")["votes"]}


class VotesPeerStrikesTest(FunctionalTest):
    def run_test(self):
        net = StakedNetwork(self, nodes=3, stakes=STAKES, voters=3,
                            node_args=lambda i: ["--test-clock-ahead", str(AHEAD)] if i == 2 else []).start()
        a, b, c = net.nodes
        tip = net.wait_synced()
        tip_time = a.rpc("getblock", tip)["time"]
        every = {(s.txid, s.index) for s in net.stakes}

        good = [net.vote_message(s, tip) for s in net.stakes]
        broken = [net.vote_message(net.stakes[i % STAKES], tip, broken=True) for i in range(11)]
        outsiders = [self.miner("vote", 1, NOT_A_STAKE, i, tip, 1) for i in range(10)]
        bad = broken + outsiders

        def open_seats(clock_ahead=0):
            return min(STAKES, 5 + max(0, int(time.time()) + clock_ahead - tip_time) // STEP)

        # (node, source, lines, answer)
        cases = [
            (b, "127.0.0.3", bad, "banned"),
            (b, "127.0.0.4", bad[:20], "dropped"),
            # Every stake's vote: the seats not open yet are refused, but never counted.
            (b, "127.0.0.5", good + bad[:20], "dropped"),
            (c, "127.0.0.6", good + bad[:20], "dropped"),
        ]
        for node, source, lines, answer in cases:
            fewest = open_seats()
            got = send_messages(self, node, lines, source=source)
            assert_equal(got, answer, f"node{node.index}'s answer to {len(lines)} votes from {source}")
            if node is b and lines[0] == good[0]:
                held = pooled(b)
                assert_true(held <= every and fewest <= len(held) <= open_seats(),
                            f"B pools the open seats' votes only: {len(held)} of {fewest}..{open_seats()}")
        assert_equal(pooled(c), every, "C pools the votes of all 27 seats")

        # A and B took from C what their committees open, and kept their sessions with C.
        for node in (a, b):
            held = pooled(node)
            assert_true(held < every and len(held) <= open_seats(), f"node{node.index} pools {len(held)} votes")
            peers = [p for p in read_status(node)["peers"] if not p["client"] and p["address"].startswith("127.0.0.1:")]
            assert_equal(len(peers), 2, f"node{node.index}'s sessions with the other two nodes")
        bans = [line for n in net.nodes for line in n.stderr().splitlines() if line.startswith("banning")]
        assert_equal(len(bans), 1, f"one ban in all: {bans}")
        assert_true(bans[0].startswith("banning 127.0.0.3") and "too many invalid votes" in bans[0], bans[0])
        assert_true(bans[0] in b.stderr(), "B banned the peer")

        # The clock hook is regtest's alone.
        other = self.add_node("testnet")
        code = other.run_to_end(["--no-discovery", "--no-listen", "--test-clock-ahead", str(AHEAD)])
        assert_equal((code, other.stderr()), (1, "Error: --test-clock-ahead is for regtest only\n"),
                     "--test-clock-ahead on testnet")


if __name__ == "__main__":
    VotesPeerStrikesTest().main()
