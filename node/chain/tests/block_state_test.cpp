/*
 * Tests how finality records are rebuilt from stored blocks and cached, and how the header context
 * is read from the block index. Most tests grow a synthetic chain, change its store, index or
 * cache directly, then query it and compare with an independently computed answer. For finality
 * that answer comes from applying the blocks one by one from genesis; for header contexts it comes
 * from a plain index walk. Chain, store and cache are shared state within a test, so the order of
 * spoiling, clearing and querying decides what each check proves.
 */
#include "node/chain/block_state.h"

#include <gtest/gtest.h>

#include <random>

#include "consensus/epoch.h"
#include "node/chain/tests/synthetic_chain.h"

namespace qmar::chain {
namespace {

using test::SyntheticChain;

// The record after every block of a branch, built block by block from genesis.
std::map<Hash256, FinalityRecord> reference_records(Chain& chain, const std::vector<Hash256>& branch) {
  // The branch must be listed parent first and start at height 1, since each step applies a block
  // to the record of the one before it. The blocks and their undo records must still be in the
  // store, so call this before a test deletes any.
  std::map<Hash256, FinalityRecord> out;
  FinalityRecord previous{new_finality_state(), {}, {}};
  for (const Hash256& id : branch) {
    const IndexEntry* e = chain.entry(id);
    auto stored = chain.store->store_get(ColumnFamily::blocks, id_key(id));
    Block block = decode_exact(**stored, decode_block).value();
    const bool cancels = read_undo_record(chain, id, {}).value().cancels_parent;
    auto applied = apply_block_to_finality_state(chain, previous, block, e->height, cancels, false, false);
    EXPECT_TRUE(applied.ok());
    previous = applied->record;
    out.emplace(id, previous);
  }
  // Resetting the whole cache lets callers check its exact contents from an empty start. It also
  // puts the weight limit back to its default, so a test that wants another limit must set it
  // afterwards.
  chain.state_cache = FinalityStateCache{};
  return out;
}

TEST(FinalityStateAt, GenesisIsTheEmptyStateAndNeverRead) {
  SyntheticChain s;
  // A wrong record is planted for genesis and reads are made to fail, so a lookup would show up
  // either as a burned total of 5 or as an error.
  s.store_record(s.genesis(), FinalityRecord{[] {
                   FinalityState st;
                   st.burned_total = 5;
                   return st;
                 }(), {}, {}});
  s.store->data()->fail_get = true;
  auto r = finality_state_at(s.chain, s.genesis(), {});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->state, new_finality_state());
  EXPECT_TRUE((*r)->burns.empty());
  EXPECT_TRUE(s.chain.state_cache.states.empty());  // the base is never cached
}

// Block ids[i] has height i + 1. With records stored at heights 5 and 10, the state at 12 must
// come from the one at 10 plus blocks 11 and 12. Deleting blocks 1 to 10 turns a longer walk into
// a failure.
TEST(FinalityStateAt, ReplaysFromTheNearestStoredRecordOnly) {
  SyntheticChain s;  // regtest: an epoch is 5 blocks
  auto ids = s.extend(s.genesis(), 12);
  const auto want = reference_records(s.chain, ids);
  s.store_record(ids[4], want.at(ids[4]));  // height 5
  s.store_record(ids[9], want.at(ids[9]));  // height 10
  // Blocks at or below the stored record are never read again.
  for (std::size_t i = 0; i < 10; ++i)
    ASSERT_TRUE(s.store->store_write({delete_op(ColumnFamily::blocks, id_key(ids[i]))}).ok());

  auto r = finality_state_at(s.chain, ids[11], {});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(**r, want.at(ids[11]));
  // Only the two replayed heights, 11 and 12, enter the cache; the stored record they were built
  // on does not.
  EXPECT_EQ(s.chain.state_cache.state_order, (std::deque<Hash256>{ids[10], ids[11]}));

  // A later block replays only itself on the cached record below it.
  const Hash256 next = s.add(ids[11]);
  auto r13 = finality_state_at(s.chain, next, {});
  ASSERT_TRUE(r13.ok());
  EXPECT_EQ(s.chain.state_cache.state_order, (std::deque<Hash256>{ids[10], ids[11], next}));
  // Each synthetic block makes one deposit by default, so 13 blocks give 13 stakes.
  EXPECT_EQ((*r13)->state.stakes.size(), 13u);

  // The stored record's own block is answered from the store, uncached.
  auto at10 = finality_state_at(s.chain, ids[9], {});
  ASSERT_TRUE(at10.ok());
  EXPECT_EQ(**at10, want.at(ids[9]));
  // Still heights 11, 12 and 13: answering from the store added nothing.
  EXPECT_EQ(s.chain.state_cache.states.size(), 3u);
}

// Height 10 opens an epoch but has no stored record here, so the walk must go on down to the
// record at height 5 instead of taking the boundary for a stopping point.
TEST(FinalityStateAt, BoundaryBlockWithoutStoredRecordIsReplayed) {
  SyntheticChain s;
  auto ids = s.extend(s.genesis(), 12);
  const auto want = reference_records(s.chain, ids);
  s.store_record(ids[4], want.at(ids[4]));
  auto r = finality_state_at(s.chain, ids[11], {});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(**r, want.at(ids[11]));
  EXPECT_EQ(s.chain.state_cache.states.size(), 7u);  // heights 6 to 12

  s.chain.state_cache = FinalityStateCache{};
  // With the data of block 10 gone and the cache empty, the replay starts again from height 5,
  // builds 6, 7, 8 and 9, and fails on 10. Those four records are valid in themselves, which is
  // why they may remain.
  ASSERT_TRUE(s.store->store_write({delete_op(ColumnFamily::blocks, id_key(ids[9]))}).ok());
  auto missing = finality_state_at(s.chain, ids[11], {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "chain data is corrupt: indexed block has no data");
  // What the replay built before the failure stays cached.
  EXPECT_EQ(s.chain.state_cache.states.size(), 4u);
}

// The comparisons are between shared pointers, so they pass only if the very same object comes
// back, not an equal copy. Failing store reads show that neither answer needed the store.
TEST(FinalityStateAt, PendingOrCachedRecordIsReturnedWithoutReplay) {
  SyntheticChain s;
  auto ids = s.extend(s.genesis(), 3);
  auto pending_record = std::make_shared<const FinalityRecord>(FinalityRecord{});
  PendingBlockData pending;
  pending.finality_records[ids[2]] = pending_record;
  s.store->data()->fail_get = true;
  auto r = finality_state_at(s.chain, ids[2], pending);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, pending_record);

  auto cached = std::make_shared<const FinalityRecord>(FinalityRecord{});
  finality_cache_insert(s.chain.state_cache, ids[1], cached);
  auto c = finality_state_at(s.chain, ids[1], {});
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*c, cached);

