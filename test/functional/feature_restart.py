#!/usr/bin/env python3
"""A node restarted on the same data folder keeps its identity key and its chain (height
and tip), and draws a new RPC token at every start."""

from test_framework.framework import FunctionalTest
from test_framework.util import assert_equal, assert_true


class RestartTest(FunctionalTest):
    def run_test(self):
        node = self.add_node()

        node.start()
        first_key = node.wait_started()
        first_chain = node.wait_for_chain_line()
        first_cookie = node.read_cookie()
        node.stop_and_check()

        node.start()
        second_key = node.wait_started()
        second_chain = node.wait_for_chain_line()
        second_cookie = node.read_cookie()
        node.stop_and_check()

        assert_equal(second_key, first_key, "node key after a restart")
        assert_equal(second_chain, first_chain, "height and tip after a restart")
        assert_true(second_cookie != first_cookie, "the RPC token is new at every start")

        # Another folder is another node.
        other = self.add_node()
        other.start()
        other_key = other.wait_started()
        assert_equal(other.wait_for_chain_line(), first_chain, "another folder starts from the same genesis")
        other.stop_and_check()
        assert_true(other_key != first_key, "a second data folder has its own key")


if __name__ == "__main__":
    RestartTest().main()
