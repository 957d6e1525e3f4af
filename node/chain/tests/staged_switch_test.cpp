// A tip switch longer than a stage goes in stages, each its own committed batch on a real
// chain state: it ends where one plan would, a branch found invalid part-way leaves exactly
// its bad blocks flagged and the chain on the best valid branch, a last stage that loses the
// justification test takes the chain back where it started, and a writer killed at any
// point of it leaves a store that opens on one of its stage tips and, started again,
// carries the switch on by its stored route to where the uninterrupted switch ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <set>

#include "consensus/filter.h"
#include "node/chain/chain_load.h"
#include "node/chain/chain_queries.h"
#include "node/chain/commit.h"
#include "node/chain/rocksdb_store.h"
#include "node/chain/store_keys.h"
#include "node/chain/tip_choice.h"
#include "node/chain/tip_switch.h"
#include "testing/chain/chain_fixture.h"
#include "testing/chain/forwarding_store.h"
#include "testing/chain/store_columns.h"
#include "testing/killed_writer.h"
#include "testing/temp_dir.h"

namespace qmar::chain {
namespace {

using test::BlockContents;
using test::ChainFixture;
using test::active_blocks;
using test::real_tip_choice;
using test::tip_state_columns;

constexpr std::uint64_t STAGE = 3;
constexpr std::size_t OLD_BLOCKS = 5;
constexpr std::size_t NEW_BLOCKS = 12;
constexpr std::size_t SIDE_FORK = 2;  // the side branch builds on the old branch's first two blocks
constexpr std::size_t SIDE_BLOCKS = 4;

using Column = test::StoreColumn;

BlockContents paying(ChainFixture& f, std::uint8_t to) {
  BlockContents c;
  auto coins = f.spendable();
  c.transactions.push_back(f.pay(coins.front().first, coins.front().second, test::fixture_lock(to), 1'000));
  return c;
}

// A trunk, an old branch of five blocks from its tip and a new one of twelve, and a side
// branch of four on the old branch's second block, one block longer than the old branch;
// each block of them pays a wallet coin on.
struct Branches {
  std::vector<Block> trunk, old_branch, new_branch, side;
};

// Moves the fixture's tip to a block of its chain, whatever tip choice would say.
void force_tip(ChainFixture& f, const Hash256& id) {
  SwitchOutcome outcome = switch_tip(f.chain(), id);
  if (outcome.kind != SwitchOutcome::Kind::Planned || !commit_state_changes(f.chain(), std::move(*outcome.plan)).ok())
    std::abort();
}

const Branches& branches() {
  static const Branches built = [] {
    Branches out;
    ChainFixture f;
    f.set_follow_up(real_tip_choice());
    f.mine_many(4);
    out.trunk = active_blocks(f.chain(), 1, f.height());
    const Hash256 fork = f.chain().tip_id();
    for (std::size_t i = 0; i < OLD_BLOCKS; ++i) out.old_branch.push_back(f.mine(paying(f, 1)));
    force_tip(f, block_id(out.old_branch[SIDE_FORK - 1]));
    for (std::size_t i = 0; i < SIDE_BLOCKS; ++i) out.side.push_back(f.mine(paying(f, 3)));
    force_tip(f, fork);
    for (std::size_t i = 0; i < NEW_BLOCKS; ++i) out.new_branch.push_back(f.mine(paying(f, 2)));
    return out;
  }();
  return built;
}

// The new branch with its block `bad` (0-based) made invalid (a stake root its state does not
// give) and every block above it rebuilt on top, so that all of them are indexed and only
// connecting them finds the fault.
std::vector<Block> spoiled_from(std::size_t bad) {
  ChainFixture sealer;
  std::vector<Block> out = branches().new_branch;
  out[bad].header.stake_root.bytes[0] ^= 1;
  sealer.reseal(out[bad]);
  for (std::size_t i = bad + 1; i < out.size(); ++i) {
    out[i].header.parent = block_id(out[i - 1]);
    out[i].header.filter_root = filter_root(out[i], out[i - 1].header.filter_root);
    sealer.reseal(out[i]);
  }
  return out;
}

// Index only: the blocks are stored and indexed, and no tip choice follows.
void index_blocks(Chain& chain, const std::vector<Block>& blocks) {
  for (const Block& b : blocks) {
    auto added = add_block(chain, b, b.header.time);
    ASSERT_TRUE(added.ok()) << added.error().text();
  }
}

void feed(ChainFixture& f, const std::vector<Block>& blocks) {
  for (const Block& b : blocks) {
    auto added = f.add(b);
    ASSERT_TRUE(added.ok()) << added.error().text();
  }
}

// A fresh fixture with real tip choice, on `branch` above `trunk`.
void stand_on(ChainFixture& f, const std::vector<Block>& trunk, const std::vector<Block>& branch) {
  f.set_follow_up(real_tip_choice());
  feed(f, trunk);
  feed(f, branch);
}

std::vector<Hash256> ids_of(const std::vector<Block>& blocks, std::size_t from, std::size_t to) {
  std::vector<Hash256> out;
  for (std::size_t i = from; i < to; ++i) out.push_back(block_id(blocks[i]));
  return out;
}

// The state of a chain built straight along `branch` from the trunk.
std::vector<Column> straight_state(const std::vector<Block>& branch) {
  ChainFixture f;
  stand_on(f, branches().trunk, branch);
  return tip_state_columns(*f.chain().store);
}

// Watches every batch: the tip it stores, and whether it names where a staged switch goes
// (`staged`, the target) and by which route (`record`).
class BatchWatch final : public test::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  struct Batch {
    Hash256 tip;
    std::optional<Hash256> staged;
    std::optional<StagedSwitch> record;
  };
  std::vector<Batch> batches;
  Result<void, StoreError> store_write(const std::vector<StoreOp>& ops) override {
    auto written = m_inner->store_write(ops);
    std::optional<Batch> batch;
    for (const StoreOp& op : ops) {
      const auto* put = std::get_if<StorePut>(&op);
      if (put == nullptr || put->column != ColumnFamily::meta) continue;
      if (put->key == text_key(meta_key::TIP)) {
        if (!batch) batch.emplace();
        batch->tip = decode_tip(put->value).value();
      } else if (put->key == text_key(meta_key::STAGED_SWITCH)) {
        if (!batch) batch.emplace();
        batch->record = decode_staged_switch(put->value).value();
        batch->staged = batch->record->target;
      }
    }
    if (written.ok() && batch) batches.push_back(*batch);
    return written;
  }
};

// Puts a BatchWatch between `chain` and its store.
BatchWatch* watch_batches(Chain& chain) {
  auto* watch = new BatchWatch(std::move(chain.store));
  chain.store.reset(watch);
  return watch;
}

// The blocks a step from one tip to another takes off and puts on.
std::uint64_t step_length(const Chain& chain, const Hash256& from, const Hash256& to) {
  Hash256 a = from, b = to;
  std::uint64_t steps = 0;
  while (a != b) {
    const IndexEntry* ea = chain.entry(a);
    const IndexEntry* eb = chain.entry(b);
    if (ea->height >= eb->height) {
      a = ea->header.parent;
    } else {
      b = eb->header.parent;
    }
    ++steps;
  }
  return steps;
}

TEST(StagedSwitch, EndsWhereOnePlanEndsInStagesOfAtMostTheLimit) {
  const Branches& b = branches();
  ChainFixture f;
  stand_on(f, b.trunk, b.old_branch);
  index_blocks(f.chain(), b.new_branch);
  const Hash256 old_tip = f.chain().tip_id();
  const Hash256 target = block_id(b.new_branch.back());
  BatchWatch* watch = watch_batches(f.chain());
  f.chain().switch_stage_blocks = STAGE;

  auto change = choose_and_commit_tip(f.chain(), target);
  ASSERT_TRUE(change.ok()) << change.error().text();
  ASSERT_TRUE(change->has_value());
  EXPECT_EQ(f.chain().tip_id(), target);
  // The followers of the change see it as after one plan: the old branch off from its tip
  // down, the new one on from the fork up.
  std::vector<Hash256> off = ids_of(b.old_branch, 0, OLD_BLOCKS);
  std::reverse(off.begin(), off.end());
  EXPECT_EQ((*change)->disconnected, off);
  EXPECT_EQ((*change)->connected, ids_of(b.new_branch, 0, NEW_BLOCKS));

  // ceil(17 / 3) stages, none longer than the limit, each but the last naming the target.
  ASSERT_EQ(watch->batches.size(), (OLD_BLOCKS + NEW_BLOCKS + STAGE - 1) / STAGE);
  Hash256 at = old_tip;
  for (std::size_t i = 0; i < watch->batches.size(); ++i) {
    SCOPED_TRACE("stage " + std::to_string(i));
    EXPECT_LE(step_length(f.chain(), at, watch->batches[i].tip), STAGE);
    const bool last = i + 1 == watch->batches.size();
    EXPECT_EQ(watch->batches[i].staged, last ? std::nullopt : std::optional<Hash256>(target));
    at = watch->batches[i].tip;
  }
  EXPECT_EQ(tip_state_columns(*f.chain().store), straight_state(b.new_branch));
  EXPECT_FALSE(f.chain().staged_switch.has_value());

  // An ordinary switch, within the limit, is one batch as before, and names no target.
  watch->batches.clear();
  f.chain().switch_stage_blocks = SWITCH_STAGE_BLOCKS;
  auto back = choose_and_commit_tip(f.chain(), f.chain().active[f.chain().tip_height() - 2]);
  ASSERT_TRUE(back.ok());
  EXPECT_FALSE(back->has_value()) << "an ancestor has less work and is not taken";
  SwitchOutcome whole = switch_tip(f.chain(), old_tip);
  ASSERT_EQ(whole.kind, SwitchOutcome::Kind::Planned);
  ASSERT_TRUE(commit_state_changes(f.chain(), std::move(*whole.plan)).ok());
  ASSERT_EQ(watch->batches.size(), 1u);
  EXPECT_FALSE(watch->batches[0].staged.has_value());
}

// A block of the new branch breaks a rule in some stage: that block and those above it are
// flagged, no other, and the chain ends on the best valid branch: the old one while it
// holds more work than the new branch's valid part, else that part, or a side branch off the
// old one heavier than both, which the callers hear of as from the old tip to it: the old
// blocks it builds on, taken off and put back in the stages, are in neither list.
TEST(StagedSwitch, AnInvalidBlockPartWayEndsOnTheBestValidBranch) {
  enum class Ends : std::uint8_t { old_tip, below_bad, side_tip };
  struct Case {
    const char* name;
    std::size_t bad;  // 0-based on the new branch
    bool side;        // whether the side branch is indexed
    Ends ends;
  };
  const Case cases[] = {
      {"the first block it puts on", 0, false, Ends::old_tip},
      {"a block of a later stage, the valid part lighter than the old branch", 4, false, Ends::old_tip},
      {"a block of a later stage, the valid part heavier", 7, false, Ends::below_bad},
      {"the target itself", NEW_BLOCKS - 1, false, Ends::below_bad},
      {"a block of a later stage, a side branch heavier than the valid part and the old", 4, true, Ends::side_tip},
  };
  const Branches& b = branches();
  const std::vector<Column> old_state = straight_state(b.old_branch);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Block> spoiled = spoiled_from(c.bad);
    ChainFixture f;
    stand_on(f, b.trunk, b.old_branch);
    if (c.side) index_blocks(f.chain(), b.side);
    index_blocks(f.chain(), spoiled);
    f.chain().switch_stage_blocks = STAGE;

    auto change = choose_and_commit_tip(f.chain(), block_id(spoiled.back()));
    std::set<Hash256> flagged;
    for (const auto& [id, entry] : f.chain().index)
      if (entry.invalid) flagged.insert(id);
    const std::vector<Hash256> bad_ids = ids_of(spoiled, c.bad, NEW_BLOCKS);
    EXPECT_EQ(flagged, std::set<Hash256>(bad_ids.begin(), bad_ids.end()));
    EXPECT_FALSE(f.chain().staged_switch.has_value());
    if (c.ends == Ends::old_tip) {
      // Back where it started: the answer an ordinary switch gives, the branch's error.
      ASSERT_FALSE(change.ok());
      EXPECT_TRUE(change.error().is(ChainError::Kind::Invalid)) << change.error().text();
      EXPECT_EQ(f.chain().tip_id(), block_id(b.old_branch.back()));
      EXPECT_EQ(tip_state_columns(*f.chain().store), old_state);
    } else if (c.ends == Ends::side_tip) {
      ASSERT_TRUE(change.ok()) << change.error().text();
      ASSERT_TRUE(change->has_value());
      EXPECT_EQ(f.chain().tip_id(), block_id(b.side.back()));
      std::vector<Hash256> off = ids_of(b.old_branch, SIDE_FORK, OLD_BLOCKS);
      std::reverse(off.begin(), off.end());
      EXPECT_EQ((*change)->disconnected, off);
      EXPECT_EQ((*change)->connected, ids_of(b.side, 0, SIDE_BLOCKS));
      std::vector<Block> along(b.old_branch.begin(), b.old_branch.begin() + SIDE_FORK);
      along.insert(along.end(), b.side.begin(), b.side.end());
      EXPECT_TRUE(tip_state_columns(*f.chain().store) == straight_state(along)) << "not the side branch's state";
    } else {
      ASSERT_TRUE(change.ok()) << change.error().text();
      ASSERT_TRUE(change->has_value());
      EXPECT_EQ(f.chain().tip_id(), block_id(spoiled[c.bad - 1]));
      EXPECT_EQ((*change)->connected, ids_of(spoiled, 0, c.bad));
      EXPECT_EQ((*change)->disconnected.size(), OLD_BLOCKS);
      const std::vector<Block> valid(spoiled.begin(), spoiled.begin() + static_cast<std::ptrdiff_t>(c.bad));
      EXPECT_EQ(tip_state_columns(*f.chain().store), straight_state(valid));
    }
  }
}

// A trunk whose committee of five votes on its blocks, an old branch of five blocks from its
// tip and a new one of as many with as much work, whose third block cancels its parent by
// three rejections: tip choice cannot work out a branch's justification through such a block
// before connecting it, so a switch in stages to that branch first runs the justification
// test on its last stage.
struct EvenBranches {
  std::vector<Block> trunk, old_branch, new_branch;
};

const EvenBranches& even_branches() {
  static const EvenBranches built = [] {
    EvenBranches out;
    ChainFixture f;
    f.set_follow_up(real_tip_choice());
    f.mine_many(2);
    f.deposit_stakes({{10, 1}, {11, 2}, {12, 3}, {13, 4}, {14, 5}}, 10 * COIN);
    auto voted = [&f] {
      BlockContents c;
      c.votes = f.accepting_votes();
      return c;
    };
    for (int guard = 0; guard < 80 && (f.accepting_votes().size() < 5 || f.height() < 30); ++guard) f.mine(voted());
    out.trunk = active_blocks(f.chain(), 1, f.height());
    const Hash256 fork = f.chain().tip_id();
    for (std::size_t i = 0; i < OLD_BLOCKS; ++i) {
      BlockContents c = voted();
      if (i == 0) c.transactions = paying(f, 1).transactions;
      out.old_branch.push_back(f.mine(c));
    }
    force_tip(f, fork);
    for (std::size_t i = 0; i < OLD_BLOCKS; ++i) {
      BlockContents c = voted();
      if (i == 2) {
        c.time = f.chain().entry(f.chain().tip_id())->header.time + 60;
        c.votes = f.committee_votes({0, 0, 0, 1, 1}, *c.time);
        if (c.votes.size() != 5) std::abort();
      }
      out.new_branch.push_back(f.mine(c));
    }
    return out;
  }();
  return built;
}

// The last stage loses the justification test against the tip the switch started from: as
// much work and the same justification keep the tip, so one plan would have left the chain
// there. The switch in stages ends there too, its stages undone, the callers hear of no
// change, and no record is left for the next start to carry the switch on with.
TEST(StagedSwitch, ALastStageThatLosesTheJustificationTestEndsWhereItStarted) {
  const EvenBranches& b = even_branches();
  ChainFixture f;
  stand_on(f, b.trunk, b.old_branch);
  index_blocks(f.chain(), b.new_branch);
  const Hash256 old_tip = f.chain().tip_id();
  const Hash256 target = block_id(b.new_branch.back());
  ASSERT_EQ(f.chain().entry(target)->chain_work, f.chain().entry(old_tip)->chain_work);
  ASSERT_EQ(f.chain().entry(target)->height, f.chain().entry(old_tip)->height);
  auto whole = choose_tip(f.chain(), target);
  ASSERT_TRUE(whole.ok()) << whole.error().text();
  ASSERT_FALSE(whole->has_value()) << "one plan keeps the tip";
  const std::vector<Column> old_state = tip_state_columns(*f.chain().store);
  BatchWatch* watch = watch_batches(f.chain());
  f.chain().switch_stage_blocks = STAGE;

  auto change = choose_and_commit_tip(f.chain(), target);
  ASSERT_TRUE(change.ok()) << change.error().text();
  EXPECT_FALSE(change->has_value()) << "the callers hear of a change: " << (*change)->connected.size() << " on, "
                                    << (*change)->disconnected.size() << " off";
  EXPECT_EQ(f.chain().tip_id(), old_tip);
  EXPECT_TRUE(tip_state_columns(*f.chain().store) == old_state) << "the stored state is not the old tip's";
  // It went in stages, part-way up the new branch, before it lost the test.
  ASSERT_FALSE(watch->batches.empty());
  EXPECT_EQ(watch->batches.front().staged, std::optional<Hash256>(target));
  EXPECT_TRUE(std::any_of(watch->batches.begin(), watch->batches.end(), [&](const BatchWatch::Batch& batch) {
    return batch.tip == block_id(b.new_branch[OLD_BLOCKS - 2]);
  }));
  EXPECT_FALSE(f.chain().staged_switch.has_value());
  auto record = f.chain().store->store_get(ColumnFamily::meta, text_key(meta_key::STAGED_SWITCH));
  ASSERT_TRUE(record.ok());
  EXPECT_FALSE(record->has_value());
}

// The crash test: a store holding the old branch as active and the new one indexed; a
// writer process opens it without adoption, takes the switch in stages and is killed at a
// random point of it.
constexpr const char* CRASH_PATH_VARIABLE = "QMAR_STAGED_WRITER_PATH";

// Reports after every batch it has written.
class ReportingStore final : public test::ForwardingStore {
 public:
  ReportingStore(std::unique_ptr<ChainStore> inner, int fd) : ForwardingStore(std::move(inner)), m_fd(fd) {}
  Result<void, StoreError> store_write(const std::vector<StoreOp>& ops) override {
    auto written = m_inner->store_write(ops);
    if (written.ok()) test::report_write(m_fd, ++m_count);
    return written;
  }

