#!/usr/bin/env python3
"""A peer that stops reading while the node relays to it is closed once a relayed frame would
take its send queue past 12 MiB, and only that peer: a test peer feeds the node 112 blocks
(the last fans coinbases out into small outputs), a second one stops reading, a third keeps
reading, and a client hands the node about 20 MB of payments. The node logs why it closed
the stuck peer; the reading peer gets every payment, and the stuck one gets less than all."""

import re
import time

from test_framework.framework import FunctionalTest, SkipTest
from test_framework.p2p import TestPeer, start_node_fed_large_blocks, wait_for_status
from test_framework.util import assert_equal, assert_true

# 19.8 MB, within the pool's 20 MB: the 12 MiB of the queue, and room for the 4 MiB or so
# that the kernel's buffers take off it before the stuck writer blocks.
PAYMENTS = 225
PAYMENT_SIZE = 88_000


def has_peer_from(ip):
    return lambda s: any(p["address"].startswith(ip + ":") for p in s["peers"])


def kernel_buffers():
    """The most one stuck loopback connection's buffers may take off the node's queue: the
    sender's largest send buffer and the receiver's first receive buffer."""
    try:
        with open("/proc/sys/net/ipv4/tcp_wmem") as f:
            send = int(f.read().split()[2])
        with open("/proc/sys/net/ipv4/tcp_rmem") as f:
            receive = int(f.read().split()[1])
    except (OSError, ValueError, IndexError):
        return 4_194_304 + 131_072
    return send + receive


class P2PRelayOverflowTest(FunctionalTest):
    def run_test(self):
        # 12 MiB in the queue, the kernel's share and a writer's gathered write must stay
        # within what the payments relay.
        if 12_582_912 + kernel_buffers() + 262_076 + PAYMENT_SIZE > PAYMENTS * PAYMENT_SIZE:
            raise SkipTest(f"this kernel's TCP buffers ({kernel_buffers()} bytes) could take in most of the "
                           f"{PAYMENTS * PAYMENT_SIZE} bytes the pool can hold")
        node = start_node_fed_large_blocks(self)

        stuck = TestPeer(self, node, "stop-reading", source="127.0.0.3")
        reader = TestPeer(self, node, "watch", source="127.0.0.4")
        for p in (stuck, reader):
            assert_equal(p.next_line(), "registered", f"the {p.cmd[-1]} peer's session")
        wait_for_status(node, lambda s: has_peer_from("127.0.0.3")(s) and has_peer_from("127.0.0.4")(s),
                        "both peers registered")

        start = time.monotonic()
        payer = TestPeer(self, node, "wide-payments", "--count", str(PAYMENTS), "--size", str(PAYMENT_SIZE),
                         "--number", "2", source="127.0.0.5")  # and 127.0.0.6
        lines = payer.finish(timeout=120)
        words = lines[-1].split()
        assert_equal(words[:2], ["sent", str(PAYMENTS)], f"the payer: {lines}")
        digest = words[3]
        assert_equal(len(node.rpc("getrawmempool")), PAYMENTS, "every payment in the pool")

        # The queue limit, not the write deadline (30 s and more), closed the stuck peer.
        line = node.wait_for_stderr(r"closing the connection to 127\.0\.0\.3:\d+: its send queue would pass 12 MiB")
        wait_for_status(node, lambda s: not has_peer_from("127.0.0.3")(s), "the stuck peer gone")
        elapsed = time.monotonic() - start
        assert_true(elapsed < 30, f"the stuck peer was closed after {elapsed:.0f} s, by its deadline, not its queue")
        status = wait_for_status(node, has_peer_from("127.0.0.4"), "the reading peer still there")
        assert_true(not has_peer_from("127.0.0.3")(status), "only the stuck peer was closed")
        assert_equal(len(re.findall("closing the connection to", node.stderr())), 1, "one peer closed for its queue")

        reader.tell()
        got = reader.finish(timeout=60)
        assert_equal(got[-2], f"transactions {PAYMENTS} digest {digest}", "the reading peer got every payment")

        stuck.tell()
        late = stuck.finish(timeout=120)
        m = re.fullmatch(r"transactions (\d+) then closed", late[-1])
        assert_true(m is not None, f"the stuck peer's stream ended: {late}")
        assert_true(int(m.group(1)) < PAYMENTS, f"the stuck peer got less than all: {late}")
        node.stop_and_check()


if __name__ == "__main__":
    P2PRelayOverflowTest().main()
