/*
 * Rebuilds the finality state that a block's attestations or evidence must be judged against, and
 * answers questions about finality at the tip. Blocks on the active chain get their record from
 * finality_state_at, while side-branch blocks are replayed from the nearest known ancestor and
 * kept in chain.branch_state_cache. Both readers of a block's votes then pass through
 * attestation_context, which turns the parent's record into the state and committees of the
 * block's own height. A move onto a conflicting final checkpoint has a fixed order: check the
 * choice, write the returned operations with the switch's commit, then reset the chain's fields in
 * memory.
 */
#include "node/chain/chain_finality.h"

#include <algorithm>
#include <limits>

#include "common/bls.h"
#include "consensus/attestation_check.h"
#include "consensus/epoch.h"
#include "consensus/evidence_check.h"
#include "node/chain/chain_queries.h"
#include "node/chain/store_keys.h"

namespace qmar::chain {
namespace {

// The first active block is genesis, so votes are tied to both the network and its genesis block.
// The active chain must not be empty.
FfgDomain domain_of(const Chain& chain) { return ffg_domain(chain.network(), chain.active.front()); }

// A vote with choice 0 is a reject, and three of them cancel the parent: choices 0, 1, 0, 0 do,
// while 0, 1, 0 don't. Voters aren't compared here, so this relies on the votes as the block holds
// them.
bool cancels_its_parent(const Block& block) {
  std::size_t rejects = 0;
  for (const BlockVote& vote : block.votes) rejects += vote.choice == 0 ? 1 : 0;
  return rejects >= 3;
}

// An indexed block without stored data is reported as corruption, not as an ordinary miss, so
// callers look up the index entry first.
Result<Block, ChainError> stored_block(const Chain& chain, const Hash256& id) {
  auto block = QMAR_TRY(read_block(chain, id));
  if (!block) return Err{ChainError::corrupt(corrupt_text::BLOCK_HAS_NO_DATA)};
  return std::move(*block);
}

Result<SharedFinalityRecord, ChainError> tip_record(Chain& chain) {
  return finality_state_at(chain, chain.tip_id(), PendingBlockData{});
}

// The lookup holds a reference to `committees` and hands out pointers into it, so the map must
// outlive both. An unknown epoch or a slot past the end gives null.
CommitteeLookup lookup_in(const EpochCommittees& committees) {
  return [&committees](std::uint64_t epoch, std::uint32_t slot) -> const Committee* {
    auto it = committees.find(epoch);
    if (it == committees.end() || slot >= it->second->size()) return nullptr;
    return &(*it->second)[slot];
  };
}

// The attesters' keys ascending, or nothing when one repeats.
std::optional<std::vector<BlsKey48>> attester_keys(const FinalityState& state, const std::vector<std::uint32_t>& indices) {
  std::vector<BlsKey48> keys;
  keys.reserve(indices.size());
  for (std::uint32_t i : indices) {
    // An index outside the validator list also gives nothing, so the whole vote is dropped and no
    // shortened key list goes out with an aggregate signature that covers more signers.
    if (i >= state.validators.size()) return std::nullopt;
    keys.push_back(state.validators[i].finality_key);
  }
  // Sorting brings equal keys side by side, which is what lets adjacent_find see a repeat.
  std::sort(keys.begin(), keys.end());
  if (std::adjacent_find(keys.begin(), keys.end()) != keys.end()) return std::nullopt;
  return keys;
}

// The state a block's attestations were checked against: the parent's, with the cancelled
// parent's changes taken back and the epoch step, and its committees.
struct AttestationContext {
  FinalityState state;
  EpochCommittees committees;
};

Result<AttestationContext, ChainError> attestation_context(Chain& chain, const FinalityRecord& parent,
                                                           const Block& block, std::uint64_t height,
                                                           bool cancels_parent) {
  const NetworkParams& params = chain.network();
  // Works on a copy, because the parent's record is shared with the caches and must stay as it is.
  AttestationContext out{parent.state, {}};
  // The revert has to come before the epoch step; otherwise the boundary would be worked out from
  // changes that the cancelled parent made.
  if (cancels_parent) {
    auto burns = revert_cancelled_parent(out.state, params, height, parent.extras, parent.burns);
    if (!burns.ok()) return Err{ChainError::invalid(burns.error())};
  }
  // The branch view ends at the parent. Height must be at least 1 or the subtraction wraps, which
  // is why callers return early for height 0.
  const ChainBranchView branch(chain, block.header.parent, height - 1);
  const std::uint64_t length = params.finality_epoch_blocks;
  // Only the first block of an epoch takes this step: with 32 blocks per epoch, height 64 opens
  // epoch 2 and height 65 changes nothing. A length of 0 must be ruled out before the remainder is
  // taken.
  if (length != 0 && height % length == 0) process_epoch_boundary(out.state, params, height / length, branch);
  out.committees = get_epoch_committees(chain, out.state, height, branch);
  return out;
}

}  // namespace

// Walks from the block towards genesis until it meets a cached record or a block of the active
// chain, then applies the collected blocks on top of that record. Stored data that can't be read
// is an error, while a branch that breaks a finality rule is a normal result without a record.
Result<CandidateFinality, ChainError> cached_finality_state(Chain& chain, const Hash256& id) {
  struct Step {
    Hash256 id;
    std::uint64_t height;
  };
  std::vector<Step> path;
  SharedFinalityRecord record;
  Hash256 current = id;
  for (;;) {
    if ((record = finality_cache_find(chain.branch_state_cache, current))) break;
    const IndexEntry* entry = chain.entry(current);
    if (!entry) return Err{corrupt_index_gap()};
    // Here the branch meets the active chain, whose state needs no replay.
    if (is_on_active_chain(chain, current)) {
      record = QMAR_TRY(finality_state_at(chain, current, PendingBlockData{}));
      break;
    }
    path.push_back(Step{current, entry->height});
    current = entry->header.parent;
  }

  CandidateFinality out;
  // The path was collected child first, so it is replayed backwards. If C is asked for and B is
  // its parent on an active block A, the path is C, B and the replay runs B, then C.
  for (auto step = path.rbegin(); step != path.rend(); ++step) {
    const Block block = QMAR_TRY(stored_block(chain, step->id));
    // Neither `record` nor `refused` is set here, which is how a caller tells a cancelling block
    // from a refused one.
    if (cancels_its_parent(block)) return out;
    // This branch was never connected here: its attestations and evidence are checked in
    // full now, once, and only a record that passed is kept.
    auto applied = apply_block_to_finality_state(chain, *record, block, step->height, false, true, false);
    if (!applied.ok()) {
      // Only a broken rule is put down to the block; a store or index failure says nothing about
      // the branch and ends the call.
      if (applied.error().is(ChainError::Kind::Invalid)) {
        out.refused.emplace(step->id, applied.error());
        return out;
      }
      return Err{applied.error()};
    }
    record = std::make_shared<const FinalityRecord>(std::move(applied->record));
    // Each step is kept as soon as it passes, so a later call for a descendant can start there,
    // even when a later block of this path is refused.
    finality_cache_insert(chain.branch_state_cache, step->id, record);
  }
  out.record = std::move(record);
  return out;
}

Result<std::vector<SignedFinalityVote>, ChainError> block_finality_votes(Chain& chain, const Hash256& id,
                                                                         const PendingBlockData& pending) {
  const IndexEntry* entry = chain.entry(id);
  if (!entry) return Err{corrupt_index_gap()};
  const std::uint64_t height = entry->height;
  const Block block = QMAR_TRY(stored_block(chain, id));
  std::vector<SignedFinalityVote> out;
  // Genesis has no parent state to check against, and its height would wrap in `height - 1` below.
  if (height == 0 || block.attestations.empty()) return out;
  const SharedFinalityRecord parent = QMAR_TRY(finality_state_at(chain, block.header.parent, pending));
  // For a connected block the answer is read from its undo data instead of being counted again
  // from the votes.
  const bool cancels_parent = QMAR_TRY(read_undo_cancels_parent(chain, id, pending));
  const AttestationContext context = QMAR_TRY(attestation_context(chain, *parent, block, height, cancels_parent));
  const ChainBranchView branch(chain, block.header.parent, height - 1);
  const FfgDomain domain = domain_of(chain);
  const CommitteeLookup lookup = lookup_in(context.committees);
  for (const Attestation& a : block.attestations) {
    auto indices = validate_attestation(context.state, chain.network(), domain, height, a, branch, lookup, false);
    // The block is already connected, so an attestation that fails now fails the whole call.
    // block_attestation_candidates merely skips such a vote.
    if (!indices.ok()) return Err{ChainError::invalid(indices.error())};
    auto keys = attester_keys(context.state, *indices);
    if (!keys) continue;
    out.push_back(SignedFinalityVote{std::move(*keys), a.vote, a.signature});
  }
  return out;
}

Result<UnverifiedVotes, ChainError> block_attestation_candidates(Chain& chain, const Hash256& id) {
  const IndexEntry* entry = chain.entry(id);
  if (!entry) return Err{corrupt_index_gap()};
  const std::uint64_t height = entry->height;
  const Block block = QMAR_TRY(stored_block(chain, id));
  UnverifiedVotes out{domain_of(chain), {}};
  // A block that cancels its parent yields no votes, which is why the context below can be built
  // with `cancels_parent` false.
  if (height == 0 || block.attestations.empty() || cancels_its_parent(block)) return out;
  const CandidateFinality parent = QMAR_TRY(cached_finality_state(chain, block.header.parent));
  if (!parent.record) return out;
  const AttestationContext context = QMAR_TRY(attestation_context(chain, *parent.record, block, height, false));
  // The proofs of possession are looked up at the tip, not on the side branch the votes come from.
  const SharedFinalityRecord tip = QMAR_TRY(tip_record(chain));
  const ChainBranchView branch(chain, block.header.parent, height - 1);
  const NetworkParams& params = chain.network();
  const CommitteeLookup lookup = lookup_in(context.committees);
  for (const Attestation& a : block.attestations) {
    auto indices = validate_attestation(context.state, params, out.domain, height, a, branch, lookup, false);
    if (!indices.ok()) continue;
    auto keys = attester_keys(context.state, *indices);
    // A vote of exactly max_evidence_keys keys is kept; one more key and it is dropped whole.
    if (!keys || keys->empty() || keys->size() > params.max_evidence_keys) continue;
    // Fast aggregate verification means something only for keys whose possession has been proven,
    // so a single unproven key rules out the vote.
    if (!std::all_of(keys->begin(), keys->end(), [&](const BlsKey48& k) { return tip->state.proven_keys.contains(k); }))
      continue;
    out.votes.push_back(SignedFinalityVote{std::move(*keys), a.vote, a.signature});
  }
  return out;
}

// Reads nothing from the chain: the candidates carry their own domain and keys. Votes that fail
// are dropped without an error, and the rest keep their order.
std::vector<SignedFinalityVote> keep_verified_votes(UnverifiedVotes candidates) {
  std::vector<SignedFinalityVote> out;
  out.reserve(candidates.votes.size());
  for (SignedFinalityVote& v : candidates.votes) {
    const Hash256 message = finality_vote_digest(candidates.domain, v.vote);
    if (bls_fast_aggregate_verify(v.keys, message.span(), v.signature)) out.push_back(std::move(v));
  }
  return out;
}

// Runs both steps in one call, so the signatures are verified while the caller still holds the
// chain lock.
Result<std::vector<SignedFinalityVote>, ChainError> check_block_attestations(Chain& chain, const Hash256& id) {
  return keep_verified_votes(QMAR_TRY(block_attestation_candidates(chain, id)));
}

Result<std::vector<AttesterCheck>, ChainError> check_attestation(Chain& chain, const Attestation& attestation,
                                                                 bool check_signatures) {
  const NetworkParams& params = chain.network();
  const std::shared_ptr<const FinalityState> next = QMAR_TRY(next_finality_state(chain));
  // The attestation is judged as if carried by the next block, so the height is one past the tip
  // while the branch view still ends at the tip.
  const std::uint64_t height = chain.tip_height() + 1;
  const ChainBranchView branch(chain, chain.tip_id(), chain.tip_height());
  const EpochCommittees committees = get_epoch_committees(chain, *next, height, branch);
  auto indices = validate_attestation(*next, params, domain_of(chain), height, attestation, branch,
                                      lookup_in(committees), check_signatures);
  if (!indices.ok()) return Err{ChainError::invalid(indices.error())};
  const std::uint64_t length = params.finality_epoch_blocks;
  // With 32 blocks per epoch and the tip at 69, the next height 70 lies in epoch 2: a vote for
  // target 2 reads the current flag, another target the previous one.
  const std::uint8_t bit =
      length != 0 && attestation.vote.target_epoch == height / length ? ATTESTED_CURRENT_MASK : ATTESTED_PREVIOUS_MASK;
  std::vector<AttesterCheck> out;
  for (std::uint32_t i : *indices) {
    if (i >= next->validators.size()) continue;
    const ValidatorRecord& v = next->validators[i];
    out.push_back(AttesterCheck{v.finality_key, (v.flags & bit) != 0});
  }
  return out;
}

// Tries the candidates in order, each against the state left by those already chosen, so that the
// chosen items also hold together in one block.
Result<EvidenceChoice, ChainError> pick_block_evidence(Chain& chain, const std::vector<Evidence>& candidates,
                                                       bool signatures_checked) {
  const EvidenceSignatures signatures = signatures_checked ? EvidenceSignatures::known_good : EvidenceSignatures::check;
  const NetworkParams& params = chain.network();
  const std::shared_ptr<const FinalityState> base = QMAR_TRY(next_finality_state(chain));
  const std::uint64_t height = chain.tip_height() + 1;
  const FfgDomain domain = domain_of(chain);
  // Stays empty until a first item is accepted; until then the shared base state is read without
  // being changed.
  std::optional<FinalityState> working;
  FinalityExtras extras;
  EvidenceChoice out;
  for (const Evidence& item : candidates) {
    // Candidates after this point land in neither list: they weren't examined, so they must not be
    // reported as refused.
    if (out.carry.size() >= params.max_block_evidence) break;
    const FinalityState& current = working ? *working : *base;
    const Evidence one[] = {item};
    // Each item is checked alone, so one malformed item can't bring down the others.
    if (!check_finality_data({}, one, 0, params).ok()) {
      out.refused.push_back(item);
      continue;
    }
    const std::set<BlsKey48> second(item.second.keys.begin(), item.second.keys.end());
    // Evidence needs a key that signed both votes and isn't burned yet. With A, B, C in the first
    // and B, C, D in the second, B and C count; if B is already burned, C still suffices.
    const bool names_live_key = std::any_of(item.first.keys.begin(), item.first.keys.end(), [&](const BlsKey48& k) {
      return second.contains(k) && !current.burned_keys.contains(k);
    });
    if (!names_live_key) {
      out.refused.push_back(item);
      continue;
    }
    // Carried without the proofs of keys proven since it was made: the chain refuses those.
    Evidence carried = without_proven_proofs(item, current);
    // The trial runs on copies, so a failure part way leaves `working` and `extras` as the last
    // accepted item left them.
    FinalityState copy = current;
    FinalityExtras trial = extras;
    auto burns = process_evidence(copy, params, domain, height, carried, trial, signatures);
    if (!burns.ok()) {
      out.refused.push_back(item);
      continue;
    }
    working = std::move(copy);
    extras = std::move(trial);
    // The trimmed form is carried, whereas `refused` holds items exactly as they were passed in.
    out.carry.push_back(std::move(carried));
  }
  return out;
}

Status<ChainError> check_conflicting_final_choice(const Chain& chain, const Hash256& id) {
  if (!chain.conflict) return Err{ChainError::refused("there is no conflicting final checkpoint to choose")};
  const IndexEntry* entry = chain.entry(id);
  if (!entry) return Err{ChainError::orphan()};
  if (entry->invalid) return Err{ChainError::known_invalid()};
  if (is_on_active_chain(chain, id)) return Err{ChainError::refused("that block is on this node's chain")};
  const std::uint64_t length = chain.network().finality_epoch_blocks;
  const std::uint64_t epoch = chain.conflict->conflict_epoch;
  // The checkpoint's height, such as 160 for epoch 5 with 32 blocks per epoch. An overflowing
  // product is held at the maximum, since a wrapped one could match a low height.
  const std::uint64_t target = length != 0 && epoch > std::numeric_limits<std::uint64_t>::max() / length
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : epoch * length;
  // Follows parents down to the target height and accepts only if the block there is the
  // conflicting one. That block itself may be chosen; one below it can't be.
  Hash256 current = id;
  for (;;) {
    const IndexEntry* e = chain.entry(current);
    if (!e || e->height < target) break;
    if (e->height == target) {
      if (current == chain.conflict->conflict_block) return {};
      break;
    }
    current = e->header.parent;
  }
  return Err{ChainError::refused("that block isn't on the branch with the conflicting final checkpoint")};
}

// load_chain_state reads both keys at the next start, so they belong in one commit: either one
// alone would bring back a conflict or a final epoch that doesn't fit the tip.
std::vector<StoreOp> conflicting_final_ops(std::uint64_t final_epoch) {
  return {delete_op(ColumnFamily::meta, text_key(meta_key::FFG_CONFLICT)),
          put_op(ColumnFamily::meta, text_key(meta_key::FFG_FINAL), encode_final_epoch(final_epoch))};
}

// Call this only once the commit has succeeded. The caches go too, since they were filled before
// the move; epoch_keys, for one, is matched by tip id alone and wouldn't notice a new final epoch.
void finish_conflicting_final(Chain& chain, std::uint64_t final_epoch) {
  chain.final_epoch = final_epoch;
  chain.conflict.reset();
  chain.conflict_branch.reset();
  chain.checked_blocks.clear();
  chain.state_cache = FinalityStateCache{};
  chain.branch_state_cache = FinalityStateCache{};
  chain.next_state.reset();
  chain.epoch_keys.reset();
}

Result<std::uint64_t, ChainError> finalized_height(Chain& chain) {
  const SharedFinalityRecord tip = QMAR_TRY(tip_record(chain));
  // The larger epoch wins, so a tip record that lags can't lower the answer: 7 held by the chain
  // and 6 at the tip give height 224 with 32 blocks per epoch.
  const std::uint64_t epoch = std::max(chain.final_epoch, tip->state.finalized.epoch);
  const std::uint64_t length = chain.network().finality_epoch_blocks;
  if (length != 0 && epoch > std::numeric_limits<std::uint64_t>::max() / length)
    return std::numeric_limits<std::uint64_t>::max();
  return epoch * length;
}

Result<std::uint64_t, ChainError> tip_justified_epoch(Chain& chain) {
  const SharedFinalityRecord tip = QMAR_TRY(tip_record(chain));
  return tip->state.current_justified.epoch;
}

Result<std::uint64_t, ChainError> justification_at_tip(Chain& chain) {
  const SharedFinalityRecord tip = QMAR_TRY(tip_record(chain));
  const std::uint64_t length = chain.network().finality_epoch_blocks;
  // The epoch after the tip's own: height 70 with 32 blocks per epoch gives 3. The tip's record is
  // read, not changed.
  const std::uint64_t epoch = length == 0 ? 1 : chain.tip_height() / length + 1;
  const ChainBranchView branch(chain, chain.tip_id(), chain.tip_height());
  return justify_epoch(tip->state, chain.network(), epoch, branch).checkpoint.epoch;
}

Result<std::shared_ptr<const std::set<BlsKey48>>, ChainError> epoch_finality_key_set(Chain& chain) {
  const Hash256 tip = chain.tip_id();
  // The set is reused while the tip stays the same. Callers share ownership, so a set they hold
  // outlives a reset of the cache.
  if (chain.epoch_keys && chain.epoch_keys->first == tip) return chain.epoch_keys->second;
  const std::shared_ptr<const FinalityState> next = QMAR_TRY(next_finality_state(chain));
  // The same set is_epoch_finality_key keeps under this cache: evidence is refused until
  // finality has switched on, so no key is punishable before.
  auto keys =
      std::make_shared<const std::set<BlsKey48>>(punishable_keys_if_on(*next, chain.network(), chain.active.size()));
  chain.epoch_keys.emplace(tip, keys);
  return std::shared_ptr<const std::set<BlsKey48>>(keys);
}

Result<std::set<BlsKey48>, ChainError> burned_keys_at(Chain& chain, const Hash256& id) {
  const SharedFinalityRecord record = QMAR_TRY(finality_state_at(chain, id, PendingBlockData{}));
  std::set<BlsKey48> out;
  for (const BlsKey48& key : record->state.burned_keys) out.insert(key);
  return out;
}

// Returns a copy the caller may change without touching the shared record.
Result<FinalityState, ChainError> tip_finality_state(Chain& chain) {
  const SharedFinalityRecord tip = QMAR_TRY(tip_record(chain));
  return tip->state;
}

Result<bool, ChainError> is_finality_key_burned(Chain& chain, const BlsKey48& key) {
  const SharedFinalityRecord tip = QMAR_TRY(tip_record(chain));
  return tip->state.burned_keys.contains(key);
}

Result<std::uint64_t, ChainError> tip_safe_offline_blocks(Chain& chain) {
  const SharedFinalityRecord tip = QMAR_TRY(tip_record(chain));
  return safe_offline_blocks(tip->state, chain.network(), chain.tip_height());
}

Result<bool, ChainError> is_unlock_finished(Chain& chain, const OutPoint& outpoint) {
  const SharedFinalityRecord tip = QMAR_TRY(tip_record(chain));
  const std::uint64_t length = chain.network().finality_epoch_blocks;
  // The epoch of the next block, not of the tip: at tip 63 with 32 blocks per epoch this is
  // already 2.
  const std::uint64_t epoch = length == 0 ? 0 : (chain.tip_height() + 1) / length;
  // An outpoint that isn't unbonding counts as finished, so true doesn't show that it was ever
  // unbonding.
  if (!tip->state.unbonding.contains(outpoint)) return true;
  return is_withdrawable(tip->state, outpoint, epoch);
}

// An unknown key, a missing committee or a slot still ahead gives an empty result, not an error.
Result<std::optional<AttestationDuty>, ChainError> attestation_duty(Chain& chain, const BlsKey48& key) {
  const SharedFinalityRecord tip = QMAR_TRY(tip_record(chain));
  const FinalityState& state = tip->state;
  const auto index = validator_index_of(state, key);
  if (!index) return std::optional<AttestationDuty>();
  const NetworkParams& params = chain.network();
  const std::uint64_t length = params.finality_epoch_blocks;
  if (length == 0) return std::optional<AttestationDuty>();
  const std::uint64_t height = chain.tip_height();
  const std::uint64_t epoch = height / length;
  const ChainBranchView branch(chain, chain.tip_id(), height);
  const EpochCommittees committees = get_epoch_committees(chain, state, height, branch);
  auto it = committees.find(epoch);
  if (it == committees.end()) return std::optional<AttestationDuty>();
  for (std::uint32_t slot = 0; slot < it->second->size(); ++slot) {
    const Committee& committee = (*it->second)[slot];
    auto at = std::find(committee.begin(), committee.end(), *index);
    if (at == committee.end()) continue;
    AttestationDuty duty;
    duty.slot = slot;
    duty.position = static_cast<std::uint32_t>(at - committee.begin());
    duty.committee_size = committee.size();
    // With 32 blocks per epoch, epoch 2, an offset of 4 and slot 3, the duty falls due at height
    // 71; until the tip gets there no duty is returned.
    duty.slot_height = epoch * length + params.committee_slot_offset + slot;
    if (height < duty.slot_height) return std::optional<AttestationDuty>();
    // The vote's target is this branch's block at the epoch's first height.
    const auto target = branch.branch_ancestor_id(epoch * length);
    if (!target) return std::optional<AttestationDuty>();
    duty.target_hash = *target;
    duty.source = state.current_justified;
    duty.target_epoch = epoch;
    return std::optional<AttestationDuty>(duty);
  }
  return std::optional<AttestationDuty>();
}

}  // namespace qmar::chain
