// A staked regtest chain connected block by block: stakes deposited and aged, snapshots and
// stake roots stored at period starts, signed block votes once voting is on, a cancelled
// parent, and the parallel signature checks against the serial ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <thread>

#include "consensus/checked_block.h"
#include "consensus/subsidy.h"
#include "node/chain/chain_queries.h"
#include "node/chain/coin_views.h"
#include "node/chain/connect_block.h"
#include "node/chain/store_keys.h"
#include "node/chain/memory_store.h"
#include "node/chain/undo_record.h"
#include "testing/chain/chain_fixture.h"
#include "testing/chain/forwarding_store.h"

namespace qmar::chain {
namespace {

using test::BlockContents;
using test::ChainFixture;
using test::fixture_params;

bool stored_meta(ChainFixture& f, const Bytes& key) {
  auto got = f.chain().store->store_get(ColumnFamily::meta, key);
  return got.ok() && got->has_value();
}

TEST(ConnectBlockTest, StakedChainVotesFromItsSnapshots) {
  ChainFixture f;
  f.mine_many(2);
  const auto stakes = f.deposit_stakes({{10, 1}, {11, 2}, {12, 3}, {13, 4}}, 10 * COIN);
  ASSERT_EQ(stakes.size(), 4u);
  std::uint64_t first_voted = 0;
  while (f.height() < 60) {
    BlockContents contents;
    contents.votes = f.accepting_votes();
    if (!contents.votes.empty() && first_voted == 0) first_voted = f.height() + 1;
    f.mine(contents);
  }
  EXPECT_GT(first_voted, 0u);
  EXPECT_LT(first_voted, 60u);
  const std::uint64_t interval = f.params().stake_snapshot_interval;
  for (std::uint64_t h = interval; h <= 60; h += interval) {
    SCOPED_TRACE(h);
    EXPECT_TRUE(stored_meta(f, stake_root_key(f.chain().active[h])));
    EXPECT_TRUE(stored_meta(f, snapshot_key(f.chain().active[h])));
  }
  auto root = stake_root_of_period(f.chain(), 35);
  ASSERT_TRUE(root.ok());
  ASSERT_TRUE(root->has_value());
  EXPECT_EQ((*root)->count, 4u);
  auto listed = list_stakes(f.chain());
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->size(), 4u);
  auto snapshot = snapshot_for_block(f.chain(), f.chain().tip_id());
  ASSERT_TRUE(snapshot.ok());
  EXPECT_TRUE((*snapshot)->voting_active);
}

TEST(ConnectBlockTest, ThreeRejectionsCancelTheParent) {
  ChainFixture f;
  f.mine_many(2);
  f.deposit_stakes({{10, 1}, {11, 2}, {12, 3}, {13, 4}, {14, 5}}, 10 * COIN);
  for (int guard = 0; guard < 80 && (f.accepting_votes().size() < 5 || f.height() < 30); ++guard) {
    BlockContents votes;
    votes.votes = f.accepting_votes();
    f.mine(votes);
  }
  const Amount minted_before = f.chain().totals.minted;
  const auto parent_undo = read_undo_record(f.chain(), f.chain().tip_id(), PendingBlockData{});
  ASSERT_TRUE(parent_undo.ok());
  const std::uint64_t time = f.chain().entry(f.chain().tip_id())->header.time + 60;
  BlockContents contents;
  contents.votes = f.committee_votes({0, 0, 0, 1, 1}, time);
  contents.time = time;
  ASSERT_EQ(contents.votes.size(), 5u);

  // With a spend besides the coinbase the cancelling block is refused.
  auto coins = f.spendable();
  ASSERT_FALSE(coins.empty());
  BlockContents with_spend = contents;
  with_spend.transactions.push_back(f.pay(coins.back().first, coins.back().second, test::fixture_lock(2), COIN / 10));
  auto refused = f.try_make_block(with_spend);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "invalid block: a block that cancels its parent may contain only its coinbase");

