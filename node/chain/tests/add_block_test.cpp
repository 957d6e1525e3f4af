// Blocks entering the chain through add_block and connect_block, on chains the fixture
// builds from valid blocks.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "consensus/block_commitments.h"
#include "consensus/block_check.h"
#include "consensus/checked_block.h"
#include "consensus/merged_mining.h"
#include "consensus/merged_seeds.h"
#include "consensus/subsidy.h"
#include "node/chain/add_block.h"
#include "node/chain/chain_queries.h"
#include "node/chain/coin_views.h"
#include "node/chain/block_state.h"
#include "node/chain/connect_block.h"
#include "node/chain/memory_store.h"
#include "node/chain/pow_check_context.h"
#include "testing/chain/chain_fixture.h"
#include "testing/test_util.h"

namespace qmar::chain {
namespace {

using test::BlockContents;
using test::ChainFixture;
using Kind = AddBlockOutcome::Kind;

// The view must give the same ids, sizes and stake changes as the free functions called on the
// block itself. The block carries a stake deposit besides its coinbase, so the loop meets more
// than one kind of transaction.
TEST(CheckedBlockViewTest, MatchesThePlainComputations) {
  ChainFixture f;
  f.mine_many(2);
  auto coins = f.spendable();
  // Stops the test here when nothing can be spent, since coins[0] on an empty list would be
  // undefined behaviour.
  ASSERT_FALSE(coins.empty());
  Block block = f.make_block(
      BlockContents{{f.stake_deposit(coins[0].first, coins[0].second, 5 * COIN, 10, 1, COIN / 100)}, {}, {}, {}, {}});
  const CheckedBlockView view(block);
  EXPECT_EQ(view.id(), block_id(block));
  EXPECT_EQ(view.size_without_proof(), block_size_without_proof(block));
  for (std::size_t i = 0; i < block.transactions.size(); ++i) {
    EXPECT_EQ(view.tx(i).txid, txid(block.transactions[i]));
    EXPECT_EQ(view.tx(i).wtxid, wtxid(block.transactions[i]));
    EXPECT_EQ(view.tx(i).size, tx_size(block.transactions[i]));
  }
  EXPECT_EQ(stake_changes_of_block(view), stake_changes_of_block(block));
}

// Three mined blocks put the tip at height 3, so the block with two payments becomes height 4.
// Adding the same block a second time must succeed with the kind Known, not fail as a double spend
// of its own inputs.
TEST(AddBlockTest, ChainOfSpendsGrowsAndKnownBlocksWriteNothing) {
  ChainFixture f;
  f.mine_many(3);
  auto coins = f.spendable();
  ASSERT_GE(coins.size(), 2u);
  Block block = f.make_block(BlockContents{{f.pay(coins[0].first, coins[0].second, test::fixture_lock(2), COIN / 10),
                                            f.pay(coins[1].first, coins[1].second, test::fixture_lock(3), COIN / 10)},
                                           {}, {}, {}, {}});
  auto first = f.add(block);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(first->kind, Kind::TipChanged);
  EXPECT_EQ(f.height(), 4u);
  auto again = f.add(block);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->kind, Kind::Known);
  // The spent coins are gone and the payments stand.
  auto spent = get_coin(f.chain(), coins[0].first);
  ASSERT_TRUE(spent.ok());
  EXPECT_FALSE(spent->has_value());
  // Transaction 0 is the coinbase, so the payment of coins[0] is transaction 1. Its output 0 holds
  // the spent amount less the COIN / 10 that was passed to pay.
  auto paid = get_coin(f.chain(), OutPoint{txid(block.transactions[1]), 0});
  ASSERT_TRUE(paid.ok());
  ASSERT_TRUE(paid->has_value());
  EXPECT_EQ((*paid)->output.amount, coins[0].second.output.amount - COIN / 10);
}

TEST(AddBlockTest, SideBranchWithLessWorkIsIndexedOnly) {
  ChainFixture f;
  f.mine_many(2);
  // Made before the next two blocks are mined, so its parent is the tip at height 2 and it
  // competes with the block at height 3. The last field gives it a time 61 after its parent's.
  Block side = f.make_block(BlockContents{{}, {}, {}, {}, f.chain().entry(f.chain().tip_id())->header.time + 61});
  f.mine();
  f.mine();
  // `side` builds on height 2 while the tip is at 4.
  auto added = f.add(side);
  ASSERT_TRUE(added.ok()) << added.error().text();
  // The branch through `side` ends at height 3 against a tip at height 4, so the block is kept in
  // the index but the active chain does not move to it.
  EXPECT_EQ(added->kind, Kind::Indexed);
  EXPECT_TRUE(is_indexed(f.chain(), block_id(side)));
  EXPECT_FALSE(is_on_active_chain(f.chain(), block_id(side)));
}

// A header a header sync checked in full spares its block the header check, and no more:
// the block's own checks still run, and a record made at a later clock than the block
// arrives at proves nothing about the clock rule now.
TEST(AddBlockTest, AHeaderCheckedBeforeSkipsOnlyTheHeaderCheckItself) {
  struct Case {
    const char* name;
    std::function<void(ChainFixture&, Block&)> change;
    std::int64_t record_from_block_time;  // checked_at relative to the block's time
    // The clock handed to add_block, also relative to the block's time; a negative value means the
    // block lies ahead of the clock.
    std::int64_t now_from_block_time;
    BlockError::Kind refused;
  };
  // Signed, because the last case needs a negative offset. With the clock at the block's time less
  // `ahead` less 1, the block is one unit further in the future than the rule allows, while its
  // record was made at the block's own time.
  const std::int64_t ahead = static_cast<std::int64_t>(test::fixture_params().max_future_time);
  const Case cases[] = {
      {"contents", [](ChainFixture&, Block& b) { b.header.merkle_root.bytes[0] ^= 1; }, 0, 0,
       BlockError::Kind::BadMerkleRoot},
      {"no transactions", [](ChainFixture& f, Block& b) { b.transactions.clear(); f.reseal(b); }, 0, 0,
       BlockError::Kind::Empty},
      {"clock set back", [](ChainFixture&, Block&) {}, 0, -ahead - 1, BlockError::Kind::TimeTooNew},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChainFixture f;
    f.mine_many(2);
    Block block = f.make_block();
    c.change(f, block);
    // Taken after the change, since an edited header has another id and the record must be filed
    // under the id that add_block will look up.
    const Hash256 id = block_id(block);
    const std::uint64_t t = block.header.time;
    {
      // The inner scope gives the mutex back before add_block is called; holding it longer would
      // hang the test if that call locks it too.
      std::lock_guard lock(f.chain().pow_checker->mutex);
      f.chain().pow_checker->checked.insert(
          id, CheckedHeader{test::filled_hash(0x77), U256(1), static_cast<std::uint64_t>(t + c.record_from_block_time)});
    }
    auto added = add_block(f.chain(), block, static_cast<std::uint64_t>(t + c.now_from_block_time));
    ASSERT_FALSE(added.ok());
    ASSERT_NE(added.error().block_error(), nullptr) << added.error().text();
    EXPECT_EQ(added.error().block_error()->kind, c.refused) << added.error().text();
    EXPECT_EQ(f.height(), 2u);
    // Nothing was stored, so the record stays for the block's next arrival.
    std::lock_guard lock(f.chain().pow_checker->mutex);
    // The count is 1 only if the refused block left its record in place, as nothing else was put
    // in this chain's set by the test.
    EXPECT_EQ(f.chain().pow_checker->checked.size(), 1u);
  }
}

// Below the height where block ids start to commit to the proof of work, a block's id is its
// header's hash alone: the same id can arrive with another proof. A header sync's record for
// that id vouches for the proof the sync checked, not for the one the block brings, so a
// block carrying a proof that fails is refused whether or not a sync checked its header.
TEST(AddBlockTest, AnIdThatLeavesOutTheProofBorrowsNoCheckOfAnotherProof) {
  // The height is set far above the blocks built here, which reach height 3, so their ids leave
  // out the proof. The copy is declared outside the loop because each chain keeps a pointer to it
  // and must not outlive it.
  NetworkParams before_ids_commit = test::fixture_params();
  before_ids_commit.version5_height = 1'000;
  for (const bool synced : {false, true}) {
    SCOPED_TRACE(synced ? "the header was checked by a sync" : "no sync checked the header");
    ChainFixture f{test::FixtureStore::memory};
    f.mine_many(2);
    // From here on the chain takes headers of the older format, whose ids are header hashes.
    f.chain().params = &before_ids_commit;
    Block genuine = f.make_block();
    // The version is part of the header, so the block has to be sealed again after it changes, and
    // only then are its id and proof those of the older format.
    genuine.header.version = HEADER_FORMAT_4;
    f.reseal(genuine);
    const Hash256 parent_id = genuine.header.parent;
    // A copy of the entry, not a reference into the index, so later changes to the index cannot
    // affect it.
    const IndexEntry parent = *f.chain().entry(parent_id);
    const std::uint64_t now = genuine.header.time;

    if (synced) {
      // What a header sync records once it has checked the genuine header and its proof.
      HeaderCheckContext context;
      // The context is gathered as seen from the parent, because the block itself is not in the
      // index yet. The parent is at height 2, so the seed height is worked out for height 3.
      context.windows = header_context(f.chain(), parent_id).value();
      context.recent = collect_recent_headers(f.chain(), parent_id, MEDIAN_TIME_WINDOW);
      context.expected_seed = *ancestor_at_height(f.chain(), parent_id, native_seed_height(parent.height + 1));
      // Held over the check as well as the insert, since the hasher works on the cache and queue
      // that belong to the shared checker. It is released at the end of this branch, before
      // add_block runs.
      std::lock_guard lock(f.chain().pow_checker->mutex);
      PowCheckContext hasher(f.chain().pow_checker->cache, f.chain().pow_checker->queue);
      auto pow = check_header(genuine.header, genuine.pow_proof, parent_id, context, now, hasher, before_ids_commit);
      ASSERT_TRUE(pow.ok()) << pow.error().text();
      auto work = normalized_block_work(genuine, parent.header, parent.height, context.windows, before_ids_commit);
      ASSERT_TRUE(work.ok()) << work.error().text();
      // The record holds what the two calls above returned for the genuine proof, filed under an
      // id that the forged block shares.
      f.chain().pow_checker->checked.insert(block_id(genuine), CheckedHeader{*pow, *work, now});
    }

    Block forged = genuine;
    forged.pow_proof = PowProof::from_merged_mining(MergedMiningProof{});
    // The test rests on this equality: were the ids different, the forged block would not find the
    // record and the synced run would prove nothing.
    ASSERT_EQ(block_id(forged), block_id(genuine));
    auto added = add_block(f.chain(), forged, now);
    ASSERT_FALSE(added.ok()) << "a block whose proof of work was never checked was taken in";
    ASSERT_NE(added.error().block_error(), nullptr) << added.error().text();
    // Both runs expect the same error, so the record must change nothing for a block that brings
    // another proof.
    EXPECT_EQ(added.error().block_error()->kind, BlockError::Kind::BadAuxPow) << added.error().text();
    EXPECT_EQ(f.height(), 2u);
    // The genuine block still goes in.
    auto kept = add_block(f.chain(), genuine, now);
    // The two blocks share one id, so a refusal that marked the id as invalid would make the
    // genuine block fail here.
    ASSERT_TRUE(kept.ok()) << kept.error().text();
    EXPECT_TRUE(is_indexed(f.chain(), block_id(genuine)));
  }
}

// One refusal per rule, each from a valid block changed in one field.
struct RefusalCase {
  const char* name;
  // Edits a valid block in place. The fixture is passed too, for the rows that seal the block
  // again after the edit.
  std::function<void(ChainFixture&, Block&)> change;
  // The whole text of the error, compared exactly, so rewording a message means changing its row
  // here.
  std::string error;
};

// Every row except the merkle root one seals the block again after its edit, so that the refusal
// comes from the changed field and not from a seal that no longer fits the header.
TEST(AddBlockTest, EachRefusalGivesItsError) {
  const RefusalCase cases[] = {
      {"unknown parent", [](ChainFixture& f, Block& b) { b.header.parent.bytes[0] ^= 1; f.reseal(b); },
       "block's parent is unknown"},
      {"merkle root", [](ChainFixture&, Block& b) { b.header.merkle_root.bytes[0] ^= 1; },
       "invalid block: merkle root does not match the transactions"},
      {"wrong bits", [](ChainFixture& f, Block& b) { b.header.bits = 0x1f7fffff; f.reseal(b); },
       "invalid block: difficulty bits 0x1f7fffff do not match the required 0x207fffff"},
      {"time too old", [](ChainFixture& f, Block& b) { b.header.time = 1; f.reseal(b); },
       "invalid block: timestamp is not later than the median of recent blocks"},
      {"filter root", [](ChainFixture& f, Block& b) { b.header.filter_root.bytes[0] ^= 1; f.reseal(b); },
       "invalid block: filter root does not match the block's contents and parent"},
      {"coinbase height", [](ChainFixture& f, Block& b) { b.transactions[0].lock += 1; f.reseal(b); },
       "invalid block: coinbase height tag does not match the block height"},
      {"no transactions", [](ChainFixture& f, Block& b) { b.transactions.clear(); f.reseal(b); },
       "invalid block: block has no transactions"},
      {"stake root", [](ChainFixture& f, Block& b) { b.header.stake_root.bytes[0] ^= 1; f.reseal(b); },
       "invalid block: the header's stake root does not match the chain's stake state"},
      {"finder overpaid", [](ChainFixture& f, Block& b) { b.transactions[0].outputs.back().amount += 1; f.reseal(b); },
       "invalid block: coinbase does not pay the block finder exactly their share"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh chain for each row, so that no refused block or record of one row can affect the
    // next.
    ChainFixture f;
    f.mine_many(2);
    Block block = f.make_block();
    c.change(f, block);
    auto added = f.add(block);
    ASSERT_FALSE(added.ok());
    EXPECT_EQ(added.error().text(), c.error);
    EXPECT_EQ(f.height(), 2u);
  }
}

// A block flagged invalid must be refused by its own flag, and a block on top of it by its
// parent's flag, each with its own error.
TEST(AddBlockTest, KnownInvalidAndInvalidParent) {
  ChainFixture f;
  f.mine_many(2);
  Block bad = f.make_block();
  Block child = bad;
  ASSERT_TRUE(f.add(bad).ok());  // valid, but flagged below as a tip switch would
  ASSERT_TRUE(flag_blocks_invalid(f.chain(), {block_id(bad)}).ok());
  // The block is in the index already, yet the answer must be the error and not the kind Known, so
  // the flag has to win over the lookup.
  auto again = f.add(bad);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(), "block was already found invalid");
  // Only the parent changes. The copy still holds contents made for height 3 while it would now
  // stand at height 4, so the expected error also shows that the parent's flag is looked at before
  // those contents.
  child.header.parent = block_id(bad);
  f.reseal(child);
  auto on_bad = f.add(child);
  ASSERT_FALSE(on_bad.ok());
  EXPECT_EQ(on_bad.error().text(), "block builds on an invalid block");
}

// The tip is at height 3 and `active` is indexed by height. Asking for the start's own height
// returns the start, a height above it gives nothing, and so does an unknown start, even for
// height 0.
TEST(AddBlockTest, AncestorAtHeightWalksBothBranches) {
  ChainFixture f;
  f.mine_many(3);
  const Hash256 tip = f.chain().tip_id();
  EXPECT_EQ(ancestor_at_height(f.chain(), tip, 1), f.chain().active[1]);
  EXPECT_EQ(ancestor_at_height(f.chain(), tip, 3), tip);
  EXPECT_EQ(ancestor_at_height(f.chain(), tip, 4), std::nullopt);
  EXPECT_EQ(ancestor_at_height(f.chain(), test::filled_hash(7), 0), std::nullopt);
}

TEST(AddBlockTest, StoreAndIndexFaultsLeaveNoTrace) {
  struct Fault {
    const char* name;
    // Run after the block is made, so that the fault meets add_block and not the building of the
    // block.
    std::function<void(ChainFixture&)> set;
    std::string error;
  };
  const Fault faults[] = {
      {"store write fails", [](ChainFixture& f) { f.memory()->fail_all_writes = true; },
       "storage error: injected write failure"},
      {"chain work overflows",
       [](ChainFixture& f) { f.chain().index.at(f.chain().tip_id()).chain_work = ~U512(0); },
       "chain data is corrupt: chain work overflow"},
      {"ancestor missing from the index", [](ChainFixture& f) { f.chain().index.erase(f.chain().active[1]); },
       "chain data is corrupt: an ancestor is missing from the index"},
  };
  for (const Fault& c : faults) {
    SCOPED_TRACE(c.name);
    ChainFixture f(test::FixtureStore::memory);
    f.mine_many(3);
    Block block = f.make_block();
    c.set(f);
    // Counted after the fault is set, because the last fault itself removes an entry; a count
    // taken earlier would differ even when add_block changes nothing.
    const std::size_t indexed = f.chain().index.size();
    auto added = f.add(block);
    ASSERT_FALSE(added.ok());
    EXPECT_EQ(added.error().text(), c.error);
    EXPECT_EQ(f.chain().index.size(), indexed);
    EXPECT_FALSE(is_indexed(f.chain(), block_id(block)));
  }
}

// Both mined blocks use the algorithm of slot 0, and an entry counts itself: the tip's slot 0
// names the tip, not its parent. The other slots stay empty until a block of their algorithm
// arrives.
TEST(AddBlockTest, FirstBlockOfEachAlgorithmFillsItsSlot) {
  ChainFixture f(test::FixtureStore::memory);
  f.mine_many(2);
  const IndexEntry* tip = f.chain().entry(f.chain().tip_id());
  ASSERT_TRUE(tip->algo_tips[0].has_value());
  EXPECT_EQ(*tip->algo_tips[0], f.chain().tip_id());
  for (std::size_t a = 1; a < ALGORITHM_COUNT; ++a) EXPECT_FALSE(tip->algo_tips[a].has_value());
  EXPECT_FALSE(tip->has_proof);
  EXPECT_FALSE(tip->seed_tip.has_value());
}

// With no conflict on record the call answers false and creates none. Once one is set, the same
// epoch and block answer true, and the store is written only when the candidate changes.
TEST(AddBlockTest, RecordFfgConflictKeepsTheBestCandidate) {
  ChainFixture f(test::FixtureStore::memory);
  f.mine_many(2);
  auto none = record_ffg_conflict(f.chain(), f.chain().tip_id(), 3, test::filled_hash(3));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  FinalityConflict conflict;
  conflict.conflict_epoch = 3;
  conflict.conflict_block = test::filled_hash(3);
  conflict.candidate = test::filled_hash(9);
  // Set directly in memory, so it adds nothing to the store's write count that is read next.
  f.chain().conflict = conflict;
  const std::uint64_t writes = f.memory()->writes;
  auto same = record_ffg_conflict(f.chain(), test::filled_hash(9), 3, test::filled_hash(3));
  ASSERT_TRUE(same.ok());
  EXPECT_TRUE(*same);
  EXPECT_EQ(f.memory()->writes, writes);
  // Candidate 8 replaces 9 under the same epoch and conflict block, which costs exactly one write.
  auto moved = record_ffg_conflict(f.chain(), test::filled_hash(8), 3, test::filled_hash(3));
  ASSERT_TRUE(moved.ok());
  EXPECT_TRUE(*moved);
  EXPECT_EQ(f.chain().conflict->candidate, test::filled_hash(8));
  EXPECT_EQ(f.memory()->writes, writes + 1);
  // Only the epoch differs from the recorded conflict, 4 against 3, and that is enough for the
  // answer false.
  auto other = record_ffg_conflict(f.chain(), test::filled_hash(8), 4, test::filled_hash(3));
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(*other);
}

// The check must give no error both with a finality state and with a null one, so a caller that
// has no state can still pass null while finality is off.
TEST(AddBlockTest, CheckFinalityRecordIsNothingWhileFinalityIsOff) {
  ChainFixture f(test::FixtureStore::memory);
  f.mine_many(2);
  auto state = next_finality_state(f.chain());
  ASSERT_TRUE(state.ok());
  EXPECT_FALSE(check_finality_record(f.params(), state->get(), 3, Evidence{}).has_value());
  EXPECT_FALSE(check_finality_record(f.params(), nullptr, 3, Evidence{}).has_value());
}

// The block is built on the tip but not added, and an empty optional means the check has nothing
// to report for it.
TEST(AddBlockTest, PlainBlocksNeedNoSeedPreparation) {
  ChainFixture f(test::FixtureStore::memory);
  f.mine_many(2);
  EXPECT_FALSE(check_header_in_context(f.chain(), f.make_block(), 0).has_value());
}

}  // namespace
}  // namespace qmar::chain