  // A pending record is also where a walk from a later block stops.
  s.store->data()->fail_get = false;
  pending.finality_records.clear();
  pending.finality_records[ids[1]] = pending_record;
  // The record cached above for ids[1] has to go, or it could end the walk in place of the pending
  // one and would also appear in the order checked below.
  s.chain.state_cache = FinalityStateCache{};
  auto later = finality_state_at(s.chain, ids[2], pending);
  ASSERT_TRUE(later.ok());
  // The pending record serves as the base but is not itself put in the cache; only the block
  // replayed on it is.
  EXPECT_EQ(s.chain.state_cache.state_order, (std::deque<Hash256>{ids[2]}));
  EXPECT_EQ((*later)->state.stakes.size(), 1u);  // only block 3's deposit on the empty record
}

// Each case gets a fresh chain of six blocks, spoils one thing and returns the block to ask for.
// The exact text matters: damaged data is reported as corruption, while a failed read stays a
// storage error.
TEST(FinalityStateAt, FailureTable) {
  struct Case {
    const char* name;
    std::function<Hash256(SyntheticChain&, const std::vector<Hash256>&)> setup;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"unknown block", [](SyntheticChain&, const auto&) { return qmar::test::filled_hash(0x42); },
       "chain data is corrupt: block index has a gap"},
      {"gap below the block",
       [](SyntheticChain& s, const auto& ids) {
         // Asking for height 4 walks down through 3 and meets the gap at 2, before any base record
         // is found.
         s.chain.index.erase(ids[1]);
         return ids[3];
       },
       "chain data is corrupt: block index has a gap"},
      {"stored record with a trailing byte",
       [](SyntheticChain& s, const auto& ids) {
         // The bytes decode to a full record with one left over, so this fails only if the decoder
         // insists on using up its whole input.
         Bytes v = encode_stored_state_record(FinalityRecord{});
         v.push_back(0);
         EXPECT_TRUE(s.store->store_write({put_op(ColumnFamily::meta, ffg_state_key(ids[4]), v)}).ok());
         return ids[5];
       },
       "chain data is corrupt: trailing bytes after value"},
      {"stored record cut short",
       [](SyntheticChain& s, const auto& ids) {
         EXPECT_TRUE(s.store->store_write({put_op(ColumnFamily::meta, ffg_state_key(ids[4]), Bytes{1, 2})}).ok());
         return ids[5];
       },
       "chain data is corrupt: unexpected end of input"},
      {"store read fails",
       [](SyntheticChain& s, const auto& ids) {
         s.store->data()->fail_get = true;
         return ids[5];
       },
       "storage error: injected read failure"},
      {"undo record missing",
       [](SyntheticChain& s, const auto& ids) {
         // The target is height 3, but with no stored record the replay begins at block 1, whose
         // undo record says whether it cancels its parent. Without it the replay cannot go on.
         EXPECT_TRUE(s.store->store_write({delete_op(ColumnFamily::undo, id_key(ids[0]))}).ok());
         return ids[2];
       },
       "chain data is corrupt: active block has no undo record"},
      {"undo record with a trailing byte",
       [](SyntheticChain& s, const auto& ids) {
         Bytes v = encode_undo_record(UndoRecord{});
         v.push_back(7);
         EXPECT_TRUE(s.store->store_write({put_op(ColumnFamily::undo, id_key(ids[0]), v)}).ok());
         return ids[0];
       },
       "chain data is corrupt: trailing bytes after value"},
      {"block that does not decode",
       [](SyntheticChain& s, const auto& ids) {
         EXPECT_TRUE(s.store->store_write({put_op(ColumnFamily::blocks, id_key(ids[0]), Bytes{1})}).ok());
         return ids[0];
       },
       "chain data is corrupt: unexpected end of input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyntheticChain s;
    auto ids = s.extend(s.genesis(), 6);
    const Hash256 target = c.setup(s, ids);
    auto r = finality_state_at(s.chain, target, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.text);
  }
}

