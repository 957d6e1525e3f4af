#!/usr/bin/env python3
"""The method table on a fresh regtest node: the chain queries' answers, unknown names, and
a table of bad inputs for every method (missing, extra, wrong-typed, out-of-range and
oversized parameters), each with its exact code and text, after which the node still
serves."""

from test_framework.framework import FunctionalTest
from test_framework.util import assert_equal, assert_true

H64 = "ab" * 32
ADDR_ERR = None  # the address parser's own text: only its code is fixed here


def num(pos, name):
    return (-32602, f"parameter {pos} ({name}) must be a number")


def string(pos, name):
    return (-32602, f"parameter {pos} ({name}) must be a string")


def hex64(name):
    return (-32602, f"parameter 0 ({name}) must be 64 hex characters")


BEYOND = (-1, "height is beyond the chain tip")
BIG = "f" * 100_000

# (method, params, (code, message) or the code alone when the message is another module's)
BAD_INPUTS = [
    ("getBlockCount", [], (-32601, "unknown method `getBlockCount`")),
    ("getblockcount ", [], (-32601, "unknown method `getblockcount `")),
    ("", [], (-32601, "unknown method ``")),
    ("addnode", [], string(0, "peer address")),
    ("addnode", [5], string(0, "peer address")),
    ("getblock", [], string(0, "block hash")),
    ("getblock", [H64[:63]], hex64("block hash")),
    ("getblock", [H64 + "a"], hex64("block hash")),
    ("getblock", [BIG], hex64("block hash")),
    ("gettxout", [], string(0, "txid")),
    ("gettxout", [H64], num(1, "output index")),
    ("gettxout", [H64, -1], num(1, "output index")),
    ("gettxout", [H64, 4294967296], (-32602, "output index out of range")),
    ("gettxout", [H64, 18446744073709551616], num(1, "output index")),
    ("getbalance", [], string(0, "address")),
    ("getbalance", [{}], string(0, "address")),
    ("getbalance", ["rqmar1notanaddress"], -32602),
    ("listunspent", [[]], string(0, "address")),
    ("listunspent", [BIG], -32602),
    ("getauxblock", [1], (-32602, "getauxblock takes no parameters, or a hash and an auxpow")),
    ("getauxblock", [1, 2, 3], (-32602, "getauxblock takes no parameters, or a hash and an auxpow")),
    ("submitblock", [], string(0, "block hex")),
    ("submitblock", [None], string(0, "block hex")),
    ("choosefinal", [], string(0, "block hash")),
    ("choosefinal", ["abc"], (-32602, "block hash must be 64 hex digits")),
    ("choosefinal", [H64[:-1] + "g"], (-32602, "block hash must be 64 hex digits")),
    ("getblockhash", [], num(0, "height")),
    ("getblockhash", [-1], num(0, "height")),
    ("getblockhash", [1.5], num(0, "height")),
    ("getblockhash", ["5"], num(0, "height")),
    ("getblockhash", [1], BEYOND),
    ("getblockhash", [18446744073709551615], BEYOND),
    ("getstakeroot", [], num(0, "height")),
    ("getstakeroot", [True], num(0, "height")),
    ("getblockfilter", [], string(0, "block hash")),
    ("getblockfilter", ["G" * 64], hex64("block hash")),
    ("getblockfilter", [H64], (-1, "block not found")),
    ("createauxblock", [], string(0, "address")),
    ("getmempoolentry", [12], string(0, "txid")),
    ("getblocktemplate", [], string(0, "address")),
    ("getblocksummaries", [], num(0, "from height")),
    ("getblocksummaries", [0], num(1, "count")),
    ("getblocksummaries", [0, 0], (-32602, "parameter 1 (count) must be 1 to 200")),
    ("getblocksummaries", [0, 201], (-32602, "parameter 1 (count) must be 1 to 200")),
    ("getblocksummaries", [-5, 1], num(0, "from height")),
    ("generatetoaddress", [], num(0, "block count")),
    ("generatetoaddress", [1001, "x"], (-32602, "at most 1000 blocks per call")),
    ("generatetoaddress", [1, 5], string(1, "address")),
    ("generatetoaddress", [0, "rqmar1bad"], -32602),
    ("sendrawtransaction", [], string(0, "transaction hex")),
    ("sendrawtransaction", [[BIG]], string(0, "transaction hex")),
    ("getreleasecheckpoint", ["10"], num(0, "height")),
    ("getreleasecheckpoint", [-1], num(0, "height")),
    ("getreleasecheckpoint", [], (-1, "no voter period's start is final or at least 100 blocks below the tip (0) yet")),
    ("getreleasecheckpoint", [None], (-1, "no voter period's start is final or at least 100 blocks below the tip (0) yet")),
    ("getreleasecheckpoint", [10], (-1, "height 10 is beyond the chain tip (0)")),
    ("getreleasecheckpoint", [7], (-1, "height 7 isn't at a voter period's start (a multiple of 10 above 0)")),
]