  Block cancelling = f.make_block(contents);
  CoinOverlay overlay;
  DelegationChanges changes;
  DelegationSession session(*f.chain().store, changes);
  auto delta = connect_block(f.chain(), cancelling, f.height() + 1, overlay, session, PendingBlockData{},
                             f.chain().totals.minted, f.chain().totals.staking_reserve);
  ASSERT_TRUE(delta.ok()) << delta.error().text();
  ASSERT_TRUE(delta->cancelled_parent.has_value());
  EXPECT_EQ(delta->cancelled_parent->issued, parent_undo->minted);
  EXPECT_EQ(delta->minted, minted_before - parent_undo->minted);
  EXPECT_EQ(delta->staking_reserve, f.chain().totals.staking_reserve + parent_undo->minted);
  // The parent's coinbase outputs are spent in the overlay.
  const Block parent = **read_block(f.chain(), f.chain().tip_id());
  const Hash256 parent_coinbase = txid(parent.transactions[0]);
  EXPECT_EQ(overlay.find(OutPoint{parent_coinbase, 0}), std::make_optional(std::optional<Coin>()));

  auto added = f.add(cancelling);
  ASSERT_TRUE(added.ok()) << added.error().text();
  EXPECT_EQ(added->kind, AddBlockOutcome::Kind::TipChanged);
}

TEST(ConnectBlockTest, ParallelSignatureChecksGiveTheSerialVerdict) {
  ChainFixture f;
  f.mine_many(8);
  auto coins = f.spendable();
  ASSERT_GE(coins.size(), 8u);
  std::vector<Transaction> txs;
  for (std::size_t i = 0; i < 6; ++i) txs.push_back(f.pay(coins[i].first, coins[i].second, test::fixture_lock(2), COIN / 10));
  // Inputs 2 and 4 carry broken signatures: the first of them in block order decides.
  txs[2].inputs[0].witness.signatures[0].signature[5] ^= 1;
  txs[4].inputs[0].witness.signatures[0].signature[5] ^= 1;
  Block block = f.make_block(BlockContents{txs, {}, {}, {}, {}});
  const CheckedBlockView view(block);
  const std::uint64_t height = f.height() + 1;
  // The overlay already holds changes of an earlier block of the same update: a coin the
  // block spends and one it does not touch. A refused block leaves both as they were.
  CoinOverlay before;
  before.set(coins[0].first, coins[0].second);
  before.set(coins[7].first, std::nullopt);
  std::string verdicts[2];
  for (int serial = 0; serial < 2; ++serial) {
    f.chain().serial_signatures = serial == 1;
    CoinOverlay overlay = before;
    auto applied = apply_block_coins(f.chain(), view, height, overlay, RewardPlan{});
    ASSERT_FALSE(applied.ok());
    verdicts[serial] = applied.error().text();
    EXPECT_EQ(overlay, before);
  }
  EXPECT_EQ(verdicts[0], verdicts[1]);
  EXPECT_NE(verdicts[0].find(format_hash_hex(txid(txs[2]))), std::string::npos) << verdicts[0];
}

