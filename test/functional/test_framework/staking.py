"""A staked regtest network of real nodes: N nodes connected on loopback, coins mined to a
test key, stake deposits (with their deposit signatures, made by qmar-test-miner) sent by
sendrawtransaction, and blocks mined until the stakes vote. Also what a test needs to act
as a stake's signer from outside: votes and finality votes as peer messages, sent by
qmar-test-peer's send-messages mode.

    net = StakedNetwork(self, nodes=3, stakes=3)
    net.start()                       # returns once every node's tip votes with the stakes
    a, b, c = net.nodes
    stake = net.stakes[0]             # Stake: number, txid, index, keys, key files
    net.mine(a, 1)                    # mines on a; waits until every node has the block
"""

import json
import os
import subprocess

from .framework import SkipTest
from .node import RpcError
from .p2p import read_status, status_args, wait_for_status
from .util import DEFAULT_TIMEOUT, TestFailure, assert_equal, wait_until

COIN = 100_000_000
MIN_STAKE = 1_000_000_000  # regtest's smallest stake
COINBASE_MATURITY = 100
DEPOSIT_FEE = 100_000
# The test key whose coins fund the stakes (and takes their rewards and change).
FUNDING_KEY = 1
# Where the votes come from that mine() sends itself when no helper node signs them.
VOTER_SOURCE = "127.0.0.254"


def write_private(path, text):
    with open(path, "w") as f:
        f.write(text + "\n")
    os.chmod(path, 0o600)
    return path


class Stake:
    """One deposited stake: `number` (its finality key in qmar-test-miner), `voter` (the
    number whose voting key it votes with: its own unless stakes share voters), its
    outpoint, its public keys, and the files a node loads to sign for it:
    `helper_key_file` (--service-node, the voter's key) and `seed_file` (--finality-seed)."""

    def __init__(self, number, voter, keys, voter_keys, key_dir):
        self.number = number
        self.voter = voter
        self.voting_key = voter_keys["voting_key"]
        self.finality_key = keys["finality_key"]
        self.lock_address = voter_keys["lock_address"]
        self.helper_key_file = write_private(os.path.join(key_dir, f"voter{voter}.helper.key"),
                                             voter_keys["helper_key"])
        self.seed_file = write_private(os.path.join(key_dir, f"stake{number}.seed"), keys["finality_seed"])
        self.txid = None
        self.index = 0
        self.amount = 0

    def __repr__(self):
        return f"Stake({self.number}, {self.txid}:{self.index})"


