#!/usr/bin/env python3
"""Mining and the acting RPC methods on regtest nodes: generatetoaddress makes spendable
coins; a payment signed by our test wallet goes through sendrawtransaction into both nodes'
pools and out of them with the next block; a template of each algorithm, solved, is taken by
submitblock; a mini-pool (standard library only) merge-mines through createauxblock and
submitauxblock with SHA-256d and Scrypt parents; the bad inputs get their exact errors; stop
ends the process with exit code 0 and no cookie."""

import hashlib
import os

from test_framework.framework import FunctionalTest
from test_framework.node import RpcError
from test_framework.util import assert_equal, assert_true, wait_until

CHAIN_ID = 20813
MARKER = bytes.fromhex("fabe6d6d")


def sha256d(data):
    return hashlib.sha256(hashlib.sha256(data).digest()).digest()


def varint(n):
    assert n < 0xfd
    return bytes([n])


def u32(n):
    return (n & 0xffffffff).to_bytes(4, "little")


def parent_coinbase(commitment):
    """A parent chain's coinbase (legacy form) whose script carries the merged-mining
    commitment."""
    script = b"\x03\x0a\x0b\x0c" + commitment + b"/mini-pool/"
    tx = u32(1) + varint(1) + b"\x00" * 32 + u32(0xffffffff) + varint(len(script)) + script + u32(0xffffffff)
    tx += varint(1) + (50 * 10 ** 8).to_bytes(8, "little") + varint(1) + b"\x51" + u32(0)
    return tx


def parent_hash(header, algo):
    if algo == "scrypt":
        return hashlib.scrypt(header, salt=header, n=1024, r=1, p=1, dklen=32)
    return sha256d(header)


def slot_of(nonce, size_bits):
    rand = (nonce * 1103515245 + 12345) & 0xffffffff
    rand = (rand + CHAIN_ID) & 0xffffffff
    rand = (rand * 1103515245 + 12345) & 0xffffffff
    return rand % (1 << size_bits)


def build_auxpow(work, algo, wrong_slot=False):
    """Grinds a parent header whose coinbase commits to the work's hash; the serialised
    proof. With `wrong_slot` the block sits in a two-leaf chain tree at the slot another
    chain id would give it."""
    shown = bytes.fromhex(work["hash"])  # the aux hash, bytes reversed: as the parent commits to it
    branch, index = [], 0
    if wrong_slot:
        nonce = next(n for n in range(100) if slot_of(n, 1) == 1)
        sibling = b"\x42" * 32
        root = sha256d(shown[::-1] + sibling)  # our leaf on the left: index 0, not QMAR's slot 1
        commitment = MARKER + root[::-1] + u32(2) + u32(nonce)
        branch = [sibling]
    else:
        commitment = MARKER + shown + u32(1) + u32(0)
    coinbase = parent_coinbase(commitment)
    target = int.from_bytes(bytes.fromhex(work["target"]), "little")
    for nonce in range(1 << 20):
        header = u32(0x20000000) + b"\x00" * 32 + sha256d(coinbase) + u32(1700000000) + u32(0x207fffff) + u32(nonce)
        if int.from_bytes(parent_hash(header, algo), "little") <= target:
            break
    else:
        raise AssertionError("no parent header met the target")
    proof = coinbase + sha256d(header)  # the parent block hash, read and dropped by the node
    proof += varint(0) + u32(0)  # coinbase branch (the coinbase alone) and its index
    proof += varint(len(branch)) + b"".join(branch) + u32(index)
    return (proof + header).hex()