// A block of some hundreds of inputs, whose coins are read in several runs while the
// signature checks of the runs read already go on: each case gives the serial verdict, a
// store that fails the reads gives its error (with no check left waiting), and a refused
// block leaves the overlay as it was.
TEST(ConnectBlockTest, CoinsReadInRunsGiveTheSerialVerdict) {
  ChainFixture f(test::FixtureStore::memory);
  f.mine_many(3);
  const auto funds = f.spendable();
  ASSERT_GE(funds.size(), 2u);
  test::BlockContents split;
  for (std::size_t c = 0; c < 2; ++c) {
    const Amount each = (funds[c].second.output.amount - COIN / 100) / 300;
    split.transactions.push_back(
        f.spend({funds[c]}, std::vector<TxOutput>(300, TxOutput{each, test::fixture_lock(1), OutputKind::pay()})));
  }
  f.mine(split);
  f.mine();
  std::vector<std::pair<OutPoint, Coin>> small;
  for (const auto& c : f.spendable())
    if (c.second.output.amount < COIN) small.push_back(c);
  ASSERT_GE(small.size(), 600u);
  std::vector<Transaction> txs;
  for (std::size_t i = 0; i + 1 < 600; i += 2) {
    const Amount amount = small[i].second.output.amount + small[i + 1].second.output.amount - 1000;
    txs.push_back(f.spend({small[i], small[i + 1]}, {TxOutput{amount, test::fixture_lock(2), OutputKind::pay()}}));
  }
  struct Case {
    const char* name;
    std::function<void(std::vector<Transaction>&, MemoryStore::Data&)> change;
    std::string error;  // empty: passes; else the start of the refusal
  };
  const Case cases[] = {
      {"valid", [](std::vector<Transaction>&, MemoryStore::Data&) {}, ""},
      {"a bad signature in the last run",
       [](std::vector<Transaction>& t, MemoryStore::Data&) { t[290].inputs[1].witness.signatures[0].signature[7] ^= 1; },
       "invalid block: "},
      {"a coin spent twice, the second time in the middle run",
       [](std::vector<Transaction>& t, MemoryStore::Data&) { t[150].inputs[0].prevout = t[10].inputs[0].prevout; },
       "invalid block: "},
      {"reads fail", [](std::vector<Transaction>&, MemoryStore::Data& d) { d.fail_get = true; },
       "storage error: injected read failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Transaction> changed = txs;
    MemoryStore::Data& data = *f.memory();
    c.change(changed, data);
    const bool fail_get = data.fail_get;
    data.fail_get = false;
    Block block = f.make_block(BlockContents{changed, {}, {}, {}, {}});
    data.fail_get = fail_get;
    const CheckedBlockView view(block);
    // The overlay holds a change of an earlier block of the same update that the block
    // does not touch.
    CoinOverlay before;
    OutPoint elsewhere;
    elsewhere.txid.bytes.fill(0x77);
    before.set(elsewhere, std::nullopt);
    std::string verdicts[2];
    for (int serial = 0; serial < 2; ++serial) {
      f.chain().serial_signatures = serial == 1;
      CoinOverlay overlay = before;
      auto applied = apply_block_coins(f.chain(), view, f.height() + 1, overlay, RewardPlan{});
      verdicts[serial] = applied.ok() ? "" : applied.error().text();
      if (!applied.ok()) {
        EXPECT_EQ(overlay, before);
      }
    }
    data.fail_get = false;
    f.chain().serial_signatures = false;
    EXPECT_EQ(verdicts[0], verdicts[1]);
    EXPECT_EQ(verdicts[0].substr(0, c.error.size()), c.error) << verdicts[0];
    if (c.error.empty()) {
      EXPECT_EQ(verdicts[0], "");
    }
  }
}

// Two passes over the chain's workers at once (one begun while the other's checks run):
// the second checks on the spot, and both give the serial verdicts.
TEST(ConnectBlockTest, APassBegunBesideAnotherGivesTheSameVerdicts) {
  ChainFixture f(test::FixtureStore::memory);
  f.mine_many(8);
  auto coins = f.spendable();
  ASSERT_GE(coins.size(), 6u);
  std::vector<Transaction> good;
  std::vector<Transaction> bad;
  for (std::size_t i = 0; i < 3; ++i) good.push_back(f.pay(coins[i].first, coins[i].second, test::fixture_lock(2), COIN / 10));
  for (std::size_t i = 3; i < 6; ++i) bad.push_back(f.pay(coins[i].first, coins[i].second, test::fixture_lock(2), COIN / 10));
  bad[1].inputs[0].witness.signatures[0].signature[5] ^= 1;
  const Block first = f.make_block(BlockContents{good, {}, {}, {}, {}});
  const Block second = f.make_block(BlockContents{bad, {}, {}, {}, {}});
  const CheckedBlockView first_view(first);
  const CheckedBlockView second_view(second);
  const std::uint64_t height = f.height() + 1;
  std::string verdicts[2][2];
  for (int serial = 0; serial < 2; ++serial) {
    f.chain().serial_signatures = serial == 1;
    CoinOverlay a;
    CoinOverlay b;
    BlockCoinPass outer(f.chain(), first_view, a);
    BlockCoinPass inner(f.chain(), second_view, b);
    auto inner_done = inner.finish(height, b, RewardPlan{});
    auto outer_done = outer.finish(height, a, RewardPlan{});
    verdicts[serial][0] = outer_done.ok() ? "ok" : outer_done.error().text();
    verdicts[serial][1] = inner_done.ok() ? "ok" : inner_done.error().text();
  }
  f.chain().serial_signatures = false;
  EXPECT_EQ(verdicts[0][0], "ok");
  EXPECT_EQ(verdicts[0][0], verdicts[1][0]);
  EXPECT_EQ(verdicts[0][1], verdicts[1][1]);
  EXPECT_NE(verdicts[0][1].find(format_hash_hex(txid(second.transactions[2]))), std::string::npos) << verdicts[0][1];
}

// A chain in memory whose five stakes vote, long enough that every seat of a block's
// committee is filled.
void voting_chain(ChainFixture& f) {
  f.mine_many(2);
  f.deposit_stakes({{10, 1}, {11, 2}, {12, 3}, {13, 4}, {14, 5}}, 10 * COIN);
  for (int guard = 0; guard < 80 && (f.accepting_votes().size() < 5 || f.height() < 30); ++guard) {
    BlockContents votes;
    votes.votes = f.accepting_votes();
    f.mine(votes);
  }
  ASSERT_EQ(f.accepting_votes().size(), 5u);
}

void erase_meta_with_prefix(ChainFixture& f, std::string_view prefix) {
  auto& meta = f.memory()->writable(ColumnFamily::meta);
  for (auto it = meta.begin(); it != meta.end();) {
    if (it->first.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), it->first.begin()))
      it = meta.erase(it);
    else
      ++it;
  }
}

