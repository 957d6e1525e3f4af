#!/usr/bin/env python3
"""The merge-mining listener: browsers are turned away, each address gets at most two
requests at a time and its own rate buckets, and a client that calls one after another on
new connections, without closing the old ones at once, is never refused."""

import json
import time

from test_framework.framework import FunctionalTest
from test_framework.raw_http import connect, exchange, head, read_response, read_until
from test_framework.util import assert_equal, free_port


def call(method, id_=1):
    return json.dumps({"jsonrpc": "2.0", "id": id_, "method": method, "params": {}}).encode()


def request(body, extra=()):
    return head(["POST / HTTP/1.1", "Content-Type: application/json", f"Content-Length: {len(body)}", *extra]) + body


class RpcMergeMiningTest(FunctionalTest):
    def run_test(self):
        node = self.add_node()
        mm_port = free_port()
        node.start(["--merge-mining-rpc", f"127.0.0.1:{mm_port}"])
        node.wait_for_stdout(rf"Merge mining for P2Pool on 127\.0\.0\.1:{mm_port} \(no token\)")
        node.wait_for_rpc()

        # Browsers: an Origin header or a Content-Type other than JSON gets 403 "Error".
        refusal = (b'{"error":{"code":-32600,"message":"web pages may not call this server; '
                   b'send Content-Type: application/json"},"result":null}')
        body = call("merge_mining_get_chain_id")
        for what, data in (
                ("Origin", request(body, ["Origin: http://example.invalid"])),
                ("text/plain", head(["POST / HTTP/1.1", "Content-Type: text/plain", f"Content-Length: {len(body)}"]) + body),
                ("no Content-Type", head(["POST / HTTP/1.1", f"Content-Length: {len(body)}"]) + body)):
            status, _, got = exchange(mm_port, data)
            assert_equal((status, got), ("HTTP/1.1 403 Error", refusal), what)

        # Answers are JSON-RPC 2.0 with the caller's id; unknown methods and unknown aux
        # blobs are answered before any rate limit.
        status, _, got = exchange(mm_port, request(call("getblockcount", "abc")))
        assert_equal((status, json.loads(got)), ("HTTP/1.1 200 OK", {
            "error": {"code": -1, "message": "unknown method"}, "id": "abc", "jsonrpc": "2.0"}), "unknown method")
        status, _, got = exchange(mm_port, request(b"[]"))
        assert_equal(json.loads(got)["id"], None, "the id of an array body")
        for _ in range(45):
            status, _, got = exchange(mm_port, request(call("merge_mining_submit_solution", 7)))
            assert_equal(json.loads(got), {"error": {"code": -1, "message": "unknown or expired aux block"},
                                           "id": 7, "jsonrpc": "2.0"}, "a submission for no cached blob")

        # A P2Pool-shaped client: one call after another, each on a new connection opened
        # once the previous answer was read, the old connection closed only later.
        held = []
        for i in range(12):
            s = connect(mm_port)
            s.sendall(request(call("merge_mining_get_aux_block", i)))
            data = read_until(s, b"}")
            assert_equal(data.split(b"\r\n")[0], b"HTTP/1.1 200 OK", f"call {i} in a row")
            held.append(s)
        for s in held:
            s.close()

        # Two requests of one address at a time: the third gets 503.
        slow = []
        for _ in range(2):
            s = connect(mm_port)
            s.sendall(head(["POST / HTTP/1.1", "Content-Type: application/json", "Content-Length: 10",
                            "Expect: 100-continue"]))
            assert_equal(read_until(s, b"\r\n\r\n"), b"HTTP/1.1 100 Continue\r\n\r\n", "a slow request is in")
            slow.append(s)
        status, _, got = exchange(mm_port, request(call("merge_mining_get_chain_id")))
        assert_equal((status, got), ("HTTP/1.1 503 Service Unavailable",
                                     b'{"error":{"code":-32000,"message":"too many connections from this address; '
                                     b'try again shortly"},"result":null}'), "a third request from one address")
        for s in slow:
            status, _, got = read_response(s)  # 408 after the 2 s body deadline
            assert_equal(status, "HTTP/1.1 408 Request Timeout", "a slow request on the merge-mining listener")
            s.close()

        # merge_mining_get_chain_id: 10 at once per address, then 429. The bucket refills at 5
        # calls a second, so a burst that took more than 0.19 s on a loaded machine may have
        # earned a token back; such a burst is tried again once the bucket is full.
        for attempt in range(6):
            if attempt:
                time.sleep(2.5)  # the bucket refills to its capacity of 10
            started = time.monotonic()
            answers = [exchange(mm_port, request(call("merge_mining_get_chain_id", i))) for i in range(11)]
            elapsed = time.monotonic() - started
            for status, _, got in answers[:10]:
                assert_equal(status, "HTTP/1.1 200 OK", "a call within the burst")
            status, _, got = answers[10]
            if status == "HTTP/1.1 200 OK" and elapsed > 0.19 and attempt < 5:
                continue
            assert_equal((status, json.loads(got)), ("HTTP/1.1 429 Too Many Requests", {
                "error": {"code": -32005, "message": "too many calls: slow down"}, "id": 10, "jsonrpc": "2.0"}),
                "the 11th rapid call")
            break

        node.stop_and_check()


if __name__ == "__main__":
    RpcMergeMiningTest().main()
