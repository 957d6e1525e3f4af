#!/usr/bin/env python3
"""The RPC cookie: 64 lower-case hex digits without a line end, owner-only, replacing a
stale one left by a node that didn't stop in order, and refused when another account owns
an existing one."""

import os
import re

from test_framework.framework import FunctionalTest
from test_framework.util import assert_equal, assert_true, file_mode


class CookieTest(FunctionalTest):
    def run_test(self):
        node = self.add_node()

        node.start()
        node.wait_started()
        cookie = node.read_cookie()
        assert_true(re.fullmatch(rb"[0-9a-f]{64}", cookie) is not None,
                    f"cookie is 64 lower-case hex digits, no line end: {cookie!r}")
        assert_equal(file_mode(node.cookie_path), 0o600, "cookie mode")
        assert_equal(os.stat(node.cookie_path).st_uid, os.getuid(), "cookie owner")

        # A node that is killed leaves its cookie; the next start replaces it.
        node.kill()
        assert_equal(node.read_cookie(), cookie, "the cookie left by a killed node")
        node.start()
        node.wait_started()
        assert_true(node.read_cookie() != cookie, "a stale cookie is replaced")
        assert_equal(node.stop(), 0, "exit code")

        # A cookie that is a link: the link is replaced, its target left alone.
        target = os.path.join(node.dir, "elsewhere")
        with open(target, "wb") as f:
            f.write(b"untouched")
        os.symlink(target, node.cookie_path)
        node.start()
        node.wait_started()
        assert_true(not os.path.islink(node.cookie_path), "the cookie is a file of its own")
        with open(target, "rb") as f:
            assert_equal(f.read(), b"untouched", "the link's target")
        assert_equal(node.stop(), 0, "exit code")

        if os.getuid() != 0:
            print("not root: the foreign-owner case is left out (giving a file away needs root)")
            return
        with open(node.cookie_path, "wb") as f:
            f.write(b"x")
        os.chown(node.cookie_path, 65534, 65534)
        code = node.run_to_end()
        assert_equal(code, 1, "exit code with a foreign cookie")
        err = node.stderr()
        assert_true(err.startswith(f"Error: writing {node.cookie_path}\n\nCaused by:\n    "
                                   f"{node.cookie_path} is owned by another account"),
                    f"the refusal names the cookie: {err!r}")


if __name__ == "__main__":
    CookieTest().main()
