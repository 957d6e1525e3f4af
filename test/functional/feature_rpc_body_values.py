#!/usr/bin/env python3
"""What a request body may cost once parsed: on both listeners a body of more than 4096
JSON values gets the parse error with its own text, one at the limit is served, the biggest
honest bodies (a block as one hex string filling the main limit, a merge-mining solution
filling its listener's) reach their methods, and 16 bodies of 2 MB of empty objects at once,
which used to take the node past 1 GB, leave its peak memory (VmHWM) near where it was."""

import json
import re
import threading

from test_framework.framework import FunctionalTest
from test_framework.p2pool import P2PoolClient, monero_block
from test_framework.raw_http import exchange, head
from test_framework.util import assert_equal, assert_true, free_port

LIMIT = 4096
MAIN_BODY_LIMIT = 2_004_096
MERGE_MINING_BODY_LIMIT = 472_992
OVER = {"error": {"code": -32700, "message": f"request has more than {LIMIT} JSON values"}, "result": None}
# What 16 refused bodies at once may add to the node's peak: their bytes (32 MB for the main
# listener) and the reading around them. The parsed trees took over 1,300 MiB.
PEAK_GROWTH_MIB = 96


def items(item, count):
    return ",".join([item] * count)


def call_body(method, params_text):
    """A body whose own values are the object, the method string and the params value."""
    return f'{{"method":"{method}","params":{params_text}}}'.encode()


def fill_with_empty_objects(method, size):
    """The body of `size` bytes or just under, params an array of empty objects."""
    frame = len(call_body(method, "[]"))
    return call_body(method, "[" + items("{}", (size - frame + 1) // 3) + "]")


def peak_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"^VmHWM:\s+(\d+) kB", f.read(), re.M).group(1)) / 1024


class RpcBodyValuesTest(FunctionalTest):
    def run_test(self):
        node = self.add_node()
        mm_port = free_port()
        node.start(["--merge-mining-rpc", f"127.0.0.1:{mm_port}"])
        node.wait_for_stdout(rf"Merge mining for P2Pool on 127\.0\.0\.1:{mm_port} \(no token\)")
        port = node.wait_for_rpc()
        bearer = f"Authorization: Bearer {node.token()}"

        def main(body):
            status, _, got = exchange(port, head(["POST / HTTP/1.1", bearer, f"Content-Length: {len(body)}"]) + body)
            return int(status.split(" ")[1]), json.loads(got)

        # Each merge-mining call comes from its own loopback address, so that neither the
        # two-requests-per-address rule nor an address's rate bucket ever answers for the body.
        sources = (f"127.0.0.{i}" for i in range(2, 250))

        def merge_mining(body):
            return P2PoolClient(mm_port, source=next(sources)).post(body)

        self.check_memory(node, main, merge_mining)

        # At the limit and one over, on both listeners, for values of each kind: the object,
        # the method and the params value make 3 of the 4096. Object keys are not values.
        for method, send, served in (("getblockcount", main, (200, {"error": None, "result": 0})),
                                     ("merge_mining_get_chain_id", merge_mining, None)):
            for what, params in (
                    ("nulls", lambda n: "[" + items("null", n) + "]"),
                    ("empty objects", lambda n: "[" + items("{}", n) + "]"),
                    ("numbers and strings", lambda n: "[" + items('1.5,""', n // 2) + ",0" * (n % 2) + "]"),
                    ("object members", lambda n: "{" + ",".join(f'"k{i}":0' for i in range(n)) + "}")):
                for n, over in ((LIMIT - 3, False), (LIMIT - 2, True)):
                    status, got = send(call_body(method, params(n)))
                    label = f"{method}, {what}, {n + 3} values"
                    if over:
                        assert_equal((status, got), (400, OVER), label)
                    elif served:
                        assert_equal((status, got), served, label)
                    else:
                        assert_equal((status, sorted(got.get("result", {}))), (200, ["chain_id", "denomination", "ticker"]),
                                     label)

        # The biggest honest bodies reach their methods: a block as one hex string of the main
        # listener's whole body limit, and a solution with a Monero block of over 7,000
        # transactions and a full proof for a template the node gave out.
        frame = len(call_body("submitblock", '[""]'))
        block = call_body("submitblock", '["' + "00" * ((MAIN_BODY_LIMIT - frame) // 2) + '"]')
        assert_true(MAIN_BODY_LIMIT - 1 <= len(block) <= MAIN_BODY_LIMIT, "a block body at the main limit")
        # Zeros decode as a block header and an empty block; the decoder then finds the rest.
        assert_equal(main(block), (400, {"error": {"code": -32602, "message": "trailing bytes after value"},
                                         "result": None}), "submitblock read the whole hex string")

        p2pool = P2PoolClient(mm_port, source=next(sources))
        template = p2pool.result("merge_mining_get_aux_block", {"address": self.miner("address", 1),
                                                                "height": 3_000_000})
        hashes = [bytes([i % 251]) * 32 for i in range(7_330)]
        solution = {"aux_blob": template["aux_blob"], "aux_hash": template["aux_hash"],
                    "blob": monero_block(tx_hashes=hashes).hex(), "merkle_proof": ["ab" * 32] * 32,
                    "path": 0, "seed_hash": "cd" * 32}
        body = json.dumps({"jsonrpc": "2.0", "id": 9, "method": "merge_mining_submit_solution",
                           "params": solution}).encode()
        assert_true(MERGE_MINING_BODY_LIMIT - 20_000 < len(body) <= MERGE_MINING_BODY_LIMIT,
                    f"a solution near the merge-mining limit ({len(body)} bytes)")
        status, got = p2pool.post(body)
        assert_equal((status, got.get("id")), (200, 9), f"the solution's answer: {got}")
        assert_true("error" in got and got["error"]["message"] != "unknown or expired aux block",
                    f"the solution reached its checks: {got}")

        node.stop_and_check()

    def check_memory(self, node, main, merge_mining):
        """16 of the worst bodies at once on the main listener, then 16 on the merge-mining
        listener (from 16 addresses): each is refused, and the peak grows by little more
        than the bodies' bytes."""
        for _ in range(3):
            assert_equal(main(b'{"method":"getblockcount"}')[0], 200, "a small call before")
        before = peak_mib(node.process.pid)
        answers = {}
        for send, size in ((main, MAIN_BODY_LIMIT), (merge_mining, MERGE_MINING_BODY_LIMIT)):
            method = "getblockcount" if send is main else "merge_mining_get_chain_id"
            body = fill_with_empty_objects(method, size)
            assert_true(size - 3 < len(body) <= size, f"a {size}-byte body of empty objects")
            got = [None] * 16

            def one(i):
                got[i] = json.dumps(send(body))

            threads = [threading.Thread(target=one, args=(i,)) for i in range(16)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            answers[f"16 bodies of {len(body) // 3} empty objects at once"] = got
        after = peak_mib(node.process.pid)
        print(f"peak memory {before:.1f} MiB before, {after:.1f} MiB after")
        assert_true(after - before < PEAK_GROWTH_MIB,
                    f"the peak grew by {after - before:.1f} MiB (from {before:.1f} MiB), at most {PEAK_GROWTH_MIB}")
        for what, got in answers.items():
            assert_equal(set(got), {json.dumps((400, OVER))}, what)


if __name__ == "__main__":
    RpcBodyValuesTest().main()
