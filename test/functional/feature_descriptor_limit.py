#!/usr/bin/env python3
"""The limit on open files at start: a soft limit below what the node needs is raised toward
it (never past the hard limit); a hard limit below it has the node take fewer inbound
connections, saying so in one line, and the node runs and takes exactly that many; a limit
below the least it runs with refuses the start with a clear report."""

import errno
import socket

from test_framework.framework import FunctionalTest
from test_framework.util import assert_equal, assert_true, wait_until

FULL = 1536  # every connection, the store's table files and both RPC listeners
LEAST = 960  # eight inbound connections
TRIMMED = ("WARNING: the limit on open files is 1024, below the 1536 a full set of connections needs; "
           "accepting at most 24 inbound connections instead of 152\n")
# Raw connections that never say hello stay pending; three a /16 stay under the per-group
# cap of pending handshakes, so the node's inbound cap is what decides.
GROUPS = 9
PER_GROUP = 3


def open_files_limit(pid):
    with open(f"/proc/{pid}/limits") as f:
        for line in f:
            if line.startswith("Max open files"):
                soft, hard = line.split()[3:5]
                return int(soft), int(hard)
    raise AssertionError("no open-files line in /proc/{pid}/limits")


def closed_by_peer(s):
    try:
        return s.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b""
    except BlockingIOError:
        return False
    except OSError as e:
        return e.errno in (errno.ECONNRESET, errno.EPIPE)


class DescriptorLimitTest(FunctionalTest):
    def pending_connections_refused(self, node):
        """Opens GROUPS x PER_GROUP silent connections from distinct loopback /16s; returns how
        many the node closed at once."""
        sockets, refused = [], 0
        try:
            for g in range(GROUPS):
                for h in range(PER_GROUP):
                    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                    sockets.append(s)
                    s.bind((f"127.{10 + g}.0.{1 + h}", 0))
                    s.connect(("127.0.0.1", node.p2p_port))
                    # A refused one is closed at once, a taken one held for its handshake (10 s,
                    # well past this loop). The node takes connections in the order they came,
                    # so once the 25th is closed every one before it has been decided.
                    if len(sockets) > 24:
                        wait_until(lambda: closed_by_peer(s), timeout=30, what=f"connection {len(sockets)} refused")
            refused = sum(closed_by_peer(s) for s in sockets)
        finally:
            for s in sockets:
                s.close()
        return refused

    def run_test(self):
        # A soft limit below the need, a hard limit above it: raised to exactly the need.
        node = self.add_node()
        node.start(descriptor_limit=(256, 4096))
        node.wait_started()
        node.wait_for_rpc()
        assert_equal(open_files_limit(node.process.pid), (FULL, 4096), "the limit raised to what is needed")
        assert_true("open files" not in node.stderr(), f"nothing said: {node.stderr()!r}")
        node.stop_and_check()

        # Hard limit 1,024 (a common default): 24 inbound connections, said once.
        node.start(descriptor_limit=(1024, 1024))
        node.wait_started()
        node.wait_for_rpc()
        assert_equal(open_files_limit(node.process.pid), (1024, 1024), "the limit as it was")
        assert_equal(node.stderr().count("open files"), 1, "one line")
        assert_true(TRIMMED in node.stderr(), f"the line: {node.stderr()!r}")
        assert_equal(self.pending_connections_refused(node), GROUPS * PER_GROUP - 24, "refused past 24")
        address = self.miner("address", 1).strip()
        node.rpc("generatetoaddress", 20, address)
        assert_equal(node.rpc("getblockcount"), 20, "the node mines")
        node.stop_and_check()

        # Below the least: refused, before the chain is opened.
        node.start(descriptor_limit=(LEAST - 1, LEAST - 1))
        assert_equal(node.wait_exit(), 1, "exit code below the least")
        assert_equal(node.stderr(), f"Error: the limit on open files is {LEAST - 1}, below the {LEAST} this node "
                                    f"needs at the least; raise it (ulimit -n, or LimitNOFILE= for a service) to "
                                    f"{FULL} or more\n", "the report")
        # At the least, it runs.
        node.start(descriptor_limit=(LEAST, LEAST))
        node.wait_started()
        node.wait_for_rpc()
        node.stop_and_check()


if __name__ == "__main__":
    DescriptorLimitTest().main()