void garble_meta_with_prefix(ChainFixture& f, std::string_view prefix) {
  auto& meta = f.memory()->writable(ColumnFamily::meta);
  for (auto& [key, value] : meta)
    if (key.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), key.begin())) value = Bytes{0x01};
}

void write(ChainFixture& f, ColumnFamily column, Bytes key, Bytes value) {
  ASSERT_TRUE(f.chain().store->store_write({put_op(column, std::move(key), std::move(value))}).ok());
}

// Two old stakes in column "stakes" whose amounts overflow a u64 together, under one voting
// key when `one_key`.
void store_overflowing_stakes(ChainFixture& f, bool one_key) {
  for (std::uint8_t n = 0; n < 2; ++n) {
    StakeEntry stake;
    stake.outpoint.txid.bytes.fill(static_cast<std::uint8_t>(0xe0 + n));
    stake.amount = UINT64_MAX / 2 + 1;
    stake.lock = test::fixture_lock(90);
    stake.voting_key = test::fixture_pubkey(one_key ? 90 : static_cast<std::uint8_t>(90 + n));
    stake.signing_key = stake.voting_key;
    stake.finality_key = test::fixture_bls_key(90);
    stake.created_height = 0;
    Encoder e;
    encode_stake_entry(stake, e);
    write(f, ColumnFamily::stakes, outpoint_key(stake.outpoint), std::move(e).take());
  }
}

// The tip (the parent a cancelling block takes back) made to have spent one of its own
// coinbase outputs as a stake of a burned key: its undo record lists the output as spent
// and its finality record as a spent stake of that key. Taking the parent back restores the
// coin and then deletes it as the parent's own output, so the stake its finality step burns
// again is not live.
void restore_own_output_as_burned_stake(ChainFixture& f) {
  const Hash256 tip = f.chain().tip_id();
  const Block parent = **read_block(f.chain(), tip);
  const OutPoint own{txid(parent.transactions[0]), 0};
  const Coin coin{parent.transactions[0].outputs[0], f.height(), true};

  UndoRecord undo = *read_undo_record(f.chain(), tip, PendingBlockData{});
  undo.spent.push_back(UndoEntry{own, coin});
  write(f, ColumnFamily::undo, id_key(tip), encode_undo_record(undo));

  FinalityRecord record = **finality_state_at(f.chain(), tip, PendingBlockData{});
  FinalityStake stake;
  stake.outpoint = own;
  stake.finality_key = test::fixture_bls_key(91);
  stake.amount = coin.output.amount;
  stake.status = FinalityStakeStatus::Active;
  stake.activation_epoch = 0;
  record.extras.spent_stakes.push_back(stake);
  record.state.burned_keys.insert(stake.finality_key);
  write(f, ColumnFamily::meta, ffg_state_key(tip), encode_stored_state_record(record));
  f.chain().state_cache = FinalityStateCache{};
}

