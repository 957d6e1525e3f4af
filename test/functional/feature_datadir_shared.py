#!/usr/bin/env python3
"""A second node started on a data folder that a running node uses is refused with exit
code 1 and a clear error, touches neither the key nor the cookie, and the first node runs
on undisturbed."""

import os

from test_framework.framework import FunctionalTest
from test_framework.util import assert_equal, assert_true, read_bytes


class DataFolderSharedTest(FunctionalTest):
    def run_test(self):
        first = self.add_node()
        first.start()
        key = first.wait_started()
        cookie = first.read_cookie()
        key_file = read_bytes(os.path.join(first.datadir, "node_key"))

        second = self.add_node()
        second.datadir = first.datadir
        code = second.run_to_end()
        assert_equal(code, 1, "exit code of the second node")
        assert_equal(second.stderr(),
                     f"Error: the data folder {first.datadir} is in use by another node; stop that "
                     "node first, or choose another folder with --datadir\n", "the second node's report")
        assert_equal(second.stdout(), "", "the second node opened no chain and read no key")

        assert_true(first.running(), "the first node keeps running")
        assert_equal(first.read_cookie(), cookie, "the first node's cookie")
        assert_equal(read_bytes(os.path.join(first.datadir, "node_key")), key_file, "the key file")
        first.stop_and_check()

        # A node killed outright leaves its lock file, but not its lock.
        first.start()
        first.wait_started()
        first.kill()
        assert_true(os.path.exists(os.path.join(first.datadir, ".lock")), "the lock file stays")

        # Once the folder is free again, it starts as the same node.
        second.start()
        assert_equal(second.wait_started(), key, "node key after the first node stopped")
        second.stop_and_check()


if __name__ == "__main__":
    DataFolderSharedTest().main()
