// The KawPow light verifier: ProgPoW 0.9.4 with a three-block period over the Ethash light
// cache and 2048-bit dataset items, with the fixed padding words in its two Keccak-f[800]
// absorbs. Only light contexts are built (light cache + 16 KiB L1 table); every dataset item a
// hash needs is computed from the light cache on the fly.
//
// These functions are pure and do not check their bounds against the chain's rules: callers
// (the proof-of-work engine wrappers) check that heights are below 2^31, that epochs are at
// most KAWPOW_MAX_EPOCH and that a height belongs to its context's epoch. A context is
// immutable once built and may be shared by threads.
#pragma once

#include <cstdint>
#include <memory>

#include "common/hash.h"

namespace qmar {

inline constexpr std::int32_t KAWPOW_EPOCH_LENGTH = 7500;
// The last epoch whose full dataset item count fits a signed 32-bit integer.
inline constexpr std::int32_t KAWPOW_MAX_EPOCH = 32639;
inline constexpr std::int32_t KAWPOW_PERIOD_LENGTH = 3;

// Number of 64-byte light cache items of an epoch (0 ..= KAWPOW_MAX_EPOCH; 0 outside it).
std::int32_t kawpow_light_cache_items(std::int32_t epoch);
// Number of 128-byte full dataset items of an epoch (only the count is ever used; 0 outside
// the epoch range).
std::int32_t kawpow_full_dataset_items(std::int32_t epoch);

// One epoch's light context: the light cache and the L1 table (the first 64 2048-bit dataset
// items), held in one allocation that is freed with the context.
class KawPowLightContext {
 public:
  KawPowLightContext(const KawPowLightContext&) = delete;
  KawPowLightContext& operator=(const KawPowLightContext&) = delete;
  ~KawPowLightContext();

  std::int32_t epoch() const { return m_epoch; }
  std::int32_t light_cache_items() const { return m_light_cache_items; }
  std::int32_t full_dataset_items() const { return m_full_dataset_items; }
  // light_cache_items() items of 16 words each.
  const std::uint32_t* light_cache() const { return m_light_cache; }
  // 4096 words.
  const std::uint32_t* l1_table() const { return m_l1; }

 private:
  friend std::unique_ptr<KawPowLightContext> build_kawpow_light_context(std::int32_t epoch);
  KawPowLightContext() = default;

  std::int32_t m_epoch = 0;
  std::int32_t m_light_cache_items = 0;
  std::int32_t m_full_dataset_items = 0;
  void* m_memory = nullptr;  // the single allocation
  std::uint32_t* m_light_cache = nullptr;
  std::uint32_t* m_l1 = nullptr;
};

// Builds the light context of an epoch (0 ..= KAWPOW_MAX_EPOCH). Nothing when the memory can't
// be allocated, or for an epoch outside that range.
std::unique_ptr<KawPowLightContext> build_kawpow_light_context(std::int32_t epoch);

struct KawPowHashes {
  Hash256 mix;
  Hash256 final_hash;
};

// The final hash from a header hash, a claimed mix and a nonce, without any context. `height`
// is not read (the final hash does not depend on it).
Hash256 kawpow_hash_final_only(std::int32_t height, const Hash256& header_hash, const Hash256& mix,
                               std::uint64_t nonce);

// The mix and final hash of a header hash and nonce at a height (≥ 0) of the context's epoch.
KawPowHashes kawpow_hash_full(const KawPowLightContext& context, std::int32_t height,
                              const Hash256& header_hash, std::uint64_t nonce);

}  // namespace qmar