class StakedNetwork:
    """`nodes` nodes, each dialling every node started before it, and `stakes` stakes of
    `amount` units each (stake numbers 1..stakes). Stake s votes with voter key
    (s - 1) % voters + 1 (`voters` defaults to one voter per stake).

    `helper_nodes`: node i runs --service-node with voter i+1's key (for i below the voter
    count), so it signs the block votes of every stake of that voter. `finality_signers`:
    node i runs --finality-seed with stake i+1's seed. `node_args(i)` may add options per
    node."""

    def __init__(self, test, nodes=3, stakes=3, amount=MIN_STAKE, voters=None, helper_nodes=False,
                 finality_signers=False, node_args=None):
        if stakes < 3:
            raise ValueError("regtest votes with three stakes or more")
        self.test = test
        self.node_count = nodes
        self.stake_count = stakes
        self.voter_count = voters or stakes
        self.amount = amount
        self.helper_nodes = helper_nodes
        self.finality_signers = finality_signers
        self.node_args = node_args or (lambda i: [])
        self.nodes = []
        self.stakes = []
        self.funding_address = None
        self.key_dir = os.path.join(test.tmpdir, "stake-keys")

    # Starting.

    def start(self, timeout=DEFAULT_TIMEOUT):
        """Starts the nodes, deposits the stakes and mines until voting is on with all of
        them; returns self."""
        os.makedirs(self.key_dir, exist_ok=True)
        self.funding_address = self.test.miner("address", FUNDING_KEY)
        keys = {n: json.loads(self.test.miner("stake-keys", n)) for n in range(1, self.stake_count + 1)}
        for n in range(1, self.stake_count + 1):
            voter = (n - 1) % self.voter_count + 1
            self.stakes.append(Stake(n, voter, keys[n], keys[voter], self.key_dir))
        self.start_nodes(timeout)
        self.fund(timeout)
        self.deposit(timeout)
        self.mine_until_voting(timeout)
        return self

    def args_of(self, i):
        args = status_args(self.nodes[i]) + ["--no-discovery"]
        for j in range(i):
            args += ["--connect", f"127.0.0.1:{self.nodes[j].p2p_port}"]
        if i < self.voter_count and self.helper_nodes:
            args += ["--service-node", self.stakes[i].helper_key_file]
        if i < self.stake_count and self.finality_signers:
            args += ["--finality-seed", self.stakes[i].seed_file]
        return args + list(self.node_args(i))

    def start_nodes(self, timeout):
        for _ in range(self.node_count):
            self.nodes.append(self.test.add_node())
        for i, node in enumerate(self.nodes):
            node.start(self.args_of(i))
            node.wait_started(timeout)
        self.wait_connected(timeout)

    def add_late_node(self, connect_to, extra_args=(), timeout=DEFAULT_TIMEOUT):
        """Starts one more node that dials only the nodes in `connect_to` (and signs for
        nobody), waits until it has the tip, and adds it to `nodes`."""
        node = self.test.add_node()
        args = status_args(node) + ["--no-discovery"]
        for other in connect_to:
            args += ["--connect", f"127.0.0.1:{other.p2p_port}"]
        node.start(args + list(extra_args))
        node.wait_started(timeout)
        self.nodes.append(node)
        self.wait_synced(self.nodes[0].rpc("getbestblockhash"), timeout)
        return node

    def wait_connected(self, timeout=DEFAULT_TIMEOUT):
        """Waits until every node has a session with every other one."""
        for node in self.nodes:
            wait_for_status(node, lambda s: len([p for p in s["peers"] if not p["client"]]) >= self.node_count - 1,
                            f"sessions with the {self.node_count - 1} other nodes", timeout)

    def fund(self, timeout):
        """Mines until the funding key holds enough mature coins for every stake."""
        need = self.stake_count * (self.amount + DEPOSIT_FEE)
        while self.spendable_total() < need:
            self.mine(self.nodes[0], 25, timeout=timeout)

    def spendable_coins(self, node=None):
        node = node or self.nodes[0]
        coins = [c for c in node.rpc("listunspent", self.funding_address) if c["spendable"] and c["kind"] == "pay"]
        return sorted(coins, key=lambda c: (c["height"], c["txid"], c["vout"]))

    def spendable_total(self):
        return sum(c["amount_units"] for c in self.spendable_coins())

    def deposit(self, timeout):
        """One deposit per stake, each from coins of its own, all mined in one block."""
        coins = self.spendable_coins()
        ids = []
        for stake in self.stakes:
            taken, total = [], 0
            while total < self.amount + DEPOSIT_FEE:
                if not coins:
                    raise TestFailure("the funding key ran short for the stakes")
                c = coins.pop(0)
                taken.append(f"{c['txid']}:{c['vout']}:{c['amount_units']}")
                total += c["amount_units"]
            tx = self.test.miner("deposit", FUNDING_KEY, f"{stake.number}:{stake.voter}", self.amount, DEPOSIT_FEE,
                                 *taken)
            stake.txid = self.nodes[0].rpc("sendrawtransaction", tx)
            stake.index = 0
            stake.amount = self.amount
            ids.append(stake.txid)
        # Every node's pool takes them before the block, so none of them depends on relay.
        for node in self.nodes:
            wait_until(lambda: set(ids) <= set(node.rpc("getrawmempool")), timeout,
                       f"node{node.index} to pool the deposits")
        self.mine(self.nodes[0], 1, timeout=timeout)
        info = self.nodes[0].rpc("getstakeinfo")
        assert_equal(info["stakes"], self.stake_count, "stakes after the deposit block")

    def mine_until_voting(self, timeout):
        """Mines until the tip's committee draws from every stake and voting is on."""
        def voting(node):
            info = node.rpc("getstakeinfo")
            return info["voting_active"] and info["eligible_stakes"] == self.stake_count
        for _ in range(200):
            if all(voting(n) for n in self.nodes):
                return
            self.mine(self.nodes[0], 1, timeout=timeout)
        raise TestFailure("voting never started with every stake")

    # Running.

    def mine(self, node, count=1, address=None, timeout=DEFAULT_TIMEOUT):
        """Mines `count` blocks on `node`, one at a time; returns their ids once every node
        has the last. Once voting is on a block needs the committee's votes on its parent:
        each block waits (up to `timeout`) until the node's pool holds them, from its helper
        nodes or, without them, from accepting votes of every stake that mine() sends the
        node itself (from VOTER_SOURCE)."""
        ids = []
        for _ in range(count):
            voted = set()

            def mined():
                try:
                    return node.rpc("generatetoaddress", 1, address or self.funding_address, timeout=300)
                except RpcError as e:
                    if "waiting for stake votes" not in e.error.get("message", ""):
                        raise
                if not self.helper_nodes:
                    tip = node.rpc("getbestblockhash")
                    if tip not in voted:
                        voted.add(tip)
                        self.vote_all(node, tip)
                return None
            ids += wait_until(mined, timeout, f"node{node.index} to mine a block with its parent's votes")
        self.wait_synced(ids[-1], timeout)
        return ids

    def block_contents(self, node, block_id):
        """What block `block_id` carries besides transactions (as template_contents)."""
        return json.loads(self.test.miner("block-contents", node.rpc("getblock", block_id)["hex"]))

    def mine_until_finality(self, node=None, limit=200, timeout=DEFAULT_TIMEOUT):
        """Mines on `node` (the first by default) until a block carries an attestation: the
        finality signers (finality_signers=True) then attest, so the stakes are validators of
        the epoch and finality is on. Returns that block's id. (On regtest this is near height
        180 for stakes deposited by start().)"""
        node = node or self.nodes[0]
        for _ in range(limit):
            [block_id] = self.mine(node, 1, timeout=timeout)
            if self.block_contents(node, block_id)["attestations"] > 0:
                return block_id
        raise TestFailure(f"no block carried an attestation within {limit} blocks")

    def wait_synced(self, tip=None, timeout=DEFAULT_TIMEOUT):
        """Waits until every node's tip is `tip` (the first node's, when not given)."""
        tip = tip or self.nodes[0].rpc("getbestblockhash")
        for node in self.nodes:
            wait_until(lambda: node.rpc("getbestblockhash") == tip, timeout, f"node{node.index} at tip {tip}")
        return tip

    def stake(self, txid, index=0):
        return next(s for s in self.stakes if (s.txid, s.index) == (txid, index))

    def template_contents(self, node, timeout=DEFAULT_TIMEOUT):
        """What the node's next block would carry from its pools: {"votes": [...],
        "attestations": n, "evidence": [{"keys"}]} (qmar-test-miner block-contents). Once
        voting is on a template waits for its parent's votes: so does this, up to `timeout`."""
        def template():
            try:
                return node.rpc("getblocktemplate", self.funding_address)
            except RpcError as e:
                if "waiting for stake votes" in e.error.get("message", ""):
                    return None
                raise
        made = wait_until(template, timeout, f"node{node.index}'s template (its parent's votes)")
        return json.loads(self.test.miner("block-contents", made["hex"]))

    def pooled_votes(self, node):
        """The pooled votes on the node's tip that its next block carries, as (stake txid,
        index, choice) in seat order."""
        return [(v["stake_txid"], v["stake_index"], v["choice"]) for v in self.template_contents(node)["votes"]]

    # Signing from outside.

    def vote_all(self, node, block=None, source=VOTER_SOURCE):
        """Sends `node` an accepting vote of every stake on `block` (its tip by default). Seats
        the committee doesn't open yet are refused without a strike."""
        block = block or node.rpc("getbestblockhash")
        answer = send_messages(self.test, node, [self.vote_message(s, block) for s in self.stakes], source)
        if answer != "dropped":
            raise TestFailure(f"node{node.index} answered the stakes' own votes with {answer}")

    def vote_message(self, stake, block, choice=1, broken=False):
        """A block vote by `stake` on `block` as a "TYPE_CODE PAYLOAD_HEX" line."""
        args = ["vote", stake.voter, stake.txid, stake.index, block, choice] + (["broken"] if broken else [])
        return self.test.miner(*args)

    def finality_vote_message(self, stake, slot_height, slot_index, position, size, source_epoch, source_hash,
                              target_epoch, target_hash):
        return self.test.miner("finality-vote", stake.number, slot_height, slot_index, position, size,
                               source_epoch, source_hash, target_epoch, target_hash)


def send_messages(test, node, lines, source="127.0.0.2", timeout=DEFAULT_TIMEOUT):
    """Sends the "TYPE_CODE PAYLOAD_HEX" lines to `node` in one session of qmar-test-peer from
    `source`; returns the node's answer: "dropped" (the session went on), "closed" or
    "banned"."""
    if not test.test_peer_binary:
        raise SkipTest("no qmar-test-peer binary given (--test-peer or QMAR_TEST_PEER)")
    cmd = [test.test_peer_binary, "--connect", f"127.0.0.1:{node.p2p_port}", "--network", node.network,
           "--from", source, "send-messages"]
    done = subprocess.run(cmd, input="\n".join(lines) + "\n", capture_output=True, text=True, timeout=timeout * 2)
    if done.returncode != 0:
        raise TestFailure(f"{' '.join(cmd)} exited {done.returncode}: {done.stdout} {done.stderr}")
    return done.stdout.strip()


def peer_addresses(node):
    """The addresses of the node's current peers (from its test status file)."""
    status = read_status(node)
    return [p["address"] for p in status["peers"]] if status else []
