// Refusals that depend on the tip's finality state, on the registry claims of other pending
// transactions, and on the network: a new stake under a burned finality key, a spend of an
// unbonding output that is still locked, two transactions acting on one helper node or
// delegating one stake, and program witnesses before and after their rules exist.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "consensus/delegation_records.h"
#include "consensus/lock.h"
#include "consensus/params.h"
#include "consensus/sighash.h"
#include "node/chain/block_state.h"
#include "node/chain/chain_load.h"
#include "node/chain/finality_cache.h"
#include "node/chain/memory_store.h"
#include "node/chain/store.h"
#include "node/chain/store_keys.h"
#include "node/mempool/mempool.h"
#include "testing/chain/chain_fixture.h"
#include "testing/test_util.h"

namespace qmar::mempool {
namespace {

using test::ChainFixture;

constexpr std::uint8_t WALLET = 1;

// Replaces the finality state the chain holds for its tip by a changed copy, as blocks with
// evidence or unstaking would have left it.
template <class Change>
void change_tip_state(chain::Chain& chain, Change&& change) {
  auto record = chain::finality_state_at(chain, chain.tip_id(), chain::PendingBlockData{});
  ASSERT_TRUE(record.ok()) << record.error().text();
  auto copy = std::make_shared<StoredFinalityRecord>(**record);
  change(copy->state);
  chain::finality_cache_insert(chain.state_cache, chain.tip_id(), copy);
}

void put_coin(chain::Chain& chain, const OutPoint& op, const Coin& coin) {
  std::vector<chain::StoreOp> ops;
  ops.push_back(chain::put_op(chain::ColumnFamily::utxo, chain::outpoint_key(op), encode_coin(coin)));
  ASSERT_TRUE(chain.store->store_write(ops).ok());
}

TEST(MempoolRefusal, StakeUnderABurnedFinalityKey) {
  ChainFixture f(test::FixtureStore::memory);
  f.mine_many(12);
  const auto coins = f.spendable();
  const std::size_t half = coins.size() / 2;
  const std::vector<std::pair<OutPoint, Coin>> some(coins.begin(), coins.begin() + half);
  const std::vector<std::pair<OutPoint, Coin>> rest(coins.begin() + half, coins.end());
  const Transaction stake = f.stake_deposit(some, f.params().min_stake, 20, 20, 10'000);
  {
    Mempool pool;
    auto admitted = pool.accept(stake, f.chain());
    ASSERT_TRUE(admitted.ok()) << admitted.error().text();
  }
  change_tip_state(f.chain(), [](FinalityState& s) { s.burned_keys.insert(test::fixture_bls_key(20)); });
  Mempool pool;
  auto refused = pool.accept(stake, f.chain());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), MempoolError::burned_finality_key());
  EXPECT_EQ(refused.error().text(), "creates a stake with a burned finality key");
  EXPECT_EQ(pool.size(), 0u);
  // Another key still goes in.
  const Transaction other = f.stake_deposit(rest, f.params().min_stake, 21, 21, 10'000);
  auto admitted = pool.accept(other, f.chain());
  EXPECT_TRUE(admitted.ok()) << admitted.error().text();
  EXPECT_EQ(pool.consistency_fault(), "");
}

TEST(MempoolRefusal, UnbondingOutputStillLocked) {
  ChainFixture f(test::FixtureStore::memory);
  f.mine_many(f.params().unlock_delay_blocks + 3);
  const auto coins = f.spendable();
  const OutPoint unbonding_op{test::filled_hash(0x77), 0};
  const Coin unbonding{TxOutput{5 * COIN, test::fixture_lock(WALLET), OutputKind::unbonding()}, 1, false};
  put_coin(f.chain(), unbonding_op, unbonding);
  const Transaction spend = f.spend(
      {coins[0], {unbonding_op, unbonding}},
      {TxOutput{coins[0].second.output.amount + 5 * COIN - 10'000, test::fixture_lock(7), OutputKind::pay()}});
  {
    // Not held by the finality state: free to spend.
    Mempool pool;
    auto r = pool.accept(spend, f.chain());
    ASSERT_TRUE(r.ok()) << r.error().text();
  }
  change_tip_state(f.chain(), [&](FinalityState& s) {
    UnbondingEntry e;
    e.outpoint = unbonding_op;
    e.amount = 5 * COIN;
    s.unbonding.insert(unbonding_op, e);  // withdrawable at no epoch yet
  });
  Mempool pool;
  auto refused = pool.accept(spend, f.chain());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), MempoolError::invalid(TxError(TxError::Kind::StillUnbonding, 1)));
  EXPECT_EQ(refused.error().tx_error()->value, 1u);
  EXPECT_EQ(pool.size(), 0u);
}

// A stake deposit that registers its voting key as a helper node, the stake being the node's
// self-stake.
Transaction stake_and_register(const ChainFixture& f, std::vector<std::pair<OutPoint, Coin>> inputs, std::uint8_t key,
                               Amount amount) {
  Transaction tx = f.stake_deposit(inputs, amount, key, 7, 10'000);
  tx.version = 3;
  NodeRecord record;
  record.action = NodeAction::Register;
  record.node_key = test::fixture_pubkey(key);
  record.seq = 1;
  record.expiry = static_cast<std::uint32_t>(f.height() + 6);
  record.reward_address = test::fixture_lock(key);
  record.signature = *ecdsa_sign(test::fixture_secret(key),
                                 node_record_digest(record, f.params().magic, tx.inputs.front().prevout));
  tx.extensions.push_back(TxExtension{NODE_RECORD_EXTENSION, encode_node_record(record)});
  for (std::uint32_t i = 0; i < tx.inputs.size(); ++i) {
    const Hash256 digest = sighash_v1(f.params().magic, txid(tx), i, inputs[i].second.output);
    tx.inputs[i].witness.signatures[0].signature = *ecdsa_sign(test::fixture_secret(WALLET), digest);
  }
  return tx;
}

TEST(MempoolRefusal, TwoTransactionsClaimingOneHelperNode) {
  ChainFixture f(test::FixtureStore::memory);
  const Amount self_stake = RegistryMeta{}.min_self_stake;
  std::vector<std::pair<OutPoint, Coin>> coins;
  for (int guard = 0; guard < 400; ++guard) {
    coins = f.spendable();
    Amount sum = 0;
    for (const auto& c : coins) sum += c.second.output.amount;
    if (sum > 3 * self_stake) break;
    f.mine();
  }
  std::sort(coins.begin(), coins.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Two disjoint sets of wallet coins, each enough for the self-stake.
  std::vector<std::pair<OutPoint, Coin>> first, second;
  Amount a = 0, b = 0;
  for (const auto& c : coins) {
    if (a <= self_stake + COIN) {
      first.push_back(c);
      a += c.second.output.amount;
    } else if (b <= self_stake + COIN) {
      second.push_back(c);
      b += c.second.output.amount;
    }
  }
  ASSERT_GT(b, self_stake + COIN);
  const Transaction one = stake_and_register(f, first, 20, self_stake);
  const Transaction two = stake_and_register(f, second, 20, self_stake);
  ASSERT_EQ(claim_keys(one), claim_keys(two));
  Mempool pool;
  auto admitted = pool.accept(one, f.chain());
  ASSERT_TRUE(admitted.ok()) << admitted.error().text();
  EXPECT_EQ(pool.claims().size(), 1u);
  // No replacement, whatever the fee: the second claimant is refused as a conflict.
  auto refused = pool.accept(two, f.chain());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), MempoolError::conflict());
  EXPECT_EQ(pool.size(), 1u);
  EXPECT_EQ(pool.consistency_fault(), "");
  // Once the first leaves, the claim is free again.
  ASSERT_TRUE(pool.remove(txid(one)).has_value());
  EXPECT_TRUE(pool.claims().empty());
  EXPECT_TRUE(pool.accept(two, f.chain()).ok());
}

// A payment of `coin` that also carries a delegation record of `stake` (a withdrawal, which
// needs no helper node), signed by the stake's voting key over the payment's first input.
Transaction pay_and_delegate(const ChainFixture& f, const std::pair<OutPoint, Coin>& coin,
                             const test::FixtureStake& stake, Amount fee) {
  Transaction tx = f.pay(coin.first, coin.second, test::fixture_lock(WALLET), fee);
  tx.version = 3;
  DelegationRecord record;
  record.stake = stake.outpoint;
  record.seq = 1;
  record.expiry = static_cast<std::uint32_t>(f.height() + 6);
  record.signature = *ecdsa_sign(test::fixture_secret(stake.voting_scalar),
                                 delegation_digest(record, f.params().magic, tx.inputs.front().prevout));
  tx.extensions.push_back(TxExtension{DELEGATION_EXTENSION, encode_delegation_list({record})});
  const Hash256 digest = sighash_v1(f.params().magic, txid(tx), 0, coin.second.output);
  tx.inputs[0].witness.signatures[0].signature = *ecdsa_sign(test::fixture_secret(WALLET), digest);
  return tx;
}

TEST(MempoolRefusal, TwoTransactionsDelegatingOneStake) {
  ChainFixture f(test::FixtureStore::memory);
  const std::vector<test::FixtureStake> stakes = f.deposit_stakes({{10, 1}, {11, 2}}, 10 * COIN);
  ASSERT_EQ(stakes.size(), 2u);
  f.mine();
  const auto coins = f.spendable();
  ASSERT_GE(coins.size(), 3u);
  const Transaction one = pay_and_delegate(f, coins[0], stakes[0], 10'000);
  const Transaction two = pay_and_delegate(f, coins[1], stakes[0], 90'000);
  const Transaction other_stake = pay_and_delegate(f, coins[2], stakes[1], 10'000);
  ASSERT_EQ(claim_keys(one), std::vector<ClaimKey>{ClaimKey{stakes[0].outpoint}});
  ASSERT_EQ(claim_keys(one), claim_keys(two));
  Mempool pool;
  auto admitted = pool.accept(one, f.chain());
  ASSERT_TRUE(admitted.ok()) << admitted.error().text();
  // Different coins, the same stake: the second claimant is refused whatever it pays.
  auto refused = pool.accept(two, f.chain());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), MempoolError::conflict());
  EXPECT_EQ(pool.size(), 1u);
  // A record of another stake is no clash.
  auto beside = pool.accept(other_stake, f.chain());
  EXPECT_TRUE(beside.ok()) << beside.error().text();
  EXPECT_EQ(pool.claims().size(), 2u);
  EXPECT_EQ(pool.consistency_fault(), "");
  // Once the first leaves, its claim is free again.
  ASSERT_TRUE(pool.remove(txid(one)).has_value());
  EXPECT_TRUE(pool.accept(two, f.chain()).ok());
  EXPECT_EQ(pool.consistency_fault(), "");
}

// A program witness of version 2 (the hash lock) waits for its height on mainnet and passes
// on the test networks; any other version waits everywhere.
TEST(MempoolRefusal, ProgramWitnessVersions) {
  auto spend_with = [](std::uint8_t form) {
    Transaction tx;
    tx.version = 2;
    Witness w;
    w.form = form;
    w.program = Bytes{0x51};
    tx.inputs.push_back(TxInput{OutPoint{test::filled_hash(0x66), 0}, w});
    tx.outputs.push_back(TxOutput{COIN, test::fixture_lock(7), OutputKind::pay()});
    return tx;
  };
  const MempoolError waits = MempoolError::not_relayed_because(not_relayed::WITNESS_VERSION);
  const struct {
    const NetworkParams* params;
    std::uint8_t form;
    bool waits;
  } rows[] = {
      {&mainnet_params(), 2, true},  {&mainnet_params(), 3, true}, {&testnet_params(), 2, false},
      {&testnet_params(), 3, true},  {&regtest_params(), 2, false}, {&regtest_params(), 4, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(network_name(row.params->network)) + " version " + std::to_string(row.form));
    auto made = chain::load_chain_state(std::make_unique<chain::MemoryStore>(), *row.params);
    ASSERT_TRUE(made.ok()) << made.error().text();
    chain::Chain chain = std::move(made).value();
    const Transaction tx = spend_with(row.form);
    // The coin the program's lock guards, so that only the witness version decides.
    put_coin(chain, tx.inputs[0].prevout,
             Coin{TxOutput{2 * COIN, lock_hash(tx.inputs[0].witness), OutputKind::pay()}, 0, false});
    Mempool pool;
    auto r = pool.check_admission(tx, chain);
    if (row.waits) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), waits);
      EXPECT_EQ(r.error().text(), "not relayed: a witness version no upgrade has given rules");
    } else {
      EXPECT_TRUE(r.ok() || r.error() != waits) << r.error().text();
    }
  }
}

}  // namespace
}  // namespace qmar::mempool
