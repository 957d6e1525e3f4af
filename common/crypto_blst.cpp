// The one file that includes blst.
//
// The benchmarks compile it a second time with QMAR_BLST_PORTABLE_COPY, over the portable
// copy of the library whose symbols carry a prefix: the same code then lives in
// qmar::blst_portable (bench/bls_portable.h) and calls the portable build, so both builds
// can be timed in one loop.
#ifdef QMAR_BLST_PORTABLE_COPY
#include <blst_portable_names.h>
#endif
#include <blst.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "common/bls.h"

namespace qmar {
#ifdef QMAR_BLST_PORTABLE_COPY
namespace blst_portable {
#endif
namespace {

constexpr std::string_view SIG_DST = "BLS_SIG_BLS12381G2_XMD:SHA-256_SSWU_RO_POP_";
constexpr std::string_view POP_DST = "BLS_POP_BLS12381G2_XMD:SHA-256_SSWU_RO_POP_";

const byte* dst_bytes(std::string_view dst) { return reinterpret_cast<const byte*>(dst.data()); }

// Wipes a scalar copy of a secret key on every path out of a function.
struct ScalarGuard {
  blst_scalar s{};
  ~ScalarGuard() { secure_wipe(&s, sizeof s); }
};

bool load_secret(const BlsSecretKey& key, ScalarGuard& out) {
  blst_scalar_from_bendian(&out.s, key.bytes().data());
  return blst_sk_check(&out.s);
}

bool decode_public_key(const BlsPublicKey& key, blst_p1_affine& out) {
  if (blst_p1_uncompress(&out, key.data()) != BLST_SUCCESS) return false;
  if (blst_p1_affine_is_inf(&out)) return false;
  return blst_p1_affine_in_g1(&out);
}

// Decompresses a signature that must lie in the subgroup; the identity is allowed only
// where `allow_identity` says so (sums of signatures may pass through it).
bool decode_signature(const BlsSignature& sig, blst_p2_affine& out, bool allow_identity) {
  if (blst_p2_uncompress(&out, sig.data()) != BLST_SUCCESS) return false;
  if (!allow_identity && blst_p2_affine_is_inf(&out)) return false;
  return blst_p2_affine_in_g2(&out);
}

std::optional<BlsSignature> sign_with(const BlsSecretKey& key, ByteSpan message, std::string_view dst) {
  ScalarGuard sk;
  if (!load_secret(key, sk)) return std::nullopt;
  blst_p2 hash;
  blst_hash_to_g2(&hash, message.data(), message.size(), dst_bytes(dst), dst.size(), nullptr, 0);
  blst_p2 sig;
  blst_sign_pk_in_g1(&sig, &hash, &sk.s);
  BlsSignature out;
  blst_p2_compress(out.data(), &sig);
  return out;
}

bool verify_with(const BlsPublicKey& key, ByteSpan message, const BlsSignature& sig,
                 std::string_view dst) {
  blst_p1_affine pk;
  blst_p2_affine s;
  if (!decode_public_key(key, pk) || !decode_signature(sig, s, /*allow_identity=*/false)) return false;
  return blst_core_verify_pk_in_g1(&pk, &s, /*hash_or_encode=*/true, message.data(), message.size(),
                                   dst_bytes(dst), dst.size(), nullptr, 0) == BLST_SUCCESS;
}

// Called by name from the public functions below, which argument-dependent lookup would
// make ambiguous in the second (portable) compilation of this file.
std::optional<BlsPublicKey> public_key_of(const BlsSecretKey& key) {
  ScalarGuard sk;
  if (!load_secret(key, sk)) return std::nullopt;
  blst_p1 pk;
  blst_sk_to_pk_in_g1(&pk, &sk.s);
  BlsPublicKey out;
  blst_p1_compress(out.data(), &pk);
  return out;
}

}  // namespace

std::optional<BlsSecretKey> bls_keygen(ByteSpan ikm) {
  if (ikm.size() < 32) return std::nullopt;
  ScalarGuard sk;
  blst_keygen(&sk.s, ikm.data(), ikm.size(), nullptr, 0);
  ByteArray<32> bytes;
  blst_bendian_from_scalar(bytes.data(), &sk.s);
  BlsSecretKey key(bytes);
  secure_wipe(bytes.data(), bytes.size());
  return key;
}

namespace {
BlsSecretKey key_from_scalar(const blst_scalar& s) {
  ByteArray<32> bytes;
  blst_bendian_from_scalar(bytes.data(), &s);
  BlsSecretKey key(bytes);
  secure_wipe(bytes.data(), bytes.size());
  return key;
}
}  // namespace

std::optional<BlsSecretKey> bls_derive_master_eip2333(ByteSpan seed) {
  if (seed.size() < 32) return std::nullopt;
  ScalarGuard sk;
  blst_derive_master_eip2333(&sk.s, seed.data(), seed.size());
  return key_from_scalar(sk.s);
}

BlsSecretKey bls_derive_child_eip2333(const BlsSecretKey& parent, std::uint32_t index) {
  ScalarGuard in;
  blst_scalar_from_bendian(&in.s, parent.bytes().data());
  ScalarGuard out;
  blst_derive_child_eip2333(&out.s, &in.s, index);
  return key_from_scalar(out.s);
}

bool bls_secret_key_valid(const BlsSecretKey& key) {
  ScalarGuard sk;
  return load_secret(key, sk);
}

std::optional<BlsPublicKey> bls_public_key(const BlsSecretKey& key) { return public_key_of(key); }

bool bls_public_key_valid(const BlsPublicKey& key) {
  blst_p1_affine pk;
  return decode_public_key(key, pk);
}

bool bls_signature_valid(const BlsSignature& sig) {
  blst_p2_affine s;
  return decode_signature(sig, s, /*allow_identity=*/false);
}

std::optional<BlsSignature> bls_sign(const BlsSecretKey& key, ByteSpan message) {
  return sign_with(key, message, SIG_DST);
}

bool bls_verify(const BlsPublicKey& key, ByteSpan message, const BlsSignature& sig) {
  return verify_with(key, message, sig, SIG_DST);
}

bool bls_fast_aggregate_verify(std::span<const BlsPublicKey> keys, ByteSpan message,
                               const BlsSignature& sig) {
  if (keys.empty()) return false;
  blst_p2_affine s;
  if (!decode_signature(sig, s, /*allow_identity=*/false)) return false;
  blst_p1 sum;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    blst_p1_affine pk;
    if (!decode_public_key(keys[i], pk)) return false;
    if (i == 0) {
      blst_p1_from_affine(&sum, &pk);
    } else {
      blst_p1_add_or_double_affine(&sum, &sum, &pk);
    }
  }
  blst_p1_affine agg;
  blst_p1_to_affine(&agg, &sum);
  // A sum that cancels to the identity is refused by the verifier itself.
  return blst_core_verify_pk_in_g1(&agg, &s, /*hash_or_encode=*/true, message.data(), message.size(),
                                   dst_bytes(SIG_DST), SIG_DST.size(), nullptr, 0) == BLST_SUCCESS;
}

bool bls_aggregate_verify(std::span<const BlsPublicKey> keys, std::span<const ByteSpan> messages,
                          const BlsSignature& sig) {
  if (keys.empty() || keys.size() != messages.size()) return false;
  blst_p2_affine s;
  if (!decode_signature(sig, s, /*allow_identity=*/false)) return false;
  // The pairing context is opaque; blst asks for 8-byte alignment.
  std::unique_ptr<std::uint64_t[]> storage(new std::uint64_t[(blst_pairing_sizeof() + 7) / 8]);
  auto* ctx = reinterpret_cast<blst_pairing*>(storage.get());
  blst_pairing_init(ctx, /*hash_or_encode=*/true, dst_bytes(SIG_DST), SIG_DST.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    blst_p1_affine pk;
    if (!decode_public_key(keys[i], pk)) return false;
    if (blst_pairing_aggregate_pk_in_g1(ctx, &pk, i == 0 ? &s : nullptr, messages[i].data(),
                                        messages[i].size(), nullptr, 0) != BLST_SUCCESS) {
      return false;
    }
  }
  blst_pairing_commit(ctx);
  return blst_pairing_finalverify(ctx, nullptr);
}

std::optional<BlsSignature> bls_aggregate_signatures(std::span<const BlsSignature> sigs) {
  if (sigs.empty()) return std::nullopt;
  blst_p2 sum;
  for (std::size_t i = 0; i < sigs.size(); ++i) {
    blst_p2_affine s;
    if (!decode_signature(sigs[i], s, /*allow_identity=*/true)) return std::nullopt;
    if (i == 0) {
      blst_p2_from_affine(&sum, &s);
    } else {
      blst_p2_add_or_double_affine(&sum, &sum, &s);
    }
  }
  BlsSignature out;
  blst_p2_compress(out.data(), &sum);
  return out;
}

static_assert(sizeof(blst_p2_affine) == sizeof(BlsSignaturePoint::affine));

std::optional<BlsSignaturePoint> bls_signature_point(const BlsSignature& sig) {
  blst_p2_affine p;
  if (!decode_signature(sig, p, /*allow_identity=*/true)) return std::nullopt;
  BlsSignaturePoint out;
  std::memcpy(out.affine.data(), &p, sizeof p);
  return out;
}

std::optional<BlsSignature> bls_sum_signature_points(std::span<const BlsSignaturePoint* const> points) {
  if (points.empty()) return std::nullopt;
  // The points are summed in batches by the library's batched affine addition, which shares
  // one field inversion among a batch where adding them one by one into a projective sum
  // pays full projective additions: a thousand points take about half the time. The sum is
  // the same group element whatever the order or method, so its compressed bytes are too.
  // Batches of at most SUM_BATCH copies (the stored bytes are not blst objects: copied, not
  // cast), so the scratch stays bounded however many points a pool holds.
  constexpr std::size_t SUM_BATCH = 1024;
  std::vector<blst_p2_affine> batch(std::min(points.size(), SUM_BATCH));
  blst_p2 sum;
  for (std::size_t first = 0; first < points.size(); first += SUM_BATCH) {
    const std::size_t n = std::min(SUM_BATCH, points.size() - first);
    for (std::size_t i = 0; i < n; ++i) std::memcpy(&batch[i], points[first + i]->affine.data(), sizeof batch[i]);
    // One pointer followed by a null one: the library reads the n points from there on.
    const blst_p2_affine* const from[2] = {batch.data(), nullptr};
    blst_p2 part;
    blst_p2s_add(&part, from, n);
    if (first == 0) {
      sum = part;
    } else {
      blst_p2_add_or_double(&sum, &sum, &part);
    }
  }
  BlsSignature out;
  blst_p2_compress(out.data(), &sum);
  return out;
}

std::optional<BlsSignature> bls_pop_prove(const BlsSecretKey& key) {
  auto pk = public_key_of(key);
  if (!pk) return std::nullopt;
  return sign_with(key, ByteSpan(*pk), POP_DST);
}

bool bls_pop_verify(const BlsPublicKey& key, const BlsSignature& proof) {
  return verify_with(key, ByteSpan(key), proof, POP_DST);
}

#ifdef QMAR_BLST_PORTABLE_COPY
}  // namespace blst_portable
#endif
}  // namespace qmar
