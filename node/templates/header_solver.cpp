/*
 * Searches for a nonce whose proof-of-work hash meets the header's target. The target and the
 * needed tool are checked first; then a local copy of the header is hashed with one nonce after
 * another, and the caller's header is overwritten only on success, so a failed or stopped search
 * leaves it as it was.
 */
#include "node/templates/header_solver.h"

#include "consensus/pow_check.h"
#include "consensus/pow_rules.h"
#include "pow-algos/scrypt.h"

namespace qmar::templates {

Result<bool, BlockError> grind_header(BlockHeader& header, std::uint64_t height, const NetworkParams& params,
                                      const SolverTools& tools, std::uint64_t first, std::uint64_t stride,
                                      std::uint64_t tries, const std::atomic<bool>* stop) {
  const U256 target = QMAR_TRY(checked_target(header.bits, header.algo, params));
  const auto algo = static_cast<PowAlgorithm>(header.algo);
  if (algo == PowAlgorithm::randomx && !tools.randomx_vm && !tools.randomx_worker)
    return Err{BlockError::pow_engine("no RandomX machine to grind with")};
  if (algo == PowAlgorithm::kawpow && !tools.kawpow) return Err{BlockError::pow_engine("no KawPow context to grind with")};
  // A stride of 0 would hash the same nonce on every try.
  if (stride == 0) stride = 1;
  BlockHeader h = header;
  const Hash256 kawpow_hash_of_header = kawpow_header_hash(header);  // the nonce and mix play no part
  for (std::uint64_t i = 0; i < tries; ++i) {
    // Read on tries 0, 16, 32 and so on: a flag already set ends the call before any hash, and one
    // set later lets at most 16 more nonces through.
    if (stop && (i & 15) == 0 && stop->load(std::memory_order_relaxed)) return false;
    // With first 2 and stride 4 the nonces are 2, 6, 10.
    h.nonce = first + i * stride;
    bool met = false;
    switch (algo) {
      case PowAlgorithm::sha256d: met = hash_meets_target(header_hash(h), /*little_endian=*/false, target); break;
      case PowAlgorithm::scrypt: {
        const auto bytes = header_bytes(h);
        met = hash_meets_target(scrypt_hash(bytes), /*little_endian=*/true, target);
        break;
      }
      case PowAlgorithm::randomx: {
        const auto bytes = header_bytes(h);
        // The worker takes precedence when both tools are given.
        const Hash256 hash = tools.randomx_worker ? randomx_hash(*tools.randomx_worker, bytes)
                                                  : randomx_hash(*tools.randomx_vm, bytes);
        met = hash_meets_target(hash, /*little_endian=*/true, target);
        break;
      }
      case PowAlgorithm::kawpow: {
        auto hashes = kawpow_hash(*tools.kawpow, height, kawpow_hash_of_header, h.nonce);
        // An engine failure ends the whole search instead of counting as a miss.
        if (!hashes.ok()) return Err{pow_engine_block_error(hashes.error())};
        if (hash_meets_target(hashes->final_hash, /*little_endian=*/false, target)) {
          h.extra = hashes->mix;
          met = true;
        }
        break;
      }
    }
    if (met) {
      header = h;
      return true;
    }
  }
  return false;
}

}  // namespace qmar::templates
