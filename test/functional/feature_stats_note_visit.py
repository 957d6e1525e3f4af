#!/usr/bin/env python3
"""The daily note reaches a seed server through a note visit. B, given a test seed list that
names S, starts while S is down: its seed round's dial fails, and its note visits are tried
every few seconds (a test-only interval). Once S runs with --stats-dir and a tiny country
database, B's next visit hands over the note, waits for the pong and ends; S counts one note
in today's day file, which it writes at its stop. B keeps the day's id in stats-day.dat,
which a restart the same day leaves as it is."""

import os
import re
import struct

from test_framework.framework import FunctionalTest
from test_framework.p2p import read_status, status_args, wait_for_status
from test_framework.util import assert_equal, assert_true

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
COUNTRY_FILE = os.path.join(REPO, "testdata", "netstats", "tiny-country.mmdb")


def read_day_file(path):
    """The records of a "day-{}.counts" file: {(tag, name): value}, value the note count for
    tag 5 and the 4096 registers otherwise."""
    with open(path, "rb") as f:
        data = f.read()
    assert_equal(data[:8], b"QMARNS1\n", "the day file's magic")
    day, count = struct.unpack_from("<QI", data, 8)
    at, records = 20, {}
    for _ in range(count):
        tag, length = data[at], data[at + 1]
        name = data[at + 2:at + 2 + length].decode()
        at += 2 + length
        if tag == 5:
            records[(tag, name)] = struct.unpack_from("<Q", data, at)[0]
            at += 8
        else:
            assert_equal(data[at:at + 2], b"\x01\x0c", "a sketch's format and precision")
            records[(tag, name)] = data[at + 2:at + 2 + 4096]
            at += 2 + 4096
    assert_equal(at, len(data), "the day file's length")
    return day, records


class StatsNoteVisitTest(FunctionalTest):
    def run_test(self):
        s = self.add_node()
        b = self.add_node()
        stats_dir = os.path.join(s.dir, "stats")
        b_args = ["--network", "regtest", "--datadir", b.datadir, "--no-upnp",
                  "--listen", f"127.0.0.1:{b.p2p_port}", "--rpc-port", str(b.rpc_port),
                  "--test-seed", f"127.0.0.1:{s.p2p_port}", "--test-note-interval", "3"] + status_args(b)

        b.start(b_args, default_args=False)
        b.wait_started()
        wait_for_status(b, lambda st: st["seeds"] >= 1, "B's seed round ran while S was down")
        assert_true(read_status(b)["note_pending"], "B's note is still pending")

        s.start(status_args(s) + ["--stats-dir", stats_dir, "--country-file", COUNTRY_FILE])
        s.wait_started()
        s.wait_for_stderr("counting node notes into " + re.escape(stats_dir))
        wait_for_status(b, lambda st: not st["note_pending"], "B's note visit reached S", timeout=90)
        # The visit ends right after the pong: B keeps no session with S.
        wait_for_status(b, lambda st: not any(not p["inbound"] for p in st["peers"]), "the visit's session ended")

        note_file = os.path.join(b.datadir, "stats-day.dat")
        with open(note_file, "rb") as f:
            note = f.read()
        assert_equal(len(note), 24, "stats-day.dat's size")

        s.stop_and_check()
        files = [n for n in os.listdir(stats_dir) if n.startswith("day-") and n.endswith(".counts")]
        assert_equal(len(files), 1, "day files")
        day, records = read_day_file(os.path.join(stats_dir, files[0]))
        assert_equal(day, struct.unpack_from("<Q", note, 0)[0], "the day of B's note and of S's file")
        assert_equal(records[(5, "")], 1, "note_count")
        # 127.0.0.1 is in no country of the test database; the release is this node's.
        assert_true((1, "??") in records and any(records[(1, "??")]), "the note is counted under ??")
        assert_true((2, "0.2.4") in records, "the release is counted")
        assert_true(not any(records[(3, "")]), "nothing is counted as founder-run")

        # A restart of B the same day keeps the day's id.
        b.stop_and_check()
        b.start(b_args, default_args=False)
        b.wait_started()
        with open(note_file, "rb") as f:
            assert_equal(f.read(), note, "stats-day.dat after a restart the same day")
        b.stop_and_check()


if __name__ == "__main__":
    StatsNoteVisitTest().main()
