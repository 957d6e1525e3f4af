#!/usr/bin/env python3
"""The merge-mining listener off the loopback address: refused at start unless
--merge-mining-insecure is given, and then served to callers from other addresses with a
warning at start. Runs in a network namespace of its own (its only interface is its own
loopback device, which also carries 10.55.0.1), so nothing is reachable from outside; it is
skipped where the system does not let it make one."""

import os
import subprocess
import sys

from test_framework.framework import FunctionalTest, SKIP_EXIT_CODE
from test_framework.p2pool import P2PoolClient, chain_id
from test_framework.util import assert_equal, assert_true, free_port

INSIDE = "QMAR_TEST_IN_NETNS"
OUTSIDE_ADDRESS = "10.55.0.1"


def enter_namespace():
    """Runs this script again inside a new user and network namespace; never returns."""
    try:
        probe = subprocess.run(["unshare", "-rn", "true"], capture_output=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        probe = None
    if probe is None or probe.returncode != 0:
        print(f"{os.path.basename(__file__)}: skipped: no network namespace can be made here")
        sys.exit(SKIP_EXIT_CODE)
    env = dict(os.environ, **{INSIDE: "1"})
    sys.exit(subprocess.run(["unshare", "-rn", sys.executable, os.path.abspath(__file__), *sys.argv[1:]],
                            env=env).returncode)


def prepare_interfaces():
    for command in (["ip", "link", "set", "lo", "up"],
                    ["ip", "addr", "add", f"{OUTSIDE_ADDRESS}/32", "dev", "lo"]):
        subprocess.run(command, check=True, timeout=30)


class P2PoolInsecureTest(FunctionalTest):
    def run_test(self):
        prepare_interfaces()
        port = free_port()
        listen = f"{OUTSIDE_ADDRESS}:{port}"

        refused = self.add_node()
        assert_equal(refused.run_to_end(["--merge-mining-rpc", listen]), 1, "exit code without the switch")
        assert_equal(refused.stderr(), (
            f"Error: --merge-mining-rpc {listen} would serve merge mining to other machines without any "
            "token: anyone who can reach it could fetch templates and submit solutions. Use a loopback "
            f"address such as 127.0.0.1:{port} (with an SSH tunnel or a firewall rule if P2Pool runs "
            "elsewhere), or add --merge-mining-insecure to accept that.\n"), "the refusal")

        node = self.add_node()
        node.start(["--merge-mining-rpc", listen, "--merge-mining-insecure"])
        node.wait_for_stdout(rf"Merge mining for P2Pool on {OUTSIDE_ADDRESS}:{port} \(no token\)")
        node.wait_for_stderr(
            rf"WARNING: the merge-mining listener on {OUTSIDE_ADDRESS}:{port} is reachable from other machines "
            r"and takes no token \(--merge-mining-insecure\)\. Anyone who can reach it can fetch block templates "
            r"and submit solutions\. Limit it to P2Pool's machine with a firewall\.")
        node.wait_for_rpc()
        # A caller from another machine's address gets everything a local P2Pool gets.
        remote = P2PoolClient(port, host=OUTSIDE_ADDRESS, source=OUTSIDE_ADDRESS)
        assert_equal(remote.result("merge_mining_get_chain_id")["chain_id"], chain_id("regtest"), "the chain id")
        template = remote.result("merge_mining_get_aux_block", {"address": self.miner("address", 1), "height": 1})
        assert_true(template["aux_blob"] == template["aux_hash"], "a template for the remote caller")
        node.stop_and_check()


if __name__ == "__main__":
    if os.environ.get(INSIDE) != "1":
        enter_namespace()
    P2PoolInsecureTest().main()