// The store holds a default undo record for a synthetic block, so a minted value of 77 can only
// have come from the pending data, and the second read shows the stored one is unchanged.
TEST(ReadUndoRecord, PrefersThePendingRecord) {
  SyntheticChain s;
  auto ids = s.extend(s.genesis(), 1);
  PendingBlockData pending;
  pending.undo_records[ids[0]].cancels_parent = true;
  pending.undo_records[ids[0]].minted = 77;
  EXPECT_EQ(read_undo_record(s.chain, ids[0], pending).value().minted, 77u);
  EXPECT_EQ(read_undo_record(s.chain, ids[0], {}).value(), UndoRecord{});
}

// The flag reader is checked against the full reader on the same stored bytes, so the table needs
// no expected values: whatever the full read returns, including its error text, the short read
// must return too.
TEST(ReadUndoRecord, TheCancelsParentFlagAloneHasTheRecordsAnswersAndErrors) {
  struct Case {
    const char* name;
    std::function<void(SyntheticChain&, const Hash256&)> setup;
  };
  auto stored = [](bool cancels, bool trailing) {
    return [=](SyntheticChain& s, const Hash256& id) {
      UndoRecord undo;
      // One spent coin gives the record a list that is not empty, so the flag has to be found in a
      // record of more than the minimum length.
      undo.spent.push_back({OutPoint{qmar::test::filled_hash(1), 0}, Coin{}});
      undo.cancels_parent = cancels;
      Bytes v = encode_undo_record(undo);
      if (trailing) v.push_back(0);
      EXPECT_TRUE(s.store->store_write({put_op(ColumnFamily::undo, id_key(id), v)}).ok());
    };
  };
  const std::vector<Case> cases = {
      {"stored, cancelling", stored(true, false)},
      {"stored, not cancelling", stored(false, false)},
      {"stored with a trailing byte", stored(true, true)},
      {"cut short",
       [](SyntheticChain& s, const Hash256& id) {
         Bytes v = encode_undo_record(UndoRecord{});
         // This is a cut only while an empty undo record encodes to more than 60 bytes; with a
         // shorter encoding, resize would pad it with zeros instead.
         v.resize(60);
         EXPECT_TRUE(s.store->store_write({put_op(ColumnFamily::undo, id_key(id), v)}).ok());
       }},
      {"missing",
       [](SyntheticChain& s, const Hash256& id) {
         EXPECT_TRUE(s.store->store_write({delete_op(ColumnFamily::undo, id_key(id))}).ok());
       }},
      {"store read fails", [](SyntheticChain& s, const Hash256&) { s.store->data()->fail_get = true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyntheticChain s;
    const Hash256 id = s.extend(s.genesis(), 1)[0];
    c.setup(s, id);
    auto whole = read_undo_record(s.chain, id, {});
    auto flag = read_undo_cancels_parent(s.chain, id, {});
    // Success has to agree before anything else is compared, because the next lines read the value
    // of both results or the error of both.
    ASSERT_EQ(flag.ok(), whole.ok());
    if (whole.ok())
      EXPECT_EQ(*flag, whole->cancels_parent);
    else
      EXPECT_EQ(flag.error().text(), whole.error().text());
  }
  // The pending record comes first, as for the whole record.
  SyntheticChain s;
  const Hash256 id = s.extend(s.genesis(), 1)[0];
  PendingBlockData pending;
  pending.undo_records[id].cancels_parent = true;
  EXPECT_TRUE(read_undo_cancels_parent(s.chain, id, pending).value());
  EXPECT_FALSE(read_undo_cancels_parent(s.chain, id, {}).value());
}

// Traces the order of steps within one block: the parent's deposits are cancelled, then the
// snapshot is taken, then the block's own deposits are added. The stake counts tell these moments
// apart.
TEST(ApplyBlock, CancelledParentLosesItsDepositsAndSnapshotIsTakenWhenDue) {
  SyntheticChain s;
  auto ids = s.extend(s.genesis(), 9, 2);
  const Hash256 cancelling = s.add(ids.back(), 1, /*cancels_parent=*/true);  // height 10
  auto parent = finality_state_at(s.chain, ids.back(), {});
  ASSERT_TRUE(parent.ok());
  EXPECT_EQ((*parent)->state.stakes.size(), 18u);

  const Block block = decode_exact(**s.store->store_get(ColumnFamily::blocks, id_key(cancelling)), decode_block).value();
  // The parent record holds 9 blocks times 2 deposits, 18 stakes. Cancelling takes away 2, leaving
  // 16 for the snapshot, and the block's own deposit makes 17.
  auto applied = apply_block_to_finality_state(s.chain, **parent, block, 10, true, false, true);
  ASSERT_TRUE(applied.ok()) << applied.error().text();
  EXPECT_EQ(applied->record.state.stakes.size(), 17u);  // the parent's two went, its own came
  ASSERT_TRUE(applied->snapshot.has_value());           // 10 is a stake-snapshot height
  EXPECT_EQ(applied->snapshot->stakes.size(), 16u);     // taken before the block's own deposit

  // The same block applied without the cancel argument keeps the parent's two deposits, 18 + 1 =
  // 19. The cancellation therefore follows what the caller passes in, which is why callers must
  // read it from the undo record.
  auto plain = apply_block_to_finality_state(s.chain, **parent, block, 10, false, false, false);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->record.state.stakes.size(), 19u);
  EXPECT_FALSE(plain->snapshot.has_value());
  // The last argument asks for a snapshot, but height 9 is not a snapshot height, so none is made.
  // Both the request and the height are needed.
  auto off_height = apply_block_to_finality_state(s.chain, **parent, block, 9, false, false, true);
  ASSERT_TRUE(off_height.ok());
  EXPECT_FALSE(off_height->snapshot.has_value());

  // Replaying the chain takes the cancellation from the undo record.
  auto replayed = finality_state_at(s.chain, cancelling, {});
  ASSERT_TRUE(replayed.ok());
  EXPECT_EQ((*replayed)->state, applied->record.state);
}

// The state for the next block is the tip's state, plus the epoch step if that block is the first
// of an epoch. With 5 blocks to an epoch, height 10 opens epoch 2.
TEST(NextFinalityState, TakesTheEpochStepWhenTheNextHeightOpensAnEpochAndIsKept) {
  SyntheticChain s;
  s.extend(s.genesis(), 9);  // tip at 9; the next block opens epoch 2
  auto next = next_finality_state(s.chain);
  ASSERT_TRUE(next.ok());
  auto tip = finality_state_at(s.chain, s.chain.tip_id(), {});
  // This must be a copy: the tip's record is shared with the cache, and the epoch step below
  // changes the state in place.
  FinalityState want = (*tip)->state;
  process_epoch_boundary(want, s.chain.network(), 2, ChainBranchView(s.chain, s.chain.tip_id(), 9));
  EXPECT_EQ(**next, want);
  // Guards the check above, which would prove nothing if the epoch step left the state as it was.
  EXPECT_NE(**next, (*tip)->state);
  EXPECT_EQ(next_finality_state(s.chain).value(), *next);  // the same shared state

  // A new tip must also replace the state kept for the old one. Height 11 opens no epoch, so the
  // answer is the tip's own state.
  s.add(s.chain.tip_id());  // tip at 10: no step
  auto after = next_finality_state(s.chain);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(**after, finality_state_at(s.chain, s.chain.tip_id(), {}).value()->state);

  BlsKey48 unknown{};
  // The first question about a key computes the epoch's key set and keeps it together with the tip
  // it belongs to, which the last check reads back.
  auto is_key = is_epoch_finality_key(s.chain, unknown);
  ASSERT_TRUE(is_key.ok());
  EXPECT_FALSE(*is_key);
  ASSERT_TRUE(s.chain.epoch_keys.has_value());
  EXPECT_EQ(s.chain.epoch_keys->first, s.chain.tip_id());
}

TEST(NextFinalityState, EpochKeysHoldTheDepositsOnceFinalityHasStarted) {
  SyntheticChain s;
  auto ids = s.extend(s.genesis(), 8);
  auto at5 = finality_state_at(s.chain, ids[4], {});
  ASSERT_TRUE(at5.ok());
  // Finality is switched on by editing a copy of the height 5 record and storing it, so that the
  // replay of blocks 6 to 8 carries the activation forward.
  FinalityRecord started = **at5;
  started.state.activation_epoch = 1;
  s.store_record(ids[4], started);
  // Looking up height 5 cached the unedited record, and the cache answers before the store.
  // Without this reset the edited record would not be seen.
  s.chain.state_cache = FinalityStateCache{};

  // Height 7 lies above the stored record, so its key can be found only if the replayed deposits
  // count as well. The synthetic block carries its deposit in its second transaction.
  const BlsKey48 block7_key = [&] {
    const Block b = read_block(s.chain, ids[6]).value().value();
    return b.transactions[1].outputs[0].kind.stake.finality_key;
  }();
  auto yes = is_epoch_finality_key(s.chain, block7_key);
  ASSERT_TRUE(yes.ok()) << yes.error().text();
  EXPECT_TRUE(*yes);
  EXPECT_FALSE(is_epoch_finality_key(s.chain, BlsKey48{}).value());
  // One key for each of the 8 blocks: five from the stored record and three from the replay.
  EXPECT_EQ(s.chain.epoch_keys->second->size(), 8u);
}

TEST(EpochCommittees, BothEpochsComeFromTheCacheOnceComputed) {
  SyntheticChain s;
  auto ids = s.extend(s.genesis(), 12);
  FinalityState state;
  // Each validator gets its own first key byte, so the 20 keys differ.
  for (std::uint8_t i = 0; i < 20; ++i) {
    ValidatorRecord v;
    v.finality_key[0] = i;
    state.push_validator(v);
  }
  // The view ends at height 11, the parent of the height 12 being asked about. Height 12 falls in
  // epoch 2 (12 / 5), so the lists wanted are for epochs 1 and 2.
  const ChainBranchView branch(s.chain, ids[10], 11);
  const EpochCommittees first = get_epoch_committees(s.chain, state, 12, branch);
  ASSERT_EQ(first.size(), 2u);  // epochs 1 and 2
  EXPECT_TRUE(first.contains(1) && first.contains(2));
  EXPECT_EQ(s.chain.state_cache.committees.size(), 2u);
  const EpochCommittees again = get_epoch_committees(s.chain, state, 12, branch);
  EXPECT_EQ(again.at(1), first.at(1));  // the same shared lists
  EXPECT_EQ(again.at(2), first.at(2));
  // Epoch 0 has no seed; below one epoch length there is no epoch before.
  const EpochCommittees early = get_epoch_committees(s.chain, state, 3, ChainBranchView(s.chain, ids[1], 2));
  EXPECT_TRUE(early.empty());
  // Height 7 is in epoch 1 and the epoch before it is 0, which yields no list, so one remains.
  EXPECT_EQ(get_epoch_committees(s.chain, state, 7, ChainBranchView(s.chain, ids[5], 6)).size(), 1u);
}

// ---- The cache ----

SharedFinalityRecord record_of_weight(std::size_t stakes) {
  // For a record with nothing but stakes, the cache weight equals their number, with 1 as the
  // least. The index in each outpoint keeps the map keys distinct; equal ones would merge and make
  // the record lighter.
  FinalityRecord r;
  for (std::size_t i = 0; i < stakes; ++i) {
    FinalityStake st;
    st.outpoint = OutPoint{Hash256{}, static_cast<std::uint32_t>(i)};
    r.state.stakes.insert_or_assign(st.outpoint, st);
  }
  return std::make_shared<const FinalityRecord>(std::move(r));
}

// Each case inserts its steps in turn and checks the surviving ids, their order and the running
// weight. A record is evicted from the old end while the total is over the limit, but the last one
// is kept whatever it weighs.
TEST(FinalityCache, InsertionTable) {
  struct Step {
    std::uint8_t id;
    std::size_t weight;
  };
  struct Case {
    const char* name;
    std::uint64_t limit;
    std::vector<Step> steps;
    std::vector<std::uint8_t> order;  // what stays, oldest first
    std::uint64_t weight;
  };
  // In the third case the weights 4, 4 and 4 make 12, over the limit of 10, so record 1 goes and 8
  // remains. In the last, record 1 keeps its place as oldest when its weight grows from 2 to 20;
  // the total of 22 evicts it at once and leaves record 2. A limit of 1'000'000 keeps eviction out
  // of the first two cases.
  const std::vector<Case> cases = {
      {"empty record weighs one", 1'000'000, {{1, 0}}, {1}, 1},
      {"re-insert replaces weight, keeps order", 1'000'000, {{1, 5}, {2, 3}, {1, 9}}, {1, 2}, 12},
      {"weight evicts oldest", 10, {{1, 4}, {2, 4}, {3, 4}}, {2, 3}, 8},
      {"heavy record stays alone", 10, {{1, 4}, {2, 50}}, {2}, 50},
      {"until the next insertion", 10, {{1, 4}, {2, 50}, {3, 1}}, {3}, 1},
      {"heavy re-insert of the oldest goes first", 10, {{1, 2}, {2, 2}, {1, 20}}, {2}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FinalityStateCache cache;
    cache.weight_limit = c.limit;
    for (const auto& step : c.steps)
      finality_cache_insert(cache, qmar::test::filled_hash(step.id), record_of_weight(step.weight));
    std::deque<Hash256> want;
    for (auto id : c.order) want.push_back(qmar::test::filled_hash(id));
    EXPECT_EQ(cache.state_order, want);
    EXPECT_EQ(cache.states.size(), want.size());
    EXPECT_EQ(cache.state_weight, c.weight);
  }

  FinalityStateCache many;
  // The number is spread over two bytes because one byte repeats after 256, and a repeated id
  // would count as a re-insert. 300 must stay above the record bound for the check to show
  // eviction by count.
  for (std::uint32_t i = 0; i < 300; ++i) {
    Hash256 id;
    id.bytes[0] = static_cast<std::uint8_t>(i);
    id.bytes[1] = static_cast<std::uint8_t>(i >> 8);
    finality_cache_insert(many, id, record_of_weight(0));
  }
  EXPECT_EQ(many.state_order.size(), FINALITY_CACHE_RECORDS);
  // Empty records weigh 1 each, so weight and count must come out equal.
  EXPECT_EQ(many.state_weight, FINALITY_CACHE_RECORDS);

  FinalityStateCache committees;
  auto list = std::make_shared<const std::vector<Committee>>();
  // Of epochs 0 to 19 the newest 16 stay, 4 to 19. The literals 4 and 3 below follow from that
  // bound and have to change with it.
  for (std::uint64_t e = 0; e < 20; ++e) cache_epoch_committees(committees, e, Hash256{}, list);
  cache_epoch_committees(committees, 19, Hash256{}, list);  // a replacement adds no key
  EXPECT_EQ(committees.committees.size(), COMMITTEE_CACHE_LISTS);
  EXPECT_EQ(committees.committee_order.size(), COMMITTEE_CACHE_LISTS);
  EXPECT_EQ(committees.committee_order.front(), (CommitteeKey{4, Hash256{}}));
  EXPECT_FALSE(committees.committees.contains(CommitteeKey{3, Hash256{}}));
}

// A long random walk over the heights of two branches: every answer equals the record
// built block by block, and the cache never passes its bounds.
TEST(FinalityCache, KeepsItsBoundsUnderALongRandomWalk) {
  // The second, small limit makes weight the bound that evicts: at one stake per block, a record
  // at height 200 already holds 200 stakes, so about two such records fit in 400.
  for (std::uint64_t limit : {FINALITY_CACHE_WEIGHT, std::uint64_t{400}}) {
    SCOPED_TRACE(limit);
    SyntheticChain s;
    auto main = s.extend(s.genesis(), 240);
    auto side = s.extend(main[99], 90, 1, /*active=*/false);
    // The side branch leaves the main chain after height 100, so its full path is the first 100
    // main blocks followed by its own 90, as the reference replay must start at genesis.
    std::vector<Hash256> side_branch(main.begin(), main.begin() + 100);
    side_branch.insert(side_branch.end(), side.begin(), side.end());
    auto want = reference_records(s.chain, main);
    // The first 100 blocks occur in both maps; emplace keeps the entry already there.
    for (auto& [id, r] : reference_records(s.chain, side_branch)) want.emplace(id, r);
    // Records stored at some epoch boundaries, as the tip switch keeps them.
    for (std::size_t i = 49; i < main.size(); i += 50) s.store_record(main[i], want.at(main[i]));
    // Set only after the reference replays, because each of them resets the cache and its limit.
    s.chain.state_cache.weight_limit = limit;

    // The fixed seed makes each walk repeatable, so a failing step can be reproduced.
    std::mt19937_64 rng(limit);
    FinalityState with_validators;
    for (std::uint8_t i = 0; i < 8; ++i) {
      ValidatorRecord v;
      v.finality_key[0] = i;
      with_validators.push_validator(v);
    }
    std::vector<Hash256> all = main;
    all.insert(all.end(), side.begin(), side.end());
    for (int step = 0; step < 1500; ++step) {
      const Hash256& id = all[rng() % all.size()];
      auto r = finality_state_at(s.chain, id, {});
      ASSERT_TRUE(r.ok()) << r.error().text();
      ASSERT_EQ(**r, want.at(id));
      // The committee lists of the block's epochs, over a state with validators.
      const std::uint64_t h = s.height_of(id);
      if (h > 0) (void)get_epoch_committees(s.chain, with_validators, h + 1, ChainBranchView(s.chain, id, h));
      const FinalityStateCache& c = s.chain.state_cache;
      ASSERT_LE(c.state_order.size(), FINALITY_CACHE_RECORDS);
      ASSERT_EQ(c.states.size(), c.state_order.size());
      // The weight is summed afresh from the cached records, which would reveal a running total
      // that drifts after evictions or re-inserts.
      std::uint64_t weight = 0;
      for (const auto& [key, rec] : c.states) weight += cached_state_weight(*rec);
      ASSERT_EQ(weight, c.state_weight);
      ASSERT_TRUE(c.state_weight <= c.weight_limit || c.states.size() == 1);
      ASSERT_LE(c.committees.size(), COMMITTEE_CACHE_LISTS);
      ASSERT_EQ(c.committee_order.size(), c.committees.size());
    }
    // Shows that the walk filled the committee cache, so the upper bound checked at each step was
    // really reached.
    EXPECT_EQ(s.chain.state_cache.committees.size(), COMMITTEE_CACHE_LISTS);
  }
}

// ---- Headers ----

TEST(RecentHeaders, CountsAndEnds) {
  SyntheticChain s;
  auto ids = s.extend(s.genesis(), 5);
  EXPECT_TRUE(collect_recent_headers(s.chain, ids[4], 0).empty());
  auto all = collect_recent_headers(s.chain, ids[4], 100);
  ASSERT_EQ(all.size(), 6u);  // stops at genesis
  EXPECT_EQ(all.front().time, 1'000'000u);
  EXPECT_EQ(all.back().time, s.chain.entry(ids[4])->header.time);
  auto two = collect_recent_headers(s.chain, ids[4], 2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].time, s.chain.entry(ids[3])->header.time);
  EXPECT_TRUE(collect_recent_headers(s.chain, qmar::test::filled_hash(3), 5).empty());
  s.chain.index.erase(ids[1]);
  // With height 2 gone, only heights 3, 4 and 5 can be reached.
  EXPECT_EQ(collect_recent_headers(s.chain, ids[4], 100).size(), 3u);  // a missing block ends it
}

TEST(HeaderContext, GenesisAndAlgorithmHistories) {
  SyntheticChain s;
  auto g = header_context(s.chain, s.genesis());
  ASSERT_TRUE(g.ok());
  EXPECT_TRUE(g->recent_algos.empty());
  for (const auto& w : g->algos) {
    EXPECT_FALSE(w.has_block);
    EXPECT_TRUE(w.entries.empty());
  }
  EXPECT_EQ(g->seeds, MergedSeedState{});
  // The context is for the block to be built on the given parent, so genesis gives height 1.
  EXPECT_EQ(g->height, 1u);

  // 200 blocks cycling through algorithms 0, 1, 1; then the histories.
  Hash256 tip = s.genesis();
  for (int i = 0; i < 200; ++i) tip = s.add(tip, 0, false, static_cast<std::uint8_t>(i % 3 == 0 ? 0 : 1));
  auto c = header_context(s.chain, tip);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->height, 201u);
  ASSERT_EQ(c->recent_algos.size(), 100u);
  EXPECT_EQ(c->recent_algos.front(), 1);  // height 101: i = 100
  EXPECT_EQ(c->recent_algos[2], 0);       // height 103: i = 102
  EXPECT_EQ(c->recent_algos.back(), 1);   // height 200: i = 199
  // Block i has height i + 1. Algorithm 0 is used for i = 0, 3, ..., 198, which is 67 blocks
  // ending at height 199. That is below the window's cap, so the window reaches back to height 1.
  EXPECT_EQ(c->algos[0].entries.size(), 67u);
  EXPECT_EQ(c->algos[0].last_height, 199u);
  EXPECT_EQ(c->algos[0].entries.front().time, s.chain.entry(s.chain.active[1])->header.time);
  // Algorithm 1 has the other 133 blocks, and its window is capped at the newest 101.
  EXPECT_EQ(c->algos[1].entries.size(), 101u);  // of 133
  EXPECT_EQ(c->algos[1].last_height, 200u);
  EXPECT_EQ(c->algos[1].entries.back().time, s.chain.entry(tip)->header.time);
  EXPECT_FALSE(c->algos[2].has_block);

  // A seed tip must have its state stored.
  s.chain.index.at(tip).seed_tip = tip;
  auto missing = header_context(s.chain, tip);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "chain data is corrupt: a merged-seed state is missing");
  ASSERT_TRUE(s.store->store_write({put_op(ColumnFamily::seeds, id_key(tip), Bytes{9})}).ok());
  EXPECT_FALSE(header_context(s.chain, tip).ok());

  EXPECT_EQ(header_context(s.chain, qmar::test::filled_hash(1)).error().text(),
            "chain data is corrupt: an ancestor is missing from the index");
  EXPECT_EQ(voted_block_work_hash(s.chain, qmar::test::filled_hash(1)).error().text(),
            "chain data is corrupt: a voted block isn't indexed");
  EXPECT_EQ(voted_block_work_hash(s.chain, tip).value(), s.chain.entry(tip)->work_hash);
  EXPECT_TRUE(is_indexed(s.chain, tip));
  EXPECT_FALSE(is_indexed(s.chain, qmar::test::filled_hash(1)));
}

