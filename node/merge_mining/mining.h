// The node's mining services: block templates assembled under the node's locks from the
// pools, blocks mined here handed to block intake, the aux cache of SHA-256d and Scrypt
// merge-mining pools, and the nonce grinding of the test networks on every core.
//
// They run on RPC threads and take the node's locks themselves, in the node's order: the
// pooled votes with none held, then the chain lock, the mempool lock, the aux cache lock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/hash.h"
#include "common/result.h"
#include "consensus/block.h"
#include "consensus/merged_mining.h"
#include "node/net/aux_cache.h"
#include "node/net/node.h"
#include "node/templates/block_template.h"
#include "node/templates/finality_content.h"

namespace qmar::mining {

inline constexpr const char* ALREADY_SUBMITTED = "block was already submitted";
inline constexpr const char* NOT_ON_MAIN_CHAIN = "another block got there first; this one is not on the main chain";
inline constexpr const char* AUX_ALGORITHMS_ONLY = "merged mining is for SHA-256d and Scrypt blocks only";
inline constexpr const char* UNKNOWN_AUX_BLOCK = "unknown or expired merged-mining block";

// The pooled attestations, aggregated, whose signatures verify: checked before the chain
// lock is taken, since a full pool holds many groups.
std::vector<templates::AttestationCandidate> signed_attestation_candidates(Node& node)
    EXCLUDES(node.chain_mutex, node.attestation_pool_mutex);
// At most 16 pooled evidence items of the next block's epoch, relevant to its state, split
// by whether their keys, proofs and signatures verify: collected under the chain lock and the
// evidence-pool lock in turn, checked with neither held.
templates::EvidenceSelection signed_evidence_candidates(Node& node)
    EXCLUDES(node.chain_mutex, node.evidence_pool_mutex);
// The finality data of a template on the chain's tip: those of the signed candidates of the next
// block's epoch that pass the block check (at most the block's maximum), and at most 16
// pooled evidence items checked against the next block's state, those refused demoted in
// the pool. Takes each pool's lock in turn. With `evidence` (signed_evidence_candidates')
// the evidence is that, its signatures not checked again; without, it is collected and
// checked here, signatures included.
templates::FinalityContent template_finality_content(Node& node, chain::Chain& chain,
                                                     std::span<const templates::AttestationCandidate> candidates,
                                                     const templates::EvidenceSelection* evidence = nullptr)
    REQUIRES(node.chain_mutex) EXCLUDES(node.attestation_pool_mutex, node.evidence_pool_mutex);

// getblocktemplate: a template for the algorithm paying `payout_lock`, built at the clock's
// time from the pooled votes and the finality content.
Result<Block, templates::TemplateError> assemble_block_template(Node& node, const Hash256& payout_lock,
                                                                 std::uint8_t algo)
    EXCLUDES(node.chain_mutex, node.mempool_mutex);
// generatetoaddress: the same for SHA-256d.
Result<Block, templates::TemplateError> assemble_generated_block(Node& node, const Hash256& payout_lock)
    EXCLUDES(node.chain_mutex, node.mempool_mutex);

// A block mined here (submitblock, merged mining, generatetoaddress) through block intake:
// success when it joined the best chain; ALREADY_SUBMITTED, NOT_ON_MAIN_CHAIN, or the
// chain's refusal text.
Status<std::string> submit_mined_block(Node& node, const Block& block)
    EXCLUDES(node.chain_mutex, node.mempool_mutex, node.peers_mutex);

struct AuxTemplate {
  Block block;
  std::uint64_t height = 0;
};

// A template for a merge-mining pool, filed in the aux cache under its header hash.
Result<AuxTemplate, std::string> create_aux_block(Node& node, const Hash256& payout_lock, std::uint8_t algo)
    EXCLUDES(node.chain_mutex, node.mempool_mutex, node.aux_cache_mutex);
// The cached template of `aux_hash` with the pool's proof as its proof of work, through
// block intake; the entry leaves the cache once the block is taken.
Status<std::string> submit_aux_block(Node& node, const Hash256& aux_hash, const MergedMiningProof& proof)
    EXCLUDES(node.chain_mutex, node.mempool_mutex, node.aux_cache_mutex, node.peers_mutex);

void set_aux_payout(Node& node, const AuxPayoutSettings& settings) EXCLUDES(node.aux_cache_mutex);
AuxPayoutSettings aux_payout(Node& node) EXCLUDES(node.aux_cache_mutex);

// Grinds the header's nonce (and the KawPow mix) until it meets its bits, first on the
// calling thread and, when the target is not met soon, on every core. False when `stop` is
// set first; BadBits, BadAlgo or PowEngine when it cannot grind at all.
Result<bool, BlockError> grind_on_all_cores(BlockHeader& header, std::uint64_t height, const NetworkParams& params,
                                            const std::atomic<bool>& stop);

}  // namespace qmar::mining