// The tip's stored block rewritten to name a parent the index does not hold.
void store_tip_with_unknown_parent(ChainFixture& f) {
  Block parent = **read_block(f.chain(), f.chain().tip_id());
  parent.header.parent.bytes[0] ^= 1;
  write(f, ColumnFamily::blocks, id_key(f.chain().tip_id()), encode_block(parent));
}

bool period_start(std::uint64_t h) { return h % fixture_params().stake_snapshot_interval == 0; }
bool epoch_start(std::uint64_t h) { return h % fixture_params().staking_epoch_blocks == 0; }

struct ConnectRefusal {
  const char* name;
  // Changes the chain or the block (made on the tip with a rejecting or accepting committee)
  // and says what connect_block is given.
  std::function<void(ChainFixture&, Block&, Amount& minted, Amount& reserve)> change;
  bool cancelling;
  std::string error;
  // The heights the block may have; any when empty.
  std::function<bool(std::uint64_t)> at = {};
};

TEST(ConnectBlockTest, EachRefusalGivesItsError) {
  const ConnectRefusal cases[] = {
      {"parent not indexed", [](ChainFixture&, Block& b, Amount&, Amount&) { b.header.parent.bytes[3] ^= 1; }, false,
       "chain data is corrupt: block index has a gap"},
      {"vote signature", [](ChainFixture&, Block& b, Amount&, Amount&) { b.votes[1].signature[7] ^= 1; }, false,
       "invalid block: block carries a vote with an invalid signature"},
      {"vote for another block", [](ChainFixture&, Block& b, Amount&, Amount&) { b.votes[2].block.bytes[0] ^= 1; },
       false, "invalid block: block carries a vote for a block other than its parent"},
      {"votes out of seat order", [](ChainFixture&, Block& b, Amount&, Amount&) { std::swap(b.votes[0], b.votes[1]); },
       false, "invalid block: votes are not in voting order, or a stake voted twice"},
      {"too many votes", [](ChainFixture&, Block& b, Amount&, Amount&) { b.votes.push_back(b.votes.back()); }, false,
       "invalid block: block carries more votes than allowed"},
      {"vote by a stake off the committee",
       [](ChainFixture&, Block& b, Amount&, Amount&) { b.votes[4].stake.index ^= 1; }, false,
       "invalid block: block carries a vote from a stake that may not vote on its parent"},
      {"cancelling block with a spend",
       [](ChainFixture& f, Block& b, Amount&, Amount&) {
         auto coins = f.spendable();
         b.transactions.push_back(f.pay(coins.back().first, coins.back().second, test::fixture_lock(2), COIN / 10));
       },
       true, "invalid block: a block that cancels its parent may contain only its coinbase"},
      {"cancelled parent's block missing",
       [](ChainFixture& f, Block&, Amount&, Amount&) {
         f.memory()->writable(ColumnFamily::blocks).erase(id_key(f.chain().tip_id()));
       },
       true, "chain data is corrupt: indexed block has no data"},
      {"minted below the parent's issue", [](ChainFixture&, Block&, Amount& minted, Amount&) { minted = 0; }, true,
       "chain data is corrupt: supply totals underflow"},
      {"reserve overflows", [](ChainFixture&, Block&, Amount&, Amount& reserve) { reserve = UINT64_MAX; }, true,
       "chain data is corrupt: staking reserve overflow"},
      {"voter snapshot missing",
       [](ChainFixture& f, Block&, Amount&, Amount&) {
         erase_meta_with_prefix(f, "snapshot:");
         f.chain().period_snapshots.clear();
       },
       false, "chain data is corrupt: voter period has no snapshot"},
      {"voter snapshot undecodable",
       [](ChainFixture& f, Block&, Amount&, Amount&) {
         garble_meta_with_prefix(f, "snapshot:");
         f.chain().period_snapshots.clear();
       },
       false, "chain data is corrupt: "},
      {"parent's undo record missing",
       [](ChainFixture& f, Block&, Amount&, Amount&) {
         f.memory()->writable(ColumnFamily::undo).erase(id_key(f.chain().tip_id()));
       },
       true, "chain data is corrupt: active block has no undo record"},
      {"delegation epoch step refused",
       [](ChainFixture& f, Block&, Amount&, Amount&) { store_overflowing_stakes(f, true); }, false,
       "chain data is corrupt: delegation state at an epoch boundary: delegation state overflowed", epoch_start},
      {"stake amounts overflow the stake root",
       [](ChainFixture& f, Block&, Amount&, Amount&) { store_overflowing_stakes(f, false); }, false,
       "chain data is corrupt: stake amounts overflow",
       [](std::uint64_t h) { return period_start(h) && !epoch_start(h); }},
      {"restored stake burned again is not live",
       [](ChainFixture& f, Block&, Amount&, Amount&) { restore_own_output_as_burned_stake(f); }, true,
       "chain data is corrupt: a restored stake isn't in the coin set",
       [](std::uint64_t h) { return h % fixture_params().finality_epoch_blocks != 0; }},
      {"voted block on the idle-voter walk not indexed",
       [](ChainFixture& f, Block&, Amount&, Amount&) { store_tip_with_unknown_parent(f); }, false,
       "chain data is corrupt: a voted block isn't indexed", period_start},
  };
  for (const ConnectRefusal& c : cases) {
    SCOPED_TRACE(c.name);
    ChainFixture f(test::FixtureStore::memory);
    voting_chain(f);
    while (c.at && !c.at(f.height() + 1)) {
      BlockContents votes;
      votes.votes = f.accepting_votes();
      f.mine(votes);
    }
    const std::uint64_t time = f.chain().entry(f.chain().tip_id())->header.time + 60;
    BlockContents contents;
    contents.time = time;
    contents.votes = f.committee_votes(c.cancelling ? std::vector<std::uint8_t>{0, 0, 0, 1, 1}
                                                    : std::vector<std::uint8_t>{1, 1, 1, 1, 1},
                                       time);
    Block block = f.make_block(contents);
    Amount minted = f.chain().totals.minted;
    Amount reserve = f.chain().totals.staking_reserve;
    c.change(f, block, minted, reserve);
    CoinOverlay coins;
    DelegationChanges changes;
    DelegationSession session(*f.chain().store, changes);
    auto delta = connect_block(f.chain(), block, f.height() + 1, coins, session, PendingBlockData{}, minted, reserve);
    ASSERT_FALSE(delta.ok());
    EXPECT_EQ(delta.error().text().substr(0, c.error.size()), c.error) << delta.error().text();
  }
}

