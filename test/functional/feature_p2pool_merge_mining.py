#!/usr/bin/env python3
"""Merged mining with P2Pool, end to end: a P2Pool-shaped client fetches the chain id and
RandomX templates from the merge-mining listener, a Monero share ground with RandomX under
the template's seed makes a new tip proven by a Monero proof, a share under another seed
teaches the node that seed for the next template, and bad input of every kind gets its
exact error while the listener keeps serving."""

import hashlib
import json
import re
import time

from test_framework.framework import FunctionalTest
from test_framework.p2pool import (P2PoolClient, aux_slot, chain_id, grind, mm_tag, monero_block,
                                   seed_height, solution, varint)
from test_framework.util import assert_equal, assert_true, free_port

MONERO_HEIGHT = 3_000_000
HEX64 = re.compile(r"^[0-9a-f]{64}$")
SEED_LEARNED = "the template was built for another Monero seed; the next one uses this seed"
UNKNOWN = "unknown or expired aux block"


def proof_kind(block):
    """The tag byte of a block's proof of work: right after the 217-byte header."""
    return int(block["hex"][434:436], 16)


class P2PoolMergeMiningTest(FunctionalTest):
    def start_with_listener(self, network="regtest"):
        node = self.add_node(network)
        port = free_port()
        node.start(["--merge-mining-rpc", f"127.0.0.1:{port}"])
        node.wait_for_stdout(rf"Merge mining for P2Pool on 127\.0\.0\.1:{port} \(no token\)")
        node.wait_for_rpc()
        return node, port

    def grind(self, template, seed, **kw):
        kw.setdefault("height", MONERO_HEIGHT)
        return grind(self.binary, template["aux_hash"], kw.pop("chain", chain_id("regtest")), seed,
                     template["aux_diff"], **kw)

    def run_test(self):
        node, port = self.start_with_listener()
        p2pool = P2PoolClient(port)
        address = self.miner("address", 1)
        genesis = node.rpc("getblockhash", 0)

        # The chain id: the same on every call, and the tagged hash of the network's magic.
        ids = {p2pool.result("merge_mining_get_chain_id")["chain_id"] for _ in range(3)}
        assert_equal(ids, {chain_id("regtest")}, "the regtest chain id on every call")
        assert_equal(p2pool.result("merge_mining_get_chain_id"),
                     {"chain_id": chain_id("regtest"), "denomination": 100000000, "ticker": "QMAR"},
                     "merge_mining_get_chain_id")
        for network in ("testnet", "mainnet"):
            other, other_port = self.start_with_listener(network)
            assert_equal(P2PoolClient(other_port).result("merge_mining_get_chain_id")["chain_id"],
                         chain_id(network), f"the {network} chain id")
            other.stop_and_check()
        assert_equal(len({chain_id(n) for n in ("regtest", "testnet", "mainnet")}), 3, "three chain ids")

        # A template: the aux hash twice, in plain byte order, for the next height.
        # As P2Pool asks: with the Monero tip's id too, which the node does not need.
        params = {"address": address, "height": MONERO_HEIGHT, "prev_id": "11" * 32}
        template = p2pool.result("merge_mining_get_aux_block", params)
        assert_equal(sorted(template), ["aux_blob", "aux_diff", "aux_hash", "aux_height", "aux_reward"], "its keys")
        assert_equal(template["aux_blob"], template["aux_hash"], "aux_blob and aux_hash")
        assert_true(HEX64.match(template["aux_hash"]), "the aux hash is 64 lower-case hex digits")
        assert_equal(template["aux_height"], node.rpc("getblockcount") + 1, "aux_height")
        assert_equal(template["aux_diff"], 3, "the difficulty of regtest's RandomX limit 0x207fffff")
        assert_true(template["aux_reward"] > 0, "the payout address is paid")
        # P2Pool keeps its template while it stands: the same call with it answers {}.
        assert_equal(p2pool.result("merge_mining_get_aux_block", {**params, "aux_hash": template["aux_hash"]}), {},
                     "the caller's template still stands")

        # The bad-input table, while this template is cached.
        self.bad_input(p2pool, template, genesis)

        # A share ground under the template's seed (the native seed: genesis below height
        # 2113) in a Monero block of four transactions, this chain in slot 2 of 3.
        share = self.grind(template, genesis, aux_count=3, nonce=5, txs=3)
        assert_equal(share["aux_slot"], aux_slot(chain_id("regtest"), 5, 3), "the grinder's slot")
        before = node.rpc("getblockcount")
        assert_equal(p2pool.result("merge_mining_submit_solution", solution(template, share)),
                     {"status": "accepted"}, "a winning share")
        assert_equal(node.rpc("getblockcount"), before + 1, "the new tip's height")
        tip = node.rpc("getblock", node.rpc("getbestblockhash"))
        assert_equal(proof_kind(tip), 2, "the tip's proof is a Monero proof")
        assert_equal((tip["algo"], tip["extra"]), (2, genesis), "a RandomX block keyed by the template's seed")
        assert_equal(p2pool.error("merge_mining_submit_solution", solution(template, share)), UNKNOWN,
                     "the same share again")
        # The tip moved: the old template no longer stands.
        fresh = p2pool.result("merge_mining_get_aux_block", {**params, "aux_hash": template["aux_hash"]})
        assert_equal(fresh["aux_height"], before + 2, "a new template after the tip moved")

        # A share under another Monero seed: checked and learned, and the next template for
        # that Monero height uses it.
        monero_seed = hashlib.sha256(b"a Monero seed").hexdigest()
        other = self.grind(fresh, monero_seed)
        assert_equal(p2pool.error("merge_mining_submit_solution", solution(fresh, other)), SEED_LEARNED,
                     "a share under another seed")
        first_check = time.monotonic()
        # The seed is known now: the same answer, without a second check.
        assert_equal(p2pool.error("merge_mining_submit_solution", solution(fresh, other)), SEED_LEARNED,
                     "a share under the learned seed for a template of the old seed")
        learned = p2pool.result("merge_mining_get_aux_block", {**params, "aux_hash": fresh["aux_hash"]})
        assert_true(learned and learned["aux_hash"] != fresh["aux_hash"], "a new template with the learned seed")
        won = self.grind(learned, monero_seed)
        assert_equal(p2pool.result("merge_mining_submit_solution", solution(learned, won)), {"status": "accepted"},
                     "a share under the learned seed")
        tip = node.rpc("getblock", node.rpc("getbestblockhash"))
        assert_equal((proof_kind(tip), tip["extra"]), (2, monero_seed), "the tip is keyed by the Monero seed")
        # A Monero height of another seed height still gets the chain's seed in use.
        later = p2pool.result("merge_mining_get_aux_block", {"address": address, "height": MONERO_HEIGHT + 4096})
        assert_equal(p2pool.result("merge_mining_submit_solution",
                                   solution(later, self.grind(later, monero_seed, height=MONERO_HEIGHT + 4096))),
                     {"status": "accepted"}, "the merged seed the chain tracks, for an unknown seed height")

        # New-seed checks: one a minute per address, loopback included; a share whose work
        # falls short under its seed is refused (and counted).
        template = p2pool.result("merge_mining_get_aux_block", params)
        third = hashlib.sha256(b"a third Monero seed").hexdigest()
        height3 = MONERO_HEIGHT + 2048
        assert_true(seed_height(height3) != seed_height(MONERO_HEIGHT), "another seed height")
        short = self.grind(template, third, height=height3, miss=True)
        answer = p2pool.error("merge_mining_submit_solution", solution(template, short))
        if time.monotonic() - first_check < 50:  # else the minute may have passed on a slow machine
            assert_equal(answer, "a new Monero seed from this address was checked less than a minute ago; "
                         "try again shortly", "a second new seed from 127.0.0.1 within the minute")
        second_caller = P2PoolClient(port, source="127.0.0.2")
        assert_equal(second_caller.error("merge_mining_submit_solution", solution(template, short)),
                     "the solution's work under that seed doesn't meet the target", "a share short of the target")
        assert_equal(second_caller.error("merge_mining_submit_solution", solution(template, short)),
                     "a new Monero seed from this address was checked less than a minute ago; try again shortly",
                     "the short share counted against its caller")
        # The Monero height is the caller's word: a share claiming one far ahead is learned
        # like any other, and the real seeds after it still are, whatever their heights.
        far = self.grind(template, hashlib.sha256(b"a seed far ahead").hexdigest(),
                         height=MONERO_HEIGHT + 2048 * 1_000_000)
        assert_equal(P2PoolClient(port, source="127.0.0.3").error("merge_mining_submit_solution",
                                                                   solution(template, far)),
                     SEED_LEARNED, "a share claiming a Monero height far ahead")
        assert_equal(P2PoolClient(port, source="127.0.0.5").error("merge_mining_submit_solution",
                                                                   solution(template, self.grind(template, third,
                                                                                                 height=height3))),
                     SEED_LEARNED, "the real next seed after a height far ahead")
        behind = self.grind(template, hashlib.sha256(b"a seed far behind").hexdigest(), height=MONERO_HEIGHT - 6144)
        assert_equal(P2PoolClient(port, source="127.0.0.6").error("merge_mining_submit_solution",
                                                                   solution(template, behind)),
                     SEED_LEARNED, "a Monero height 6144 below the highest seen")

        # A seed learned for a later Monero epoch can't be used while the chain's merged
        # seed was introduced fewer than 129 blocks ago.
        next_epoch = MONERO_HEIGHT + 8192
        fourth = hashlib.sha256(b"the next epoch's Monero seed").hexdigest()
        caller = P2PoolClient(port, source="127.0.0.4")
        assert_equal(caller.error("merge_mining_submit_solution",
                                  solution(template, self.grind(template, fourth, height=next_epoch))),
                     SEED_LEARNED, "a share of the next Monero epoch")
        height = node.rpc("getblockcount") + 1
        assert_equal(p2pool.error("merge_mining_get_aux_block", {"address": address, "height": next_epoch}),
                     f"Monero's current seed can't be used at QMAR height {height}: another seed was introduced "
                     "fewer than 129 blocks ago (multi-algo §8.2)", "a seed switch too soon after the last")

        assert_equal(p2pool.result("merge_mining_get_chain_id")["chain_id"], chain_id("regtest"), "still serving")
        node.stop_and_check()

    def bad_input(self, p2pool, template, genesis):
        blob = template["aux_blob"]
        good_share = self.grind(template, genesis)
        good = solution(template, good_share)

        def with_(**changes):
            s = dict(good)
            for k, v in changes.items():
                if v is None:
                    s.pop(k, None)
                else:
                    s[k] = v
            return s

        def extra_blob(extra, **kw):
            return monero_block(extra=extra, **kw).hex()

        tag = mm_tag(bytes.fromhex(blob))
        huge = b"\x01" + b"\x11" * 32 + tag + b"\xde" + varint(100_001) + b"\x00" * 100_001
        # A share proving this template for another chain: its aux tree puts it in the slot
        # testnet's chain id gives, which is not regtest's.
        nonce = next(n for n in range(64) if aux_slot(chain_id("testnet"), n, 4) != aux_slot(chain_id("regtest"), n, 4))
        foreign = self.grind(template, genesis, chain=chain_id("testnet"), aux_count=4, nonce=nonce)
        foreign_seed = hashlib.sha256(b"a seed for a foreign share").hexdigest()
        foreign_other_seed = self.grind(template, foreign_seed, chain=chain_id("testnet"), aux_count=4, nonce=nonce)
        not_ours = "invalid Monero merge-mining proof: the tag doesn't commit to this block"

        aux_rows = [
            ("params not an object", [], "missing or invalid address"),
            ("no address", {"height": 1}, "missing or invalid address"),
            ("address a number", {"address": 5, "height": 1}, "missing or invalid address"),
            ("address not an address", {"address": "qmar-not-an-address", "height": 1},
             "not a valid Quillmar address (bad characters or checksum)"),
            ("no height", {"address": self.miner("address", 2)}, "missing or invalid height"),
            ("height negative", {"address": self.miner("address", 2), "height": -1}, "missing or invalid height"),
            ("height a fraction", {"address": self.miner("address", 2), "height": 1.5}, "missing or invalid height"),
            ("height a string", {"address": self.miner("address", 2), "height": "5"}, "missing or invalid height"),
            ("height past 2^64", {"address": self.miner("address", 2), "height": 2 ** 64}, "missing or invalid height"),
        ]
        for what, params, message in aux_rows:
            assert_equal(p2pool.error("merge_mining_get_aux_block", params), message, what)

        submit_rows = [
            ("no aux_blob", with_(aux_blob=None), UNKNOWN),
            ("aux_blob of no template", with_(aux_blob="00" * 32), UNKNOWN),
            ("aux_blob upper case", with_(aux_blob=blob.upper(), aux_hash=blob.upper(), blob="zz"), "blob isn't hex"),
            ("no aux_hash", with_(aux_hash=None), "missing or invalid aux_hash"),
            ("aux_hash short", with_(aux_hash=blob[:63]), "aux_hash must be 64 hex characters"),
            ("aux_hash of another template", with_(aux_hash="00" * 32, blob=None), "aux_hash isn't the template's"),
            ("seed_hash a number", with_(seed_hash=7), "missing or invalid seed_hash"),
            ("seed_hash with 0x", with_(seed_hash="0x" + genesis[2:]), "seed_hash must be 64 hex characters"),
            ("no blob", with_(blob=None), "missing or invalid blob"),
            ("blob odd", with_(blob=good["blob"][:-1]), "blob isn't hex"),
            ("blob empty", with_(blob=""), "truncated"),
            ("blob with a byte more", with_(blob=good["blob"] + "00"), "the transaction hashes don't fill the block"),
            ("a miner transaction over its cap", with_(blob=huge_blob(huge)), "a miner transaction over 100,000 bytes"),
            ("no merge-mining tag", with_(blob=extra_blob(b"\x01" + b"\x11" * 32)), "no merge-mining tag"),
            ("two merge-mining tags", with_(blob=extra_blob(tag + tag)), "two merge-mining tags"),
            ("a RingCT miner transaction", with_(blob=extra_blob(tag, ringct=b"\x05")),
             "a miner transaction with a RingCT type other than 0"),
            ("no merkle_proof", with_(merkle_proof=None), "missing merkle_proof"),
            ("merkle_proof a string", with_(merkle_proof="00" * 32), "missing merkle_proof"),
            ("merkle_proof of numbers", with_(merkle_proof=[5]), "merkle_proof must be 64-hex-character hashes"),
            ("merkle_proof too long for slot 0", with_(merkle_proof=["00" * 32]),
             "invalid block: invalid Monero merge-mining proof: an aux branch the wrong length for its slot"),
            ("a share for another chain's slot", solution(template, foreign), "invalid block: " + not_ours),
            ("a share for another chain's slot, under another seed", solution(template, foreign_other_seed), not_ours),
        ]
        for what, params, message in submit_rows:
            assert_equal(p2pool.error("merge_mining_submit_solution", params), message, what)

        # Refused before any method: bodies that are no JSON, and bodies over the limit.
        assert_equal(p2pool.post(b'{"jsonrpc":"2.0","id":1,"method":'),
                     (400, {"error": {"code": -32700, "message": "request is not valid JSON"}, "result": None}),
                     "malformed JSON")
        oversized = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "merge_mining_submit_solution",
                                "params": with_(blob="00" * 240_000)}).encode()
        assert_equal(p2pool.post(oversized),
                     (413, {"error": {"code": -32600, "message": "request body too large"}, "result": None}),
                     "an oversized blob")
        # None of it used the template up: the caller goes on to win with it.

def huge_blob(extra):
    return monero_block(extra=extra).hex()


if __name__ == "__main__":
    P2PoolMergeMiningTest().main()
