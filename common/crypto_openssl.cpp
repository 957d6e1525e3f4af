// The one file that includes OpenSSL: SHA-256 (which uses the CPU's SHA extensions),
// HKDF-SHA256 and BLAKE2s-256.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/crypto.h"
#include "common/hash.h"

namespace qmar {

// The low-level SHA-256 interface is used on purpose: it costs about half of EVP's per
// message, and its context is a plain struct whose copy is a midstate.
static_assert(sizeof(SHA256_CTX) <= 112, "Sha256 storage too small");

static SHA256_CTX* ctx(unsigned char* state) { return reinterpret_cast<SHA256_CTX*>(state); }

Sha256::Sha256() { SHA256_Init(ctx(state_)); }

Sha256& Sha256::update(ByteSpan data) {
  SHA256_Update(ctx(state_), data.data(), data.size());
  return *this;
}

Hash256 Sha256::finalize() {
  Hash256 out;
  SHA256_Final(out.data(), ctx(state_));
  return out;
}

// OpenSSL 3's one-shot SHA256() fetches the algorithm on every call, which costs several
// times the hash itself; the context functions do not.
Hash256 sha256(ByteSpan data) {
  SHA256_CTX c;
  SHA256_Init(&c);
  SHA256_Update(&c, data.data(), data.size());
  Hash256 out;
  SHA256_Final(out.data(), &c);
  return out;
}

Hash256 sha256_64(const std::uint8_t* data) { return sha256(ByteSpan(data, 64)); }

std::optional<Bytes> hkdf_sha256(ByteSpan key, ByteSpan salt, ByteSpan info, std::size_t length) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) return std::nullopt;
  EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  if (kctx == nullptr) return std::nullopt;
  char digest[] = "SHA256";
  OSSL_PARAM params[5];
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key.data()), key.size());
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size());
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size());
  params[n++] = OSSL_PARAM_construct_end();
  Bytes out(length);
  bool ok = EVP_KDF_derive(kctx, out.data(), out.size(), params) == 1;
  EVP_KDF_CTX_free(kctx);
  if (!ok) return std::nullopt;
  return out;
}

ByteArray<32> blake2s_256(ByteSpan data) {
  ByteArray<32> out{};
  static EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  unsigned int len = 0;
  // An all-zero digest would pass silently as a hash; without BLAKE2s the transport cannot
  // work at all, so a library that lacks it stops the process.
  if (md == nullptr || EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1 ||
      len != out.size()) {
    std::fputs("Error: the cryptography library has no usable BLAKE2s\n", stderr);
    std::abort();
  }
  return out;
}

// ---- scrypt (proof-of-work engine) ----

bool scrypt_openssl(ByteSpan password, ByteSpan salt, std::uint64_t n, std::uint32_t r,
                    std::uint32_t p, std::span<std::uint8_t> out) {
  // An empty span may have no storage; OpenSSL wants real pointers.
  static const char empty = 0;
  const char* pw = password.empty() ? &empty : reinterpret_cast<const char*>(password.data());
  const unsigned char* sa = salt.empty() ? reinterpret_cast<const unsigned char*>(&empty)
                                         : salt.data();
  // maxmem 0 keeps OpenSSL's default limit (32 MiB), ample for the proof-of-work shape.
  return EVP_PBE_scrypt(pw, password.size(), sa, salt.size(), n, r, p, /*maxmem=*/0, out.data(),
                        out.size()) == 1;
}

}  // namespace qmar
