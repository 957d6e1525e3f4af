#!/usr/bin/env python3
"""Address gossip is held to its limits: a peer that sends Addresses nobody asked for is paid
entry by entry from a bucket of 100 tokens (one more each second); a list of more than 10
entries is dropped without cost; of what the book takes, only the entries sent as at most
10 minutes old, and new to the book, are passed on, each to two of the three other node
peers; the port it says it listens on puts its own address in the book once a session.
Nothing of it closes or bans the sender. Then ten peers flood one /16 with 1,000
addresses: the book keeps 32 of them (its cap for one network group) and every entry it
held before. Last, a second node dials a test peer and asks it for addresses: the answer of
1,000 entries is offered to the book, which takes 512 (its cap for one reporting group),
and passes none on; a second long list that follows unasked is dropped."""

import collections

from test_framework.framework import FunctionalTest
from test_framework.p2p import TestPeer, status_args, wait_for_status
from test_framework.util import assert_equal, assert_true, free_port

OLD = 3600  # seconds: taken into the book, too old to pass on


def address(k):
    """The k-th address of the flood, each in a /16 of its own; nothing listens there."""
    return f"127.{10 + k}.0.1:{1000 + k}"


def book_of(test, node, source):
    """The node's answer to a request for addresses: every entry of its book (it holds
    fewer than the 1,000 an answer may carry, all younger than 7 days)."""
    asker = TestPeer(test, node, "ask-addresses", source=source)
    lines = asker.finish()
    words = lines[-1].split()
    assert_equal(words[0], "book", f"the answer: {lines}")
    assert_equal(int(words[1]), len(words) - 2, "the entry count")
    return set(words[2:])


class P2PAddressFloodTest(FunctionalTest):
    def run_test(self):
        node = self.add_node()
        # No discovery: the book's addresses are only looked at, never dialled.
        node.start(status_args(node) + ["--no-discovery"])
        node.wait_started()
        node.wait_for_stdout(r"P2P on .*")
        watchers = [TestPeer(self, node, "watch", source=f"127.0.0.{3 + i}") for i in range(3)]
        for w in watchers:
            assert_equal(w.next_line(), "registered", "a watcher's session")
        wait_for_status(node, lambda s: len(s["peers"]) == 3, "the three watchers registered")

        # The flood, one message per line, in the order sent.
        k = iter(range(1000))
        too_long = [[address(next(k)) for _ in range(11)] for _ in range(2)]
        paid = [[address(next(k)) for _ in range(10)] for _ in range(8)]
        old = [address(next(k)) for _ in range(5)]
        half_fresh = [address(next(k)) for _ in range(5)]
        repeated = paid[0]  # already in the book: costs tokens, passed on no more
        unpaid = [[address(next(k)) for _ in range(10)] for _ in range(3)]
        messages = too_long + paid + [[f"{a}@{OLD}" for a in old] + half_fresh, repeated] + unpaid
        # First the port the flooder says it listens on (into an empty book, so no slot is
        # taken yet): its own address with that port goes into the book and on to two peers;
        # a second one in the session is not heard.
        messages = [["port", "4444"], ["port", "4445"]] + messages
        flooder = TestPeer(self, node, "addresses", source="127.0.0.2")
        lines = flooder.finish(input="".join(" ".join(m) + "\n" for m in messages))
        assert_equal(lines, ["registered", f"sent {len(messages)}, open"], "the flooder's session outlived its flood")

        relayed = []
        for w in watchers:
            w.tell()
            got = w.finish()
            words = got[-1].split()
            assert_equal(words[0], "addresses", f"a watcher: {got}")
            relayed += words[2:]
        book = book_of(self, node, "127.0.0.6")

        counts = collections.Counter(relayed)
        dropped = {a for m in too_long + unpaid for a in m} | {"127.0.0.2:4445"}
        fresh = {a for m in paid for a in m} | set(half_fresh)
        listening = "127.0.0.2:4444"
        assert_true(listening in book, "the flooder's listening address is in the book")
        assert_equal(counts.pop(listening, 0), 2, "the listening address passed on to two peers")
        assert_true(not dropped & book, f"dropped lists reached the book: {sorted(dropped & book)}")
        assert_true(not dropped & set(counts), "dropped lists were passed on")
        assert_true(not set(old) & set(counts), "entries sent an hour old were passed on")
        assert_true(set(old) & book, "entries sent an hour old are in the book")
        # Each address lands in a slot its hash picks; one that meets a taken slot is refused,
        # which some two of 85 do on average (the slots are keyed with the node's own secret,
        # so which ones is not known here).
        assert_true(len(fresh & book) >= len(fresh) - 10, f"only {len(fresh & book)} of {len(fresh)} paid entries kept")
        assert_equal(set(counts), fresh & book, "what was passed on: every fresh entry the book took")
        assert_equal(set(counts.values()), {2}, "each passed on to two peers, once")
        assert_true(book <= fresh | set(old) | {listening}, "the book holds nothing else")

        # Ten peers of one /16 (so one reporting group) flood another /16.
        poison = [[[f"127.250.{p}.{m * 10 + j + 1}:2000" for j in range(10)] for m in range(10)] for p in range(10)]
        poisoners = [TestPeer(self, node, "addresses", source=f"127.0.1.{p + 1}") for p in range(10)]
        for p, lists in zip(poisoners, poison):
            lines = p.finish(input="".join(" ".join(m) + "\n" for m in lists))
            assert_equal(lines[-1], "sent 10, open", "a poisoner")
        after = book_of(self, node, "127.0.0.7")
        flooded = {a for a in after if a.startswith("127.250.")}
        assert_equal(len(flooded), 32, "the book's cap for one network group")
        assert_true(book <= after, f"entries lost to the flood: {sorted(book - after)}")
        assert_equal(after, book | flooded, "the book after the flood")
        assert_true("banning" not in node.stderr(), f"no one was banned: {node.stderr()}")

        port = free_port()
        responder = TestPeer(self, node, "answer-addresses", "--listen", f"127.1.0.8:{port}", "--count", "1000",
                             source=None)
        assert_equal(responder.next_line(), "listening", "the dialled peer")
        asking = self.add_node()
        asking.start(status_args(asking) + ["--no-discovery", "--connect", f"127.1.0.8:{port}"])
        asking.wait_started()
        quiet = [TestPeer(self, asking, "watch", source=f"127.0.0.{3 + i}") for i in range(2)]
        for w in quiet:
            assert_equal(w.next_line(), "registered", "a watcher's session")
        assert_equal(responder.next_line(), "registered", "the dialled peer's session")
        assert_equal(responder.next_line(), "asked", "the dialling node asks for addresses")
        responder.tell()
        assert_equal(responder.finish()[-1], "answered 1000 then 1000 unasked, open", "the dialled peer")
        for w in quiet:
            w.tell()
            assert_equal(w.finish()[-1], "addresses 0", "nothing of an asked list is passed on")
        asked = {f"127.{20 + i // 5}.{i % 5}.1:3000" for i in range(1000)}
        unasked = {f"127.{20 + i // 5}.{i % 5}.2:3000" for i in range(1000)}
        book = book_of(self, asking, "127.0.0.9")
        assert_equal(len(book & asked), 512, "what one reporting group may add")
        assert_true(not book & unasked, "the unasked list after the answer was dropped")
        assert_equal(book - asked, {f"127.1.0.8:{port}"}, "the book besides: the dialled peer itself")
        asking.stop_and_check()
        node.stop_and_check()


if __name__ == "__main__":
    P2PAddressFloodTest().main()