// The context as the index defines it, one lookup per step: the algorithms of up to 100
// blocks down from the parent, and each algorithm's latest blocks found by following the
// tips of the algorithm from the parent and from each found block's parent.
Result<PowWindows, ChainError> context_by_lookups(const Chain& chain, const Hash256& parent) {
  // Slow but plain counterpart of header_context, kept free of shortcuts so the two can be
  // compared. It does not fill in merged seeds, so use it only on blocks without a seed tip.
  const auto missing = [] { return Err{ChainError::corrupt(corrupt_text::ANCESTOR_MISSING)}; };
  const IndexEntry* block = chain.entry(parent);
  if (!block) return missing();
  PowWindows out;
  for (const IndexEntry* at = block; out.recent_algos.size() < MAX_RECENT_ALGOS && at->height != 0;) {
    out.recent_algos.insert(out.recent_algos.begin(), at->header.algo);
    // The parent is looked up even after the 100th algorithm was recorded, so a block missing at
    // depth 100 is an error although its algorithm is not needed.
    at = chain.entry(at->header.parent);
    if (!at) return missing();
  }
  for (std::size_t a = 0; a < POW_ALGORITHM_COUNT; ++a) {
    AlgoWindow& w = out.algos[a];
    for (std::optional<Hash256> next = block->algo_tips[a]; next && w.entries.size() < MAX_WINDOW_ENTRIES;) {
      const IndexEntry* e = chain.entry(*next);
      if (!e) return missing();
      // The walk runs from newest to oldest, so the first block found gives the last height, and
      // each entry goes in at the front to leave the window oldest first.
      if (!w.has_block) w.last_height = e->height;
      w.has_block = true;
      w.entries.insert(w.entries.begin(), WindowEntry{e->header.time, e->header.bits, e->header.algo});
      const IndexEntry* up = chain.entry(e->header.parent);
      if (!up) return missing();
      // The tips stored with a block include the block itself, so the next older block of this
      // algorithm has to be taken from the parent's tips; using the block's own would find it
      // again.
      next = up->algo_tips[a];
    }
  }
  out.height = block->height + 1;
  return out;
}

