// The BLS functions of common/bls.h compiled a second time over the portable build of
// blst (see common/crypto_blst.cpp), for benchmarks that time the build in use against it.
#pragma once

#include <optional>
#include <span>

#include "common/bls.h"

namespace qmar::blst_portable {

bool bls_verify(const BlsPublicKey& key, ByteSpan message, const BlsSignature& sig);
bool bls_fast_aggregate_verify(std::span<const BlsPublicKey> keys, ByteSpan message,
                               const BlsSignature& sig);
std::optional<BlsSignature> bls_sign(const BlsSecretKey& key, ByteSpan message);

}  // namespace qmar::blst_portable