 private:
  int m_fd;
  std::uint64_t m_count = 0;
};

// The tip of the branch a writer switches to: the indexed block off the active chain with
// the most work (each fixture has one such branch).
Hash256 new_branch_tip(const Chain& chain) {
  std::optional<Hash256> best;
  for (const auto& [id, entry] : chain.index) {
    if (entry.height < chain.active.size() && chain.active[entry.height] == id) continue;
    if (!best || entry.chain_work > chain.entry(*best)->chain_work) best = id;
  }
  return best.value_or(chain.tip_id());
}

TEST(StagedSwitch, WriterProcess) {
  const char* path = std::getenv(CRASH_PATH_VARIABLE);
  const std::optional<int> fd = test::killed_writer_report_fd();
  if (path == nullptr || !fd) GTEST_SKIP() << "only run by the StagedSwitch.KilledPartWay tests";
  auto store = open_store(path);
  if (!store.ok()) ::_exit(2);
  auto loaded = load_chain_state(std::make_unique<ReportingStore>(std::move(store).value(), *fd),
                                 test::fixture_params(), ChainHooks{});
  if (!loaded.ok()) ::_exit(3);
  Chain& chain = *loaded;
  chain.switch_stage_blocks = 2;
  test::report_write(*fd, 0);
  if (!choose_and_commit_tip(chain, new_branch_tip(chain)).ok()) ::_exit(4);
  ::_exit(0);
}

void copy_store(const std::string& from, const std::string& to) {
  std::filesystem::remove_all(to);
  std::filesystem::copy(from, to, std::filesystem::copy_options::recursive);
}

// A store at `path` with `trunk` and `old_branch` connected and `new_branch` indexed.
void prepare_store(const std::string& path, const std::vector<Block>& trunk, const std::vector<Block>& old_branch,
                   const std::vector<Block>& new_branch) {
  auto store = open_store(path);
  ASSERT_TRUE(store.ok());
  auto loaded = load_chain_state(std::move(store).value(), test::fixture_params(), ChainHooks{});
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  for (const auto* list : {&trunk, &old_branch}) {
    for (const Block& block : *list) {
      auto added = add_block(*loaded, block, block.header.time, real_tip_choice());
      ASSERT_TRUE(added.ok()) << added.error().text();
    }
  }
  index_blocks(*loaded, new_branch);
  ASSERT_EQ(new_branch_tip(*loaded), block_id(new_branch.back()));
}

// A store with `trunk` and `old_branch` connected and `new_branch` indexed; writers killed at
// random points of the switch in stages of two blocks to the new branch's tip. Each leaves a
// store that opens on the tip of one of the stages with exactly that stage's state, and that,
// started again as the node starts, ends on `ends_on` with `end_state`. `batches` is the
// count of stages the uninterrupted switch commits.
void carries_on_after_kills(const std::vector<Block>& trunk, const std::vector<Block>& old_branch,
                            const std::vector<Block>& new_branch, std::size_t batches, const Hash256& ends_on,
                            const std::vector<Column>& end_state) {
  test::TempDir dir;
  const std::string prepared = dir / "prepared";
  const std::string path = dir / "chain";
  ASSERT_NO_FATAL_FAILURE(prepare_store(prepared, trunk, old_branch, new_branch));

  // Every state a stage may leave, by its tip (a switch that goes back passes some tips
  // twice, with another record): the same switch run here, then its stages taken again one
  // commit at a time on a fresh copy.
  std::vector<BatchWatch::Batch> stages;
  std::int64_t switch_us = 0;
  {
    copy_store(prepared, path);
    auto loaded = load_chain_state(open_store(path).value(), test::fixture_params(), ChainHooks{});
    ASSERT_TRUE(loaded.ok());
    loaded->switch_stage_blocks = 2;
    BatchWatch* watch = watch_batches(*loaded);
    const auto begun = std::chrono::steady_clock::now();
    ASSERT_TRUE(choose_and_commit_tip(*loaded, block_id(new_branch.back())).ok());
    switch_us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - begun).count();
    ASSERT_EQ(loaded->tip_id(), ends_on);
    ASSERT_EQ(watch->batches.size(), batches);
    stages = watch->batches;
  }
  std::map<Hash256, std::vector<std::vector<Column>>> stage_states;
  {
    copy_store(prepared, path);
    auto again = load_chain_state(open_store(path).value(), test::fixture_params(), ChainHooks{});
    ASSERT_TRUE(again.ok());
    stage_states[again->tip_id()].push_back(tip_state_columns(*again->store));
    for (const BatchWatch::Batch& batch : stages) {
      SwitchOutcome stage = switch_tip(*again, batch.tip);
      ASSERT_EQ(stage.kind, SwitchOutcome::Kind::Planned) << stage.error.text();
      stage.plan->staged_toward = batch.record;
      ASSERT_TRUE(commit_state_changes(*again, std::move(*stage.plan)).ok());
      stage_states[again->tip_id()].push_back(tip_state_columns(*again->store));
    }
  }

