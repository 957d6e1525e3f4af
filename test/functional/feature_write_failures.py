#!/usr/bin/env python3
"""A node whose disk writes start failing (here: a file-size limit, so a write past it fails
with EFBIG as on a full disk) reports the failure to the caller; its chain store then takes
no more writes, so the node stops by itself in order and says why (or survives a SIGKILL at
that moment), and a start without the limit finds every block it acknowledged and goes on
from there. A start whose store can't be written fails with the store's error, never by a
signal."""

import os
import re
import signal

from test_framework.framework import FunctionalTest
from test_framework.node import RpcError
from test_framework.util import assert_equal, assert_true, wait_until

# Small enough that the chain store's log passes it within a few hundred blocks, large enough
# for the start itself (key, cookie, the store's first files).
FILE_SIZE_LIMIT = 400_000
# Limits met during the start, and whether the start must get through: the first two stop
# the store's first files, which fails the start with the store's error; the last one only
# stops the store's diagnostic log, which must not matter to the node.
START_LIMITS = ((300, False), (1_000, False), (60_000, True))
STORE_STOP = re.compile(
    r"stopping the node: the chain store takes no more writes \(IO error: While appending to file: .*: File too "
    r"large\); make room on the disk \(or mend it\) and start the node again\n"
    r"Error: the node stopped because the chain store takes no more writes \(.*\); make room on the disk \(or mend "
    r"it\) and start the node again\n")
START_FAILURE = re.compile(r"Error: storage error: IO error: While appending to file: .*: File too large\n")
# Blocks asked for before a test gives up waiting for the first failed write.
MOST_BLOCKS = 5_000


class WriteFailuresTest(FunctionalTest):
    def mine_until_refused(self, node, address):
        """Mines in small steps until a call fails; returns (acknowledged height, error)."""
        acked = node.rpc("getblockcount")
        while acked < MOST_BLOCKS:
            try:
                node.rpc("generatetoaddress", 10, address)
            except RpcError as e:
                return acked, e.error
            acked = node.rpc("getblockcount")
        raise AssertionError(f"no write failed within {MOST_BLOCKS} blocks")

    def starts_under_limits(self):
        for limit, runs in START_LIMITS:
            node = self.add_node()
            node.start(file_size_limit=limit)
            wait_until(lambda: not node.running() or "RPC on" in node.stdout(), what=f"the start under {limit} bytes")
            if runs:
                assert_true(node.running(), f"the node runs under {limit} bytes: exit {node.process.poll()}")
                node.stop_and_check()
            else:
                assert_equal(node.wait_exit(), 1, f"exit code of the start under {limit} bytes")
                assert_true(START_FAILURE.fullmatch(node.stderr()), f"the report under {limit} bytes: {node.stderr()!r}")
            # The same folder without the limit: a whole start.
            node.start()
            node.wait_started()
            node.stop_and_check()

    def run_test(self):
        self.starts_under_limits()
        address = self.miner("address", 1)
        node = self.add_node()
        # The store takes no more writes after a failed write of its log, even once the disk
        # has room: the node stops by itself, in order and saying why; or it is killed right
        # at the failure.
        for how in ("stops by itself", "SIGKILL"):
            node.start(file_size_limit=FILE_SIZE_LIMIT)
            node.wait_started()
            node.wait_for_rpc()
            acked, error = self.mine_until_refused(node, address)
            assert_true(error["message"].startswith("storage error: ") and "File too large" in error["message"],
                        f"the failed write is reported to the caller ({how}): {error}")
            if how == "SIGKILL":
                node.send_signal(signal.SIGKILL)
                # It may have ended by itself first.
                assert_true(node.wait_exit() in (1, -signal.SIGKILL), f"exit ({how})")
            else:
                assert_equal(node.wait_exit(), 1, f"exit code of the stop for the store ({how})")
                assert_true(STORE_STOP.fullmatch(node.stderr()), f"the report ({how}): {node.stderr()!r}")
                m = re.fullmatch(r"stopped at height (\d+)", node.stdout().splitlines()[-1])
                assert_true(m and int(m.group(1)) >= acked, f"the stopped-at line ({how}): {node.stdout()[-200:]!r}")
                assert_true(not os.path.exists(node.cookie_path), f"an orderly stop removes the cookie ({how})")

            node.start()
            node.wait_started()
            restarted, _ = node.wait_for_chain_line()
            assert_true(restarted >= acked, f"height after the restart ({how}): {restarted}, acknowledged {acked}")
            node.wait_for_rpc()
            node.rpc("generatetoaddress", 1, address)
            assert_equal(node.rpc("getblockcount"), restarted + 1, f"mining goes on after the restart ({how})")
            node.stop_and_check()

if __name__ == "__main__":
    WriteFailuresTest().main()
