#!/usr/bin/env python3
"""An RPC call that runs out of memory fails that call alone: its caller gets an internal
error, the node says so on standard error, and it goes on answering and stops in order.
The memory runs out for real: the running node's address-space limit is lowered (through
prlimit) to what it has mapped, and a call of 2 MB is sent, whose bytes need new memory.
The body is one long string, so that wherever the memory runs out (its reading or its
parsing) no parsed tree of many values is left to take apart without memory."""

import json
import mmap
import os
import resource
import threading

from test_framework.framework import FunctionalTest, SkipTest
from test_framework.raw_http import connect, head
from test_framework.util import assert_equal, assert_true

BODY_LIMIT = 2_004_096


def mapped_bytes(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    raise SkipTest("no VmSize in /proc/<pid>/status")


def sanitized(binary):
    """Whether the binary is built with AddressSanitizer or ThreadSanitizer, whose allocators
    hand out memory from regions mapped ahead and treat a failed allocation as a fault."""
    with open(binary, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
        return m.find(b"__asan_init") >= 0 or m.find(b"__tsan_init") >= 0


def call_while_sending(port, request):
    """Sends `request` on one thread while reading the answer on this one, and returns
    (status code, body). The node may answer before it has read the whole body (its memory
    ran out while reading it) and then close, which cuts the sending: what it sent before
    still arrives."""
    s = connect(port)

    def send():
        try:
            s.sendall(request)
        except OSError:
            pass

    sender = threading.Thread(target=send)
    sender.start()
    data = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    except ConnectionResetError:
        pass
    sender.join()
    s.close()
    head_bytes, _, body = data.partition(b"\r\n\r\n")
    status_line = head_bytes.split(b"\r\n")[0].decode()
    assert_true(status_line.startswith("HTTP/1.1 "), f"an answer came: {data[:200]!r}")
    return int(status_line.split()[1]), body


class RpcOutOfMemoryTest(FunctionalTest):
    def run_test(self):
        if not hasattr(resource, "prlimit") or not os.path.exists("/proc/self/status"):
            raise SkipTest("no prlimit or /proc here")
        node = self.add_node()
        if sanitized(node.binary):
            raise SkipTest("a sanitizer's allocator does not run out of memory as the system's does")
        # One malloc arena, so that what the node has mapped is not mostly arenas reserved
        # and still unused, where the request's bytes would fit.
        node.start(env={"MALLOC_ARENA_MAX": "1"})
        node.wait_started()
        assert_equal(node.rpc("getblockcount"), 0, "the height before")
        token = node.token()

        prefix, suffix = b'{"method":"getblockcount","params":["', b'"]}'
        body = prefix + b"q" * (BODY_LIMIT - len(prefix) - len(suffix)) + suffix
        assert_true(len(body) <= BODY_LIMIT, "the body is within the limit")

        pid = node.process.pid
        unlimited = resource.prlimit(pid, resource.RLIMIT_AS)
        resource.prlimit(pid, resource.RLIMIT_AS, (mapped_bytes(pid), unlimited[1]))
        try:
            status, answer = call_while_sending(node.rpc_port, head([
                "POST / HTTP/1.1", f"Authorization: Bearer {token}", f"Content-Length: {len(body)}"]) + body)
        finally:
            resource.prlimit(pid, resource.RLIMIT_AS, unlimited)

        assert_equal(status, 500, "the status of the call that ran out of memory")
        assert_equal(json.loads(answer), {"error": {"code": -32000, "message": "internal error: std::bad_alloc"},
                                          "result": None}, "its answer")
        node.wait_for_stderr(r"RPC: a request failed inside the node: std::bad_alloc; answered with an internal error")
        # The node runs on: the next call is answered and the stop goes in order.
        assert_true(node.running(), "the node is still running")
        assert_equal(node.rpc("getblockcount"), 0, "the height after")
        node.stop_and_check()
        assert_true("stopping the node" not in node.stderr(), "no thread of the node failed")


if __name__ == "__main__":
    RpcOutOfMemoryTest().main()
