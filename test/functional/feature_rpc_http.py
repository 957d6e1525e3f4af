#!/usr/bin/env python3
"""The main RPC listener at the HTTP level: a good call, every refusal status with its exact
body, Bearer and Basic tokens (the cookie and the password file, by curl as well), the
16-request limit and the reserved slots for token holders once 64 connections are open."""

import json
import os
import subprocess
import time

from test_framework.framework import FunctionalTest
from test_framework.raw_http import connect, exchange, head, read_response, read_until
from test_framework.util import TestFailure, assert_equal, assert_true, wait_until

PASSWORD = "a-password-of-more-than-32-printable-characters"


def envelope(code, message):
    return json.dumps({"error": {"code": code, "message": message}, "result": None},
                      separators=(",", ":")).encode()


class RpcHttpTest(FunctionalTest):
    def run_test(self):
        node = self.add_node()
        password_file = os.path.join(node.dir, "rpc-password")
        with open(password_file, "w") as f:
            f.write(PASSWORD + "\n")
        os.chmod(password_file, 0o600)
        node.start(["--rpc-password-file", password_file])
        port = node.wait_for_rpc()
        assert_equal(port, node.rpc_port, "the RPC port")
        node.wait_for_stdout(r"RPC also takes the password in --rpc-password-file")
        token = node.token()
        bearer = f"Authorization: Bearer {token}"
        call = b'{"method":"getblockcount"}'

        # A good call, byte for byte.
        status, headers, body = exchange(port, head(["POST / HTTP/1.1", bearer, f"Content-Length: {len(call)}"]) + call)
        assert_equal(status, "HTTP/1.1 200 OK", "status of a good call")
        assert_equal(body, b'{"error":null,"result":0}', "body of a good call")
        assert_equal(headers.get("content-type"), "application/json", "content type")
        assert_equal(headers.get("connection"), "close", "connection header")
        # HTTP/1.0, trailing blanks after the token, params as an object: all the same call.
        for variant in (head(["POST / HTTP/1.0", bearer + "   ", f"Content-Length: {len(call)}"]) + call,
                        head(["POST / HTTP/1.1", bearer, "Content-Length: 40"]) + b'{"method":"getblockcount","params":{}}  '):
            status, _, body = exchange(port, variant)
            assert_equal((status, body), ("HTTP/1.1 200 OK", b'{"error":null,"result":0}'), "a variant of the call")

        cases = [
            ("GET", head(["GET / HTTP/1.1"]), "405 Method Not Allowed", envelope(-32600, "use POST")),
            ("no token", head(["POST / HTTP/1.1", f"Content-Length: {len(call)}"]) + call,
             "401 Unauthorized", envelope(-32000, "missing or wrong RPC token")),
            ("wrong token", head(["POST / HTTP/1.1", bearer[:-1] + ("0" if token[-1] != "0" else "1"),
                                  f"Content-Length: {len(call)}"]) + call,
             "401 Unauthorized", envelope(-32000, "missing or wrong RPC token")),
            ("lower-case scheme", head(["POST / HTTP/1.1", f"Authorization: bearer {token}",
                                        f"Content-Length: {len(call)}"]) + call,
             "401 Unauthorized", envelope(-32000, "missing or wrong RPC token")),
            ("no length", head(["POST / HTTP/1.1", bearer]) + call,
             "411 Length Required", envelope(-32600, "Content-Length is required")),
            ("chunked", head(["POST / HTTP/1.1", bearer, "Content-Length: 26", "Transfer-Encoding: chunked"]) + call,
             "400 Bad Request", envelope(-32600, "send the body with Content-Length, not chunked")),
            ("HTTP/2", head(["POST / HTTP/2", bearer]), "400 Bad Request", envelope(-32600, "bad request")),
            ("empty body", head(["POST / HTTP/1.1", bearer, "Content-Length: 0"]),
             "400 Bad Request", envelope(-32700, "request is not valid JSON")),
            ("array body", head(["POST / HTTP/1.1", bearer, "Content-Length: 2"]) + b"[]",
             "400 Bad Request", envelope(-32600, "missing method")),
            ("huge head", b"POST / HTTP/1.1\r\nX: " + b"a" * 9000,
             "431 Request Header Fields Too Large", envelope(-32600, "request headers too large")),
        ]
        for what, request, want_status, want_body in cases:
            status, _, body = exchange(port, request)
            assert_equal((status, body), ("HTTP/1.1 " + want_status, want_body), what)

        # 2,004,097 bytes are refused from the head alone: no body byte is ever sent.
        s = connect(port)
        s.sendall(head(["POST / HTTP/1.1", bearer, "Content-Length: 2004097"]))
        status, _, body = read_response(s)
        s.close()
        assert_equal((status, body), ("HTTP/1.1 413 Content Too Large", envelope(-32600, "request body too large")),
                     "a body one byte over the limit")
        # 2,004,096 is accepted: the server waits for the body (and finds it is no JSON).
        big = b" " * 2004095 + b"1"
        status, _, body = exchange(port, head(["POST / HTTP/1.1", bearer, "Content-Length: 2004096"]) + big)
        assert_equal(status, "HTTP/1.1 400 Bad Request", "a body at the limit is read")
        assert_equal(body, envelope(-32600, "missing method"), "a body at the limit is parsed")

        # Expect: 100-continue is answered before the body.
        s = connect(port)
        s.sendall(head(["POST / HTTP/1.1", bearer, f"Content-Length: {len(call)}", "Expect: 100-continue"]))
        assert_equal(read_until(s, b"\r\n\r\n"), b"HTTP/1.1 100 Continue\r\n\r\n", "the interim answer")
        s.sendall(call)
        status, _, body = read_response(s)
        s.close()
        assert_equal((status, body), ("HTTP/1.1 200 OK", b'{"error":null,"result":0}'), "the answer after 100")

        # Tokens: the cookie and the password, as Bearer or as the Basic password of any user.
        for secret in (token, PASSWORD):
            assert_equal(node.rpc_raw("getblockcount", token=secret), (200, {"error": None, "result": 0}), "Bearer")
            assert_equal(node.rpc_raw("getblockcount", token=secret, basic_user="anyone"),
                         (200, {"error": None, "result": 0}), "Basic")
        # And with curl, as the README shows.
        out = subprocess.run(["curl", "-s", "--user", f"me:{PASSWORD}", "--data-binary", '{"method":"getblockcount"}',
                              f"http://127.0.0.1:{port}/"], capture_output=True, check=True, timeout=30)
        assert_equal(out.stdout, b'{"error":null,"result":0}', "curl --user with the password file")
        out = subprocess.run(["curl", "-s", "-H", f"Authorization: Bearer {token}", "--data-binary",
                              '{"method":"getblockcount"}', f"http://127.0.0.1:{port}/"],
                             capture_output=True, check=True, timeout=30)
        assert_equal(out.stdout, b'{"error":null,"result":0}', "curl with the cookie as Bearer")

        self.check_request_limit(port, bearer, call)
        self.check_reserved_slots(port, bearer, call)
        node.stop_and_check()

    def check_request_limit(self, port, bearer, call):
        """16 requests whose bodies never come hold every request slot: the 17th gets 503."""
        slow = []
        for _ in range(16):
            s = connect(port)
            s.sendall(head(["POST / HTTP/1.1", bearer, "Content-Length: 10", "Expect: 100-continue"]))
            # The interim answer comes once the request slot is held.
            assert_equal(read_until(s, b"\r\n\r\n"), b"HTTP/1.1 100 Continue\r\n\r\n", "a slow request is in")
            slow.append(s)
        status, _, body = exchange(port, head(["POST / HTTP/1.1", bearer, f"Content-Length: {len(call)}"]) + call)
        assert_equal((status, body), ("HTTP/1.1 503 Service Unavailable",
                                      envelope(-32000, "too many RPC connections; try again shortly")), "the 17th")
        for s in slow:
            s.shutdown(1)  # the body never comes: "incomplete request"
            status, _, body = read_response(s)
            assert_equal((status, body), ("HTTP/1.1 400 Bad Request", envelope(-32600, "incomplete request")),
                         "a slow request whose client gave up")
            s.close()

    def check_reserved_slots(self, port, bearer, call):
        """With 64 connections open and silent, a 65th is admitted only with a valid token in a
        head that is already there, and otherwise refused with the exact 503 body. Silent
        connections are dropped after their 1 s head deadline, so the round is tried again
        when the machine was too slow to finish it within that second."""
        busy = (b"HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: 95\r\n"
                b"Connection: close\r\n\r\n" + envelope(-32000, "too many RPC connections; try again shortly"))
        for attempt in range(5):
            idle = [connect(port) for _ in range(64)]
            try:
                refused = None
                deadline = time.monotonic() + 0.7
                while time.monotonic() < deadline:
                    s = connect(port)
                    s.sendall(head(["POST / HTTP/1.1", f"Content-Length: {len(call)}"]) + call)
                    data = b""
                    while True:
                        chunk = s.recv(4096)
                        if not chunk:
                            break
                        data += chunk
                    s.close()
                    if data.startswith(b"HTTP/1.1 503"):
                        refused = data
                        break
                if refused is None:
                    continue
                assert_equal(refused, busy, "the refusal of a 65th connection without a token")
                status, _, body = exchange(port, head(["POST / HTTP/1.1", bearer, f"Content-Length: {len(call)}"]) + call)
                if status != "HTTP/1.1 200 OK" and attempt < 4:
                    continue
                assert_equal((status, body), ("HTTP/1.1 200 OK", b'{"error":null,"result":0}'),
                             "a 65th connection with a token")
                return
            finally:
                for s in idle:
                    s.close()
        raise TestFailure("never saw 64 silent connections held at once")


if __name__ == "__main__":
    RpcHttpTest().main()
