#include "node/chain/tip_choice.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <unordered_map>

#include "common/uint256.h"
#include "consensus/epoch.h"
#include "consensus/evidence_check.h"
#include "consensus/finality_records.h"
#include "node/chain/block_id_hasher.h"
#include "node/chain/block_state.h"
#include "node/chain/chain_finality.h"
#include "node/chain/chain_queries.h"
#include "node/chain/chain_load.h"
#include "node/chain/commit.h"
#include "node/chain/store_keys.h"

namespace qmar::chain {
namespace {

constexpr std::uint64_t WORK_SHARE_SCALE = 10'000;

U512 saturating_mul(const U512& a, std::uint64_t b) {
  auto wide = U512::widening_mul(a, U512(b));
  auto narrow = wide.checked_narrow<8>();
  return narrow ? *narrow : U512::max();
}

U512 work_since(const U512& work, const U512& fork) { return work > fork ? work - fork : U512(); }

// h x E, or the largest value when that overflows.
std::uint64_t epoch_height(std::uint64_t epoch, std::uint64_t length) {
  if (length != 0 && epoch > UINT64_MAX / length) return UINT64_MAX;
  return epoch * length;
}

// The justification test: the candidate wins when it would justify a later epoch; when the
// fork lies below either branch's settled height, or both justify the same epoch, chain
// work decides.
bool justification_favours(std::uint64_t fork_height, const Checkpoint& candidate, const Checkpoint& tip,
                           bool better) {
  if (fork_height < candidate.settled_height || fork_height < tip.settled_height || candidate.epoch == tip.epoch) {
    return better;
  }
  return candidate.epoch > tip.epoch;
}

Checkpoint justified_after(Chain& chain, const FinalityState& state, const Hash256& id, std::uint64_t height) {
  return justify_at_height(state, chain.network(), height, ChainBranchView(chain, id, height)).checkpoint;
}

}  // namespace

namespace {

struct Candidate {
  Hash256 id;
  const IndexEntry* entry = nullptr;
  Hash256 fork_id;
  const IndexEntry* fork = nullptr;
};

// Stores a new conflict record; a store failure is dropped with memory unchanged.
void store_conflict(Chain& chain, const FinalityConflict& record, std::vector<SignedFinalityVote> votes) {
  std::vector<StoreOp> ops{put_op(ColumnFamily::meta, text_key(meta_key::FFG_CONFLICT), finality_conflict_bytes(record))};
  if (!chain.store->store_write(ops).ok()) return;
  chain.conflict = record;
  chain.conflict_branch = std::make_pair(record, std::move(votes));
}

FinalityConflict conflict_record(const Chain& chain, std::uint64_t own_epoch, const Checkpoint& theirs,
                                 const Candidate& c, bool has_votes) {
  FinalityConflict record;
  record.own_final_epoch = own_epoch;
  const std::uint64_t own_height = epoch_height(own_epoch, chain.network().finality_epoch_blocks);
  if (own_height < chain.active.size()) record.own_final_block = chain.active[own_height];
  record.conflict_epoch = theirs.epoch;
  record.conflict_block = theirs.block_hash;
  record.candidate = c.id;
  record.fork_height = c.fork->height;
  record.has_votes = has_votes;
  return record;
}

// The plan of the switch to `id`; when the branch breaks a rule, its invalid blocks are
// flagged first and the switch's error returned.
Result<TipPlan, ChainError> planned_switch(Chain& chain, const Hash256& id) {
  SwitchOutcome outcome = switch_tip(chain, id);
  switch (outcome.kind) {
    case SwitchOutcome::Kind::Failed:
      return Err{std::move(outcome.error)};
    case SwitchOutcome::Kind::BranchInvalid:
      QMAR_CHECK(flag_blocks_invalid(chain, outcome.invalid_ids));
      return Err{std::move(outcome.error)};
    case SwitchOutcome::Kind::Planned:
      break;
  }
  return std::move(*outcome.plan);
}

Result<SharedFinalityRecord, ChainError> planned_tip_record(const TipPlan& plan) {
  auto it = plan.overlay.finality_records.find(plan.tip);
  if (it == plan.overlay.finality_records.end()) {
    return Err{ChainError::corrupt(corrupt_text::PLANNED_TIP_NO_FINALITY)};
  }
  return it->second;
}

// Whether a switch longer than a stage may go in stages, or must come back as one plan (for
// a caller that looks at the plan itself).
enum class Staging : std::uint8_t { whole_plan, in_stages };

// Tip choice's answer: keep the tip (neither set), the plan of the switch, or a switch to
// the candidate in stages.
struct TipChoice {
  std::optional<TipPlan> plan;
  std::optional<StageCheck> staged;
};

// The fork keeps the final checkpoint: work and justification decide.
Result<TipChoice, ChainError> choose_above_final(Chain& chain, const Candidate& c, const IndexEntry& tip,
                                                 const FinalityRecord& tip_record, bool better, Staging staging) {
  const NetworkParams& params = chain.network();
  using Plan = TipChoice;
  if (!better) {
    const std::uint64_t window = params.reorg_window;
    if (c.entry->height - c.fork->height > window || tip.height - c.fork->height > window) return Plan{};
    const std::uint64_t lower = std::min(c.entry->height, tip.height);
    if (lower >= chain.active.size()) return Err{corrupt_index_gap()};
    const IndexEntry* at_lower = chain.entry(chain.active[lower]);
    if (at_lower == nullptr) return Err{corrupt_index_gap()};
    const U512 theirs = saturating_mul(work_since(c.entry->chain_work, c.fork->chain_work), WORK_SHARE_SCALE);
    const U512 ours = saturating_mul(work_since(at_lower->chain_work, c.fork->chain_work), params.reorg_work_share_bp);
    if (theirs < ours) return Plan{};
  }

  const Checkpoint tip_justified = justified_after(chain, tip_record.state, chain.tip_id(), tip.height);
  const SharedFinalityRecord cached = QMAR_TRY(cached_finality_state(chain, c.id)).record;
  if (cached) {
    const Checkpoint theirs = justified_after(chain, cached->state, c.id, c.entry->height);
    if (!justification_favours(c.fork->height, theirs, tip_justified, better)) return Plan{};
  }

  const std::uint64_t length = (tip.height - c.fork->height) + (c.entry->height - c.fork->height);
  if (staging == Staging::in_stages && length > chain.switch_stage_blocks) {
    return TipChoice{std::nullopt, StageCheck{c.fork->height, tip_justified, better}};
  }

  TipPlan plan = QMAR_TRY(planned_switch(chain, c.id));
  const SharedFinalityRecord planned = QMAR_TRY(planned_tip_record(plan));
  const Checkpoint theirs = justified_after(chain, planned->state, c.id, c.entry->height);
  if (!justification_favours(c.fork->height, theirs, tip_justified, better)) return Plan{};
  return TipChoice{std::move(plan), std::nullopt};
}

// The fork lies below the final checkpoint: the branch is never taken; a final checkpoint
// of its own above the fork is recorded as a conflict.
Result<void, ChainError> examine_below_final(Chain& chain, const Candidate& c, std::uint64_t own_epoch) {
  const NetworkParams& params = chain.network();
  const std::uint64_t length = params.finality_epoch_blocks;
  const bool boundary = length == 0 ? c.entry->height == 0 : c.entry->height % length == 0;
  if (chain.checked_blocks.contains(c.fork_id) && !boundary) return {};
  if (chain.checked_blocks.size() >= CHECKED_BLOCKS_LIMIT) chain.checked_blocks.clear();
  chain.checked_blocks.insert(c.fork_id);

  const std::uint64_t distance = c.entry->height - c.fork->height;
  const std::uint64_t window = params.reorg_window;
  const SharedFinalityRecord cached = QMAR_TRY(cached_finality_state(chain, c.id)).record;
  if (!cached) {
    if (distance > window) return {};
  } else {
    const Checkpoint& theirs = cached->state.finalized;
    if (epoch_height(theirs.epoch, length) <= c.fork->height) return {};
    if (QMAR_TRY(record_ffg_conflict(chain, c.id, theirs.epoch, theirs.block_hash))) return {};
    if (distance > window) {
      if (chain.conflict && chain.conflict->has_votes) return {};
      store_conflict(chain, conflict_record(chain, own_epoch, theirs, c, false), {});
      return {};
    }
  }

  SwitchOutcome outcome = switch_tip(chain, c.id);
  if (outcome.kind == SwitchOutcome::Kind::Failed) return Err{std::move(outcome.error)};
  if (outcome.kind == SwitchOutcome::Kind::BranchInvalid) return flag_blocks_invalid(chain, outcome.invalid_ids);
  const TipPlan plan = std::move(*outcome.plan);
  const SharedFinalityRecord planned = QMAR_TRY(planned_tip_record(plan));
  const Checkpoint theirs = planned->state.finalized;
  if (epoch_height(theirs.epoch, length) <= c.fork->height) return {};
  if (QMAR_TRY(record_ffg_conflict(chain, c.id, theirs.epoch, theirs.block_hash))) return {};

  const SharedFinalityRecord own = QMAR_TRY(finality_state_at(chain, chain.tip_id(), PendingBlockData{}));
  const auto& proven = own->state.proven_keys;
  std::vector<SignedFinalityVote> votes;
  for (const Hash256& id : plan.new_ids) {
    if (votes.size() >= MAX_CONFLICT_VOTES) break;
    for (SignedFinalityVote& vote : QMAR_TRY(block_finality_votes(chain, id, plan.overlay))) {
      const bool ours = std::all_of(vote.keys.begin(), vote.keys.end(),
                                    [&](const BlsKey48& k) { return proven.get(k) != nullptr; });
      if (ours) votes.push_back(std::move(vote));
    }
  }
  if (votes.size() > MAX_CONFLICT_VOTES) votes.resize(MAX_CONFLICT_VOTES);
  store_conflict(chain, conflict_record(chain, own_epoch, theirs, c, true), std::move(votes));
  return {};
}

Result<TipChoice, ChainError> choose(Chain& chain, const Hash256& candidate, Staging staging) {
  using Plan = TipChoice;
  Candidate c;
  c.id = candidate;
  c.entry = chain.entry(candidate);
  if (c.entry == nullptr) return Err{corrupt_index_gap()};
  const IndexEntry* tip = chain.entry(chain.tip_id());
  if (tip == nullptr) return Err{corrupt_index_gap()};
  const bool better = c.entry->chain_work > tip->chain_work ||
                      (c.entry->chain_work == tip->chain_work && c.entry->height > tip->height);

  Hash256 at = candidate;
  for (;;) {
    const IndexEntry* entry = chain.entry(at);
    if (entry == nullptr) return Err{corrupt_index_gap()};
    if (entry->height < chain.active.size() && chain.active[entry->height] == at) {
      c.fork_id = at;
      c.fork = entry;
      break;
    }
    at = entry->header.parent;
  }

  const SharedFinalityRecord tip_record = QMAR_TRY(finality_state_at(chain, chain.tip_id(), PendingBlockData{}));
  const std::uint64_t own_epoch = std::max(chain.final_epoch, tip_record->state.finalized.epoch);
  const std::uint64_t final_height = epoch_height(own_epoch, chain.network().finality_epoch_blocks);
  if (c.fork->height >= final_height) return choose_above_final(chain, c, *tip, *tip_record, better, staging);

  auto examined = examine_below_final(chain, c, own_epoch);
  if (!examined.ok() && examined.error().is(ChainError::Kind::Corrupt)) return Err{std::move(examined).error()};
  return Plan{};
}

// The change of a switch in stages from the tip it started from to the chain's tip now, as
// after one plan: `disconnected` from the first tip down, `connected` from the fork up, the
// order the mempool and the pools read them in. A block taken off in one stage and put back
// in a later one (or put on and taken off again) is in neither list. Each block's list and
// place are kept by id, so a stage's change is added in time linear in its length. Looking
// each block up in the lists instead was quadratic: for a switch of 2,880 + 2,880 blocks in
// stages of 64, 36 to 120 ms on a shared host (load 7 to 15) against 1.1 to 2.3 ms now. A
// block that leaves a list leaves a gap there, closed when the change is taken, so the
// others keep their order.
class StagedChange {
 public:
  void add(TipChange&& stage) {
    for (const Hash256& id : stage.disconnected) toggle(id, Side::disconnected);
    for (const Hash256& id : stage.connected) toggle(id, Side::connected);
  }