// The context reads what one lookup per step reads, on chains whose algorithms' blocks lie
// within the recent walk's 100 blocks, beyond it, or both, and from every height of them,
// branches and missing ancestors included.
TEST(HeaderContext, ReadsWhatAWalkOfTheIndexReads) {
  struct Shape {
    const char* name;
    int blocks;
    std::uint8_t (*algo)(int i, std::mt19937_64& rng);
  };
  // The shapes place an algorithm's blocks differently around the 100-block walk. In the fourth,
  // algorithm 3 appears only at heights 1 to 25, far below a tip at 240; in the last, algorithm 2
  // appears at heights 8, 158 and 308.
  const Shape shapes[] = {
      {"one algorithm", 230, [](int, std::mt19937_64&) -> std::uint8_t { return 0; }},
      {"0, 1, 1 in turn", 210, [](int i, std::mt19937_64&) -> std::uint8_t { return i % 3 == 0 ? 0 : 1; }},
      {"four at random", 260, [](int, std::mt19937_64& rng) -> std::uint8_t { return rng() % 4; }},
      {"one only at the start", 240,
       [](int i, std::mt19937_64& rng) -> std::uint8_t { return i < 25 ? 3 : static_cast<std::uint8_t>(rng() % 3); }},
      {"one in every 150", 400, [](int i, std::mt19937_64&) -> std::uint8_t { return i % 150 == 7 ? 2 : 1; }},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    SyntheticChain s;
    std::mt19937_64 rng(static_cast<std::uint64_t>(shape.blocks));
    // Genesis comes first, so ids[h] is the main-chain block at height h. The side blocks are
    // appended after the tip and leave those positions alone.
    std::vector<Hash256> ids{s.genesis()};
    for (int i = 0; i < shape.blocks; ++i) ids.push_back(s.add(ids.back(), 0, false, shape.algo(i, rng)));
    // A branch off the middle, of other algorithms.
    Hash256 side = ids[ids.size() / 2];
    for (int i = 0; i < 30; ++i) {
      side = s.add(side, 0, false, static_cast<std::uint8_t>(i % 4), false);
      ids.push_back(side);
    }
    for (const Hash256& id : ids) {
      auto got = header_context(s.chain, id);
      auto want = context_by_lookups(s.chain, id);
      ASSERT_TRUE(got.ok() && want.ok());
      ASSERT_EQ(*got, *want) << "at height " << s.height_of(id);
    }
    // An ancestor gone from the index, near the tip (in the recent walk) and far below it
    // (reached by a window only, if at all): either both read it the same or both fail.
    const Hash256 tip = ids[static_cast<std::size_t>(shape.blocks)];
    // Depths 40 and 99 lie among the 100 recent blocks, 100 is the parent of the oldest of them,
    // and deeper ones matter only to a window. With a single algorithm the window covers depths 0
    // to 100 and then reads the parent at 101, so 101 fails while 160 is not noticed.
    for (const std::size_t depth : {std::size_t{40}, std::size_t{99}, std::size_t{100}, std::size_t{101},
                                    std::size_t{160}, std::size_t{220}}) {
      if (depth >= static_cast<std::size_t>(shape.blocks)) continue;
      const Hash256 gone = ids[static_cast<std::size_t>(shape.blocks) - depth];
      // A copy, because erasing destroys the entry. It is put back at the end of the round so that
      // each depth is tested with one gap only.
      const IndexEntry kept = s.chain.index.at(gone);
      s.chain.index.erase(gone);
      auto got = header_context(s.chain, tip);
      auto want = context_by_lookups(s.chain, tip);
      ASSERT_EQ(got.ok(), want.ok()) << "depth " << depth;
      if (got.ok())
        EXPECT_EQ(*got, *want) << "depth " << depth;
      else
        EXPECT_EQ(got.error().text(), want.error().text());
      s.chain.index.emplace(gone, kept);
    }
  }
}

}  // namespace
}  // namespace qmar::chain
