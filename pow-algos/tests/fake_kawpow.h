// A stand-in KawPow verifier for the engine and cache tests: cheap contexts that remember
// their epoch, hashes that are plain SHA-256 of the inputs, and allocation failures on demand.
#pragma once

#include <set>

#include "common/hash.h"
#include "pow-algos/kawpow_engine.h"

namespace qmar::test {

// Carries nothing but its epoch. FakeKawPowVerifier::hash_full casts back to this type unchecked,
// so that verifier must be given no other kind of context.
class FakeKawPowContext : public KawPowVerifierContext {
 public:
  explicit FakeKawPowContext(std::int32_t e) : epoch(e) {}
  std::int32_t epoch;
};

class FakeKawPowVerifier : public KawPowVerifier {
 public:
  // Counts the call before looking at failing_epochs, so a failed build is counted too.
  std::unique_ptr<KawPowVerifierContext> build_light_context(std::int32_t epoch) const override {
    ++builds;
    if (failing_epochs.contains(epoch)) return nullptr;
    return std::make_unique<FakeKawPowContext>(epoch);
  }
  // Ignores the height. The nonce goes in low byte first: 0x0102 becomes 02 01 and six zero bytes.
  Hash256 hash_final_only(std::int32_t, const Hash256& header_hash, const Hash256& mix,
                          std::uint64_t nonce) const override {
    Sha256 h;
    h.update(header_hash).update(mix);
    std::uint8_t n[8];
    for (int i = 0; i < 8; ++i) n[i] = static_cast<std::uint8_t>(nonce >> (8 * i));
    h.update(ByteSpan(n, 8));
    return h.finalize();
  }
  // The height enters the mix only. The final hash comes from hash_final_only on that mix, so
  // recomputing it from the returned mix gives the same value.
  KawPowHashes hash_full(const KawPowVerifierContext& context, std::int32_t height,
                           const Hash256& header_hash, std::uint64_t nonce) const override {
    ++full_hashes;
    last_full_epoch = static_cast<const FakeKawPowContext&>(context).epoch;
    Sha256 h;
    h.update(header_hash);
    std::uint8_t b[12];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(nonce >> (8 * i));
    for (int i = 0; i < 4; ++i) b[8 + i] = static_cast<std::uint8_t>(std::uint32_t(height) >> (8 * i));
    h.update(ByteSpan(b, 12));
    Hash256 mix = h.finalize();
    return {mix, hash_final_only(height, header_hash, mix, nonce)};
  }

  std::set<std::int32_t> failing_epochs;
  // Mutable because the verifier's methods are const.
  mutable int builds = 0;
  mutable int full_hashes = 0;
  // Stays -1 until the first full hash.
  mutable std::int32_t last_full_epoch = -1;
};

}  // namespace qmar::test
