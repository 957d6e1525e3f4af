/*
 * Puts range checks around a KawPow verifier and turns failures into PowEngineError values.
 * Callers create a KawPowContext for an epoch and pass it to kawpow_hash, which forwards to the
 * verifier stored in that context; kawpow_final_hash needs no context. The reference classes adapt
 * the light verifier's free functions to the virtual interface, and the overloads without a
 * verifier argument delegate to the others with that adapter.
 */
#include "pow-algos/kawpow_engine.h"

namespace qmar {

namespace {

class ReferenceContext final : public KawPowVerifierContext {
 public:
  explicit ReferenceContext(std::unique_ptr<KawPowLightContext> c) : context(std::move(c)) {}
  std::unique_ptr<KawPowLightContext> context;
};

class ReferenceVerifier final : public KawPowVerifier {
 public:
  std::unique_ptr<KawPowVerifierContext> build_light_context(std::int32_t epoch) const override {
    auto c = build_kawpow_light_context(epoch);
    // A failed build is passed on as null, which create_kawpow_context reports as an allocation
    // error.
    if (c == nullptr) return nullptr;
    return std::make_unique<ReferenceContext>(std::move(c));
  }
  Hash256 hash_final_only(std::int32_t height, const Hash256& header_hash, const Hash256& mix,
                          std::uint64_t nonce) const override {
    return kawpow_hash_final_only(height, header_hash, mix, nonce);
  }
  KawPowHashes hash_full(const KawPowVerifierContext& context, std::int32_t height,
                         const Hash256& header_hash, std::uint64_t nonce) const override {
    // KawPowContext pairs each context with the verifier that built it.
    const auto& ref = static_cast<const ReferenceContext&>(context);
    return kawpow_hash_full(*ref.context, height, header_hash, nonce);
  }
};

}  // namespace

const KawPowVerifier& kawpow_reference_verifier() {
  // Contexts keep a pointer to their verifier, so this one is a static whose address stays valid
  // after the call.
  static const ReferenceVerifier verifier;
  return verifier;
}

Result<Hash256, PowEngineError> kawpow_final_hash(std::uint64_t height, const Hash256& header_hash,
                                                  const Hash256& mix, std::uint64_t nonce) {
  return kawpow_final_hash(kawpow_reference_verifier(), height, header_hash, mix, nonce);
}

Result<KawPowContext, PowEngineError> create_kawpow_context(std::uint64_t epoch) {
  return create_kawpow_context(kawpow_reference_verifier(), epoch);
}

Result<Hash256, PowEngineError> kawpow_final_hash(const KawPowVerifier& verifier,
                                                  std::uint64_t height, const Hash256& header_hash,
                                                  const Hash256& mix, std::uint64_t nonce) {
  // The test comes before the narrowing cast: 2^31 does not fit a signed 32-bit height.
  if (height >= KAWPOW_HEIGHT_LIMIT) return Err{PowEngineError::kawpow_height(height)};
  return verifier.hash_final_only(static_cast<std::int32_t>(height), header_hash, mix, nonce);
}

Result<KawPowContext, PowEngineError> create_kawpow_context(const KawPowVerifier& verifier,
                                                            std::uint64_t epoch) {
  // Checked at full width, since an epoch of 2^32 would narrow to 0 and build the wrong context.
  if (epoch > KAWPOW_LAST_EPOCH) return Err{PowEngineError::kawpow_epoch(epoch)};
  auto light = verifier.build_light_context(static_cast<std::int32_t>(epoch));
  if (light == nullptr) return Err{PowEngineError::kawpow_alloc(epoch)};
  return KawPowContext(epoch, verifier, std::move(light));
}

Result<KawPowHashes, PowEngineError> kawpow_hash(const KawPowContext& context,
                                                   std::uint64_t height, const Hash256& header_hash,
                                                   std::uint64_t nonce) {
  // Height 7499 belongs to epoch 0 and 7500 to epoch 1. With a context from create_kawpow_context,
  // whose epoch is at most 32639, heights passing this test end at 244799999, so the limit below
  // only takes effect for contexts constructed directly with a larger epoch.
  if (height / KAWPOW_BLOCKS_PER_EPOCH != context.epoch())
    return Err{PowEngineError::kawpow_wrong_epoch(height, context.epoch())};
  if (height >= KAWPOW_HEIGHT_LIMIT) return Err{PowEngineError::kawpow_height(height)};
  return context.verifier().hash_full(context.light(), static_cast<std::int32_t>(height),
                                      header_hash, nonce);
}

}  // namespace qmar
