// The operator's choice of the branch with a conflicting final checkpoint: the switch and the
// conflict record's removal land in one batch, and every refusal leaves the chain as it was.
#include <gtest/gtest.h>

#include <vector>

#include "node/chain/chain_finality.h"
#include "consensus/genesis.h"
#include "node/chain/chain_queries.h"
#include "node/chain/meta_records.h"
#include "node/chain/store_keys.h"
#include "node/chain/tip_choice.h"
#include "testing/chain/chain_fixture.h"

namespace qmar::chain {
namespace {

// A chain of three blocks with a rival branch of two from genesis stored beside it, and a
// conflict record whose checkpoint is genesis, so that the rival branch is the one to choose.
struct Rivals {
  test::ChainFixture f;
  test::ChainFixture g;
  std::vector<Block> rival;

  explicit Rivals(test::FixtureStore store = test::FixtureStore::rocksdb) : f(store) {
    f.mine_many(3);
    for (int i = 0; i < 2; ++i) {
      test::BlockContents contents;
      contents.time = g.chain().entry(g.chain().tip_id())->header.time + 61;
      rival.push_back(g.mine(contents));
    }
    for (const Block& b : rival) {
      auto added = add_block(f.chain(), b, b.header.time + 1);
      EXPECT_TRUE(added.ok()) << added.error().text();
    }
  }

  void set_conflict(const Hash256& checkpoint) {
    FinalityConflict record;
    record.conflict_epoch = 0;
    record.conflict_block = checkpoint;
    record.candidate = block_id(rival.back());
    f.chain().conflict = record;
    ASSERT_TRUE(f.chain()
                    .store->store_write({put_op(ColumnFamily::meta, text_key(meta_key::FFG_CONFLICT),
                                                finality_conflict_bytes(record))})
                    .ok());
  }
};

TEST(ConflictChoice, SwitchesToTheChosenBranchAndDropsTheRecordInOneBatch) {
  Rivals r;
  r.set_conflict(genesis_block_id(r.f.params()));
  const Hash256 chosen = block_id(r.rival.back());
  auto change = choose_conflicting_final(r.f.chain(), chosen);
  ASSERT_TRUE(change.ok()) << change.error().text();
  EXPECT_EQ(change->connected.size(), 2u);
  EXPECT_EQ(change->disconnected.size(), 3u);
  Chain& chain = r.f.chain();
  EXPECT_EQ(chain.tip_id(), chosen);
  EXPECT_EQ(chain.tip_height(), 2u);
  EXPECT_FALSE(chain.conflict.has_value());
  EXPECT_FALSE(chain.conflict_branch.has_value());
  EXPECT_EQ(chain.final_epoch, 0u);
  const ChainStore& store = *chain.store;
  EXPECT_FALSE(store.store_get(ColumnFamily::meta, text_key(meta_key::FFG_CONFLICT)).value().has_value());
  EXPECT_EQ(store.store_get(ColumnFamily::meta, text_key(meta_key::FFG_FINAL)).value(), encode_final_epoch(0));
  EXPECT_EQ(store.store_get(ColumnFamily::meta, text_key(meta_key::TIP)).value(), id_key(chosen));
  // With the record gone there is nothing left to choose.
  auto again = choose_conflicting_final(chain, chosen);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(), "there is no conflicting final checkpoint to choose");
}

TEST(ConflictChoice, AFailedCommitKeepsTheRecordTheTipAndTheFinalEpoch) {
  Rivals r(test::FixtureStore::memory);
  r.set_conflict(genesis_block_id(r.f.params()));
  Chain& chain = r.f.chain();
  const Hash256 tip = chain.tip_id();
  const FinalityConflict record = *chain.conflict;
  chain.final_epoch = 3;
  r.f.memory()->fail_all_writes = true;
  auto change = choose_conflicting_final(chain, block_id(r.rival.back()));
  ASSERT_FALSE(change.ok());
  EXPECT_TRUE(change.error().is(ChainError::Kind::Store)) << change.error().text();
  EXPECT_EQ(chain.tip_id(), tip);
  EXPECT_EQ(chain.conflict, record);
  EXPECT_EQ(chain.final_epoch, 3u);
  r.f.memory()->fail_all_writes = false;
  EXPECT_EQ(chain.store->store_get(ColumnFamily::meta, text_key(meta_key::FFG_CONFLICT)).value(),
            finality_conflict_bytes(record));
  EXPECT_EQ(chain.store->store_get(ColumnFamily::meta, text_key(meta_key::TIP)).value(), id_key(tip));
}

TEST(ConflictChoice, RefusalsLeaveTheChainAndTheRecordAlone) {
  struct Row {
    const char* name;
    bool on_branch;     // the record's checkpoint is the rival branch's genesis
    int pick;           // 0 the rival tip, 1 this chain's tip, 2 an unknown id
    bool flag_invalid;  // the rival tip is flagged invalid first
    ChainError::Kind kind;
    const char* text;   // empty: only the kind is checked
  };
  const Row rows[] = {
      {"off the branch", false, 0, false, ChainError::Kind::Refused,
       "that block isn't on the branch with the conflicting final checkpoint"},
      {"this chain's block", true, 1, false, ChainError::Kind::Refused, "that block is on this node's chain"},
      {"unknown block", true, 2, false, ChainError::Kind::Orphan, ""},
      {"known invalid", true, 0, true, ChainError::Kind::KnownInvalid, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Rivals r;
    Chain& chain = r.f.chain();
    const Hash256 tip = chain.tip_id();
    r.set_conflict(row.on_branch ? genesis_block_id(r.f.params()) : Hash256{{7}});
    const FinalityConflict record = *chain.conflict;
    if (row.flag_invalid) {
      ASSERT_TRUE(flag_blocks_invalid(chain, {block_id(r.rival.back())}).ok());
    }
    const Hash256 pick = row.pick == 0 ? block_id(r.rival.back()) : row.pick == 1 ? tip : Hash256{{9}};
    auto change = choose_conflicting_final(chain, pick);
    ASSERT_FALSE(change.ok());
    EXPECT_TRUE(change.error().is(row.kind)) << change.error().text();
    if (*row.text) {
      EXPECT_EQ(change.error().text(), row.text);
    }
    EXPECT_EQ(chain.tip_id(), tip);
    EXPECT_EQ(chain.conflict, record);
    EXPECT_EQ(chain.store->store_get(ColumnFamily::meta, text_key(meta_key::FFG_CONFLICT)).value(),
              finality_conflict_bytes(record));
  }
}

}  // namespace
}  // namespace qmar::chain
