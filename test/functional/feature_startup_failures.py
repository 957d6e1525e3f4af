#!/usr/bin/env python3
"""Failed starts: each ends with its exact report on standard error and exit code 1 (2 for
a usage error), and those found before the data folder is settled leave no folder behind.
Start-up notices that let the start go on are printed where they belong."""

import os
import signal

from test_framework.framework import FunctionalTest
from test_framework.util import assert_equal, assert_true, free_port

MM_REFUSAL = (
    "--merge-mining-rpc 0.0.0.0:555 would serve merge mining to other machines without any "
    "token: anyone who can reach it could fetch templates and submit solutions. Use a loopback "
    "address such as 127.0.0.1:555 (with an SSH tunnel or a firewall rule if P2Pool runs "
    "elsewhere), or add --merge-mining-insecure to accept that.")
DEV_WARNING = (
    "WARNING: Quillmar is in development. Mainnet parameters are not final and this chain has "
    "no value. Do not send or accept real funds.\n")
BEFORE_DELEGATION = (
    "helper nodes can't run on mainnet until delegation opens: its start height isn't set yet "
    "(checklist 1.5; PENDING #78)")

# Refused before the data folder is touched: (arguments, the one-line report, what comes
# before it on standard error).
EARLY_FAILURES = [
    (["--network", "foo"], "unknown network `foo`"),
    (["--network", "testnet", "--regtest-id-switch-height", "7"],
     "--regtest-id-switch-height is for regtest only"),
    (["--regtest-id-switch-height", "0"], "--regtest-id-switch-height: genesis stays format 4"),
    (["--network", "mainnet", "--finality-seed-never-signed", "--finality-seed", "seed"],
     "--finality-seed-never-signed is for test networks only, never mainnet"),
    (["--network", "mainnet", "--service-node", "key"], BEFORE_DELEGATION, DEV_WARNING),
    (["--merge-mining-rpc", "0.0.0.0:555"], MM_REFUSAL),
]

USAGE_ERRORS = [
    ["--bogus"],
    ["--rpc-port", "x"],
    ["--finality-seed-never-signed"],
    ["--relay-stamp-bits"],
]


class StartupFailuresTest(FunctionalTest):
    def early_failures(self):
        for args, report, *before in EARLY_FAILURES:
            node = self.add_node()
            network = []
            if "--network" not in args:
                network = ["--network", "regtest"]
            code = node.run_to_end(["--datadir", node.datadir] + network + args, default_args=False)
            assert_equal(code, 1, f"exit code of {args}")
            assert_equal(node.stderr(), "".join(before) + f"Error: {report}\n", f"report of {args}")
            assert_equal(node.stdout(), "", f"standard output of {args}")
            assert_true(not os.path.exists(node.datadir), f"no data folder after {args}")

    def usage_errors(self):
        for args in USAGE_ERRORS:
            node = self.add_node()
            code = node.run_to_end(["--datadir", node.datadir] + args, default_args=False)
            assert_equal(code, 2, f"exit code of {args}")
            assert_true(node.stderr().startswith("error: "), f"usage error of {args}")
            assert_true(not os.path.exists(node.datadir), f"no data folder after {args}")
        node = self.add_node()
        assert_equal(node.run_to_end(["--help"], default_args=False), 0, "exit code of --help")
        assert_true("--datadir" in node.stdout(), "the help lists the options")

    def later_failures(self):
        node = self.add_node()
        # A password file that is too short fails after the cookie was written: the cookie
        # stays, as only an orderly stop removes it.
        short = os.path.join(node.dir, "short-password")
        with open(short, "w") as f:
            f.write("x" * 31 + "\n")
        assert_equal(node.run_to_end(["--rpc-password-file", short]), 1, "exit code, short password")
        assert_equal(node.stderr(), f"Error: the RPC password in {short} is shorter than 32 characters\n",
                     "short password report")
        assert_true(os.path.exists(node.cookie_path), "the cookie stays after a later failure")

        missing = os.path.join(node.dir, "missing-password")
        assert_equal(node.run_to_end(["--rpc-password-file", missing]), 1, "exit code, no password file")
        assert_equal(node.stderr(),
                     f"Error: reading the RPC password file {missing}\n\nCaused by:\n"
                     f"    No such file or directory (os error 2)\n", "missing password file report")

        assert_equal(node.run_to_end(["--aux-address", "qmar1notanaddress"]), 1, "exit code, bad aux address")
        assert_true(node.stderr().startswith("Error: ") and "\n" == node.stderr()[-1]
                    and "Caused by" not in node.stderr(), f"aux address report: {node.stderr()!r}")

        # A data folder other accounts may change is refused with its own text.
        open_folder = self.add_node()
        os.makedirs(open_folder.datadir)
        os.chmod(open_folder.datadir, 0o777)
        assert_equal(open_folder.run_to_end(), 1, "exit code, open data folder")
        err = open_folder.stderr()
        assert_true(err.startswith(f"Error: the data folder {open_folder.datadir} can be changed by other accounts"),
                    f"open data folder report: {err!r}")
        assert_true("Caused by" not in err, "a refusal has no context")
        assert_true(not os.path.exists(os.path.join(open_folder.datadir, "node_key")), "no key in a refused folder")

    def notices(self):
        # A folder others may read only warns.
        node = self.add_node()
        os.makedirs(node.datadir)
        os.chmod(node.datadir, 0o755)
        node.start()
        node.wait_started()
        node.wait_for_stderr(f"WARNING: the data folder {node.datadir} can be read \\(not changed\\) by other accounts.*")
        assert_equal(node.stop(), 0, "exit code with a readable folder")

        node = self.add_node()
        node.start(["--regtest-id-switch-height", "7"])
        node.wait_started()
        assert_true(node.stderr().startswith("regtest: header format 5 from height 7\n"),
                    f"format switch line: {node.stderr()!r}")
        assert_equal(node.stop(), 0, "exit code with a format switch height")

        node = self.add_node("mainnet")
        node.start(["--no-discovery", "--no-listen"])
        node.wait_started()
        assert_true(node.stderr().startswith(DEV_WARNING), f"development warning first: {node.stderr()!r}")
        assert_equal(len(DEV_WARNING), 133, "the development warning's length")
        assert_equal(node.stop(signal.SIGINT), 0, "exit code on mainnet")

        node = self.add_node()
        mm_port = free_port()
        node.start(["--merge-mining-rpc", f"[::ffff:127.0.0.1]:{mm_port}"])
        node.wait_for_stdout(r"Merge mining for P2Pool on .* \(no token\)")
        assert_equal(node.stop(), 0, "a mapped loopback merge-mining address passes")
        assert_true("loopback callers share" not in node.stdout(), "the exemption is on by default")

        # Without the loopback exemption, the listener line is followed by a line saying so.
        node = self.add_node()
        mm_port = free_port()
        node.start(["--merge-mining-rpc", f"127.0.0.1:{mm_port}", "--no-mm-local-exempt"])
        node.wait_for_stdout("Merge mining: loopback callers share the limits of all callers")
        lines = node.stdout().splitlines()
        at = lines.index(f"Merge mining for P2Pool on 127.0.0.1:{mm_port} (no token)")
        assert_equal(lines[at + 1], "Merge mining: loopback callers share the limits of all callers",
                     "the line after the listener line")
        assert_equal(node.stop(), 0, "exit code without the loopback exemption")

    def run_test(self):
        self.early_failures()
        self.usage_errors()
        self.later_failures()
        self.notices()


if __name__ == "__main__":
    StartupFailuresTest().main()
