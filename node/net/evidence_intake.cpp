/*
 * Takes an evidence item from the cheap tests to the costly ones, then pools and relays it. Under
 * the chain lock it filters the item and gathers what it needs into an EvidenceContext; the
 * permit, the signature checks and the relay run after that lock is released. The burns are worked
 * out on a copy of the next finality state and summed per key, which forms the verdict handed to
 * the pool. An item is relayed only if the pool kept it.
 */
#include "node/net/evidence_intake.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <vector>

#include "common/arith.h"
#include "consensus/evidence_check.h"
#include "node/chain/block_state.h"
#include "node/chain/chain_finality.h"
#include "node/finality_pools/chain_views.h"
#include "node/net/relay.h"

namespace qmar {

namespace {

// The refusals of the evidence rules that only a forged or broken item gets; the others
// (nothing to burn, a key without proof, ...) can befall an honest relayer.
constexpr std::string_view COUNTED_TEXTS[] = {"evidence names an invalid key", "evidence signature",
                                              "evidence inline proof"};

EvidenceRefusal invalid(std::string text) { return EvidenceRefusal{EvidenceRefusalKind::Invalid, std::move(text)}; }

}  // namespace

Result<bool, EvidenceRefusal> accept_evidence(Node& node, const Evidence& offered,
                                              std::optional<std::uint64_t> origin, const IntakePermit& permit) {
  finality_pools::EvidenceContext context;
  Evidence evidence = offered;
  {
    MutexLock lock(node.chain_mutex);
    chain::Chain& chain = node.chain;
    // Sorted because the binary search below needs order, whatever order the item lists its keys
    // in.
    std::vector<BlsKey48> second(evidence.second.keys.begin(), evidence.second.keys.end());
    std::sort(second.begin(), second.end());
    bool decides = false;
    for (const BlsKey48& key : evidence.first.keys) {
      if (!std::binary_search(second.begin(), second.end(), key)) continue;
      // A failed lookup counts as a key outside the epoch, so it can lead to a skip but not to a
      // ChainFailure.
      auto in_epoch = chain::is_epoch_finality_key(chain, key);
      if (in_epoch.ok() && *in_epoch) {
        decides = true;
        break;
      }
    }
    if (!decides) return false;

    auto state = chain::next_finality_state(chain);
    if (!state.ok()) return Err{EvidenceRefusal{EvidenceRefusalKind::ChainFailure, state.error().text()}};
    context.bound = finality_pools::relevance_bound(**state);
    if (!context.bound) return false;
    // The earlier target decides: with targets 7 and 9 and a bound of 8, the item is skipped.
    if (std::min(evidence.first.vote.target_epoch, evidence.second.vote.target_epoch) < *context.bound) return false;
    {
      // Taken while the chain lock is held, so code that needs both must take chain_mutex first or
      // risk a deadlock.
      MutexLock pool_lock(node.evidence_pool_mutex);
      if (finality_pools::evidence_already_covered(node.evidence_pool, evidence, true, *context.bound)) return false;
    }
    auto keys = chain::epoch_finality_key_set(chain);
    context.epoch_keys = keys.ok() && *keys ? *keys : std::make_shared<const std::set<BlsKey48>>();
    context.next_state = *state;
    // Pooled and passed on without the proofs of keys a confirmed deposit has proven since
    // the item was made: the chain refuses those proofs, and the votes need them no more.
    evidence = without_proven_proofs(std::move(evidence), **state);
    context.tip = chain.tip_id();
    context.next_height = chain.active.size();
    context.domain = ffg_domain(node.params, chain.active.front());
  }

  // Asked after the filters above, so an item they skip does not use the permit.
  if (!permit()) return false;
  const Evidence one[] = {evidence};
  if (!check_finality_data({}, one, 0, node.params).ok()) return Err{invalid("malformed evidence")};
  // process_evidence works on this copy; the state in the context stays as it was, so the loop
  // below can still look up the burnt outpoints in it.
  FinalityState copy = *context.next_state;
  auto burns = process_evidence(copy, node.params, context.domain, context.next_height, evidence, FinalityExtras{},
                                /*check_signatures=*/true);
  if (!burns.ok()) {
    const std::string& reason = burns.error().reason;
    // Matched by exact text: if the wording of a reason changes in the evidence rules,
    // COUNTED_TEXTS must follow, or that refusal turns into a plain skip.
    for (std::string_view counted : COUNTED_TEXTS)
      if (reason == counted) return Err{invalid(reason)};
    return false;
  }

  // What the item burns under each key, as the pool orders its entries by.
  std::map<BlsKey48, std::uint64_t> per_key;
  const FinalityState& before = *context.next_state;
  for (const BurnEntry& burn : *burns) {
    const BlsKey48* key = nullptr;
    if (const FinalityStake* stake = before.stakes.get(burn.outpoint)) {
      key = &stake->finality_key;
    } else if (const UnbondingEntry* entry = before.unbonding.get(burn.outpoint)) {
      key = &entry->finality_key;
    }
    // Two burns of 30 and 20 under one key give 50; a sum too large for 64 bits stays at the
    // maximum. An outpoint found in neither table adds nothing.
    if (key) per_key[*key] = saturating_add(per_key[*key], burn.amount);
  }
  bool kept = false;
  {
    MutexLock lock(node.evidence_pool_mutex);
    kept = finality_pools::add_to_evidence_pool(node.evidence_pool, evidence,
                                                finality_pools::EvidenceVerdict::burning(std::move(per_key)),
                                                context.bound, context.in_epoch_set());
  }
  if (!kept) return false;
  (void)relay_message(node, Message(msg::Evidence{evidence}), origin);
  return true;
}

}  // namespace qmar
