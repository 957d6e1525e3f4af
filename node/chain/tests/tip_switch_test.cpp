// Tip choice, the tip switch and its commit over the real regtest fixture: a reorganisation
// compared byte for byte with a chain built straight along the winning branch, a tree of
// branches fed in random orders, the final-checkpoint rules, and commits over a store that
// fails at chosen points.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <set>

#include "common/secp256k1.h"
#include "consensus/delegation_records.h"
#include "consensus/sighash.h"
#include "node/chain/chain_load.h"
#include "node/chain/delegation_index.h"
#include "node/chain/chain_queries.h"
#include "node/chain/commit.h"
#include "node/chain/memory_store.h"
#include "node/chain/store_keys.h"
#include "node/chain/tip_checks.h"
#include "node/chain/tip_choice.h"
#include "node/chain/tip_switch.h"
#include "testing/chain/chain_fixture.h"
#include "testing/chain/forwarding_store.h"
#include "testing/chain/store_columns.h"

namespace qmar::chain {
namespace {

using test::BlockContents;
using test::ChainFixture;
using test::active_blocks;
using test::column_of;
using test::meta_of;
using test::real_tip_choice;

using Column = test::StoreColumn;

// The state columns a chain's tip decides.
void expect_same_state(const ChainStore& a, const ChainStore& b) {
  for (ColumnFamily c : {ColumnFamily::utxo, ColumnFamily::stakes, ColumnFamily::serve, ColumnFamily::delegation,
                         ColumnFamily::undo}) {
    EXPECT_EQ(column_of(a, c), column_of(b, c)) << column_name(c);
  }
  EXPECT_EQ(meta_of(a), meta_of(b));
}

std::vector<Column> every_column(const ChainStore& store) {
  std::vector<Column> out;
  for (std::uint8_t c = 0; c < COLUMN_COUNT; ++c) out.push_back(column_of(store, static_cast<ColumnFamily>(c)));
  return out;
}

void feed(ChainFixture& f, const std::vector<Block>& blocks) {
  for (const Block& b : blocks) {
    auto added = f.add(b);
    ASSERT_TRUE(added.ok()) << added.error().text();
  }
}

// Moves the chain's tip to an indexed block, whatever tip choice would say.
void force_tip(Chain& chain, const Hash256& id) {
  SwitchOutcome outcome = switch_tip(chain, id);
  ASSERT_EQ(outcome.kind, SwitchOutcome::Kind::Planned) << outcome.error.text();
  auto committed = commit_state_changes(chain, std::move(*outcome.plan));
  ASSERT_TRUE(committed.ok()) << committed.error().text();
}

BlockContents with_votes(ChainFixture& f) {
  BlockContents contents;
  contents.votes = f.accepting_votes();
  return contents;
}

// A staked chain to height 61 with two branches from it: three blocks and five.
struct TwoBranches {
  std::vector<Block> trunk, shorter, longer;
};

const TwoBranches& two_branches() {
  static const TwoBranches built = [] {
    TwoBranches out;
    ChainFixture f;
    f.set_follow_up(real_tip_choice());
    f.mine_many(2);
    f.deposit_stakes({{10, 1}, {11, 2}, {12, 3}, {13, 4}}, 10 * COIN);
    while (f.height() < 61) f.mine(with_votes(f));
    out.trunk = active_blocks(f.chain(), 1, 61);
    const Hash256 fork = f.chain().tip_id();
    for (int i = 0; i < 3; ++i) {
      BlockContents c = with_votes(f);
      if (i == 0) {
        auto coins = f.spendable();
        c.transactions.push_back(f.pay(coins[0].first, coins[0].second, test::fixture_lock(7), 1'000));
      }
      out.shorter.push_back(f.mine(c));
    }
    force_tip(f.chain(), fork);
    {
      BlockContents c = with_votes(f);
      auto coins = f.spendable();
      c.transactions.push_back(f.pay(coins[1].first, coins[1].second, test::fixture_lock(8), 2'000));
      f.mine(c);
    }
    {
      // A stake deposit from as many wallet coins as it takes.
      BlockContents c = with_votes(f);
      auto coins = f.spendable();
      std::sort(coins.begin(), coins.end(),
                [](const auto& a, const auto& b) { return a.second.output.amount > b.second.output.amount; });
      std::vector<std::pair<OutPoint, Coin>> inputs;
      Amount sum = 0;
      for (const auto& coin : coins) {
        if (sum > 11 * COIN) break;
        inputs.push_back(coin);
        sum += coin.second.output.amount;
      }
      c.transactions.push_back(f.stake_deposit(inputs, 10 * COIN, 14, 5, 1'000));
      f.mine(c);
    }
    while (f.height() < 66) f.mine(with_votes(f));
    out.longer = active_blocks(f.chain(), 62, f.height());
    return out;
  }();
  return built;
}

TEST(TipSwitch, ReorganisationMatchesAChainBuiltAlongTheWinner) {
  const TwoBranches& b = two_branches();
  ChainFixture reorg;
  reorg.set_follow_up(real_tip_choice());
  feed(reorg, b.trunk);
  feed(reorg, b.shorter);
  ASSERT_EQ(reorg.chain().tip_id(), block_id(b.shorter.back()));
  feed(reorg, b.longer);
  ASSERT_EQ(reorg.chain().tip_id(), block_id(b.longer.back()));

  ChainFixture straight;
  straight.set_follow_up(real_tip_choice());
  feed(straight, b.trunk);
  feed(straight, b.longer);
  ASSERT_EQ(straight.chain().tip_id(), reorg.chain().tip_id());
  expect_same_state(*reorg.chain().store, *straight.chain().store);
  EXPECT_EQ(reorg.chain().totals, straight.chain().totals);
  EXPECT_EQ(reorg.chain().fund_totals, straight.chain().fund_totals);
  EXPECT_EQ(reorg.chain().active, straight.chain().active);
  // The running fund totals agree with a count over every coin.
  EXPECT_EQ(read_fund_totals(*reorg.chain().store, reorg.params()).value(), reorg.chain().fund_totals);
}

TEST(TipSwitch, DisconnectingAndReconnectingGivesIdenticalBytes) {
  const TwoBranches& b = two_branches();
  ChainFixture f;
  f.set_follow_up(real_tip_choice());
  feed(f, b.trunk);
  feed(f, b.longer);
  const auto before = every_column(*f.chain().store);
  const ChainTotals totals = f.chain().totals;
  const Hash256 tip = f.chain().tip_id();

  force_tip(f.chain(), f.chain().active[b.trunk.size()]);
  EXPECT_EQ(f.chain().tip_height(), b.trunk.size());
  // Nothing of the branch is left in the state columns: each of its serve records is gone.
  for (const Block& block : b.longer) {
    auto votes = f.chain().store->store_get(ColumnFamily::serve, serve_votes_key(block_id(block)));
    EXPECT_FALSE(votes->has_value());
  }
  auto back = choose_and_commit_tip(f.chain(), tip);
  ASSERT_TRUE(back.ok()) << back.error().text();
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ((*back)->connected.size(), b.longer.size());
  EXPECT_EQ(every_column(*f.chain().store), before);
  EXPECT_EQ(f.chain().totals, totals);
}

TEST(TipSwitch, PlansWithoutWritingAndEdgeCases) {
  const TwoBranches& b = two_branches();
  ChainFixture f;
  f.set_follow_up(real_tip_choice());
  feed(f, b.trunk);
  feed(f, b.longer);
  const auto before = every_column(*f.chain().store);

  // The tip itself: a plan with nothing in it.
  SwitchOutcome same = switch_tip(f.chain(), f.chain().tip_id());
  ASSERT_EQ(same.kind, SwitchOutcome::Kind::Planned);
  EXPECT_TRUE(same.plan->ops.empty());
  EXPECT_TRUE(same.plan->new_ids.empty());
  EXPECT_TRUE(same.plan->connected.empty() && same.plan->disconnected.empty());

  // An ancestor: only disconnects.
  SwitchOutcome down = switch_tip(f.chain(), f.chain().active[58]);
  ASSERT_EQ(down.kind, SwitchOutcome::Kind::Planned);
  EXPECT_TRUE(down.plan->new_ids.empty());
  EXPECT_EQ(down.plan->disconnected.size(), f.chain().tip_height() - 58);
  EXPECT_EQ(down.plan->fork_height, 58u);
  EXPECT_EQ(down.plan->tip, f.chain().active[58]);

  // A branch whose middle block is flagged invalid: refused from it up, reading nothing.
  feed(f, b.shorter);
  ASSERT_TRUE(flag_blocks_invalid(f.chain(), {block_id(b.shorter[1])}).ok());
  SwitchOutcome bad = switch_tip(f.chain(), block_id(b.shorter.back()));
  ASSERT_EQ(bad.kind, SwitchOutcome::Kind::BranchInvalid);
  EXPECT_EQ(bad.invalid_ids, (std::vector<Hash256>{block_id(b.shorter[1]), block_id(b.shorter[2])}));
  EXPECT_TRUE(bad.error.is(ChainError::Kind::InvalidParent));

  // None of it wrote anything beyond the blocks, their index entries and the invalid flag.
  auto after = every_column(*f.chain().store);
  for (ColumnFamily c : {ColumnFamily::utxo, ColumnFamily::stakes, ColumnFamily::serve, ColumnFamily::undo,
                         ColumnFamily::delegation, ColumnFamily::meta}) {
    EXPECT_EQ(after[static_cast<std::size_t>(c)], before[static_cast<std::size_t>(c)]) << column_name(c);
  }
}

// A copy of the fixture's store in memory, opened as a chain, so writes can be made to fail.
struct MemoryCopy {
  std::shared_ptr<MemoryStore::Data> data = std::make_shared<MemoryStore::Data>();
  std::optional<Chain> chain;

  explicit MemoryCopy(const ChainStore& from, const ChainHooks& hooks = ChainHooks{}) {
    for (std::uint8_t c = 0; c < COLUMN_COUNT; ++c) {
      std::vector<KeyValue> pairs = from.store_iterate(static_cast<ColumnFamily>(c)).value();
      for (auto& [k, v] : pairs) {
        data->writable(static_cast<ColumnFamily>(c)).emplace(std::move(k), std::move(v));
      }
    }
    chain.emplace(load_chain_state(std::make_unique<MemoryStore>(data), test::fixture_params(), hooks).value());
  }
};

TEST(TipCommit, AFailedBatchLeavesTheChainUnchanged) {
  const TwoBranches& b = two_branches();
  ChainFixture f;
  f.set_follow_up(real_tip_choice());
  feed(f, b.trunk);
  feed(f, b.longer);
  MemoryCopy copy(*f.chain().store);
  Chain& chain = *copy.chain;
  const auto active = chain.active;
  const ChainTotals totals = chain.totals;
  const FundTotals funds = chain.fund_totals;
  const auto before = every_column(*chain.store);

  SwitchOutcome down = switch_tip(chain, chain.active[60]);
  ASSERT_EQ(down.kind, SwitchOutcome::Kind::Planned);
  copy.data->fail_all_writes = true;
  auto committed = commit_state_changes(chain, std::move(*down.plan));
  ASSERT_FALSE(committed.ok());
  EXPECT_TRUE(committed.error().is(ChainError::Kind::Store));
  EXPECT_EQ(chain.active, active);
  EXPECT_EQ(chain.totals, totals);
  EXPECT_EQ(chain.fund_totals, funds);
  EXPECT_FALSE(chain.fund_totals_stale);
  copy.data->fail_all_writes = false;
  EXPECT_EQ(every_column(*chain.store), before);
}

TEST(TipCommit, AFailedRecountStillMovesTheChainAndMarksTheTotalsStale) {
  const TwoBranches& b = two_branches();
  ChainFixture f;
  f.set_follow_up(real_tip_choice());
  feed(f, b.trunk);
  feed(f, b.longer);
  MemoryCopy copy(*f.chain().store);
  Chain& chain = *copy.chain;
  const Hash256 old_tip = chain.tip_id();
  const Hash256 target = chain.active[60];

  SwitchOutcome down = switch_tip(chain, target);
  ASSERT_EQ(down.kind, SwitchOutcome::Kind::Planned);
  const ChainTotals planned_totals = down.plan->totals;
  // Disconnecting coins from zero totals leaves the range, so the commit must recount, and
  // the recount's scan fails.
  chain.fund_totals = FundTotals{};
  copy.data->fail_iterate = true;
  std::FILE* warnings = std::tmpfile();
  chain.warnings = warnings;
  auto committed = commit_state_changes(chain, std::move(*down.plan));
  copy.data->fail_iterate = false;
  ASSERT_TRUE(committed.ok()) << committed.error().text();

  // Memory follows the stored batch.
  EXPECT_EQ(chain.tip_id(), target);
  EXPECT_EQ(chain.tip_height(), 60u);
  EXPECT_EQ(chain.totals, planned_totals);
  EXPECT_TRUE(chain.fund_totals_stale);
  std::rewind(warnings);
  char line[256] = {};
  ASSERT_NE(std::fgets(line, sizeof line, warnings), nullptr);
  EXPECT_NE(std::string(line).find("fund totals could not be recounted"), std::string::npos) << line;
  std::fclose(warnings);

  // The stored totals still name the old tip, so the next open recounts them.
  auto stored = chain.store->store_get(ColumnFamily::meta, text_key(meta_key::FUND_TOTALS)).value();
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(std::equal(old_tip.bytes.begin(), old_tip.bytes.end(), stored->begin()));
  auto reopened = load_chain_state(std::make_unique<MemoryStore>(copy.data), test::fixture_params(), ChainHooks{});
  ASSERT_TRUE(reopened.ok()) << reopened.error().text();
  EXPECT_EQ(reopened->tip_id(), target);
  EXPECT_EQ(reopened->fund_totals, read_fund_totals(*chain.store, test::fixture_params()).value());

  // A commit on stale totals recounts instead of counting on from them.
  auto again = choose_and_commit_tip(chain, old_tip);
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_FALSE(chain.fund_totals_stale);
  EXPECT_EQ(chain.fund_totals, read_fund_totals(*chain.store, test::fixture_params()).value());
}

// A tree of branches from genesis, each block on a random earlier one with random
// payments, fed whole in random orders (parents first): every order ends on the same tip
// with the same state, and the stored state opens to it again.
TEST(TipChoice, EveryOrderOfATreeEndsOnTheSameTip) {
  std::mt19937 rng(20261219);
  ChainFixture builder;
  builder.set_follow_up(real_tip_choice());
  std::vector<Block> tree;
  std::map<Hash256, std::size_t> depth{{builder.chain().tip_id(), 0}};
  std::vector<Hash256> ids{builder.chain().tip_id()};
  auto grow_on = [&](const Hash256& parent, std::uint64_t salt) {
    force_tip(builder.chain(), parent);
    BlockContents c;
    c.time = builder.chain().entry(parent)->header.time + 60 + salt;
    auto coins = builder.spendable();
    if (!coins.empty() && rng() % 2 == 0) {
      const auto& coin = coins[rng() % coins.size()];
      c.transactions.push_back(builder.pay(coin.first, coin.second, test::fixture_lock(9), 1'000 + rng() % 1'000));
    }
    Block b = builder.make_block(c);
    ASSERT_TRUE(builder.add(b).ok());
    const Hash256 id = block_id(b);
    depth[id] = depth[parent] + 1;
    ids.push_back(id);
    tree.push_back(b);
  };
  for (std::uint64_t i = 0; i < 30; ++i) {
    // Mostly on one of the newest blocks, so that the branches grow long enough to switch.
    const std::size_t back = std::min<std::size_t>(ids.size(), 1 + rng() % 4);
    grow_on(ids[ids.size() - back], i);
  }
  // One leaf strictly the deepest, so that no tie of work and height is left to order.
  const Hash256 deepest =
      std::max_element(depth.begin(), depth.end(), [](const auto& a, const auto& b) { return a.second < b.second; })
          ->first;
  grow_on(deepest, 100);
  grow_on(ids.back(), 101);
  const Hash256 expected_tip = ids.back();
  std::set<Hash256> parents;
  for (const Block& b : tree) parents.insert(b.header.parent);
  const auto leaves = std::count_if(tree.begin(), tree.end(), [&](const Block& b) { return !parents.contains(block_id(b)); });
  ASSERT_GE(leaves, 4);  // a tree, not a chain

  std::optional<Hash256> tip;
  std::optional<std::vector<Column>> state;
  for (int order = 0; order < 4; ++order) {
    SCOPED_TRACE(order);
    std::vector<Block> pending = tree;
    std::shuffle(pending.begin(), pending.end(), rng);
    ChainFixture f;
    f.set_follow_up(real_tip_choice());
    while (!pending.empty()) {
      auto ready = std::find_if(pending.begin(), pending.end(),
                                [&](const Block& b) { return f.chain().entry(b.header.parent) != nullptr; });
      ASSERT_NE(ready, pending.end());
      auto added = f.add(*ready);
      ASSERT_TRUE(added.ok()) << added.error().text();
      pending.erase(ready);
    }
    EXPECT_EQ(f.chain().tip_id(), expected_tip);
    std::vector<Column> columns;
    for (ColumnFamily c : {ColumnFamily::utxo, ColumnFamily::stakes, ColumnFamily::serve, ColumnFamily::delegation,
                           ColumnFamily::undo, ColumnFamily::index, ColumnFamily::blocks}) {
      columns.push_back(column_of(*f.chain().store, c));
    }
    columns.push_back(meta_of(*f.chain().store));
    if (state) {
      EXPECT_EQ(columns, *state);
    } else {
      state = columns;
    }
    EXPECT_EQ(read_fund_totals(*f.chain().store, f.params()).value(), f.chain().fund_totals);

    MemoryCopy reopened(*f.chain().store, standard_chain_hooks());
    EXPECT_EQ(reopened.chain->tip_id(), expected_tip);
    EXPECT_EQ(reopened.chain->active, f.chain().active);
  }
}

// The fork point against the final height, and what the rules then allow.
TEST(TipChoice, FinalCheckpointRules) {
  const TwoBranches& b = two_branches();
  // The branches leave the trunk at height 61; on regtest an epoch is 5 blocks.
  struct Case {
    const char* name;
    std::uint64_t final_epoch;
    bool adopted;
  };
  const Case cases[] = {
      {"no final checkpoint", 0, true},
      {"final height 60 below the fork", 12, true},
      {"final height 65 above the fork", 13, false},
      {"final height far above", 40, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChainFixture f;
    f.set_follow_up(real_tip_choice());
    feed(f, b.trunk);
    feed(f, b.shorter);
    f.chain().final_epoch = c.final_epoch;
    feed(f, b.longer);
    EXPECT_EQ(f.chain().tip_id() == block_id(b.longer.back()), c.adopted);
    if (!c.adopted) {
      EXPECT_EQ(f.chain().tip_id(), block_id(b.shorter.back()));
      // The fork point was examined once, and the candidate's branch has no final
      // checkpoint of its own, so there is nothing to record.
      EXPECT_TRUE(f.chain().checked_blocks.contains(block_id(b.trunk.back())));
      EXPECT_FALSE(f.chain().conflict.has_value());
    }
  }
}

TEST(TipChoice, WorkRules) {
  const TwoBranches& b = two_branches();
  ChainFixture f;
  f.set_follow_up(real_tip_choice());
  feed(f, b.trunk);
  feed(f, b.longer);
  const Hash256 tip = f.chain().tip_id();
  // Less work on the shorter branch, and the same justification: kept.
  feed(f, b.shorter);
  EXPECT_EQ(f.chain().tip_id(), tip);
  auto again = choose_tip(f.chain(), block_id(b.shorter.back()));
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->has_value());
  // The tip offered again is no switch either.
  auto self = choose_tip(f.chain(), tip);
  ASSERT_TRUE(self.ok());
  EXPECT_FALSE(self->has_value());
  // An unknown candidate.
  Hash256 unknown;
  unknown.bytes.fill(0x77);
  auto missing = choose_tip(f.chain(), unknown);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), corrupt_text::INDEX_GAP);
}

TEST(TipChoice, ExaminedForkPointsAreBounded) {
  const TwoBranches& b = two_branches();
  ChainFixture f;
  f.set_follow_up(real_tip_choice());
  feed(f, b.trunk);
  feed(f, b.shorter);
  for (std::uint8_t i = 0; i < CHECKED_BLOCKS_LIMIT; ++i) {
    Hash256 id;
    id.bytes.fill(i);
    id.bytes[0] = 0xf0;
    f.chain().checked_blocks.insert(id);
  }
  f.chain().final_epoch = 13;
  feed(f, {b.longer[0]});
  EXPECT_EQ(f.chain().checked_blocks.size(), 1u);
  EXPECT_TRUE(f.chain().checked_blocks.contains(block_id(b.trunk.back())));
}

}  // namespace
}  // namespace qmar::chain

namespace qmar::chain {
namespace {

// Adds to `tx` a record of service node `key` signed by the node and bound to the
// transaction's first input: `action` at sequence `seq`, lasting five blocks past `height`,
// paying `reward_key`'s lock.
void add_node_record(ChainFixture& f, Transaction& tx, NodeAction action, std::uint8_t key, std::uint32_t seq,
                     std::uint64_t height, std::uint8_t reward_key) {
  NodeRecord record;
  record.action = action;
  record.node_key = test::fixture_pubkey(key);
  record.seq = seq;
  record.expiry = static_cast<std::uint32_t>(height + 5);
  record.reward_address = test::fixture_lock(reward_key);
  record.signature = *ecdsa_sign(test::fixture_secret(key),
                                 node_record_digest(record, f.params().magic, tx.inputs.front().prevout));
  tx.extensions.push_back(TxExtension{NODE_RECORD_EXTENSION, encode_node_record(record)});
}

// A transaction that deposits a stake under `key` and, in the same transaction, registers
// `key` as a service node: the new stake is the node's self-stake.
Transaction stake_and_register(ChainFixture& f, std::uint8_t key, Amount amount, std::uint64_t height) {
  const std::vector<std::pair<OutPoint, Coin>> inputs = f.largest_coins_over(amount + COIN);
  Transaction tx = f.stake_deposit(inputs, amount, key, 7, 10'000);
  tx.version = 3;
  add_node_record(f, tx, NodeAction::Register, key, 1, height, key);
  for (std::uint32_t i = 0; i < tx.inputs.size(); ++i) {
    const Hash256 digest = sighash_v1(f.params().magic, txid(tx), i, inputs[i].second.output);
    tx.inputs[i].witness.signatures[0].signature = *ecdsa_sign(test::fixture_secret(1), digest);
  }
  return tx;
}

// Mines until the wallet holds more than `amount`.
void fund_wallet(ChainFixture& f, Amount amount) {
  for (int guard = 0; guard < 400; ++guard) {
    Amount sum = 0;
    for (const auto& coin : f.spendable()) sum += coin.second.output.amount;
    if (sum > amount) return;
    f.mine();
  }
  FAIL() << "the wallet never held enough";
}

// An update of service node `key` (its next sequence, a new reward address), bound to the
// wallet's first spendable coin, which it pays back to the wallet.
Transaction node_update(ChainFixture& f, std::uint8_t key) {
  auto coins = f.spendable();
  if (coins.empty()) {
    ADD_FAILURE() << "no spendable coin";
    return Transaction{};
  }
  Transaction update = f.pay(coins[0].first, coins[0].second, test::fixture_lock(1), 10'000);
  update.version = 3;
  add_node_record(f, update, NodeAction::Update, key, 2, f.height() + 1, static_cast<std::uint8_t>(key + 1));
  update.inputs[0].witness.signatures[0].signature = *ecdsa_sign(
      test::fixture_secret(1), sighash_v1(f.params().magic, txid(update), 0, coins[0].second.output));
  return update;
}

// A stake created by a block's transaction counts, undelegated, towards its key's self-stake
// for the records of the same block: a node can register on the stake it deposits.
TEST(TipSwitch, ANewStakeCountsAsSelfStakeForTheBlocksRecords) {
  ChainFixture f;
  f.set_follow_up(real_tip_choice());
  fund_wallet(f, RegistryMeta{}.min_self_stake + 2 * COIN);
  const std::uint64_t height = f.height() + 1;
  BlockContents contents;
  contents.transactions.push_back(stake_and_register(f, 20, RegistryMeta{}.min_self_stake, height));
  Block block = f.make_block(contents);
  auto added = f.add(block);
  ASSERT_TRUE(added.ok()) << added.error().text();
  ASSERT_EQ(f.chain().tip_id(), block_id(block));
  auto node = f.chain().store->store_get(ColumnFamily::delegation, helper_node_key(test::fixture_pubkey(20)));
  ASSERT_TRUE(node.ok());
  EXPECT_TRUE(node->has_value());

  // Below the minimum the same registration is refused, and the block with it.
  ChainFixture g;
  g.set_follow_up(real_tip_choice());
  fund_wallet(g, RegistryMeta{}.min_self_stake + 2 * COIN);
  BlockContents low;
  low.transactions.push_back(stake_and_register(g, 21, RegistryMeta{}.min_self_stake - 1, g.height() + 1));
  auto made = g.try_make_block(low);
  if (made.ok()) {
    const Hash256 tip = g.chain().tip_id();
    auto refused = g.add(*made);
    EXPECT_FALSE(refused.ok() && g.chain().tip_id() != tip);
  }
}

}  // namespace
}  // namespace qmar::chain

namespace qmar::chain {
namespace {

// A branch leaving the chain below its final checkpoint, more than the fork window above
// the fork and heavier than the tip: never adopted. Once it shows a final checkpoint of its
// own above the fork, a light conflict record (no votes) is stored; a later candidate on it
// with the same checkpoint only moves the record's candidate.
TEST(TipChoice, AFarConflictingBranchGetsALightRecordAndIsNeverAdopted) {
  ChainFixture a;
  a.set_follow_up(real_tip_choice());
  a.mine_many(80);
  ChainFixture b;
  b.set_follow_up(real_tip_choice());
  b.mine_many(10);
  ASSERT_EQ(b.chain().tip_id(), a.chain().active[10]);
  auto grow_side = [&](std::size_t count) {
    std::vector<Block> out;
    for (std::size_t i = 0; i < count; ++i) {
      BlockContents c;
      c.time = b.chain().entry(b.chain().tip_id())->header.time + 61;
      out.push_back(b.mine(c));
    }
    return out;
  };
  const std::vector<Block> side = grow_side(75);  // heights 11 to 85
  const Hash256 tip = a.chain().tip_id();
  a.chain().final_epoch = 4;  // height 20 is final on regtest; the branch leaves at 10
  feed(a, side);
  EXPECT_EQ(a.chain().tip_id(), tip);
  EXPECT_FALSE(a.chain().conflict.has_value());

  auto fake = std::make_shared<FinalityRecord>();
  fake->state.finalized.epoch = 14;
  fake->state.finalized.block_hash = block_id(side[59]);  // height 70
  const Hash256 side_tip = block_id(side.back());
  finality_cache_insert(a.chain().branch_state_cache, side_tip, fake);
  auto chosen = choose_tip(a.chain(), side_tip);
  ASSERT_TRUE(chosen.ok()) << chosen.error().text();
  EXPECT_FALSE(chosen->has_value());
  ASSERT_TRUE(a.chain().conflict.has_value());
  const FinalityConflict record = *a.chain().conflict;
  EXPECT_EQ(record.own_final_epoch, 4u);
  EXPECT_EQ(record.own_final_block, a.chain().active[20]);
  EXPECT_EQ(record.conflict_epoch, 14u);
  EXPECT_EQ(record.conflict_block, block_id(side[59]));
  EXPECT_EQ(record.candidate, side_tip);
  EXPECT_EQ(record.fork_height, 10u);
  EXPECT_FALSE(record.has_votes);
  ASSERT_TRUE(a.chain().conflict_branch.has_value());
  EXPECT_TRUE(a.chain().conflict_branch->second.empty());
  auto stored = a.chain().store->store_get(ColumnFamily::meta, text_key(meta_key::FFG_CONFLICT)).value();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->size(), FINALITY_CONFLICT_SIZE);
  EXPECT_EQ(*stored, finality_conflict_bytes(record));

  // Five more blocks on the branch: the next boundary shows the same checkpoint.
  const std::vector<Block> more = grow_side(5);
  feed(a, more);
  EXPECT_EQ(a.chain().tip_id(), tip);
  ASSERT_TRUE(a.chain().conflict.has_value());
  FinalityConflict moved = record;
  moved.candidate = block_id(more.back());
  EXPECT_EQ(*a.chain().conflict, moved);
}

}  // namespace
}  // namespace qmar::chain

namespace qmar::chain {
namespace {

// Template votes that cancel the tip: a block holding only its coinbase may cancel its
// parent, so the check runs on the state that block leaves, with the tip's own records
// undone. A service node the tip registered is then unknown to a later update of it.
// A chain whose committee votes on every block and whose tip registered service node 20.
void register_node_under_votes(ChainFixture& f) {
  f.set_follow_up(real_tip_choice());
  f.mine_many(2);
  f.deposit_stakes({{10, 1}, {11, 2}, {12, 3}, {13, 4}, {14, 5}}, 10 * COIN);
  auto voted = [&] {
    BlockContents c;
    c.votes = f.accepting_votes();
    return c;
  };
  for (int guard = 0; guard < 80 && (f.accepting_votes().size() < 5 || f.height() < 30); ++guard) f.mine(voted());
  const Amount self_stake = RegistryMeta{}.min_self_stake;
  for (int guard = 0; guard < 400; ++guard) {
    Amount sum = 0;
    for (const auto& coin : f.spendable()) sum += coin.second.output.amount;
    if (sum > self_stake + 3 * COIN) break;
    f.mine(voted());
  }
  BlockContents registering = voted();
  registering.transactions.push_back(stake_and_register(f, 20, self_stake, f.height() + 1));
  f.mine(registering);
  ASSERT_TRUE(f.chain().store->store_get(ColumnFamily::delegation, helper_node_key(test::fixture_pubkey(20)))
                  ->has_value());
}

TEST(TipChecks, VotesThatCancelTheTipCheckAgainstTheStateWithoutIt) {
  ChainFixture f;
  register_node_under_votes(f);
  if (HasFatalFailure()) return;

  // An update of the node, bound to a wallet coin.
  const Transaction update = node_update(f, 20);
  const std::vector<Transaction> list{update};
  ASSERT_TRUE(*registry_records_hold_on_tip(f.chain(), update));

  const std::uint64_t time = f.chain().entry(f.chain().tip_id())->header.time + 60;
  struct Case {
    const char* name;
    std::optional<TemplateVotes> votes;
    bool refused;
  };
  const Case cases[] = {
      {"no votes", std::nullopt, false},
      {"accepting votes", TemplateVotes{f.committee_votes({1, 1, 1, 1, 1}, time), time}, false},
      {"votes that cancel the tip", TemplateVotes{f.committee_votes({0, 0, 0, 1, 1}, time), time}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = check_transactions_on_tip(f.chain(), c.votes, list);
    ASSERT_TRUE(refused.ok()) << refused.error().text();
    EXPECT_EQ(refused->contains(txid(update)), c.refused);
  }
}


// The chain's store, wrapped to spoil reads of `column` once armed.
test::FailingReads& wrap_store(ChainFixture& f, ColumnFamily column) {
  auto* failing = new test::FailingReads(std::move(f.chain().store), column);
  f.chain().store.reset(failing);
  return *failing;
}

// A delegation record that can't be read reads as absent to the rules, which then refuse an
// update of a node that is registered: the block is still valid, and the failure is the
// store's. Flagged invalid, the block and every block above it would be refused for good,
// also after a restart, and its peer banned.
TEST(TipSwitch, AFailedDelegationReadFailsTheBlockWithoutFlaggingIt) {
  for (auto how : {test::FailingReads::How::fails, test::FailingReads::How::damaged}) {
    SCOPED_TRACE(how == test::FailingReads::How::fails ? "the read fails" : "the record doesn't decode");
    ChainFixture f;
    f.set_follow_up(real_tip_choice());
    fund_wallet(f, RegistryMeta{}.min_self_stake + 3 * COIN);
    BlockContents registering;
    registering.transactions.push_back(stake_and_register(f, 20, RegistryMeta{}.min_self_stake, f.height() + 1));
    f.mine(registering);
    BlockContents updating;
    updating.transactions.push_back(node_update(f, 20));
    const Block block = f.make_block(updating);
    const Hash256 tip = f.chain().tip_id();

    test::FailingReads& store = wrap_store(f, ColumnFamily::delegation);
    store.key = helper_node_key(test::fixture_pubkey(20));
    store.how = how;
    auto added = f.add(block);
    store.how = test::FailingReads::How::healthy;
    ASSERT_GT(store.hits, 0);
    ASSERT_FALSE(added.ok());
    EXPECT_FALSE(added.error().is(ChainError::Kind::Invalid)) << added.error().text();
    EXPECT_EQ(f.chain().tip_id(), tip);
    const IndexEntry* entry = f.chain().entry(block_id(block));
    ASSERT_NE(entry, nullptr);
    EXPECT_FALSE(entry->invalid);

    // With the store whole again the same block is taken.
    auto again = f.add(block);
    ASSERT_TRUE(again.ok()) << again.error().text();
    EXPECT_EQ(f.chain().tip_id(), block_id(block));
  }
}

// Votes that cancel the tip have the check read the tip's undo record: when it can't be read
// the check fails, where it answered as if the votes cancelled nothing and let through the
// update the cancelled state refuses, for a template whose block this node would refuse.
TEST(TipChecks, AFailedReadUnderCancellingVotesFailsTheCheck) {
  ChainFixture f;
  register_node_under_votes(f);
  if (HasFatalFailure()) return;
  const Transaction update = node_update(f, 20);
  const std::vector<Transaction> list{update};
  const std::uint64_t time = f.chain().entry(f.chain().tip_id())->header.time + 60;
  const TemplateVotes cancelling{f.committee_votes({0, 0, 0, 1, 1}, time), time};

  test::FailingReads& store = wrap_store(f, ColumnFamily::undo);
  store.how = test::FailingReads::How::fails;
  auto checked = check_transactions_on_tip(f.chain(), cancelling, list);
  store.how = test::FailingReads::How::healthy;
  ASSERT_GT(store.hits, 0);
  ASSERT_FALSE(checked.ok()) << "refused: " << checked->size();
  EXPECT_TRUE(checked.error().is(ChainError::Kind::Store)) << checked.error().text();

  auto healthy = check_transactions_on_tip(f.chain(), cancelling, list);
  ASSERT_TRUE(healthy.ok()) << healthy.error().text();
  EXPECT_TRUE(healthy->contains(txid(update)));
}

}  // namespace
}  // namespace qmar::chain