TEST(ConnectBlockTest, VoteSignaturesCheckedAheadGiveTheSerialVerdict) {
  ChainFixture f(test::FixtureStore::memory);
  voting_chain(f);
  BlockContents contents;
  contents.votes = f.accepting_votes();
  Block good = f.make_block(contents);
  Block forged = good;
  forged.votes[3].signature[9] ^= 1;
  for (const Block* block : {&good, &forged}) {
    std::string verdicts[2];
    for (int serial = 0; serial < 2; ++serial) {
      f.chain().serial_signatures = serial == 1;
      CoinOverlay coins;
      DelegationChanges changes;
      DelegationSession session(*f.chain().store, changes);
      auto delta = connect_block(f.chain(), *block, f.height() + 1, coins, session, PendingBlockData{},
                                 f.chain().totals.minted, f.chain().totals.staking_reserve);
      verdicts[serial] = delta.ok() ? "ok" : delta.error().text();
    }
    EXPECT_EQ(verdicts[0], verdicts[1]);
    EXPECT_EQ(verdicts[0], block == &good ? "ok" : "invalid block: block carries a vote with an invalid signature");
  }
  f.chain().serial_signatures = false;
}

// Several faults in one block added on the tip: the refusal is the one the serial order of
// the checks meets first (the votes before any transaction, a transaction before a later
// one), however the signature checks are spread over the workers and whatever else the
// chain works out while they run. The tip stays where it was.
TEST(ConnectBlockTest, TheFirstRuleBrokenDecidesWhenSeveralAre) {
  ChainFixture f(test::FixtureStore::memory);
  voting_chain(f);
  const auto coins = f.spendable();
  ASSERT_GE(coins.size(), 4u);
  struct Case {
    const char* name;
    bool forged_vote;
    std::vector<std::size_t> bad_inputs;  // transactions (1-based) whose signature is broken
    std::size_t decides;                  // 0: the vote
  };
  const Case cases[] = {
      {"a forged vote and a bad spend", true, {1}, 0},
      {"a forged vote and a bad last spend", true, {4}, 0},
      {"two bad spends", false, {2, 4}, 2},
      {"a bad last spend", false, {4}, 4},
  };
  const Hash256 tip = f.chain().tip_id();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlockContents contents;
    contents.votes = f.accepting_votes();
    for (std::size_t i = 0; i < 4; ++i) {
      contents.transactions.push_back(f.pay(coins[i].first, coins[i].second, test::fixture_lock(2), COIN / 10));
    }
    for (std::size_t t : c.bad_inputs) contents.transactions[t - 1].inputs[0].witness.signatures[0].signature[5] ^= 1;
    Block block = f.make_block(contents);
    if (c.forged_vote) {
      block.votes[3].signature[9] ^= 1;
      f.reseal(block);
    }
    std::string verdicts[2];
    for (int serial = 0; serial < 2; ++serial) {
      f.chain().serial_signatures = serial == 1;
      auto added = f.add(block);
      verdicts[serial] = added.ok() ? "ok" : added.error().text();
      EXPECT_EQ(f.chain().tip_id(), tip);
    }
    f.chain().serial_signatures = false;
    EXPECT_EQ(verdicts[0], verdicts[1]);
    if (c.decides == 0) {
      EXPECT_EQ(verdicts[0], "invalid block: block carries a vote with an invalid signature");
    } else {
      EXPECT_NE(verdicts[0].find(format_hash_hex(txid(block.transactions[c.decides]))), std::string::npos)
          << verdicts[0];
    }
  }
}

