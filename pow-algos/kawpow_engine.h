// The KawPow engine: the bounds the chain puts on heights and epochs around the KawPow
// verifier, and the epoch context the verifier hashes with.
//
// The verifier is reached through the KawPowVerifier interface, so that the cache and the
// rules above it can be exercised with a stand-in; kawpow_reference_verifier() is the real
// one (pow-algos/kawpow.h), and the overloads without a verifier argument use it.
#pragma once

#include <cstdint>
#include <memory>

#include "common/hash.h"
#include "common/result.h"
#include "pow-algos/engine_error.h"
#include "pow-algos/kawpow.h"

namespace qmar {

inline constexpr std::uint64_t KAWPOW_BLOCKS_PER_EPOCH = KAWPOW_EPOCH_LENGTH;
// Heights must stay below 2^31: the verifier's block numbers are signed 32-bit.
inline constexpr std::uint64_t KAWPOW_HEIGHT_LIMIT = std::uint64_t{1} << 31;
// The full dataset item count must fit a signed 32-bit integer, which holds to this epoch.
inline constexpr std::uint64_t KAWPOW_LAST_EPOCH = KAWPOW_MAX_EPOCH;

// A verifier's light epoch context (its light cache and L1 table), owned by KawPowContext.
class KawPowVerifierContext {
 public:
  virtual ~KawPowVerifierContext() = default;
};

// The KawPow verifier's three operations. Inputs are already inside the bounds below.
class KawPowVerifier {
 public:
  virtual ~KawPowVerifier() = default;
  // The light context of an epoch (0 ..= KAWPOW_LAST_EPOCH); null when it can't be allocated.
  virtual std::unique_ptr<KawPowVerifierContext> build_light_context(std::int32_t epoch) const = 0;
  // The final hash from a caller-given mix, without a context.
  virtual Hash256 hash_final_only(std::int32_t height, const Hash256& header_hash,
                                  const Hash256& mix, std::uint64_t nonce) const = 0;
  // The mix and final hash; `context` was built by this verifier for the height's epoch.
  virtual KawPowHashes hash_full(const KawPowVerifierContext& context, std::int32_t height,
                                   const Hash256& header_hash, std::uint64_t nonce) const = 0;
};

// One epoch's light context together with the verifier that built it. Move-only; it frees
// the context when dropped. The verifier must outlive it.
class KawPowContext {
 public:
  KawPowContext(std::uint64_t epoch, const KawPowVerifier& verifier,
                std::unique_ptr<KawPowVerifierContext> light)
      : m_epoch(epoch), m_verifier(&verifier), m_light(std::move(light)) {}

  std::uint64_t epoch() const { return m_epoch; }
  const KawPowVerifier& verifier() const { return *m_verifier; }
  const KawPowVerifierContext& light() const { return *m_light; }

 private:
  std::uint64_t m_epoch;
  const KawPowVerifier* m_verifier;
  std::unique_ptr<KawPowVerifierContext> m_light;
};

// The node's own verifier (pow-algos/kawpow.h) behind the interface. It lives for the
// whole process.
const KawPowVerifier& kawpow_reference_verifier();

// The final hash of (header hash, mix, nonce) without a context; KawPowHeight when the
// height is 2^31 or more.
Result<Hash256, PowEngineError> kawpow_final_hash(const KawPowVerifier& verifier,
                                                  std::uint64_t height, const Hash256& header_hash,
                                                  const Hash256& mix, std::uint64_t nonce);

// KawPowEpoch for an epoch past KAWPOW_LAST_EPOCH, KawPowAlloc when the verifier cannot
// allocate the context.
Result<KawPowContext, PowEngineError> create_kawpow_context(const KawPowVerifier& verifier,
                                                            std::uint64_t epoch);

// (mix, final hash). KawPowWrongEpoch when the height is not in the context's epoch (tested
// first), KawPowHeight when it is 2^31 or more.
Result<KawPowHashes, PowEngineError> kawpow_hash(const KawPowContext& context,
                                                   std::uint64_t height, const Hash256& header_hash,
                                                   std::uint64_t nonce);

// The same three with the reference verifier.
Result<Hash256, PowEngineError> kawpow_final_hash(std::uint64_t height, const Hash256& header_hash,
                                                  const Hash256& mix, std::uint64_t nonce);
Result<KawPowContext, PowEngineError> create_kawpow_context(std::uint64_t epoch);

}  // namespace qmar