  bool moved() const { return !m_places.empty(); }

  TipChange take() && {
    TipChange out;
    out.disconnected = kept(m_disconnected, Side::disconnected);
    out.connected = kept(m_connected, Side::connected);
    return out;
  }

 private:
  enum class Side : std::uint8_t { connected, disconnected };
  struct Place {
    Side side;
    std::size_t index;
  };

  std::vector<Hash256>& list(Side side) { return side == Side::connected ? m_connected : m_disconnected; }

  void toggle(const Hash256& id, Side side) {
    auto [it, fresh] = m_places.try_emplace(id, Place{side, 0});
    if (!fresh && it->second.side != side) {
      m_places.erase(it);
      return;
    }
    it->second = Place{side, list(side).size()};
    list(side).push_back(id);
  }

  std::vector<Hash256> kept(const std::vector<Hash256>& from, Side side) const {
    std::vector<Hash256> out;
    out.reserve(from.size());
    for (std::size_t i = 0; i < from.size(); ++i) {
      auto it = m_places.find(from[i]);
      if (it != m_places.end() && it->second.side == side && it->second.index == i) out.push_back(from[i]);
    }
    return out;
  }

  std::vector<Hash256> m_connected;
  std::vector<Hash256> m_disconnected;
  std::unordered_map<Hash256, Place, BlockIdHasher> m_places;
};

// A switch in stages that fails after it has committed some: the tip has moved, and those who
// follow tip changes must hear of it, so the change so far is the answer and the failure is
// reported as a warning. The stored stage target makes the next start carry the switch on.
Result<std::optional<TipChange>, ChainError> stopped_part_way(Chain& chain, StagedChange&& total,
                                                              ChainError error) {
  if (!total.moved()) return Err{std::move(error)};
  if (chain.warnings != nullptr) {
    std::fprintf(chain.warnings, "warning: a tip switch in stages stopped part-way: %s\n", error.text().c_str());
    std::fflush(chain.warnings);
  }
  return std::optional<TipChange>{std::move(total).take()};
}

// After a switch in stages stopped short of where it was going (a block of its branch broke
// a rule) the chain stands part-way: a real chain state, but maybe not the best one. Tip
// choice takes it on to the best valid branch as adoption does at start: the old branch when
// it is still the heaviest, in stages again when that is long. Back where it started, the
// answer is what an ordinary switch gives: the branch's error.
Result<std::optional<TipChange>, ChainError> settle_after_stages(Chain& chain, StagedChange&& total,
                                                                 ChainError error) {
  auto offer = [&total](Chain& c, const Hash256& id) -> Result<TipOffer, ChainError> {
    auto change = QMAR_TRY(choose_and_commit_tip(c, id));
    if (!change) return TipOffer::NotTaken;
    total.add(std::move(*change));
    return TipOffer::Switched;
  };
  if (auto settled = adopt_best_known_tip(chain, offer); !settled.ok()) {
    return stopped_part_way(chain, std::move(total), std::move(settled).error());
  }
  // Where no commit followed, the record of the abandoned switch is still stored; it names a
  // flagged block, and goes. Should the write fail, the next start offers that block once
  // more and refuses it again.
  if (chain.staged_switch) {
    if (chain.store->store_write({delete_op(ColumnFamily::meta, text_key(meta_key::STAGED_SWITCH))}).ok()) {
      chain.staged_switch.reset();
    }
  }
  if (total.moved()) return std::optional<TipChange>{std::move(total).take()};
  return Err{std::move(error)};
}

// The blocks from the active chain up to `target`, lowest first, and the height they leave
// the active chain at.
Result<std::pair<std::uint64_t, std::vector<Hash256>>, ChainError> branch_to(const Chain& chain,
                                                                            const Hash256& target) {
  std::vector<Hash256> branch;
  Hash256 id = target;
  for (;;) {
    const IndexEntry* entry = chain.entry(id);
    if (entry == nullptr) return Err{corrupt_index_gap()};
    if (entry->height < chain.active.size() && chain.active[entry->height] == id) {
      std::reverse(branch.begin(), branch.end());
      return std::make_pair(entry->height, std::move(branch));
    }
    branch.push_back(id);
    id = entry->header.parent;
  }
}

// A switch too long for one plan, in stages of at most `switch_stage_blocks` blocks taken
// off and put on: first down the old branch, then up the new one. Each stage is an ordinary
// plan and commit, one synced batch that leaves the store on a real chain state (a block of
// the old branch, the fork point, or a block of the new branch part-way), so memory is
// bounded by a stage whatever the switch's length, and a kill at any point leaves a store
// that opens on a valid tip. Every stage but the last stores `record`: where the switch goes
// and by which route, so that the next start carries it on the same way.
//
// On the way to the target, the last stage runs the route's check, the justification test
// against the tip the switch started from. Should it lose, one plan would have kept that
// tip, and so does the switch: the chain goes back there in stages, without the test, and the
// answer is no change. Tip choice cannot be left to settle it: from the part-way tip, which
// the target builds on, the target wins the test, and the chain would end on a branch one
// plan refuses.
Result<std::optional<TipChange>, ChainError> switch_in_stages(Chain& chain, const StagedSwitch& record,
                                                              StagedChange&& total) {
  const Hash256& target = record.target;
  const StagedSwitch::Route& way = *record.route;
  const StageCheck* check = way.back ? nullptr : &way.check;
  const std::uint64_t limit = std::max<std::uint64_t>(chain.switch_stage_blocks, 1);
  for (;;) {
    auto route = branch_to(chain, target);
    if (!route.ok()) return stopped_part_way(chain, std::move(total), std::move(route).error());
    const auto& [fork_height, branch] = *route;
    const std::uint64_t down = chain.tip_height() - fork_height;
    const bool last = down + branch.size() <= limit;
    const Hash256 stage_tip = last            ? target
                              : down >= limit ? chain.active[chain.tip_height() - limit]
                                              : branch[limit - down - 1];

    SwitchOutcome outcome = switch_tip(chain, stage_tip);
    switch (outcome.kind) {
      case SwitchOutcome::Kind::Failed:
        return stopped_part_way(chain, std::move(total), std::move(outcome.error));
      case SwitchOutcome::Kind::BranchInvalid: {
        // The stage's ids end where the stage does; every block above the failing one up
        // to the target builds on it and is invalid as well. The target must be among them:
        // left unflagged, the settling below would offer it again, and again.
        std::vector<Hash256> ids = outcome.invalid_ids;
        if (auto first = std::find(branch.begin(), branch.end(), ids.front()); first != branch.end()) {
          ids.assign(first, branch.end());
        } else if (std::find(ids.begin(), ids.end(), target) == ids.end()) {
          ids.push_back(target);
        }
        if (auto flagged = flag_blocks_invalid(chain, ids); !flagged.ok()) {
          return stopped_part_way(chain, std::move(total), std::move(flagged).error());
        }
        return settle_after_stages(chain, std::move(total), std::move(outcome.error));
      }
      case SwitchOutcome::Kind::Planned:
        break;
    }
    TipPlan& plan = *outcome.plan;
    if (last && check != nullptr) {
      auto planned = planned_tip_record(plan);
      if (!planned.ok()) return stopped_part_way(chain, std::move(total), std::move(planned).error());
      const Checkpoint theirs = justified_after(chain, (*planned)->state, target, chain.entry(target)->height);
      if (!justification_favours(check->fork_height, theirs, check->tip_justified, check->better)) {
        outcome.plan.reset();
        const StagedSwitch back{way.from, StagedSwitch::Route{target, true, way.check}};
        return switch_in_stages(chain, back, std::move(total));
      }
    } else if (!last) {
      plan.staged_toward = record;
    }
    auto change = commit_state_changes(chain, std::move(plan));
    outcome.plan.reset();
    if (!change.ok()) return stopped_part_way(chain, std::move(total), std::move(change).error());
    total.add(std::move(change).value());
    if (!last) continue;
    if (!total.moved()) return std::optional<TipChange>{};
    return std::optional<TipChange>{std::move(total).take()};
  }
}

// The index entry of `id`'s ancestor at `height` (its own at its height or below).
const IndexEntry* ancestor_at(const Chain& chain, Hash256 id, std::uint64_t height) {
  const IndexEntry* entry = chain.entry(id);
  while (entry != nullptr && entry->height > height) entry = chain.entry(entry->header.parent);
  return entry;
}

// Whether the tip stands where a stopped switch in stages can have left it: on the route
// between the record's two ends, at or above the height where their branches meet. A record
// that fails this was not left by a switch from where the chain stands (a release that could
// not read it has moved the chain on since) and is not carried on.
bool stands_on_route(const Chain& chain, const StagedSwitch& record) {
  const IndexEntry* a = chain.entry(record.target);
  const IndexEntry* b = chain.entry(record.route->from);
  const IndexEntry* tip = chain.entry(chain.tip_id());
  if (a == nullptr || b == nullptr || tip == nullptr || a->invalid) return false;
  const IndexEntry* low_a = ancestor_at(chain, record.target, std::min(a->height, b->height));
  const IndexEntry* low_b = ancestor_at(chain, record.route->from, std::min(a->height, b->height));
  while (low_a != nullptr && low_b != nullptr && low_a != low_b) {
    low_a = chain.entry(low_a->header.parent);
    low_b = chain.entry(low_b->header.parent);
  }
  if (low_a == nullptr || low_b == nullptr || tip->height < low_a->height) return false;
  for (const Hash256& end : {record.target, record.route->from}) {
    if (ancestor_at(chain, end, tip->height) == tip) return true;
  }
  return false;
}

}  // namespace

Result<std::optional<TipPlan>, ChainError> choose_tip(Chain& chain, const Hash256& candidate) {
  TipChoice choice = QMAR_TRY(choose(chain, candidate, Staging::whole_plan));
  return std::move(choice.plan);
}

Result<std::optional<TipChange>, ChainError> choose_and_commit_tip(Chain& chain, const Hash256& candidate) {
  // A switch in stages stopped part-way (by a kill, or a failed store) goes on by the route
  // it stored, as it would have gone on uninterrupted: tip choice from the part-way tip
  // would take the target there even where the test against the tip it started from loses.
  // A record of the 32-byte form names no route, and the target is offered as any other.
  if (chain.staged_switch && chain.staged_switch->route && chain.staged_switch->target == candidate &&
      candidate != chain.tip_id() && stands_on_route(chain, *chain.staged_switch)) {
    const StagedSwitch record = *chain.staged_switch;
    return switch_in_stages(chain, record, StagedChange{});
  }
  TipChoice choice = QMAR_TRY(choose(chain, candidate, Staging::in_stages));
  if (choice.staged) {
    const StagedSwitch record{candidate, StagedSwitch::Route{chain.tip_id(), false, *choice.staged}};
    return switch_in_stages(chain, record, StagedChange{});
  }
  if (!choice.plan) return std::optional<TipChange>{};
  return std::optional<TipChange>{QMAR_TRY(commit_state_changes(chain, std::move(*choice.plan)))};
}

Result<TipChange, ChainError> choose_conflicting_final(Chain& chain, const Hash256& id) {
  QMAR_CHECK(check_conflicting_final_choice(chain, id));
  TipPlan plan = QMAR_TRY(planned_switch(chain, id));
  std::uint64_t chosen_final = 0;
  if (auto it = plan.overlay.finality_records.find(plan.tip); it != plan.overlay.finality_records.end())
    chosen_final = it->second->state.finalized.epoch;
  for (StoreOp& op : conflicting_final_ops(chosen_final)) plan.ops.push_back(std::move(op));

  // The commit only ever raises the final epoch; the chosen branch's may be lower than the
  // one this node held, so the commit starts from none and the old value comes back when it
  // fails.
  const std::uint64_t held_final = chain.final_epoch;
  chain.final_epoch = 0;
  auto change = commit_state_changes(chain, std::move(plan));
  if (!change.ok()) {
    chain.final_epoch = held_final;
    return Err{std::move(change).error()};
  }
  finish_conflicting_final(chain, chosen_final);
  return std::move(change).value();
}

}  // namespace qmar::chain