TEST(ConnectBlockTest, VoteByABurnedStakeIsRefused) {
  ChainFixture f;
  f.mine_many(2);
  f.deposit_stakes({{10, 1}, {11, 2}, {12, 3}, {13, 4}}, 10 * COIN);
  f.mine_attested_to(60);
  const std::uint64_t epoch = f.height() / f.params().finality_epoch_blocks;
  BlockContents burn = f.attested_contents();
  burn.evidence.push_back(f.double_vote(2, epoch));
  f.mine(burn);
  // The burned stake still sits in this period's snapshot, so the committee may draw it.
  const std::uint64_t time = f.chain().entry(f.chain().tip_id())->header.time + 60;
  BlockContents contents;
  contents.time = time;
  contents.votes = f.committee_votes({1, 1, 1, 1, 1}, time);
  bool names_burned = false;
  for (const BlockVote& v : contents.votes)
    for (const auto& s : f.stakes()) names_burned |= s.bls_scalar == 2 && s.outpoint == v.stake;
  ASSERT_TRUE(names_burned);
  auto made = f.try_make_block(contents);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().text(), "invalid block: invalid finality data: a vote by a burned stake");
}

TEST(ConnectBlockTest, SupplyCapBoundaryHolds) {
  for (const Amount over : {Amount{0}, Amount{1}}) {
    SCOPED_TRACE(over);
    ChainFixture f(test::FixtureStore::memory);
    f.mine_many(2);
    // What the next block adds to the supply and the reserve together is its whole subsidy.
    const Amount subsidy = block_subsidy(f.height() + 1, f.params()).finder + block_subsidy(f.height() + 1, f.params()).staking;
    f.chain().totals.minted = MAX_SUPPLY - subsidy + over;
    f.chain().totals.staking_reserve = 0;
    auto added = f.add(f.make_block());
    if (over == 0) {
      ASSERT_TRUE(added.ok()) << added.error().text();
      EXPECT_EQ(f.chain().totals.minted + f.chain().totals.staking_reserve, MAX_SUPPLY);
    } else {
      ASSERT_FALSE(added.ok());
      EXPECT_EQ(added.error().block_error()->kind, BlockError::Kind::SupplyCapExceeded) << added.error().text();
    }
  }
}

