/*
 * Builds block templates from the node's pools and chain, and takes finished blocks back. Pool
 * contents are gathered and their signatures checked before the chain lock is taken; under that
 * lock the candidates are checked again against the current tip and the template is built. Plain
 * and merged-mined blocks both return through submit_mined_block, while merge-mining templates
 * wait in the aux cache under their header hash until a proof names them. The nonce grinder stands
 * apart: it works on a header alone and takes none of the node's locks.
 */
#include "node/merge_mining/mining.h"

#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "node/chain/block_state.h"
#include "node/chain/chain_finality.h"
#include "node/finality_pools/attestation_pool.h"
#include "node/finality_pools/chain_views.h"
#include "node/finality_pools/evidence_refresh.h"
#include "node/net/block_intake.h"
#include "node/net/vote_intake.h"
#include "node/templates/finality_content.h"
#include "node/templates/header_solver.h"

namespace qmar::mining {

// The pool lock covers pruning and aggregation and is released before the signatures are checked,
// so new attestations need not wait for that work.
std::vector<templates::AttestationCandidate> signed_attestation_candidates(Node& node) {
  const std::uint64_t epoch_blocks = node.params.finality_epoch_blocks;
  // With epochs of 100 blocks and a length of 250 this is epoch 2, and the pool is pruned of what
  // lies before it. An epoch length of zero gives epoch 0 instead of a division by zero.
  const std::uint64_t epoch = epoch_blocks == 0 ? 0 : node.active_length() / epoch_blocks;
  std::vector<finality_pools::AggregatedAttestation> aggregated;
  {
    MutexLock pool_lock(node.attestation_pool_mutex);
    finality_pools::prune_attestations_before(node.attestation_pool, epoch);
    // The filter lets every vote through; which ones suit the next block is decided later, under
    // the chain lock, by choose_template_attestations.
    aggregated = finality_pools::aggregate_pooled_attestations(
        node.attestation_pool, [](std::uint64_t, std::uint32_t, const FinalityVote&, std::uint64_t) { return true; });
  }
  std::vector<templates::AttestationCandidate> candidates;
  candidates.reserve(aggregated.size());
  for (auto& a : aggregated)
    candidates.push_back(templates::AttestationCandidate{std::move(a.attestation), std::move(a.keys)});
  return templates::keep_signed_candidates(node.params, std::move(candidates));
}

// The chain lock and the pool lock are held one after the other, never together. The context read
// under the first is a local copy that the selection below works from, so the tip may move
// meanwhile; template_finality_content checks the result again on the tip it finds.
templates::EvidenceSelection signed_evidence_candidates(Node& node) {
  finality_pools::EvidenceContextRead read;
  {
    MutexLock chain_lock(node.chain_mutex);
    read = finality_pools::read_evidence_context(node.chain);
  }
  // No evidence before finality has switched on: the pool yields nothing without a bound.
  if (!read.context.next_state || !read.context.bound) return {};
  const finality_pools::KeyPredicate in_epoch = read.context.in_epoch_set();
  // The pool asks which keys to pass over, so the membership test is inverted.
  const finality_pools::KeyPredicate skip = [&in_epoch](const BlsKey48& key) { return !in_epoch(key); };
  std::vector<Evidence> offered;
  {
    MutexLock pool_lock(node.evidence_pool_mutex);
    offered = finality_pools::collect_pooled_evidence(node.evidence_pool, skip, read.context.bound,
                                                      finality_pools::TEMPLATE_EVIDENCE_LIMIT);
  }
  return templates::keep_signed_evidence(node.params, std::move(offered));
}

// Evidence arrives by one of two routes: handed in with its signatures checked, or, when the
// pointer is null, collected and fully checked here under the caller's chain lock. Either way the
// refused items are demoted in the pool and the rest go into the template.
templates::FinalityContent template_finality_content(Node& node, chain::Chain& chain,
                                                     std::span<const templates::AttestationCandidate> candidates,
                                                     const templates::EvidenceSelection* evidence) {
  templates::FinalityContent out;
  // Checked as a block's are (the signatures already were, without the chain lock), and cut
  // at the block's maximum, so that no pooled attestation (forged, or gone stale with the
  // tip) makes a template the chain refuses.
  out.attestations = templates::choose_template_attestations(chain, candidates, /*signatures_checked=*/true);

  if (evidence) {
    // Checked against the state the block starts from, their signatures already checked.
    templates::EvidenceSelection chosen = templates::choose_template_evidence(chain, evidence->carry, true);
    // Joins the items refused earlier for their signatures with those the current state refuses,
    // so both kinds are demoted in one hold of the pool lock.
    chosen.refused.insert(chosen.refused.end(), evidence->refused.begin(), evidence->refused.end());
    if (!chosen.refused.empty()) {
      MutexLock pool_lock(node.evidence_pool_mutex);
      finality_pools::demote_rejected_evidence(node.evidence_pool, chain.tip_id(), chosen.refused);
    }
    out.evidence = std::move(chosen.carry);
    return out;
  }

  // No evidence before finality has switched on: the pool yields nothing without a bound.
  auto state = chain::next_finality_state(chain);
  // A state that can't be read costs the template its evidence, not its attestations: the content
  // chosen so far is still returned.
  if (!state.ok()) return out;
  const finality_pools::RelevanceBound bound = finality_pools::relevance_bound(**state);
  if (!bound) return out;
  // The analysis treats a lambda as a function of its own and can't see that the caller holds the
  // chain lock, hence the exemption. It is valid only while the lambda is used inside this
  // function. A key whose lookup fails is skipped like one outside the epoch.
  const finality_pools::KeyPredicate skip = [&chain](const BlsKey48& key) NO_THREAD_SAFETY_ANALYSIS {
    auto in_epoch = chain::is_epoch_finality_key(chain, key);
    return !in_epoch.ok() || !*in_epoch;
  };
  std::vector<Evidence> offered;
  {
    MutexLock pool_lock(node.evidence_pool_mutex);
    offered = finality_pools::collect_pooled_evidence(node.evidence_pool, skip, bound,
                                                      finality_pools::TEMPLATE_EVIDENCE_LIMIT);
  }
  if (offered.empty()) return out;
  templates::EvidenceSelection chosen = templates::choose_template_evidence(chain, offered);
  if (!chosen.refused.empty()) {
    MutexLock pool_lock(node.evidence_pool_mutex);
    finality_pools::demote_rejected_evidence(node.evidence_pool, chain.tip_id(), chosen.refused);
  }
  out.evidence = std::move(chosen.carry);
  return out;
}

namespace {

// A template on the tip from the pooled votes and finality content. The caller holds the
// chain lock; `votes`, `candidates` and `evidence` were read before it was taken.
auto build_on_tip(Node& node, const Hash256& payout_lock, std::uint8_t algo, const std::vector<BlockVote>& votes,
                  const std::vector<templates::AttestationCandidate>& candidates,
                  const templates::EvidenceSelection& evidence) REQUIRES(node.chain_mutex) {
  // Done before the mempool lock is taken, so the evidence-pool lock is not held together with it.
  const templates::FinalityContent finality = template_finality_content(node, node.chain, candidates, &evidence);
  MutexLock pool_lock(node.mempool_mutex);
  const std::uint64_t now = node.unix_now();
  return templates::build_block_template(node.chain, node.mempool, payout_lock, now, votes, algo, finality);
}

// The three pool reads must stay above the chain lock: signed_evidence_candidates takes that lock
// itself and would deadlock under it. The tip may change in between, which is why build_on_tip
// chooses again among the candidates.
Result<Block, templates::TemplateError> assemble(Node& node, const Hash256& payout_lock, std::uint8_t algo) {
  const std::vector<BlockVote> votes = pooled_votes_for_tip(node);
  const std::vector<templates::AttestationCandidate> candidates = signed_attestation_candidates(node);
  const templates::EvidenceSelection evidence = signed_evidence_candidates(node);
  MutexLock chain_lock(node.chain_mutex);
  auto built = build_on_tip(node, payout_lock, algo, votes, candidates, evidence);
  if (!built.ok()) return Err{templates::TemplateError::from(built.error())};
  return std::move(built).value();
}

}  // namespace

Result<Block, templates::TemplateError> assemble_block_template(Node& node, const Hash256& payout_lock,
                                                                 std::uint8_t algo) {
  return assemble(node, payout_lock, algo);
}

Result<Block, templates::TemplateError> assemble_generated_block(Node& node, const Hash256& payout_lock) {
  return assemble(node, payout_lock, static_cast<std::uint8_t>(PowAlgorithm::sha256d));
}

// Only a block that became the tip counts as success. One that was stored without changing the tip
// is reported as an error, so the miner learns that it lost the race.
Status<std::string> submit_mined_block(Node& node, const Block& block) {
  auto outcome = accept_block(node, block, std::nullopt);
  if (!outcome.ok()) return Err{outcome.error().text()};
  switch (outcome->kind) {
    case chain::AddBlockOutcome::Kind::TipChanged: return {};
    case chain::AddBlockOutcome::Kind::Known: return Err{std::string(ALREADY_SUBMITTED)};
    case chain::AddBlockOutcome::Kind::Indexed: return Err{std::string(NOT_ON_MAIN_CHAIN)};
  }
  return Err{std::string(NOT_ON_MAIN_CHAIN)};
}

Result<AuxTemplate, std::string> create_aux_block(Node& node, const Hash256& payout_lock, std::uint8_t algo) {
  // Refused before any pool is read or signature checked.
  if (algo != static_cast<std::uint8_t>(PowAlgorithm::sha256d) && algo != static_cast<std::uint8_t>(PowAlgorithm::scrypt))
    return Err{std::string(AUX_ALGORITHMS_ONLY)};
  const std::vector<BlockVote> votes = pooled_votes_for_tip(node);
  const std::vector<templates::AttestationCandidate> candidates = signed_attestation_candidates(node);
  const templates::EvidenceSelection evidence = signed_evidence_candidates(node);
  MutexLock chain_lock(node.chain_mutex);
  auto built = build_on_tip(node, payout_lock, algo, votes, candidates, evidence);
  if (!built.ok()) return Err{built.error().text()};
  // Heights start at zero, so the chain's length is the next block's height: blocks 0 to 99 make a
  // length of 100, and the template is for 100.
  AuxTemplate out{std::move(built).value(), node.chain.active.size()};
  const Hash256 tip = node.chain.tip_id();
  // Taken with the chain lock still held, so the entry is filed under the same tip the template
  // was built on.
  MutexLock aux_lock(node.aux_cache_mutex);
  file_aux_template(node.aux_cache, tip, header_hash(out.block.header), AuxBlockEntry{out.block, payout_lock});
  return out;
}

// The block is copied out and the cache lock released before intake. create_aux_block takes the
// chain lock first and the cache lock second, so holding the cache lock here while intake takes
// the chain lock could deadlock.
Status<std::string> submit_aux_block(Node& node, const Hash256& aux_hash, const MergedMiningProof& proof) {
  Block block;
  {
    MutexLock aux_lock(node.aux_cache_mutex);
    auto it = node.aux_cache.entries.find(aux_hash);
    if (it == node.aux_cache.entries.end()) return Err{std::string(UNKNOWN_AUX_BLOCK)};
    block = it->second.block;
  }
  block.pow_proof = PowProof::from_merged_mining(proof);
  // A refusal returns here and leaves the entry cached, so the pool can submit another proof for
  // the same template.
  QMAR_CHECK(submit_mined_block(node, block));
  MutexLock aux_lock(node.aux_cache_mutex);
  node.aux_cache.entries.erase(aux_hash);
  return {};
}

void set_aux_payout(Node& node, const AuxPayoutSettings& settings) {
  MutexLock aux_lock(node.aux_cache_mutex);
  store_aux_payout(node.aux_cache, settings);
}

AuxPayoutSettings aux_payout(Node& node) {
  MutexLock aux_lock(node.aux_cache_mutex);
  return node.aux_cache.payout;
}

// The calling thread tries the first 4096 nonces from the header's own; the workers share out
// those that follow. The header is overwritten with a solved copy on success.
Result<bool, BlockError> grind_on_all_cores(BlockHeader& header, std::uint64_t height, const NetworkParams& params,
                                            const std::atomic<bool>& stop) {
  // The test networks' targets are met within a few tries: only a harder one is worth the
  // threads.
  constexpr std::uint64_t ALONE = 4096;
  constexpr std::uint64_t CHUNK = 1 << 16;
  const templates::SolverTools none;
  const std::uint64_t base = header.nonce;
  auto alone = templates::grind_header(header, height, params, none, base, 1, ALONE, &stop);
  if (!alone.ok() || *alone || stop.load()) return alone;

  // hardware_concurrency may answer 0 when the count is unknown; at least one worker must run.
  const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  std::atomic<bool> halt{false};
  std::mutex found_mutex;
  std::optional<BlockHeader> found;
  std::optional<BlockError> failure;
  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (unsigned t = 0; t < workers; ++t) {
    threads.emplace_back([&, t] {
      // Each worker grinds its own copy, since grinding changes the header and the original is
      // shared.
      BlockHeader mine = header;
      for (std::uint64_t round = 0; !halt.load() && !stop.load(); ++round) {
        // Workers interleave, so no nonce is tried twice. With 4 workers, worker 1 starts at base
        // + 4097 and steps by 4; its next round starts 65536 * 4 further on, just where its last
        // one ended.
        const std::uint64_t first = base + ALONE + t + round * CHUNK * workers;
        // Grinding watches halt, so one worker's result interrupts the others in mid-chunk. The
        // caller's stop is looked at between chunks.
        auto r = templates::grind_header(mine, height, params, none, first, workers, CHUNK, &halt);
        std::lock_guard lock(found_mutex);
        if (!r.ok()) {
          failure = r.error();
          halt = true;
        } else if (*r) {
          // Several workers may succeed before they notice halt; the first to take the lock wins.
          if (!found) found = mine;
          halt = true;
        }
      }
    });
  }
  // The threads refer to this function's locals, so they must end before it returns. After the
  // joins the results can be read without the mutex.
  for (auto& th : threads) th.join();
  // A solved header outranks a failure that another worker met. With neither, the workers ended
  // because stop was set.
  if (found) {
    header = *found;
    return true;
  }
  if (failure) return Err{*failure};
  return false;
}

}  // namespace qmar::mining
