// Checking a header's proof of work, whatever its kind: the header's own hash (four
// algorithms, each with its byte order), a merged-mining proof (SHA-256d and Scrypt
// parents) or a Monero proof (RandomX). Also the work hash that binds the proof-of-work
// result into later committee seeds, and advancing a PowWindows past a checked block.
//
// These functions are pure; RandomX machines and KawPow contexts come from the caller's
// PowHasher, so that the expensive objects live in the caller's cache.
#pragma once

#include <cstdint>

#include "common/bytes.h"
#include "common/hash.h"
#include "common/result.h"
#include "common/uint256.h"
#include "consensus/block.h"
#include "consensus/block_header.h"
#include "consensus/errors.h"
#include "consensus/merged_mining.h"
#include "consensus/merged_seeds.h"
#include "consensus/monero_proof.h"
#include "consensus/params.h"
#include "consensus/pow_rules.h"
#include "pow-algos/engine_error.h"
#include "pow-algos/kawpow_engine.h"
#include "pow-algos/pow_cache.h"

namespace qmar {

// The caller's proof-of-work service.
class PowHasher {
 public:
  virtual ~PowHasher() = default;
  // Prepares (or finds) the RandomX machine of a seed; PowEngine on failure.
  virtual Status<BlockError> randomx_vm(const Hash256& seed) = 0;
  // The KawPow light context of an epoch; PowEngine on failure. Valid until the next call.
  virtual Result<const KawPowContext*, BlockError> kawpow_context(std::uint64_t epoch) = 0;
  // The RandomX hash of `data` under the seed's machine when, read little-endian, it is at
  // most the target; InsufficientWork when above; PowEngine when no machine can be had.
  virtual Result<Hash256, BlockError> randomx_check(const Hash256& seed, ByteSpan data, const U256& target) = 0;
};

// A PowHasher over a PowCache that the caller keeps locked while it is used. What the chain
// and peer intake add on top (result caches, limits on new seeds) is theirs.
class CachePowHasher : public PowHasher {
 public:
  explicit CachePowHasher(PowCache& cache) : m_cache(cache) {}
  Status<BlockError> randomx_vm(const Hash256& seed) override;
  Result<const KawPowContext*, BlockError> kawpow_context(std::uint64_t epoch) override;
  Result<Hash256, BlockError> randomx_check(const Hash256& seed, ByteSpan data, const U256& target) override;

 private:
  PowCache& m_cache;
};

// The block error PowEngine carrying the engine error's text.
BlockError pow_engine_block_error(const PowEngineError& e);

// Header formats below 5: the header hash; from 5: tagged_hash("QMAR/work/v1", header hash
// || algo || proof-of-work hash).
Hash256 work_hash(const BlockHeader& header, const Hash256& pow_hash);
// The header hash with the nonce and extra (the mix) zeroed: what KawPow hashes.
Hash256 kawpow_header_hash(const BlockHeader& header);

// Tries nonces from the header's own upwards until its header hash meets its bits, for the
// test networks' block generator. Correct only for sha256d: the hash it grinds is the
// SHA-256d header hash whatever the algorithm byte says (other algorithms' tests grind with
// their own engines). Any error other than InsufficientWork ends the search and is returned.
Status<BlockError> grind_nonce(BlockHeader& header, const NetworkParams& params);

// What the chain adds to chain work for the header (see normalized_work).
Result<U256, BlockError> normalized_header_work(const BlockHeader& header, const BlockHeader& parent,
                                                std::uint64_t parent_height, const PowWindows& windows,
                                                const NetworkParams& params);

// A header without a proof, at `height`: its proof-of-work hash or the refusal.
Result<Hash256, BlockError> check_native_pow(const BlockHeader& header, std::uint64_t height,
                                             const Hash256& expected_seed, PowHasher& hasher,
                                             const NetworkParams& params);
// A header with a merged-mining proof: the parent header's hash or the refusal.
Result<Hash256, BlockError> check_merged_pow(const BlockHeader& header, const MergedMiningProof& proof,
                                             const NetworkParams& params);
// A header with a Monero proof: the RandomX hash of the Monero hashing blob or the refusal.
Result<Hash256, BlockError> check_monero_pow(const BlockHeader& header, const MoneroProof& proof,
                                             std::uint64_t height, const Hash256& expected_seed,
                                             const MergedSeedState& seeds, PowHasher& hasher,
                                             const NetworkParams& params);
// The single entry point: one of the three above by the proof's kind. The result is the
// input of work_hash.
Result<Hash256, BlockError> check_pow_proof(const BlockHeader& header, const PowProof& proof,
                                            std::uint64_t height, const Hash256& expected_seed,
                                            const MergedSeedState& seeds, PowHasher& hasher,
                                            const NetworkParams& params);

// Advances the windows past a checked header of height h: its merged seed (a RandomX
// header whose seed is not the native one), the height, the recent algorithms and its
// algorithm's window. BadAlgo for an algorithm above 3 (the caller then drops the state).
Status<BlockError> push_window_block(PowWindows& windows, const BlockHeader& header, std::uint64_t h,
                                     const Hash256& expected_seed);

}  // namespace qmar
