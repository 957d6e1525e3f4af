#!/usr/bin/env python3
"""--finality-seed at start: the key line, a seed others may read warned about, a record
others may read refused with the fix, a key given twice, a file that is no seed, and
mainnet refused."""

import json
import os
import re

from test_framework.framework import FunctionalTest
from test_framework.util import assert_equal, assert_true

SEED = "5" * 64


class FinalitySignerTest(FunctionalTest):
    def seed_file(self, node, name="seed", text=SEED + "\n", mode=0o600):
        os.makedirs(node.dir, exist_ok=True)
        path = os.path.join(node.dir, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)
        return path

    def key_line(self):
        node = self.add_node()
        seed = self.seed_file(node)
        node.start(["--finality-seed", seed])
        node.wait_started()
        found = node.wait_for_stdout(r"finality signer: key [0-9a-f]{96} \(record .*\)")
        line = [l for l in node.stdout().splitlines() if l.startswith("finality signer: key ")][0]
        m = re.fullmatch(r"finality signer: key ([0-9a-f]{96}) \(record (.*)\)", line)
        assert_true(m is not None, f"key line: {line!r} {found!r}")
        key, record = m.group(1), m.group(2)
        assert_equal(record, os.path.join(node.datadir, f"finality-signer-{key[:16]}.json"), "record path")
        assert_true("WARNING" not in node.stderr(), f"no warning for a private seed: {node.stderr()!r}")
        assert_true("not supported by this build" not in node.stderr(), "the option is served")
        assert_equal(node.stop(), 0, "exit code with a finality seed")
        return node, seed, key, record

    def exposed_record_refused(self, node, seed, key, record):
        with open(record, "w") as f:
            json.dump({"version": 1, "network": "regtest", "pubkey": key, "signed": {}, "stopped": False}, f)
        os.chmod(record, 0o644)
        assert_equal(node.run_to_end(["--finality-seed", seed]), 1, "exit code with a record others may read")
        assert_equal(node.stderr(),
                     f"Error: starting the finality signer ({record})\n\nCaused by:\n"
                     f"    {record} can be read by other accounts on this PC; make it readable by this account "
                     f"only (chmod 600 -- '{record}')\n", "record refusal")
        os.chmod(record, 0o600)
        node.start(["--finality-seed", seed])
        node.wait_for_stdout(r"finality signer: key .*")
        assert_equal(node.stop(), 0, "a private record starts")

    def exposed_seed_warned(self):
        node = self.add_node()
        seed = self.seed_file(node, mode=0o644)
        node.start(["--finality-seed", seed])
        node.wait_started()
        node.wait_for_stderr(re.escape(f"WARNING: the finality seed {seed} can be read by other accounts") + ".*" +
                             re.escape(f"(chmod 600 -- '{seed}')"))
        assert_equal(node.stop(), 0, "a seed others may read only warns")

    def refusals(self):
        node = self.add_node()
        seed = self.seed_file(node)
        again = self.seed_file(node, "seed-again", "  " + SEED.upper() + "\r\n")
        assert_equal(node.run_to_end(["--finality-seed", seed, "--finality-seed", again]), 1, "exit code, same key")
        assert_equal(node.stderr(), f"Error: --finality-seed {again} gives a key given already\n", "same key twice")

        node = self.add_node()
        bad = self.seed_file(node, "bad", "5" * 62)
        assert_equal(node.run_to_end(["--finality-seed", bad]), 1, "exit code, not a seed")
        assert_equal(node.stderr(),
                     f"Error: loading the finality seed {bad}\n\nCaused by:\n"
                     f"    {bad} isn't a finality seed (at least 64 hex digits, as `qmar-keytool stake "
                     f"--new-finality-seed` writes)\n", "not a seed")

        node = self.add_node("mainnet")
        seed = self.seed_file(node)
        assert_equal(node.run_to_end(["--no-discovery", "--no-listen", "--finality-seed", seed]), 1,
                     "exit code on mainnet")
        record_prefix = os.path.join(node.datadir, "finality-signer-")
        assert_true(re.search(re.escape(f"Error: starting the finality signer ({record_prefix}") + r"[0-9a-f]{16}" +
                              re.escape(".json)\n\nCaused by:\n    finality signing outside the wallet is for test "
                                        "networks only\n"), node.stderr()) is not None,
                    f"mainnet refusal: {node.stderr()!r}")

    def run_test(self):
        node, seed, key, record = self.key_line()
        self.exposed_record_refused(node, seed, key, record)
        self.exposed_seed_warned()
        self.refusals()


if __name__ == "__main__":
    FinalitySignerTest().main()
