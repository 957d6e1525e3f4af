/*
 * Takes a snapshot of the next block's finality view, judges evidence items against it, and hands
 * a connected block's votes to the attestation pool. read_evidence_context comes first, under the
 * chain lock; the verdict functions then need nothing but its shared, constant snapshots. An item
 * is tried by running process_evidence on a throwaway copy of the state, and the resulting burns
 * are summed per key.
 */
#include "node/finality_pools/chain_views.h"

#include <algorithm>

#include "common/arith.h"
#include "consensus/evidence_check.h"
#include "consensus/genesis.h"
#include "node/chain/block_state.h"
#include "node/chain/chain_finality.h"

namespace qmar::finality_pools {

KeyPredicate EvidenceContext::in_epoch_set() const {
  // The lambda holds its own reference to the set, so the predicate stays usable after the context
  // is gone.
  return [keys = epoch_keys](const BlsKey48& k) { return keys != nullptr && keys->contains(k); };
}

RelevanceBound relevance_bound(const FinalityState& state) {
  if (!state.activation_epoch) return std::nullopt;
  // Activation epoch 7 gives the bound 6; 0 stays 0, as the unsigned subtraction would wrap.
  return *state.activation_epoch == 0 ? 0 : *state.activation_epoch - 1;
}

EvidenceContextRead read_evidence_context(chain::Chain& chain) {
  EvidenceContextRead out;
  EvidenceContext& c = out.context;
  c.tip = chain.tip_id();
  c.next_height = chain.tip_height() + 1;
  c.domain = ffg_domain(chain.network(), chain.active.front());
  // Set before the steps that can fail, so that an early return still leaves a non-null, empty
  // set. State and bound are assigned after both reads succeed, so a failed key read leaves
  // neither.
  c.epoch_keys = std::make_shared<const std::set<BlsKey48>>();
  auto state = chain::next_finality_state(chain);
  if (!state.ok()) {
    out.error = state.error();
    return out;
  }
  auto keys = chain::epoch_finality_key_set(chain);
  if (!keys.ok()) {
    out.error = keys.error();
    return out;
  }
  c.next_state = *state;
  c.bound = relevance_bound(**state);
  if (*keys) c.epoch_keys = *keys;
  return out;
}

EvidenceVerdict judge_evidence(const EvidenceContext& context, const NetworkParams& params, const Evidence& item) {
  const std::vector<BlsKey48> keys = common_keys(item);
  const KeyPredicate in_set = context.in_epoch_set();
  if (std::none_of(keys.begin(), keys.end(), in_set)) return EvidenceVerdict::outside_epoch();
  return recheck_evidence(context, params, item);
}

namespace {

// The burned stake of each key, from the state the burns were made on.
std::map<BlsKey48, std::uint64_t> burns_per_key(const FinalityState& before, const std::vector<BurnEntry>& burns) {
  std::map<BlsKey48, std::uint64_t> per_key;
  for (const BurnEntry& burn : burns) {
    const BlsKey48* key = nullptr;
    if (const FinalityStake* stake = before.stakes.get(burn.outpoint)) {
      key = &stake->finality_key;
    } else if (const UnbondingEntry* entry = before.unbonding.get(burn.outpoint)) {
      key = &entry->finality_key;
    }
    // A burn whose outpoint is neither staked nor unbonding in that state adds nothing. Burns of
    // 30 and 20 under one key sum to 50.
    if (!key) continue;
    std::uint64_t& sum = per_key[*key];
    sum = saturating_add(sum, burn.amount);
  }
  return per_key;
}

// Judged without the proofs of keys proven since the item was made, as a template carries
// it: a deposit confirmed under such a key does not save the others' stakes.
Result<std::vector<BurnEntry>, BlockError> burn_on_copy(const EvidenceContext& context, const NetworkParams& params,
                                                        const Evidence& item) {
  // The snapshot is shared and must stay unchanged, so the trial works on a copy. next_state is
  // dereferenced here, so callers test it for null first.
  FinalityState copy = *context.next_state;
  return process_evidence(copy, params, context.domain, context.next_height, without_proven_proofs(item, copy),
                          FinalityExtras{}, /*check_signatures=*/true);
}

}  // namespace

PeerEvidenceJudgement judge_peer_evidence(const EvidenceContext& context, const NetworkParams& params,
                                          const Evidence& item) {
  PeerEvidenceJudgement out;
  const KeyPredicate in_set = context.in_epoch_set();
  const std::vector<BlsKey48> keys = common_keys(item);
  // An item stopped here is ignored even if it is also malformed, so its sender gets no error.
  if (std::none_of(keys.begin(), keys.end(), in_set) || !is_relevant(context.bound, min_target_epoch(item)) ||
      !context.next_state)
    return out;
  const Evidence one[] = {item};
  if (!check_finality_data({}, one, 0, params).ok()) {
    out.kind = PeerEvidenceJudgement::Kind::Malformed;
    out.error = MALFORMED_EVIDENCE;
    return out;
  }
  auto burns = burn_on_copy(context, params, item);
  if (!burns.ok()) {
    out.kind = PeerEvidenceJudgement::Kind::Refused;
    const std::string& reason = burns.error().reason;
    // The texts are compared exactly: rewording one of these reasons where it is produced would
    // leave `error` empty and the sender unblamed.
    if (reason == "evidence signature" || reason == "evidence inline proof" ||
        reason == "evidence names an invalid key")
      out.error = reason;
    return out;
  }
  out.kind = PeerEvidenceJudgement::Kind::Burns;
  out.verdict = EvidenceVerdict::burning(burns_per_key(*context.next_state, *burns));
  return out;
}

bool signer_is_pooled(const AttestationPool& pool, const Attestation& attestation, std::uint64_t signer_index) {
  // The key must be built as in insert_attestation. Using find keeps the look from creating an
  // empty group.
  auto it = pool.groups.find(GroupKey{attestation.vote.target_epoch, attestation.slot_index, attestation.vote});
  return it != pool.groups.end() && it->second.signers.contains(signer_index);
}

EvidenceVerdict recheck_evidence(const EvidenceContext& context, const NetworkParams& params, const Evidence& item) {
  // A missing state says nothing about the item itself, hence no rejection.
  if (!context.next_state) return EvidenceVerdict::unchecked();
  const Evidence one[] = {item};
  if (!check_finality_data({}, one, 0, params).ok()) return EvidenceVerdict::rejected();
  if (!is_relevant(context.bound, min_target_epoch(item))) return EvidenceVerdict::rejected();
  auto burns = burn_on_copy(context, params, item);
  if (!burns.ok()) return EvidenceVerdict::rejected();
  return EvidenceVerdict::burning(burns_per_key(*context.next_state, *burns));
}

void take_block_votes(AttestationPool& pool, const Hash256& block, std::span<const SignedFinalityVote> votes) {
  // The two passes touch separate parts of the pool, the signatures and the per-key votes. A key
  // listed twice for one vote has nothing left to set aside the second time.
  for (const SignedFinalityVote& v : votes)
    for (const BlsKey48& key : v.keys) set_aside_covered_attestations(pool, block, key, v.vote);
  for (const SignedFinalityVote& v : votes)
    for (const BlsKey48& key : v.keys) file_vote_by_key(pool, key, v.vote);
}

}  // namespace qmar::finality_pools
