"""The base of every functional test: a temporary folder, the nodes in it, and a report of
every node's output when the test fails."""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import traceback

from .node import TestNode

SKIP_EXIT_CODE = 77


class SkipTest(Exception):
    pass


class FunctionalTest:
    """Subclasses write `run_test(self)`; they make nodes with `add_node()`."""

    def __init__(self):
        self.nodes = []
        self.binary = None
        self.test_peer_binary = None
        self.tmpdir = None

    def add_node(self, network="regtest"):
        node = TestNode(len(self.nodes), self.binary, self.tmpdir, network)
        self.nodes.append(node)
        return node

    def run_test(self):
        raise NotImplementedError

    def chain_in_older_format(self, node, blocks, store_format):
        """Starts `node`, mines `blocks` blocks, stops it and marks its chain store as of
        `store_format`, so that its next start rebuilds the chain from its own blocks.
        Returns the tip."""
        node.start()
        node.wait_started()
        node.wait_for_rpc()
        address = self.miner("address", 1)
        for _ in range(blocks // 1000):
            node.rpc("generatetoaddress", 1000, address)
        if blocks % 1000:
            node.rpc("generatetoaddress", blocks % 1000, address)
        tip = node.rpc("getbestblockhash")
        node.stop_and_check()
        tool = os.path.join(os.path.dirname(self.binary), "..", "..", "chain", "qmar_chain_tests")
        env = dict(os.environ, QMAR_STORE_TOOL_PATH=os.path.join(node.datadir, "chain"),
                   QMAR_STORE_TOOL_FORMAT=str(store_format))
        subprocess.run([tool, "--gtest_filter=StoreFormatTool.SetFormat"], check=True, env=env,
                       capture_output=True, timeout=120)
        return tip

    def miner(self, *args):
        """Runs qmar-test-miner (beside qmar-node's build folder, or $QMAR_TEST_MINER): test
        keys' addresses, signed payments, solved blocks. Returns its standard output."""
        tool = os.environ.get("QMAR_TEST_MINER") or os.path.join(
            os.path.dirname(self.binary), "..", "..", "templates", "tool", "qmar-test-miner")
        return subprocess.run([tool, *map(str, args)], check=True, capture_output=True, text=True,
                              timeout=300).stdout.strip()

    def chain_tool(self, *args):
        """Runs qmar-chain-tool (built beside the node: build/testing/chain/maker/ next to
        build/node/main/app/); returns its "key value" lines as a dict."""
        build = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(self.binary))))
        tool = os.path.join(build, "testing", "chain", "maker", "qmar-chain-tool")
        out = subprocess.run([tool, *map(str, args)], check=True, capture_output=True, text=True, timeout=600)
        return dict(line.split(" ", 1) for line in out.stdout.splitlines())

    def main(self):
        parser = argparse.ArgumentParser(description=self.__doc__)
        parser.add_argument("--qmar-node", default=os.environ.get("QMAR_NODE"),
                            help="the qmar-node binary (default: $QMAR_NODE)")
        parser.add_argument("--test-peer", default=os.environ.get("QMAR_TEST_PEER"),
                            help="the qmar-test-peer binary (default: $QMAR_TEST_PEER)")
        parser.add_argument("--keep-tmpdir", action="store_true",
                            help="keep the temporary folder even when the test passes")
        options = parser.parse_args()
        if not options.qmar_node:
            parser.error("no qmar-node binary given (--qmar-node or QMAR_NODE)")
        self.binary = os.path.abspath(options.qmar_node)
        if options.test_peer:
            self.test_peer_binary = os.path.abspath(options.test_peer)
        self.tmpdir = tempfile.mkdtemp(prefix=f"qmar-{type(self).__name__}-")
        name = os.path.basename(sys.argv[0])

        status = "passed"
        try:
            self.run_test()
        except SkipTest as e:
            status = "skipped"
            print(f"{name}: skipped: {e}")
        except BaseException:
            status = "failed"
            traceback.print_exc()
        finally:
            for node in self.nodes:
                try:
                    node.kill()
                except Exception:
                    traceback.print_exc()

        if status == "failed":
            for node in self.nodes:
                print(node.describe())
            print(f"{name}: failed; the nodes' folders are kept in {self.tmpdir}")
            sys.exit(1)
        if options.keep_tmpdir:
            print(f"{name}: the nodes' folders are in {self.tmpdir}")
        else:
            shutil.rmtree(self.tmpdir, ignore_errors=True)
        if status == "skipped":
            sys.exit(SKIP_EXIT_CODE)
        print(f"{name}: passed")
        sys.exit(0)
