#include "pow-algos/kawpow_engine.h"

namespace qmar {

Result<Hash256, PowEngineError> kawpow_final_hash(const KawPowVerifier& verifier,
                                                  std::uint64_t height, const Hash256& header_hash,
                                                  const Hash256& mix, std::uint64_t nonce) {
  if (height >= KAWPOW_HEIGHT_LIMIT) return Err{PowEngineError::kawpow_height(height)};
  return verifier.hash_final_only(static_cast<std::int32_t>(height), header_hash, mix, nonce);
}

Result<KawPowContext, PowEngineError> create_kawpow_context(const KawPowVerifier& verifier,
                                                            std::uint64_t epoch) {
  if (epoch > KAWPOW_LAST_EPOCH) return Err{PowEngineError::kawpow_epoch(epoch)};
  auto light = verifier.build_light_context(static_cast<std::int32_t>(epoch));
  if (light == nullptr) return Err{PowEngineError::kawpow_alloc(epoch)};
  return KawPowContext(epoch, verifier, std::move(light));
}

Result<KawPowMixFinal, PowEngineError> kawpow_hash(const KawPowContext& context,
                                                   std::uint64_t height, const Hash256& header_hash,
                                                   std::uint64_t nonce) {
  if (height / KAWPOW_EPOCH_LENGTH != context.epoch())
    return Err{PowEngineError::kawpow_wrong_epoch(height, context.epoch())};
  if (height >= KAWPOW_HEIGHT_LIMIT) return Err{PowEngineError::kawpow_height(height)};
  return context.verifier().hash_full(context.light(), static_cast<std::int32_t>(height),
                                      header_hash, nonce);
}

}  // namespace qmar