class RpcMethodsTest(FunctionalTest):
    def run_test(self):
        node = self.add_node()
        node.start()
        node.wait_for_rpc()
        _, genesis = node.wait_for_chain_line()

        info = node.rpc("getblockchaininfo")
        assert_equal(info["network"], "regtest", "network")
        assert_equal(info["height"], 0, "height")
        assert_equal(info["final_height"], 0, "final_height")
        assert_equal(info["clock_lag_secs"], None, "clock_lag_secs")
        assert_equal(info["warnings"], [], "warnings")
        assert_equal(info["best_block_hash"], genesis, "best_block_hash")
        assert_equal(info["max_supply_units"], 2100000000000000, "max_supply_units")
        assert_equal(len(info["chain_work"]), 128, "chain_work digits")
        assert_equal(sorted(info), ["best_block_hash", "chain_work", "clock_lag_secs", "final_height", "height",
                                    "max_supply_units", "mempool_transactions", "minimum_chain_work_reached",
                                    "minted_units", "network", "staking_reserve_units", "warnings"], "keys")

        assert_equal(node.rpc("getblockcount"), 0, "getblockcount")
        assert_equal(node.rpc("getblockcount", 1, 2, 3), 0, "extra parameters are ignored")
        assert_equal(node.rpc("getbestblockhash"), genesis, "getbestblockhash")
        assert_equal(node.rpc("getblockhash", 0), genesis, "getblockhash 0")

        # Blocks: genesis whole, its filter, and the summaries of the one-block chain.
        block = node.rpc("getblock", genesis)
        assert_equal((block["hash"], block["height"], block["in_active_chain"], block["votes"]),
                     (genesis, 0, True, 0), "getblock of genesis")
        assert_equal(block["transactions_cancelled"], False, "the tip's transactions are not cancelled")
        assert_equal(block["previous_block_hash"], "0" * 64, "genesis has no parent")
        assert_equal(len(block["bits"]), 8, "bits are 8 hex digits")
        assert_true(len(block["txids"]) >= 1 and len(block["hex"]) > 434, "genesis has its coinbase and its encoding")
        assert_equal(node.rpc("getblock", genesis.upper()), block, "upper-case hex is read")
        assert_equal(node.rpc_raw("getblock", [H64])[1]["error"], {"code": -1, "message": "block not found"},
                     "getblock of an unknown id")
        filt = node.rpc("getblockfilter", genesis)
        assert_equal((filt["block_hash"], filt["height"], filt["parent_filter_root"]), (genesis, 0, "0" * 64),
                     "getblockfilter of genesis")
        assert_equal(filt["filter_root"], block["filter_root"], "the filter root is the header's")
        summaries = node.rpc("getblocksummaries", 0, 200)
        assert_equal([(s["height"], s["hash"]) for s in summaries], [(0, genesis)], "summaries from 0")
        assert_equal(summaries[0]["tx_count"], len(block["txids"]), "the summary's transaction count")
        assert_equal(node.rpc("getblocksummaries", 1, 5), [], "summaries above the tip")

        # Coins, funds, pool and peers on a fresh chain.
        funds = node.rpc("getfundinfo")
        assert_equal(sorted(funds), ["dev_fund", "liquidity_pool"], "funds")
        zero = {"total_units": 0, "spendable_units": 0, "staked_units": 0, "unlocking_units": 0, "coins": 0}
        for name, fund in funds.items():
            address = fund.pop("address")
            assert_true(address.startswith("rqmar1"), f"the {name} address {address}")
            assert_equal(sorted(fund), sorted(zero), f"the {name} figures")
            assert_equal(node.rpc("getbalance", address), fund, f"getbalance of the {name} address")
            assert_equal(len(node.rpc("listunspent", address)), fund["coins"], f"listunspent of the {name} address")
        assert_equal(node.rpc("gettxout", H64, 0), None, "gettxout of an unknown output")
        assert_equal(node.rpc("gettxout", H64, 4294967295), None, "the highest output index is read")
        assert_equal(node.rpc("getrawmempool"), [], "getrawmempool of an empty pool")
        assert_equal(node.rpc("getmempoolentry", H64), None, "getmempoolentry of a transaction not pooled")
        assert_equal(node.rpc("getpeerinfo"), [], "getpeerinfo without peers")

        for method, params, want in BAD_INPUTS:
            status, body = node.rpc_raw(method, params)
            what = f"{method}{params if len(repr(params)) < 200 else '[...]'}"
            assert_equal(status, 400, f"status of {what}")
            assert_equal(body["result"], None, f"result of {what}")
            if isinstance(want, tuple):
                assert_equal((body["error"]["code"], body["error"]["message"]), want, what)
            else:
                assert_equal(body["error"]["code"], want, f"code of {what}")
                assert_true(body["error"]["message"], f"a message for {what}")
            # The node keeps serving.
            assert_equal(node.rpc("getblockcount"), 0, f"getblockcount after {what}")

        node.stop_and_check()


if __name__ == "__main__":
    RpcMethodsTest().main()
