/*
 * Supplies the three calls through which block intake keeps the attestation and evidence pools in
 * step with the chain. One files and prunes votes while the caller holds the chain lock, one
 * passes votes on to the conflict search, and one re-checks pooled evidence. The re-check takes
 * the chain lock and the pool lock one after the other, not nested, and verifies signatures
 * between two holds of the pool lock.
 */
#include "node/net/finality_pool_hooks.h"

#include <utility>
#include <vector>

#include "node/chain/chain_finality.h"
#include "node/finality_pools/chain_views.h"
#include "node/finality_pools/evidence_refresh.h"
#include "node/net/finality_vote_intake.h"
#include "node/net/node.h"

namespace qmar {

namespace {

// The order matters: signatures are put back before the connected blocks' votes are taken, so
// those votes meet the restored pool, and pruning comes last so that it also covers what the first
// two steps added.
void file_tip_votes(Node& node, chain::Chain& chain, const PoolTipChange& change, std::uint64_t next_epoch)
    EXCLUDES(node.attestation_pool_mutex) {
  // A signature goes back only where the next block on the new tip could carry it and the
  // new branch does not count its validator already: the checks of vote intake less the
  // signature, which intake verified when it first pooled it.
  const finality_pools::RestoreFilter fits_new_tip = [&chain](const Attestation& a, const BlsKey48& key)
                                                         NO_THREAD_SAFETY_ANALYSIS {
    // The key is compared because the new branch names the attester itself, and that need not be
    // the validator who signed. The caller's chain lock covers this query, so the filter must not
    // outlive the call.
    auto checked = chain::check_attestation(chain, a, /*check_signatures=*/false);
    return checked.ok() && checked->size() == 1 && checked->front().key == key && !checked->front().already_attested;
  };
  MutexLock lock(node.attestation_pool_mutex);
  for (const Hash256& block : change.disconnected)
    (void)finality_pools::restore_covered_attestations(node.attestation_pool, block, fits_new_tip);
  for (const BlockFinalityVotes& b : change.connected)
    finality_pools::take_block_votes(node.attestation_pool, b.block, b.votes);
  finality_pools::prune_attestations_before(node.attestation_pool, next_epoch);
}

void search_evidence(Node& node, std::vector<SignedFinalityVote> votes) { (void)search_vote_conflicts(node, votes); }

void settle_evidence(Node& node, bool reorganised)
    EXCLUDES(node.chain_mutex, node.evidence_pool_mutex) {
  finality_pools::EvidenceContextRead read;
  {
    MutexLock lock(node.chain_mutex);
    read = finality_pools::read_evidence_context(node.chain);
  }
  // Without a readable chain context the pool is left as it stands.
  if (read.error) return;
  const finality_pools::EvidenceContext& context = read.context;
  const finality_pools::KeyPredicate in_epoch = context.in_epoch_set();
  std::vector<Evidence> again;
  {
    MutexLock lock(node.evidence_pool_mutex);
    again = finality_pools::refresh_evidence_pool(node.evidence_pool, context.tip, context.bound, in_epoch,
                                                  /*reset_given_up=*/reorganised);
  }
  if (again.empty()) return;
  // The re-checks verify signatures: with no lock held.
  std::vector<finality_pools::EvidenceVerdict> verdicts;
  verdicts.reserve(again.size());
  for (const Evidence& item : again) verdicts.push_back(finality_pools::recheck_evidence(context, node.params, item));
  MutexLock lock(node.evidence_pool_mutex);
  // Verdict i belongs to item i, so both lists must keep the same order; each item is moved out
  // only now, after its verdict was made.
  for (std::size_t i = 0; i < again.size(); ++i)
    (void)finality_pools::add_to_evidence_pool(node.evidence_pool, std::move(again[i]), verdicts[i], context.bound,
                                               in_epoch);
}

}  // namespace

FinalityIntakeHooks pool_finality_hooks() {
  FinalityIntakeHooks hooks;
  hooks.file_tip_votes = file_tip_votes;
  hooks.search_evidence = search_evidence;
  hooks.settle_evidence = settle_evidence;
  return hooks;
}

}  // namespace qmar