TEST(ConnectBlockTest, StakeRootLookups) {
  ChainFixture f(test::FixtureStore::memory);
  f.mine_many(25);
  auto zero = stake_root_of_period(f.chain(), 5);
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(**zero, empty_stake_root());
  auto above = stake_root_of_period(f.chain(), 26);
  ASSERT_TRUE(above.ok());
  EXPECT_FALSE(above->has_value());
  auto stored = stake_root_of_period(f.chain(), 21);
  ASSERT_TRUE(stored.ok());
  auto branch = branch_stake_root(f.chain(), f.chain().tip_id(), 25, nullptr);
  ASSERT_TRUE(branch.ok());
  EXPECT_EQ(**stored, *branch);
  EXPECT_EQ(stake_root_digest(*branch), f.chain().entry(f.chain().tip_id())->header.stake_root);
  erase_meta_with_prefix(f, "stakeroot:");
  auto missing = stake_root_of_period(f.chain(), 21);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "chain data is corrupt: voter period has no stake root");
  Block on_tip;
  on_tip.header.parent = f.chain().tip_id();
  auto template_root = stake_root_for_template(f.chain(), on_tip, 26);
  ASSERT_FALSE(template_root.ok());
  EXPECT_EQ(template_root.error().text(), "chain data is corrupt: voter period has no stake root");
}

// The stake set is read one record at a time, so a read can fail after some stakes were
// taken in: the snapshot must then fail whole, never be built from the stakes read so far.
TEST(ConnectBlockTest, AStakeSetWhoseReadFailsPartWayIsNotTaken) {
  MemoryStore store;
  for (std::uint8_t n = 1; n <= 3; ++n) {
    StakeEntry stake;
    stake.outpoint.txid.bytes.fill(n);
    stake.amount = n * COIN;
    Encoder e;
    encode_stake_entry(stake, e);
    ASSERT_TRUE(store.store_write({put_op(ColumnFamily::stakes, outpoint_key(stake.outpoint), std::move(e).take())}).ok());
  }
  const CoinOverlay overlay;
  ASSERT_EQ(current_stake_set(store, overlay).value().size(), 3u);
  store.data()->fail_scan_at = 3;
  auto cut = current_stake_set(store, overlay);
  ASSERT_FALSE(cut.ok()) << "a failed read gave a set of " << cut.value().size() << " stakes";
  EXPECT_EQ(cut.error(), ChainError::store("injected iteration failure"));
}

// The pass's checks start on the pool's workers before its coins are read and wait for them:
// however the read ends, the pass must end too (a throw coming out of it), never leave the
// thread that holds the chain's lock waiting for coins no one reads.
TEST(ConnectBlockTest, APassWhoseCoinReadFailsOrThrowsEnds) {
  using How = test::FailingReads::How;
  for (const How how : {How::fails, How::throws}) {
    SCOPED_TRACE(how == How::fails ? "error" : "throws");
    ChainFixture f(test::FixtureStore::memory);
    f.mine_many(8);
    const auto coins = f.spendable();
    ASSERT_GE(coins.size(), 4u);
    std::vector<Transaction> txs;
    for (std::size_t i = 0; i < 4; ++i)
      txs.push_back(f.pay(coins[i].first, coins[i].second, test::fixture_lock(2), COIN / 10));
    const Block block = f.make_block(BlockContents{txs, {}, {}, {}, {}});
    const CheckedBlockView view(block);
    auto* failing = new test::FailingReads(std::move(f.chain().store), ColumnFamily::utxo);
    f.chain().store.reset(failing);
    failing->how = how;
    enum : int { running, ended, threw };
    std::atomic<int> outcome{running};
    std::thread pass_thread([&] {
      try {
        const CoinOverlay overlay;
        BlockCoinPass pass(f.chain(), view, overlay);
        outcome = ended;
      } catch (const std::bad_alloc&) {
        outcome = threw;
      }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (outcome.load() == running && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (outcome.load() == running) {
      // The pass's thread can't be joined: end the test binary with the failure.
      std::fprintf(stderr, "the block's coin pass still waited two minutes after its coin read failed\n");
      std::fflush(stderr);
      std::_Exit(1);
    }
    pass_thread.join();
    EXPECT_EQ(outcome.load(), how == How::fails ? ended : threw);
    failing->how = How::healthy;
  }
}

}  // namespace
}  // namespace qmar::chain
