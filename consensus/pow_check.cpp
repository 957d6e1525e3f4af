/*
 * Decides whether a header has enough work and returns the hash that shows it. check_pow_proof
 * picks one of three paths by the kind of proof: the header's own hash, a merged-mining parent, or
 * a Monero block. The paths run cheap refusals first (algorithm, nonce, seed, target, proof
 * structure) and leave RandomX and the KawPow context, reached through the PowHasher, to the end.
 * The resulting hash feeds work_hash. push_window_block then advances the windows, so work for a
 * header must be taken from the windows as they stood at its parent.
 */
#include "consensus/pow_check.h"

#include <cstdlib>

#include "common/tags.h"
#include "pow-algos/randomx_engine.h"
#include "pow-algos/scrypt.h"

namespace qmar {

namespace {

// Turns a cache failure into the PowEngine kind, so that callers can tell an engine that could not
// run from a header with too little work.
BlockError cache_error(const PowCacheError& e) { return BlockError::pow_engine(e.text()); }

Hash256 header_scrypt(const BlockHeader& header) {
  const auto bytes = header_bytes(header);
  return scrypt_hash(bytes);
}

// The byte order is part of the rules: scrypt and RandomX hashes are read little-endian, SHA-256d
// and KawPow hashes big-endian. The wrong order would accept and refuse different blocks.
Result<Hash256, BlockError> compare(const Hash256& hash, bool little_endian, const U256& target) {
  if (!hash_meets_target(hash, little_endian, target)) return Err{BlockError(BlockError::Kind::InsufficientWork)};
  return hash;
}

}  // namespace

// Drops the machine it gets: the call only makes the cache prepare it and reports failure.
// randomx_check asks the cache again by seed.
Status<BlockError> CachePowHasher::randomx_vm(const Hash256& seed) {
  auto vm = m_cache.get_randomx_vm(seed);
  if (!vm.ok()) return Err{cache_error(vm.error())};
  return {};
}

Result<const KawPowContext*, BlockError> CachePowHasher::kawpow_context(std::uint64_t epoch) {
  auto ctx = m_cache.get_kawpow_context(epoch);
  if (!ctx.ok()) return Err{cache_error(ctx.error())};
  // The pointer is borrowed, so a caller must finish with it before asking for another epoch.
  return static_cast<const KawPowContext*>(*ctx);
}

Result<Hash256, BlockError> CachePowHasher::randomx_check(const Hash256& seed, ByteSpan data, const U256& target) {
  auto vm = m_cache.get_randomx_vm(seed);
  if (!vm.ok()) return Err{cache_error(vm.error())};
  return compare(randomx_hash(**vm, data), /*little_endian=*/true, target);
}

BlockError pow_engine_block_error(const PowEngineError& e) { return BlockError::pow_engine(e.text()); }

Hash256 work_hash(const BlockHeader& header, const Hash256& pow_hash) {
  const Hash256 hh = header_hash(header);
  if (header_format(header.version) < HEADER_FORMAT_5) return hh;
  // The message is 32 bytes of header hash, the algorithm byte at offset 32, then the
  // proof-of-work hash at offsets 33 to 64.
  std::uint8_t msg[65];
  std::copy(hh.bytes.begin(), hh.bytes.end(), msg);
  msg[32] = header.algo;
  std::copy(pow_hash.bytes.begin(), pow_hash.bytes.end(), msg + 33);
  return tagged_hash(tags::WORK_V1(), ByteSpan(msg, 65));
}

// The mix is an output of the KawPow hash and the nonce is passed to it separately, so neither can
// be part of its input hash. The change is made on a copy; the caller's header keeps both fields.
Hash256 kawpow_header_hash(const BlockHeader& header) {
  BlockHeader h = header;
  h.nonce = 0;
  h.extra = Hash256{};
  return header_hash(h);
}

// The nonce is raised in the caller's header, which holds the winning value on success. Bits that
// decode to no target or lie above the genesis limit return BadBits on the first pass; treating
// that as a miss would loop forever.
Status<BlockError> grind_nonce(BlockHeader& header, const NetworkParams& params) {
  while (true) {
    auto r = check_hash_against_bits(header_hash(header), header.bits, params);
    if (r.ok() || r.error().kind != BlockError::Kind::InsufficientWork) return r;
    ++header.nonce;
  }
}

Result<U256, BlockError> normalized_header_work(const BlockHeader& header, const BlockHeader& parent,
                                                std::uint64_t parent_height, const PowWindows& windows,
                                                const NetworkParams& params) {
  // The windows must not yet contain this header: multi_algo_work adds its bits to the median
  // itself, and a header already pushed would count twice.
  return normalized_work(header.algo, header.bits, header.time, parent.time, parent_height, windows, params);
}

Result<Hash256, BlockError> check_native_pow(const BlockHeader& header, std::uint64_t height,
                                             const Hash256& expected_seed, PowHasher& hasher,
                                             const NetworkParams& params) {
  // Refuses algorithm bytes above 3 and bad bits before any hashing, so the cast below sees only
  // named algorithms.
  const U256 target = QMAR_TRY(checked_target(header.bits, header.algo, params));
  switch (static_cast<PowAlgorithm>(header.algo)) {
    case PowAlgorithm::sha256d:
      return compare(header_hash(header), /*little_endian=*/false, target);
    case PowAlgorithm::scrypt:
      return compare(header_scrypt(header), /*little_endian=*/true, target);
    case PowAlgorithm::randomx: {
      // Compared before hashing, so that a header with some other seed does not cause a RandomX
      // machine to be built for it.
      if (header.extra != expected_seed) return Err{BlockError(BlockError::Kind::BadSeed)};
      const auto bytes = header_bytes(header);
      return hasher.randomx_check(header.extra, bytes, target);
    }
    case PowAlgorithm::kawpow: {
      // The final hash from the claimed mix needs no context: a header that cannot meet its
      // target never makes anyone build one.
      const Hash256 hh = kawpow_header_hash(header);
      auto final_only = kawpow_final_hash(height, hh, header.extra, header.nonce);
      if (!final_only.ok()) return Err{pow_engine_block_error(final_only.error())};
      if (!hash_meets_target(*final_only, /*little_endian=*/false, target))
        return Err{BlockError(BlockError::Kind::InsufficientWork)};
      const KawPowContext* ctx = QMAR_TRY(hasher.kawpow_context(height / KAWPOW_BLOCKS_PER_EPOCH));
      auto full = kawpow_hash(*ctx, height, hh, header.nonce);
      if (!full.ok()) return Err{pow_engine_block_error(full.error())};
      // The earlier test took the claimed mix on trust. Only the recomputed mix shows that the
      // KawPow work was done; without this comparison an invented mix with a low final hash would
      // pass.
      if (full->mix != header.extra) return Err{BlockError(BlockError::Kind::BadMix)};
      return compare(full->final_hash, /*little_endian=*/false, target);
    }
  }
  return Err{BlockError::bad_algo(header.algo)};  // checked_target refused it already
}

Result<Hash256, BlockError> check_merged_pow(const BlockHeader& header, const MergedMiningProof& proof,
                                             const NetworkParams& params) {
  // Only SHA-256d (0) and scrypt (1) have merged-mining parents here.
  if (header.algo > 1) return Err{BlockError::proof_not_allowed(header.algo)};
  // The work lies in the parent block, so the header's own nonce has a single accepted value.
  if (header.nonce != 0) return Err{BlockError(BlockError::Kind::MergedNonce)};
  // The added 1 is the tag byte in front of the encoded proof; a total exactly at the limit
  // passes.
  if (1 + merged_mining_proof_size(proof) > MAX_POW_PROOF_SIZE)
    return Err{BlockError::bad_aux_pow("the proof is over 101,000 bytes")};
  if (header_format(header.version) >= HEADER_FORMAT_5 && !proof.parent_hash.is_zero())
    return Err{BlockError::bad_aux_pow("parent_hash must be zero")};
  const U256 target = QMAR_TRY(checked_target(header.bits, header.algo, params));
  return check_merged_mining_proof(proof, header_hash(header), MERGED_MINING_CHAIN_ID, header.algo, target);
}

Result<Hash256, BlockError> check_monero_pow(const BlockHeader& header, const MoneroProof& proof,
                                             std::uint64_t height, const Hash256& expected_seed,
                                             const MergedSeedState& seeds, PowHasher& hasher,
                                             const NetworkParams& params) {
  if (header.algo != static_cast<std::uint8_t>(PowAlgorithm::randomx))
    return Err{BlockError::proof_not_allowed(header.algo)};
  if (header.nonce != 0) return Err{BlockError(BlockError::Kind::MergedNonce)};
  // The native seed passes directly. Another seed must be acceptable to the merged-seed state at
  // this height, the same state that push_window_block updates once the block is taken.
  if (header.extra != expected_seed) QMAR_CHECK(check_merged_seed(seeds, header.extra, height));
  const U256 target = QMAR_TRY(checked_target(header.bits, header.algo, params));
  // The proof must commit to this header's hash and chain id before RandomX runs, so a broken
  // proof costs no RandomX hash.
  const Bytes blob = QMAR_TRY(check_monero_proof(proof, header_hash(header), monero_chain_id(params.magic)));
  return hasher.randomx_check(header.extra, blob, target);
}

Result<Hash256, BlockError> check_pow_proof(const BlockHeader& header, const PowProof& proof,
                                            std::uint64_t height, const Hash256& expected_seed,
                                            const MergedSeedState& seeds, PowHasher& hasher,
                                            const NetworkParams& params) {
  switch (proof.kind()) {
    case PowProof::Kind::None:
      return check_native_pow(header, height, expected_seed, hasher, params);
    case PowProof::Kind::MergedMining:
      return check_merged_pow(header, *proof.merged_mining(), params);
    case PowProof::Kind::Monero:
      return check_monero_pow(header, *proof.monero(), height, expected_seed, seeds, hasher, params);
  }
  return check_native_pow(header, height, expected_seed, hasher, params);
}

Status<BlockError> push_window_block(PowWindows& windows, const BlockHeader& header, std::uint64_t h,
                                     const Hash256& expected_seed) {
  // Runs before the other changes, so a refused seed leaves the windows untouched.
  if (header.algo == static_cast<std::uint8_t>(PowAlgorithm::randomx) && header.extra != expected_seed)
    windows.seeds = QMAR_TRY(apply_merged_seed(windows.seeds, header.extra, h));
  if (h == UINT64_MAX) std::abort();  // no chain reaches this height
  // Holds the height of the next block. An algorithm whose block was just pushed therefore has an
  // idle count of 1 in multi_algo_work, not 0.
  windows.height = h + 1;
  windows.recent_algos.push_back(header.algo);
  if (windows.recent_algos.size() > MAX_RECENT_ALGOS) windows.recent_algos.erase(windows.recent_algos.begin());
  // Guards the array index below. By now the height and the recent algorithms have changed, which
  // is why the windows are unusable after this error.
  if (header.algo > MAX_POW_ALGO) return Err{BlockError::bad_algo(header.algo)};
  AlgoWindow& w = windows.algos[header.algo];
  w.entries.push_back(WindowEntry{header.time, header.bits, header.algo});
  if (w.entries.size() > MAX_WINDOW_ENTRIES) w.entries.erase(w.entries.begin());
  // Never cleared here: it separates an algorithm that has been idle from one without any block,
  // which multi_algo_work values at its limit.
  w.has_block = true;
  w.last_height = h;
  return {};
}

}  // namespace qmar
