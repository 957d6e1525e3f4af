/*
 * Carries votes and evidence items between the pool engine and the functions that judge them.
 * Votes go in and candidate items come out; these are judged one by one, filed with their
 * verdicts, and the ones that burn stake are handed back for relay. Items picked by a refresh take
 * the same road through `recheck_all`. The steps share the pool and one `EvidenceContext`, which
 * supplies the bound, the tip and the key set.
 */
#include "node/finality_pools/evidence_paths.h"

#include <algorithm>

#include "node/chain/block_state.h"
#include "node/finality_pools/evidence_refresh.h"
#include "node/finality_pools/vote_filing.h"

namespace qmar::finality_pools {

std::vector<Evidence> search_votes(EvidencePool& pool, std::span<const SignedFinalityVote> votes,
                                   const NetworkParams& params, const EvidenceContext& context) {
  const KeyPredicate in_set = context.in_epoch_set();
  std::vector<Evidence> out;
  for (const SignedFinalityVote& v : votes) {
    VoteFiling f = find_conflicting_votes(pool, v, params, context.bound, in_set);
    // The comparison is by value against the whole batch, so two votes that both yield item E
    // leave one E to judge.
    for (Evidence& e : f.candidates)
      if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(std::move(e));
  }
  return out;
}

namespace {

// Each item with the verdict `judge` gives it, in order.
template <class Judge>
std::vector<JudgedEvidence> judged_by(std::vector<Evidence> items, Judge judge) {
  std::vector<JudgedEvidence> out;
  out.reserve(items.size());
  for (Evidence& e : items) {
    // The verdict has to be worked out before the item is moved into the result.
    EvidenceVerdict v = judge(e);
    out.push_back(JudgedEvidence{std::move(e), std::move(v)});
  }
  return out;
}

}  // namespace

std::vector<JudgedEvidence> judge_all(const EvidenceContext& context, const NetworkParams& params,
                                      std::vector<Evidence> items) {
  return judged_by(std::move(items), [&](const Evidence& e) { return judge_evidence(context, params, e); });
}

std::vector<JudgedEvidence> recheck_all(const EvidenceContext& context, const NetworkParams& params,
                                        std::vector<Evidence> items) {
  return judged_by(std::move(items), [&](const Evidence& e) { return recheck_evidence(context, params, e); });
}

std::vector<Evidence> file_judged(EvidencePool& pool, std::vector<JudgedEvidence> judged,
                                  const EvidenceContext& context) {
  const KeyPredicate in_set = context.in_epoch_set();
  std::vector<Evidence> relay;
  for (JudgedEvidence& j : judged) {
    // The relay list takes a copy here because the next line moves the item into the pool.
    if (j.verdict.kind == EvidenceVerdict::Kind::Burns) relay.push_back(j.item);
    add_to_evidence_pool(pool, std::move(j.item), j.verdict, context.bound, in_set);
  }
  return relay;
}

std::vector<Evidence> refresh_after_block(EvidencePool& pool, const EvidenceContext& context, bool reset_given_up) {
  return refresh_evidence_pool(pool, context.tip, context.bound, context.in_epoch_set(), reset_given_up);
}

KeyPredicate skip_outside_epoch(chain::Chain& chain) {
  // The chain is captured by reference and must outlive the predicate. True means "leave out", the
  // reverse of `in_epoch_set`, and a failed lookup also gives true.
  return [&chain](const BlsKey48& key) {
    auto in = chain::is_epoch_finality_key(chain, key);
    return !in.ok() || !*in;
  };
}

}  // namespace qmar::finality_pools
