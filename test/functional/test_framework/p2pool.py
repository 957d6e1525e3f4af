"""What the merged-mining tests need of P2Pool: a client of the merge-mining listener that
speaks as P2Pool does (JSON-RPC 2.0, named parameters, one call per connection), the
grinder that plays the Monero miner, and the chain ids and seed heights P2Pool works with."""

import hashlib
import json
import os
import socket
import struct
import subprocess

from .raw_http import read_response
from .util import DEFAULT_TIMEOUT

MAGICS = {"mainnet": b"QMRM", "testnet": b"QMRT", "regtest": b"QMRR"}


def chain_id(network):
    """The tagged hash "QMAR/monero-chain/v1" of the network's magic."""
    tag = hashlib.sha256(b"QMAR/monero-chain/v1").digest()
    return hashlib.sha256(tag + tag + MAGICS[network]).hexdigest()


def aux_slot(chain_id_hex, nonce, count):
    """This chain's slot in an aux tree of `count` chains for a tag nonce."""
    if count < 2:
        return 0
    h = hashlib.sha256(bytes.fromhex(chain_id_hex) + struct.pack("<I", nonce) + b"m").digest()
    return struct.unpack("<I", h[:4])[0] % count


def seed_height(h):
    return 0 if h <= 2112 else (h - 65) & ~2047


def varint(v):
    out = bytearray()
    while v >= 0x80:
        out.append((v & 0x7F) | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


def monero_block(extra=b"\x01" + b"\x11" * 32, tx_hashes=(), height=3_000_000, ringct=b"\x00"):
    """An unsolved Monero block blob around a miner transaction's tx_extra."""
    header = varint(16) + varint(16) + varint(1_700_000_000) + b"\x22" * 32 + b"\0\0\0\0"
    tx = (varint(2) + varint(height + 60) + varint(1) + b"\xff" + varint(height) + varint(1)
          + varint(600_000_000_000) + b"\x03" + b"\x33" * 33 + varint(len(extra)) + extra + ringct)
    return header + tx + varint(len(tx_hashes)) + b"".join(tx_hashes)


def mm_tag(root, count=1, nonce=0):
    bits = max(1, (count - 1).bit_length())
    content = varint((bits - 1) | ((count - 1) << 3) | (nonce << (3 + bits))) + root
    return b"\x03" + varint(len(content)) + content


class P2PoolClient:
    """Calls the merge-mining listener as P2Pool does. `source` picks the local address
    the calls come from (a second loopback address, say)."""

    def __init__(self, port, host="127.0.0.1", source=None):
        self.port = port
        self.host = host
        self.source = source
        self.next_id = 0

    def post(self, body, timeout=DEFAULT_TIMEOUT):
        """Sends one request body; returns (HTTP status, the parsed answer or the raw bytes)."""
        s = socket.create_connection((self.host, self.port), timeout=timeout,
                                     source_address=(self.source, 0) if self.source else None)
        try:
            s.sendall(b"POST / HTTP/1.1\r\nHost: p2pool\r\nContent-Type: application/json\r\n"
                      + f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
            status_line, _, answer = read_response(s)
        finally:
            s.close()
        status = int(status_line.split(" ")[1])
        try:
            return status, json.loads(answer)
        except ValueError:
            return status, answer

    def call(self, method, params=None):
        """The whole JSON-RPC answer object of one call; checks its envelope."""
        self.next_id += 1
        body = json.dumps({"jsonrpc": "2.0", "id": self.next_id, "method": method,
                           "params": {} if params is None else params}).encode()
        status, answer = self.post(body)
        if status != 200 or not isinstance(answer, dict) or answer.get("id") != self.next_id \
                or answer.get("jsonrpc") != "2.0":
            raise AssertionError(f"{method}: a malformed answer {status} {answer!r}")
        return answer

    def result(self, method, params=None):
        answer = self.call(method, params)
        if "error" in answer:
            raise AssertionError(f"{method}: {answer['error']}")
        return answer["result"]

    def error(self, method, params=None):
        """The error message of a call that must fail with code -1."""
        answer = self.call(method, params)
        err = answer.get("error")
        if not err or err.get("code") != -1 or "result" in answer:
            raise AssertionError(f"{method}: expected an error, got {answer!r}")
        return err["message"]


def grinder_path(node_binary):
    return os.environ.get("QMAR_MONERO_GRINDER") or os.path.join(
        os.path.dirname(node_binary), "..", "..", "merge_mining", "tool", "qmar-monero-grinder")


def grind(node_binary, aux_hash, chain, seed, diff, height, aux_count=1, nonce=0, txs=0, miss=False):
    """A solved Monero share for a template: {"blob", "merkle_proof", "seed_hash", "aux_slot"}."""
    args = [grinder_path(node_binary), "--aux-hash", aux_hash, "--chain-id", chain, "--seed", seed,
            "--diff", str(diff), "--height", str(height), "--aux-count", str(aux_count),
            "--nonce", str(nonce), "--txs", str(txs)]
    if miss:
        args.append("--miss")
    out = subprocess.run(args, check=True, capture_output=True, text=True, timeout=300).stdout
    return json.loads(out)


def solution(template, share):
    """The parameters of merge_mining_submit_solution for a template and a ground share."""
    # P2Pool also sends the slot's path bits, which the node does not need.
    return {"aux_blob": template["aux_blob"], "aux_hash": template["aux_hash"], "blob": share["blob"],
            "merkle_proof": share["merkle_proof"], "path": share["aux_slot"], "seed_hash": share["seed_hash"]}
