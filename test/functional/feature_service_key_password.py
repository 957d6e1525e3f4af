#!/usr/bin/env python3
"""With --service-node, the key file's password leaves the node's environment, and its
bytes are overwritten where the process's environment block keeps them, not only unlinked
from the table (which /proc/<pid>/environ would still show)."""

import os

from test_framework.framework import FunctionalTest
from test_framework.util import assert_true

SECRET = "correct-horse-battery-staple-5150"


class ServiceKeyPasswordTest(FunctionalTest):
    def run_test(self):
        node = self.add_node()
        key_file = os.path.join(node.dir, "helper.key")
        with open(key_file, "w") as f:
            f.write("11" * 32 + "\n")
        os.chmod(key_file, 0o600)

        node.start(["--service-node", key_file], env={"QMAR_SERVICE_KEY_PASSWORD": SECRET})
        node.wait_started()
        with open(f"/proc/{node.process.pid}/environ", "rb") as f:
            block = f.read()
        assert_true(SECRET.encode() not in block, "the password is gone from the environment block")
        assert_true(b"QMAR_SERVICE_KEY_PASSWORD=" + SECRET.encode() not in block, "no entry holds it")
        node.stop()

        # Without --service-node the variable is not the node's business.
        node.start(env={"QMAR_SERVICE_KEY_PASSWORD": SECRET})
        node.wait_started()
        with open(f"/proc/{node.process.pid}/environ", "rb") as f:
            assert_true(SECRET.encode() in f.read(), "left alone without --service-node")
        node.stop()


if __name__ == "__main__":
    ServiceKeyPasswordTest().main()
