#!/usr/bin/env python3
"""A seed server's start with --stats-dir: the country file and the founder list are read or
the start fails with their texts; a started counter says where it counts, writes today's
day file at the stop, continues it after a restart the same day, and sets a damaged one
aside with a warning instead of failing."""

import os
import re
import struct

from test_framework.framework import FunctionalTest
from test_framework.util import assert_equal, assert_true

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
COUNTRY_FILE = os.path.join(REPO, "testdata", "netstats", "tiny-country.mmdb")


class StatsStartTest(FunctionalTest):
    def run_test(self):
        node = self.add_node()
        stats_dir = os.path.join(node.dir, "stats", "counts")  # its parents are made too
        missing = os.path.join(node.dir, "no-such.mmdb")
        assert_equal(node.run_to_end(["--stats-dir", stats_dir, "--country-file", missing]), 1,
                     "exit code, no country file")
        assert_equal(node.stderr(),
                     f"Error: couldn't read the country file {missing}: No such file or directory (os error 2)\n",
                     "missing country file report")

        founders = os.path.join(node.dir, "founders")
        with open(founders, "w") as f:
            f.write("# our servers\n192.0.2.1\n300.1.1.1\n")
        assert_equal(node.run_to_end(["--stats-dir", stats_dir, "--country-file", COUNTRY_FILE,
                                      "--founder-addrs", founders]), 1, "exit code, bad founder line")
        assert_equal(node.stderr(), f"Error: an address in {founders} doesn't read\n\nCaused by:\n"
                                    "    invalid IP address syntax\n", "bad founder file report")
        no_founders = os.path.join(node.dir, "no-founders")
        assert_equal(node.run_to_end(["--stats-dir", stats_dir, "--country-file", COUNTRY_FILE,
                                      "--founder-addrs", no_founders]), 1, "exit code, no founder file")
        assert_equal(node.stderr(), f"Error: reading {no_founders}\n\nCaused by:\n"
                                    "    No such file or directory (os error 2)\n", "missing founder file report")

        with open(founders, "w") as f:
            f.write("# our servers\n192.0.2.1\n\n  2001:db8::1  \r\n")
        args = ["--stats-dir", stats_dir, "--country-file", COUNTRY_FILE, "--founder-addrs", founders]
        node.start(args)
        node.wait_started()
        node.wait_for_stderr("counting node notes into " + re.escape(stats_dir))
        node.stop_and_check()
        files = [n for n in os.listdir(stats_dir) if n.startswith("day-") and n.endswith(".counts")]
        assert_equal(len(files), 1, "the day file written at the stop")
        path = os.path.join(stats_dir, files[0])
        with open(path, "rb") as f:
            first = f.read()
        assert_equal(first[:8], b"QMARNS1\n", "magic")
        assert_equal(struct.unpack_from("<I", first, 16)[0], 4, "records of an empty day: three sketches and the count")

        # The same day again: the file is taken up without a word.
        node.start(args)
        node.wait_started()
        node.wait_for_stderr("counting node notes into .*")
        node.stop_and_check()
        assert_true("statistics file" not in node.stderr(), f"no warning: {node.stderr()!r}")

        # A damaged file is set aside, and counting starts afresh.
        with open(path, "wb") as f:
            f.write(first[:-3])
        node.start(args)
        node.wait_started()
        node.wait_for_stderr(r"WARNING: the statistics file " + re.escape(path) + r" was refused \(.*\); it was set aside.*")
        node.stop_and_check()
        assert_true(any(n.startswith(files[0]) and n != files[0] for n in os.listdir(stats_dir)),
                    "the damaged file was kept aside")
        with open(path, "rb") as f:
            assert_equal(f.read(), first, "a fresh empty day written at the stop")


if __name__ == "__main__":
    StatsStartTest().main()