class RpcMiningTest(FunctionalTest):
    def expect_error(self, node, want, method, *params):
        try:
            node.rpc(method, *params)
        except RpcError as e:
            got = (e.error["code"], e.error["message"])
            if isinstance(want[1], str):
                assert_equal(got, want, f"{method} error")
            else:
                assert_equal(got[0], want[0], f"{method} code")
                assert_true(want[1](got[1]), f"{method} message {got[1]!r}")
            return
        raise AssertionError(f"{method} did not fail")

    def run_test(self):
        node0, node1 = self.add_node(), self.add_node()
        for node in (node0, node1):
            node.start()
            node.wait_started()
        assert_equal(node1.rpc("addnode", f"127.0.0.1:{node0.p2p_port}"), None, "addnode")
        wait_until(lambda: node0.rpc("getpeerinfo") and node1.rpc("getpeerinfo"), what="the two nodes connected")

        address = self.miner("address", 1)
        other = self.miner("address", 2)
        assert_equal(node0.rpc("generatetoaddress", 0, address), [], "no blocks for a count of 0")
        ids = node0.rpc("generatetoaddress", 101, address)
        assert_equal(len(ids), 101, "generatetoaddress 101")
        assert_equal(node0.rpc("getblockcount"), 101, "height after 101 blocks")
        assert_equal(node0.rpc("getbestblockhash"), ids[-1], "the last id is the tip")
        assert_equal(node0.rpc("getblockhash", 1), ids[0], "the first id is at height 1")
        balance = node0.rpc("getbalance", address)
        assert_true(balance["spendable_units"] > 0, f"the first coinbase is spendable: {balance}")
        wait_until(lambda: node1.rpc("getblockcount") == 101, what="node1 following to 101")

        # A payment from the first coinbase, through the pool of both nodes.
        coins = [c for c in node0.rpc("listunspent", address) if c["spendable"]]
        assert_true(coins, "a spendable coin")
        coin = coins[0]
        tx = self.miner("pay", 1, coin["txid"], coin["vout"], coin["amount_units"], other, 10000)
        txid = node0.rpc("sendrawtransaction", tx)
        assert_equal(node0.rpc("getrawmempool"), [txid], "node0's pool")
        wait_until(lambda: node1.rpc("getrawmempool") == [txid], what="the payment relayed to node1")
        self.expect_error(node0, (-1, "transaction is already in the mempool"), "sendrawtransaction", tx)
        node0.rpc("generatetoaddress", 1, address)
        wait_until(lambda: node1.rpc("getblockcount") == 102, what="node1 following to 102")
        assert_equal(node0.rpc("getrawmempool"), [], "node0's pool after the block")
        wait_until(lambda: node1.rpc("getrawmempool") == [], what="node1's pool after the block")
        assert_equal(node0.rpc("getbalance", other)["total_units"], coin["amount_units"] - 10000, "the payment")

        # A template of each algorithm, solved here, is taken by submitblock.
        for algo in ("sha256d", "scrypt", "randomx", "kawpow"):
            height = node0.rpc("getblockcount")
            template = node0.rpc("getblocktemplate", address, algo)
            assert_equal(template["height"], height + 1, f"{algo} template height")
            assert_equal(template["previous_block_hash"], node0.rpc("getbestblockhash"), f"{algo} parent")
            assert_equal(template["transactions"], 1, f"{algo} template carries the coinbase")
            solved = self.miner("solve", template["height"], template["hex"])
            block_id = node0.rpc("submitblock", solved)
            assert_equal(node0.rpc("getbestblockhash"), block_id, f"the {algo} block is the tip")
            self.expect_error(node0, (-1, "block was already submitted"), "submitblock", solved)
        self.expect_error(node0, (-32602, "trailing bytes after value"), "submitblock", solved + "00")

        # Merged mining with a SHA-256d and a Scrypt parent.
        for algo in ("sha256d", "scrypt"):
            height = node0.rpc("getblockcount")
            work = node0.rpc("createauxblock", address, algo)
            assert_equal((work["chainid"], work["algo"], work["height"]), (CHAIN_ID, algo, height + 1), "work")
            assert_equal(work["target"], work["_target"], "target and _target")
            assert_equal(work["previousblockhash"], bytes.fromhex(node0.rpc("getbestblockhash"))[::-1].hex(),
                         "the previous block hash, reversed")
            assert_true(work["coinbasevalue"] > 0, "the payout")
            proof = build_auxpow(work, algo)
            assert_equal(node0.rpc("submitauxblock", work["hash"], proof), True, f"{algo} submitauxblock")
            assert_equal(node0.rpc("getblockcount"), height + 1, f"the {algo} merged block is the tip")
            self.expect_error(node0, (-1, "unknown or expired merged-mining block"), "submitauxblock",
                              work["hash"], proof)

        # The bad inputs.
        work = node0.rpc("createauxblock", address)
        proof = build_auxpow(work, "sha256d")
        self.expect_error(node0, (-1, lambda m: "slot" in m), "submitauxblock", work["hash"],
                          build_auxpow(work, "sha256d", wrong_slot=True))
        self.expect_error(node0, (-1, "unknown or expired merged-mining block"), "submitauxblock", "00" * 32, proof)
        self.expect_error(node0, (-1, "unknown or expired merged-mining block"), "submitauxblock",
                          bytes.fromhex(work["hash"])[::-1].hex(), proof)
        self.expect_error(node0, (-32602, "parameter 0 (hash) must be 64 hex characters"), "submitauxblock",
                          "abc", proof)
        self.expect_error(node0, (-32602, "auxpow is not valid hex"), "submitauxblock", work["hash"], proof + "0")
        self.expect_error(node0, (-32602, "bytes after the auxpow"), "submitauxblock", work["hash"], proof + "00")
        self.expect_error(node0, (-32602, "parameter 1 (auxpow hex) must be a string"), "submitauxblock",
                          work["hash"])
        assert_equal(node0.rpc("submitauxblock", work["hash"].upper(), proof), True, "an upper-case hash is read")
        self.expect_error(node0, (-1, "no payout address for getauxblock: start the node with --aux-address, "
                                      "or call createauxblock <address>"), "getauxblock")
        self.expect_error(node0, (-32602, "transaction is not valid hex"), "sendrawtransaction", "abc")
        self.expect_error(node0, (-32602, lambda m: m != ""), "sendrawtransaction", tx[:40])
        self.expect_error(node0, (-32602, "block is not valid hex"), "submitblock", "zz")
        self.expect_error(node0, (-32602, "peer address must look like 127.0.0.1:39333"), "addnode", "localhost:1234")
        self.expect_error(node0, (-1, "there is no conflicting final checkpoint to choose"), "choosefinal",
                          node0.rpc("getbestblockhash"))

        # A block of another network: testnet's genesis.
        testnet = self.add_node("testnet")
        testnet.start()
        testnet.wait_started()
        foreign = testnet.rpc("getblock", testnet.rpc("getbestblockhash"))["hex"]
        self.expect_error(testnet, (-1, "in-process block generation is only available on regtest"),
                          "generatetoaddress", 1, address)
        self.expect_error(testnet, (-1, "the pooled-vote listing is only available on regtest"), "getpooledvotes")
        testnet.stop_and_check()
        self.expect_error(node0, (-1, lambda m: m != ""), "submitblock", foreign)

        # stop: the answer, then exit code 0 and no cookie.
        node1.stop_and_check()
        assert_equal(node0.rpc("stop"), "Quillmar node stopping", "stop's answer")
        assert_equal(node0.wait_exit(), 0, "exit code after stop")
        assert_true(not os.path.exists(node0.cookie_path), "the cookie is deleted")


if __name__ == "__main__":
    RpcMiningTest().main()