  // The kill comes at a random moment below twice the time the switch took here, so that
  // most rounds land part-way: the whole switch takes 9 to 12 ms on a shared host (load 4 to
  // 7), and a bound of 150 ms left the writer done before the kill in 12 rounds out of 12.
  const auto max_delay_us = static_cast<std::uint32_t>(std::max<std::int64_t>(2 * switch_us, 2'000));
  std::mt19937_64 rng(std::random_device{}());
  std::set<std::uint64_t> kill_points;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    copy_store(prepared, path);
    const test::KilledWriterRound writer =
        test::run_and_kill_writer("StagedSwitch.WriterProcess", {{CRASH_PATH_VARIABLE, path}}, max_delay_us, rng);
    ASSERT_TRUE(writer.started) << "the writer never started";
    kill_points.insert(writer.last);
    {
      // Opened as it was left: on the tip of one of the stages, with exactly its state.
      auto left = load_chain_state(open_store(path).value(), test::fixture_params(), ChainHooks{});
      ASSERT_TRUE(left.ok()) << left.error().text();
      auto known = stage_states.find(left->tip_id());
      ASSERT_NE(known, stage_states.end()) << "the store holds a tip no stage ends on";
      const std::vector<Column> state = tip_state_columns(*left->store);
      EXPECT_TRUE(std::find(known->second.begin(), known->second.end(), state) != known->second.end())
          << "the store holds a state no stage leaves on its tip";
    }
    // Started again as the node starts: adoption carries the switch on to where it ends.
    auto opened = load_chain_state(open_store(path).value(), test::fixture_params(), standard_chain_hooks());
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    EXPECT_EQ(opened->tip_id(), ends_on);
    EXPECT_TRUE(tip_state_columns(*opened->store) == end_state) << "not the state the switch ends with";
  }
  std::printf("the writer was killed after these counts of batches: ");
  for (std::uint64_t k : kill_points) std::printf("%llu ", static_cast<unsigned long long>(k));
  std::printf("\n");
}

TEST(StagedSwitch, KilledPartWayCarriesOnAtStart) {
  const Branches& b = branches();
  carries_on_after_kills(b.trunk, b.old_branch, b.new_branch, (OLD_BLOCKS + NEW_BLOCKS + 1) / 2,
                         block_id(b.new_branch.back()), straight_state(b.new_branch));
}

// The switch whose last stage loses the justification test, killed part-way: carried on at
// the next start, its last stage is tested against the tip it started from, as without the
// kill, and the chain ends back on that tip with no record left. Tip choice from the
// part-way tip would take the target. Four stages on (two down, two up to the new branch's
// third block, the fifth not committed) and four back.
TEST(StagedSwitch, KilledPartWayThroughASwitchThatLosesTheJustificationTestEndsWhereItStarted) {
  const EvenBranches& b = even_branches();
  ChainFixture f;
  stand_on(f, b.trunk, b.old_branch);
  carries_on_after_kills(b.trunk, b.old_branch, b.new_branch, 8, block_id(b.old_branch.back()),
                         tip_state_columns(*f.chain().store));
}

// A stored record at the next start, on the switch to the equal branch, by the tip the chain
// stands on. The record with its route, from a tip on that route, goes on by it and ends back
// where the switch started. The 32-byte form of earlier stores is handled as before: the
// target is offered to tip choice from where the chain stands, which takes it. The record
// with its route, from a tip off it (as a release that could not read it may leave the
// chain), is handled as the 32-byte form from that tip.
TEST(StagedSwitch, AStoredRecordGoesOnByItsRouteOnlyFromATipOnIt) {
  const EvenBranches& b = even_branches();
  test::TempDir dir;
  const std::string prepared = dir / "prepared";
  const std::string path = dir / "chain";
  ASSERT_NO_FATAL_FAILURE(prepare_store(prepared, b.trunk, b.old_branch, b.new_branch));
  const Hash256 target = block_id(b.new_branch.back());
  const Hash256 old_tip = block_id(b.old_branch.back());

  // The record the switch itself stores, with the test it works out against the old tip.
  StagedSwitch routed;
  {
    copy_store(prepared, path);
    auto loaded = load_chain_state(open_store(path).value(), test::fixture_params(), ChainHooks{});
    ASSERT_TRUE(loaded.ok());
    loaded->switch_stage_blocks = 2;
    BatchWatch* watch = watch_batches(*loaded);
    ASSERT_TRUE(choose_and_commit_tip(*loaded, target).ok());
    ASSERT_FALSE(watch->batches.empty());
    ASSERT_TRUE(watch->batches.front().record.has_value());
    routed = *watch->batches.front().record;
    ASSERT_TRUE(routed.route.has_value());
    EXPECT_EQ(routed.target, target);
    EXPECT_EQ(routed.route->from, old_tip);
    EXPECT_FALSE(routed.route->back);
  }
  const StagedSwitch short_form{target, std::nullopt};
  const Hash256 on_route = block_id(b.new_branch[0]);
  const Hash256 below_fork = block_id(b.trunk[b.trunk.size() - 2]);

  // Leaves the chain on `at` with `record` stored, and starts it as the node starts.
  auto start_from = [&](const Hash256& at, const StagedSwitch& record) -> std::pair<Hash256, std::vector<Column>> {
    copy_store(prepared, path);
    {
      auto loaded = load_chain_state(open_store(path).value(), test::fixture_params(), ChainHooks{});
      EXPECT_TRUE(loaded.ok());
      if (!loaded.ok()) return {};
      SwitchOutcome moved = switch_tip(*loaded, at);
      EXPECT_EQ(moved.kind, SwitchOutcome::Kind::Planned) << moved.error.text();
      if (moved.kind != SwitchOutcome::Kind::Planned) return {};
      moved.plan->staged_toward = record;
      EXPECT_TRUE(commit_state_changes(*loaded, std::move(*moved.plan)).ok());
    }
    auto opened = load_chain_state(open_store(path).value(), test::fixture_params(), standard_chain_hooks());
    EXPECT_TRUE(opened.ok()) << opened.error().text();
    if (!opened.ok()) return {};
    return {opened->tip_id(), tip_state_columns(*opened->store)};
  };

  struct Case {
    const char* name;
    Hash256 at;
    const StagedSwitch* record;
    std::optional<Hash256> ends;  // none: where the 32-byte form from the same tip ends
  };
  const Case cases[] = {
      {"the route, from a tip on it", on_route, &routed, old_tip},
      {"the 32-byte form, from the same tip", on_route, &short_form, target},
      {"the route, from a tip below the fork", below_fork, &routed, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [tip, state] = start_from(c.at, *c.record);
    if (c.ends) {
      EXPECT_EQ(tip, *c.ends);
    } else {
      const auto [short_tip, short_state] = start_from(c.at, short_form);
      EXPECT_EQ(tip, short_tip);
      EXPECT_TRUE(state == short_state) << "not the state the 32-byte form leaves";
    }
  }
}

}  // namespace
}  // namespace qmar::chain
