#!/usr/bin/env python3
"""A node started with --service-node: its key file read in both forms (the encrypted one
written by an independent program, testdata/node_key/make_files.py), the key it announces,
the warning for a key file others can read, the start refusals with their reports, and the
staking and helper-node queries of a running node."""

import json
import os
import select
import shutil
import signal
import termios

from test_framework.framework import FunctionalTest
from test_framework.node import RpcError
from test_framework.util import assert_equal, assert_true, wait_until

TESTDATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testdata", "node_key")
PLAIN_KEY = "1f" + "33" * 31


def expect_rpc_error(node, method, params, code, message):
    try:
        node.rpc(method, *params)
    except RpcError as e:
        assert_equal(e.error, {"code": code, "message": message}, f"error of {method} {params}")
        return
    raise AssertionError(f"{method} {params} succeeded")


PROMPT = b"Password for the helper node's key file: "


class Terminal:
    """A pseudo-terminal for a node's standard input: what the node shows on it gathers in
    `seen`."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        self.seen = b""

    def read(self, wait):
        """Takes in what the node showed within `wait` seconds; whether it showed anything."""
        ready, _, _ = select.select([self.master], [], [], wait)
        if ready:
            self.seen += os.read(self.master, 1024)
        return bool(ready)

    def wait_for_prompt(self, node):
        def prompted():
            self.read(0.1)
            return PROMPT in self.seen or not node.running()

        wait_until(prompted, what="the password prompt on the terminal")
        assert_true(PROMPT in self.seen, f"the prompt: {self.seen!r}")

    def close(self):
        os.close(self.master)
        os.close(self.slave)


class ServiceNodeTest(FunctionalTest):
    def run_test(self):
        # The password reaches a node only where a case puts it.
        os.environ.pop("QMAR_SERVICE_KEY_PASSWORD", None)
        with open(os.path.join(TESTDATA, "files.json")) as f:
            self.manifest = json.load(f)
        self.encrypted_with_environment()
        self.encrypted_from_the_console()
        self.interrupted_at_the_prompt()
        self.refusals()
        self.plain_key_and_queries()

    def copy_key(self, node, name, mode=0o600):
        path = os.path.join(node.dir, name)
        shutil.copyfile(os.path.join(TESTDATA, name), path)
        os.chmod(path, mode)
        return path

    def encrypted_with_environment(self):
        entry = next(e for e in self.manifest["encrypted"] if e["file"] == "regtest-four-lanes.key")
        node = self.add_node()
        key_file = self.copy_key(node, entry["file"])
        node.start(["--service-node", key_file], env={"QMAR_SERVICE_KEY_PASSWORD": entry["password"]})
        node.wait_started()
        node.wait_for_stdout(f"helper node: key {entry['public_key']}")
        assert_true("WARNING: the helper node's key file" not in node.stderr(), "no warning for a private file")
        info = node.rpc("getserviceinfo")
        assert_equal(info["node_key"], entry["public_key"], "the signer's key")
        with open(f"/proc/{node.process.pid}/environ", "rb") as f:
            assert_true(entry["password"].encode() not in f.read(), "the password left the environment")
        node.stop_and_check()

    def encrypted_from_the_console(self):
        """Standard input a terminal and no password in the environment: the node asks on the
        terminal, reads the line without echoing it, and opens the file with it."""
        entry = next(e for e in self.manifest["encrypted"] if e["file"] == "regtest-four-lanes.key")
        node = self.add_node()
        key_file = self.copy_key(node, entry["file"])
        terminal = Terminal()
        try:
            node.start(["--service-node", key_file], stdin=terminal.slave)
            terminal.wait_for_prompt(node)
            os.write(terminal.master, entry["password"].encode() + b"\n")
            node.wait_started()
            node.wait_for_stdout(f"helper node: key {entry['public_key']}")
            while terminal.read(0.2):
                pass
            assert_true(entry["password"].encode() not in terminal.seen, f"the password was not echoed: {terminal.seen!r}")
            node.stop_and_check()
        finally:
            terminal.close()

    def interrupted_at_the_prompt(self):
        """Ctrl-C while the node waits for the password: the start ends in order, with a
        report and a failed exit, the terminal's echo back on and no data folder made."""
        entry = next(e for e in self.manifest["encrypted"] if e["file"] == "regtest-four-lanes.key")
        node = self.add_node()
        key_file = self.copy_key(node, entry["file"])
        terminal = Terminal()
        try:
            node.start(["--service-node", key_file], stdin=terminal.slave)
            terminal.wait_for_prompt(node)
            node.send_signal(signal.SIGINT)
            assert_equal(node.wait_exit(), 1, "exit code after Ctrl-C at the prompt")
            terminal.read(0.1)
            seen = terminal.seen
            assert_true(seen.replace(b"\r", b"").endswith(PROMPT + b"\n"), f"a line end after the prompt: {seen!r}")
            assert_true(termios.tcgetattr(terminal.slave)[3] & termios.ECHO, "echo is back on")
            stderr = node.stderr()
            assert_true(f"Error: loading the node key from {key_file}\n" in stderr, stderr)
            assert_true("stopped at the password prompt; nothing was started" in stderr, stderr)
            assert_true(not os.path.exists(node.datadir), "no data folder was made")
        finally:
            terminal.close()

    def refusals(self):
        entry = next(e for e in self.manifest["encrypted"] if e["file"] == "regtest-four-lanes.key")
        node = self.add_node()
        key_file = self.copy_key(node, entry["file"])
        context = f"Error: loading the node key from {key_file}\n"
        cases = [
            ({"QMAR_SERVICE_KEY_PASSWORD": entry["password"] + "!"},
             "wrong password, or the node key file is damaged"),
            # No password in the environment and standard input no terminal: no waiting.
            ({}, "the node key file is encrypted: set QMAR_SERVICE_KEY_PASSWORD or start from a terminal to be "
                 "asked for its password"),
        ]
        for env, report in cases:
            code = node.run_to_end(["--service-node", key_file], env=env)
            assert_equal(code, 1, f"exit code for {report}")
            stderr = node.stderr()
            assert_true(context in stderr, f"context of {report}: {stderr!r}")
            assert_true(f"{report}" in stderr, f"report {report}: {stderr!r}")

        # A testnet file on regtest, and a missing file.
        other = self.copy_key(node, "testnet-one-lane.key")
        code = node.run_to_end(["--service-node", other], env={"QMAR_SERVICE_KEY_PASSWORD": "x"})
        assert_equal(code, 1, "exit code for another network's file")
        assert_true("the node key file is for testnet, but this is regtest" in node.stderr(), node.stderr())
        missing = os.path.join(node.dir, "missing.key")
        assert_equal(node.run_to_end(["--service-node", missing]), 1, "exit code for a missing file")
        assert_true("can't read or write the node key file: " in node.stderr(), node.stderr())

    def plain_key_and_queries(self):
        node = self.add_node()
        key_file = os.path.join(node.dir, "helper.key")
        with open(key_file, "w") as f:
            f.write(PLAIN_KEY.upper() + "\r\n")
        os.chmod(key_file, 0o644)
        node.start(["--service-node", key_file])
        node_key = node.wait_started()
        public = node.wait_for_stdout(r"helper node: key ((?:02|03)[0-9a-f]{64})").group(1)
        warning = (f"WARNING: the helper node's key file {key_file} can be read by other accounts on this PC; "
                   f"make it readable by this account only (chmod 600 -- '{key_file}')")
        assert_true(warning in node.stderr().splitlines(), f"warning for a readable key file: {node.stderr()!r}")

        assert_equal(node.rpc("getnodekey"), node_key, "getnodekey is the start line's key")
        assert_equal(node.rpc("getnodekey", 1, "ignored"), node_key, "extra parameters are ignored")

        first = node.rpc("getserviceinfo")
        assert_equal(first["node_key"], public, "getserviceinfo's key")
        assert_equal(first["votes_signed"], 0, "nothing to sign without stakes")
        assert_equal(first["carried_bp"], 0, "carried_bp before any vote")
        assert_equal(first["connected_bp"], 0, "no peer has been connected")
        wait_until(lambda: node.rpc("getserviceinfo")["uptime_secs"] >= 1, what="uptime to grow")
        keys = sorted(first.keys())
        assert_equal(keys, ["carried_bp", "connected_bp", "node_key", "started_at", "uptime_secs",
                            "votes_carried", "votes_signed"], "getserviceinfo's keys")

        info = node.rpc("getstakeinfo")
        assert_equal((info["stakes"], info["staked_units"], info["eligible_stakes"], info["voting_active"]),
                     (0, 0, 0, False), "a chain without stakes")
        assert_equal(info["first_voting_height"], 20, "regtest's first voting height")
        root = node.rpc("getstakeroot", 0)
        assert_equal((root["height"], root["count"], root["total_units"], root["active"]), (0, 0, 0, False),
                     "the empty stake set's record")
        expect_rpc_error(node, "getstakeroot", [1], -1, "height is beyond the chain tip")
        for bad in ([-1], [1.5], ["0"], []):
            expect_rpc_error(node, "getstakeroot", bad, -32602, "parameter 0 (height) must be a number")
        nodes = node.rpc("getservicenodes")
        assert_equal(nodes, {"active_count": 0, "height": 0, "min_self_stake_units": 10000000000, "nodes": []},
                     "an empty registry")
        node.stop_and_check()

        # Without --service-node there is no signer to ask.
        plain = self.add_node()
        plain.start()
        plain.wait_started()
        expect_rpc_error(plain, "getserviceinfo", [], -1, "this node isn't running as a helper node")
        plain.stop_and_check()


if __name__ == "__main__":
    ServiceNodeTest().main()
