/*
 * Judges an evidence item against the finality state and burns what the keys named in both votes
 * still hold. process_evidence first runs checks that only read the state, then burns stakes and
 * unbonding entries and adds their amounts to burned_total. It returns a list of BurnEntry, the
 * form in which revert_cancelled_parent takes a cancelled parent's burns; the same_block flag
 * there decides which amounts come back off the total. The signature work that needs no state can
 * run beforehand through check_evidence_signatures, and known_good then avoids repeating it.
 */
#include "consensus/evidence_check.h"

#include <algorithm>
#include <map>
#include <set>

#include "common/amount.h"
#include "common/arith.h"
#include "common/bls.h"
#include "consensus/stake_changes_ffg.h"

namespace qmar {

namespace {

BlockError fail(const char* text) { return BlockError::bad_finality_data(text); }

// A stake in another status, such as Exited, counts as holding nothing, which keeps a burned stake
// from being counted a second time.
bool holds_value(FinalityStakeStatus s) {
  return s == FinalityStakeStatus::Deposited || s == FinalityStakeStatus::Queued || s == FinalityStakeStatus::Active;
}

std::vector<KeyRef> sorted_unique(std::vector<KeyRef> keys) {
  // Compares the keys and not their addresses, so equal keys from different places in the evidence
  // merge. std::unique only drops equal neighbours, hence the sort before it.
  auto less = [](const KeyRef& a, const KeyRef& b) { return a.get() < b.get(); };
  auto same = [](const KeyRef& a, const KeyRef& b) { return a.get() == b.get(); };
  std::sort(keys.begin(), keys.end(), less);
  keys.erase(std::unique(keys.begin(), keys.end(), same), keys.end());
  return keys;
}

bool contains_key(const std::vector<KeyRef>& sorted, const BlsKey48& key) {
  // The list must be in the ascending order sorted_unique gives. lower_bound finds the first key
  // not less than the wanted one, which may be the end or a larger key, hence both tests after it.
  auto it = std::lower_bound(sorted.begin(), sorted.end(), key,
                             [](const KeyRef& a, const BlsKey48& k) { return a.get() < k; });
  return it != sorted.end() && it->get() == key;
}

bool burn_stake(FinalityState& state, const OutPoint& op, std::uint64_t epoch, Amount& amount) {
  FinalityStake* stake = state.stakes.get_mut(op);
  if (!stake) return false;
  // Read before the status is overwritten. Callers add the amount to the total only when this is
  // true, though the stake is marked Exited either way.
  const bool had_value = holds_value(stake->status);
  // The exit epoch is only brought forward, never put back: at epoch 10, an exit epoch of 50
  // becomes 12 and one of 11 stays 11.
  stake->exit_epoch = std::min(stake->exit_epoch, saturating_add(epoch, 2));
  stake->status = FinalityStakeStatus::Exited;
  amount = stake->amount;
  return had_value;
}

// The inline proofs of possession, then both votes' aggregate signatures.
Status<BlockError> check_proofs_and_vote_signatures(const Evidence& evidence, const FfgDomain& domain) {
  for (const InlineProof& p : evidence.proofs)
    if (!bls_public_key_valid(p.key) || !bls_signature_valid(p.proof) || !bls_pop_verify(p.key, p.proof))
      return Err{fail("evidence inline proof")};
  for (const SignedFinalityVote* v : {&evidence.first, &evidence.second}) {
    const Hash256 digest = finality_vote_digest(domain, v->vote);
    // All keys of a vote sign the same digest, and this form of aggregate check is sound only if
    // each key has a proof of possession. The rule that every named key has one is enforced in
    // process_evidence.
    if (!bls_fast_aggregate_verify(v->keys, digest.span(), v->signature)) return Err{fail("evidence signature")};
  }
  return {};
}

}  // namespace

std::vector<KeyRef> collect_key_ref_set(const Evidence& evidence) {
  std::vector<KeyRef> keys;
  // Must bind by reference: a copy would leave the KeyRef pointing at a loop variable that is
  // gone.
  for (const auto& k : evidence.first.keys) keys.emplace_back(k);
  for (const auto& k : evidence.second.keys) keys.emplace_back(k);
  return sorted_unique(std::move(keys));
}

std::vector<KeyRef> collect_record_key_set(const Evidence& evidence) {
  std::vector<KeyRef> keys;
  for (const auto& p : evidence.proofs) keys.emplace_back(p.key);
  return sorted_unique(std::move(keys));
}

Status<BlockError> check_evidence_signatures(const Evidence& evidence, const FfgDomain& domain) {
  for (const KeyRef& k : collect_key_ref_set(evidence))
    if (!bls_public_key_valid(k.get())) return Err{fail("evidence names an invalid key")};
  return check_proofs_and_vote_signatures(evidence, domain);
}

Result<std::vector<BurnEntry>, BlockError> process_evidence(FinalityState& state, const NetworkParams& params,
                                                            const FfgDomain& domain, std::uint64_t height,
                                                            const Evidence& evidence, const FinalityExtras& extras,
                                                            bool check_signatures) {
  return process_evidence(state, params, domain, height, evidence, extras,
                          check_signatures ? EvidenceSignatures::check : EvidenceSignatures::skip);
}

Evidence without_proven_proofs(Evidence evidence, const FinalityState& state) {
  // Only the proofs shrink. process_evidence accepts the keys concerned through proven_keys
  // instead.
  std::erase_if(evidence.proofs, [&](const InlineProof& p) { return state.proven_keys.contains(p.key); });
  return evidence;
}

Result<std::vector<BurnEntry>, BlockError> process_evidence(FinalityState& state, const NetworkParams& params,
                                                            const FfgDomain& domain, std::uint64_t height,
                                                            const Evidence& evidence, const FinalityExtras& extras,
                                                            EvidenceSignatures signatures) {
  const bool check_signatures = signatures == EvidenceSignatures::check;
  // 1, 2. Finality has switched on, and counted the votes' epochs.
  if (!state.activation_epoch) return Err{fail("evidence before finality has switched on")};
  // An activation epoch of 5 gives a floor of 4. Zero stays zero, because subtracting one would
  // wrap to a huge unsigned number and refuse nearly every vote.
  const std::uint64_t floor_epoch = *state.activation_epoch == 0 ? 0 : *state.activation_epoch - 1;
  // Testing the smaller target makes both votes meet the floor: targets 3 and 7 fail against a
  // floor of 4.
  if (std::min(evidence.first.vote.target_epoch, evidence.second.vote.target_epoch) < floor_epoch)
    return Err{fail("evidence for votes finality never counted")};

  // 3. Keys, proofs of possession and signatures. A known-good item has passed the checks
  // that need no state (check_evidence_signatures), which are the only ones it skips: its
  // first failure here is the one the full step would give.
  if (signatures != EvidenceSignatures::skip) {
    const std::vector<KeyRef> named = collect_key_ref_set(evidence);
    if (check_signatures)
      for (const KeyRef& k : named)
        if (!bls_public_key_valid(k.get())) return Err{fail("evidence names an invalid key")};
    for (const InlineProof& p : evidence.proofs)
      if (state.proven_keys.contains(p.key)) return Err{fail("an inline proof for a proven key")};
    const std::vector<KeyRef> proof_keys = collect_record_key_set(evidence);
    for (const KeyRef& k : named)
      if (!state.proven_keys.contains(k.get()) && !contains_key(proof_keys, k.get()))
        return Err{fail("evidence names a key with no proof of possession")};
    if (check_signatures) QMAR_TRY(check_proofs_and_vote_signatures(evidence, domain));
  }

  // 4. The shared keys (of `first`, in its order, that `second` also names) and the epoch.
  std::vector<BlsKey48> second_keys(evidence.second.keys.begin(), evidence.second.keys.end());
  std::sort(second_keys.begin(), second_keys.end());
  std::vector<BlsKey48> shared;
  // With first naming C, A, C, B and second naming B, C, shared becomes C, B. This order carries
  // through to the burns and the returned list.
  for (const BlsKey48& k : evidence.first.keys)
    if (std::binary_search(second_keys.begin(), second_keys.end(), k) &&
        std::find(shared.begin(), shared.end(), k) == shared.end())
      shared.push_back(k);
  const std::uint64_t epoch = height / params.finality_epoch_blocks;

  // The stakes and the not yet withdrawable unbonding entries of the shared keys, found in
  // one pass over each map (outpoint order kept per key).
  std::map<BlsKey48, std::vector<OutPoint>> stakes_by_key, unbonding_by_key;
  std::map<BlsKey48, bool> holds;  // a stake that still holds value, or a burnable entry
  for (const BlsKey48& k : shared) {
    // Every shared key gets an empty entry, so find() in the passes below doubles as the test for
    // a shared key.
    stakes_by_key[k];
    unbonding_by_key[k];
    holds[k] = false;
  }
  for (const auto& [op, stake] : state.stakes) {
    auto it = stakes_by_key.find(stake.finality_key);
    if (it == stakes_by_key.end()) continue;
    // Stakes without value are listed too, so burn_stake still updates them, but they don't make
    // the evidence burnable.
    it->second.push_back(op);
    if (holds_value(stake.status)) holds[stake.finality_key] = true;
  }
  for (const auto& [op, entry] : state.unbonding) {
    // At epoch 12 an entry withdrawable from 12 is out of reach, while one withdrawable from 13 is
    // burned.
    if (entry.withdrawable_epoch <= epoch) continue;
    auto it = unbonding_by_key.find(entry.finality_key);
    if (it == unbonding_by_key.end()) continue;
    it->second.push_back(op);
    holds[entry.finality_key] = true;
  }

  // 5. Something must be burnable.
  bool burnable = false;
  // Keys burned earlier don't count, so the same evidence applied again to the resulting state
  // fails here.
  for (const BlsKey48& key : shared)
    if (!state.burned_keys.contains(key) && holds[key]) {
      burnable = true;
      break;
    }
  if (!burnable) return Err{fail("evidence burns nothing")};

  // 6. Burn.
  const std::set<OutPoint> created_stakes(extras.created_stakes.begin(), extras.created_stakes.end());
  const std::set<OutPoint> created_unbonding(extras.created_unbonding.begin(), extras.created_unbonding.end());
  std::vector<BurnEntry> result;
  for (const BlsKey48& key : shared) {
    // Each shared key is marked, even one that holds nothing now. revert_cancelled_parent uses the
    // mark to burn a stake of that key that comes back.
    if (!state.burned_keys.insert(key)) continue;
    std::vector<BurnEntry> entries;
    for (const OutPoint& op : stakes_by_key[key]) {
      Amount amount = 0;
      if (burn_stake(state, op, epoch, amount)) entries.push_back(BurnEntry{op, amount, created_stakes.count(op) > 0});
    }
    for (const OutPoint& op : unbonding_by_key[key]) {
      // The outpoints were gathered before, so erasing doesn't disturb a running pass over the
      // map. The amount is copied out before the erase, after which this pointer must not be used.
      const UnbondingEntry* entry = state.unbonding.get(op);
      entries.push_back(BurnEntry{op, entry->amount, created_unbonding.count(op) > 0});
      state.unbonding.erase(op);
    }
    for (const BurnEntry& b : entries) {
      const std::optional<Amount> total = checked_add(state.burned_total, b.amount);
      if (!total) return Err{fail("burned total overflows")};
      state.burned_total = *total;
    }
    result.insert(result.end(), entries.begin(), entries.end());
  }
  return result;
}

Result<std::vector<BurnEntry>, BlockError> revert_cancelled_parent(FinalityState& state, const NetworkParams& params,
                                                                   std::uint64_t height,
                                                                   const FinalityExtras& parent_extras,
                                                                   std::span<const BurnEntry> parent_burns) {
  const std::uint64_t epoch = height / params.finality_epoch_blocks;
  std::vector<OutPoint> noted;
  noted.reserve(parent_extras.spent_stakes.size());
  for (const FinalityStake& s : parent_extras.spent_stakes) noted.push_back(s.outpoint);

  // Has to run before the last loop, which looks up the restored stakes in the state.
  revert_finality_extras(state, parent_extras);

  for (const BurnEntry& b : parent_burns) {
    // Only burns of what the parent itself created are taken back. From a total of 100, a
    // same-block burn of 30 and an older one of 20 leave 70.
    if (!b.same_block) continue;
    if (b.amount > state.burned_total) return Err{fail("burned total underflows")};
    state.burned_total -= b.amount;
  }

  std::vector<BurnEntry> result;
  for (const OutPoint& op : noted) {
    const FinalityStake* stake = state.stakes.get(op);
    // A noted stake that isn't in the state, or whose key isn't burned, is left alone.
    if (!stake || !state.burned_keys.contains(stake->finality_key)) continue;
    Amount amount = 0;
    if (burn_stake(state, op, epoch, amount)) {
      const std::optional<Amount> total = checked_add(state.burned_total, amount);
      if (!total) return Err{fail("burned total overflows")};
      state.burned_total = *total;
      // Flagged false, so passing this list on as parent_burns would leave these amounts in the
      // total.
      result.push_back(BurnEntry{op, amount, false});
    }
  }
  return result;
}

}  // namespace qmar
