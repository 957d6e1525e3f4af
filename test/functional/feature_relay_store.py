#!/usr/bin/env python3
"""With --relay the node opens the chat relay store relay.db in its data folder and says so;
the file is a layout-2 SQLite store in write-ahead mode that keeps its salt across restarts.
A second node whose relay.db is the same file is refused while the first runs, and bad relay
settings end the start with their own texts."""

import os
import sqlite3

from test_framework.framework import FunctionalTest
from test_framework.util import assert_equal, assert_true


def read_store(path):
    """(user_version, salt, journal mode, tables) of a relay.db no node holds."""
    db = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    try:
        version = db.execute("PRAGMA user_version").fetchone()[0]
        salt = db.execute("SELECT value FROM meta WHERE name = 'salt'").fetchone()[0]
        mode = db.execute("PRAGMA journal_mode").fetchone()[0]
        tables = sorted(r[0] for r in db.execute("SELECT name FROM sqlite_master WHERE type = 'table'"
                                                 " AND name NOT LIKE 'sqlite_%'"))
        return version, salt, mode, tables
    finally:
        db.close()


class RelayStoreTest(FunctionalTest):
    def run_test(self):
        first = self.add_node()
        store = os.path.join(first.datadir, "relay.db")
        first.start(["--relay"])
        first.wait_started()
        first.wait_for_stdout(r"chat relay on \(store " + store.replace("\\", "\\\\").replace(".", r"\.") + r"\)")

        # A second node on another folder whose relay.db is the first node's file.
        second = self.add_node()
        os.makedirs(second.datadir, mode=0o700, exist_ok=True)
        os.symlink(store, os.path.join(second.datadir, "relay.db"))
        code = second.run_to_end(["--relay"])
        assert_equal(code, 1, "exit code of the second node")
        second_store = os.path.join(second.datadir, "relay.db")
        assert_equal(second.stderr(),
                     f"Error: opening chat relay store {second_store}\n\nCaused by:\n"
                     "    the relay store is open in another program\n", "the second node's report")
        assert_true(first.running(), "the first node keeps running")
        first.stop_and_check()

        version, salt, mode, tables = read_store(store)
        assert_equal(version, 2, "layout")
        assert_equal(len(salt), 32, "salt length")
        assert_equal(mode, "wal", "journal mode")
        assert_equal(tables, ["fetched", "items", "meta"], "tables")

        # A restart keeps the salt, so mailbox ids stay the same.
        first.start(["--relay"])
        first.wait_for_stdout(r"chat relay on \(store .*\)")
        first.kill()
        assert_equal(read_store(store)[1], salt, "salt after a restart")

        # Settings the store refuses end the start with the store's own text.
        for args, text in [(["--relay-stamp-bits", "25"], "the stamp may ask for at most 24 bits"),
                           (["--relay-days", "366"], "envelopes must be kept between 1 second and 1 year"),
                           (["--relay-max-mib", "0"], "relay limits must be above zero")]:
            code = first.run_to_end(["--relay"] + args)
            assert_equal(code, 1, f"exit code with {args}")
            assert_equal(first.stderr(), f"Error: opening chat relay store {store}\n\nCaused by:\n"
                         f"    relay settings: {text}\n", f"report with {args}")

        # Without --relay no store is opened.
        third = self.add_node()
        third.start()
        third.wait_started()
        third.stop_and_check()
        assert_true(not os.path.exists(os.path.join(third.datadir, "relay.db")), "no relay.db without --relay")
        assert_true("chat relay" not in third.stdout(), "no relay line without --relay")


if __name__ == "__main__":
    RelayStoreTest().main()
