#!/usr/bin/env python3
"""The framework's RPC client against a stand-in server on loopback: it sends one POST
with the cookie's token as a Bearer token and positional params, and reads "result" and
"error" as the node answers them. (The stand-in lets the client be trusted before the
node's own server exists, and keeps it honest after.)"""

import json
import os
import threading
from http.server import BaseHTTPRequestHandler, HTTPServer

from test_framework.framework import FunctionalTest
from test_framework.node import RpcError
from test_framework.util import assert_equal, assert_true

TOKEN = "ab" * 32


class StandIn(BaseHTTPRequestHandler):
    seen = []

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        StandIn.seen.append((self.headers["Authorization"], body))
        if body["method"] == "getblockcount":
            answer = {"error": None, "result": 7}
        else:
            answer = {"error": {"code": -32601, "message": "Method not found"}, "result": None}
        data = json.dumps(answer).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


class RpcClientTest(FunctionalTest):
    def run_test(self):
        node = self.add_node()
        os.makedirs(node.datadir)
        with open(node.cookie_path, "w") as f:
            f.write(TOKEN)
        server = HTTPServer(("127.0.0.1", 0), StandIn)
        node.rpc_port = server.server_address[1]
        thread = threading.Thread(target=server.serve_forever, daemon=True)
        thread.start()
        try:
            assert_equal(node.rpc("getblockcount"), 7, "result")
            try:
                node.rpc("nosuchmethod", 1, "two")
                raise AssertionError("an error answer must raise")
            except RpcError as e:
                assert_equal(e.error["message"], "Method not found", "error message")
        finally:
            server.shutdown()
        assert_equal(StandIn.seen[0][0], f"Bearer {TOKEN}", "authorization header")
        assert_equal(StandIn.seen[1][1]["params"], [1, "two"], "positional params")
        assert_true(all(body["method"] for _, body in StandIn.seen), "method names sent")


if __name__ == "__main__":
    RpcClientTest().main()
