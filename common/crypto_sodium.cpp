// The one file that includes libsodium.
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/crypto.h"

namespace qmar {

namespace {
// sodium_init is idempotent and thread-safe; a failure means no usable random source,
// and nothing of the node can run safely without one.
void ensure_sodium() {
  // A function-local static is initialised once even when several threads arrive together, so
  // every later call costs only a check that it is done.
  static const bool ready = [] {
    // sodium_init returns 0 the first time and 1 when the library is already set up, so only a
    // negative value is a failure.
    if (sodium_init() < 0) {
      std::fputs("Error: the cryptography library could not be initialised\n", stderr);
      std::abort();
    }
    return true;
  }();
  (void)ready;
}
}  // namespace

void random_bytes(std::uint8_t* out, std::size_t size) {
  // An empty request may come with a null pointer (an empty vector's data()), which
  // libsodium declares it never takes.
  if (size == 0) return;
  ensure_sodium();
  randombytes_buf(out, size);
}

X25519Public x25519_public_key(const X25519Secret& secret) {
  ensure_sodium();
  X25519Public out;
  // libsodium clamps the scalar itself, so any 32 bytes serve as a secret.
  crypto_scalarmult_base(out.data(), secret.data());
  return out;
}

// Returns the raw shared coordinate, with no hashing applied. Nothing is returned for a peer key
// of small order, where the result would be zero whatever the secret.
std::optional<ByteArray<32>> x25519(const X25519Secret& secret, const X25519Public& peer) {
  ensure_sodium();
  ByteArray<32> out;
  // libsodium returns -1 when the result is all zero.
  if (crypto_scalarmult(out.data(), secret.data(), peer.data()) != 0) return std::nullopt;
  return out;
}

Ed25519Public ed25519_public_key(const Ed25519Seed& seed) {
  ensure_sodium();
  Ed25519Public pk;
  // libsodium's expanded secret key is the 32-byte seed followed by the public key, so this buffer
  // is as sensitive as the seed itself.
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk.data(), sk, seed.data());
  // A plain memset on a buffer about to go out of scope may be optimised away; sodium_memzero is
  // not.
  sodium_memzero(sk, sizeof sk);
  return pk;
}

// The signature also hashes the public key, so the pair is derived again from the seed on each
// call and the two halves cannot disagree. Signing is deterministic: the same seed and message
// give the same signature.
Ed25519Signature ed25519_sign(const Ed25519Seed& seed, ByteSpan message) {
  ensure_sodium();
  Ed25519Public pk;
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk.data(), sk, seed.data());
  Ed25519Signature sig;
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk);
  sodium_memzero(sk, sizeof sk);
  return sig;
}

bool ed25519_verify_sodium(const Ed25519Public& key, ByteSpan message, const Ed25519Signature& sig) {
  ensure_sodium();
  return crypto_sign_verify_detached(sig.data(), message.data(), message.size(), key.data()) == 0;
}

// ---- ChaCha20-Poly1305 (the reference for the OpenSSL one) ----

void chacha20poly1305_seal_into_sodium(const ByteArray<32>& key, const ByteArray<12>& nonce,
                                       ByteSpan aad, ByteSpan plaintext, std::uint8_t* out) {
  ensure_sodium();
  // Writes the ciphertext followed by the 16-byte tag, so out needs plaintext.size() + 16 bytes:
  // 100 bytes in, 116 out. A nonce must not be used twice with the same key.
  crypto_aead_chacha20poly1305_ietf_encrypt(out, nullptr, plaintext.data(), plaintext.size(),
                                            aad.data(), aad.size(), nullptr, nonce.data(),
                                            key.data());
}

bool chacha20poly1305_open_into_sodium(const ByteArray<32>& key, const ByteArray<12>& nonce,
                                       ByteSpan aad, ByteSpan ciphertext, std::uint8_t* out) {
  ensure_sodium();
  // The shortest input accepted is 16 bytes, the tag of an empty message.
  if (ciphertext.size() < crypto_aead_chacha20poly1305_ietf_ABYTES) return false;
  // The tag is checked before anything is decrypted, so out holds no plaintext when this returns
  // false. On success it receives ciphertext.size() - 16 bytes.
  return crypto_aead_chacha20poly1305_ietf_decrypt(out, nullptr, nullptr, ciphertext.data(),
                                                   ciphertext.size(), aad.data(), aad.size(),
                                                   nonce.data(), key.data()) == 0;
}

Bytes xchacha20poly1305_seal(const ByteArray<32>& key, const ByteArray<24>& nonce, ByteSpan aad,
                             ByteSpan plaintext) {
  ensure_sodium();
  Bytes out(plaintext.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &len, plaintext.data(), plaintext.size(),
                                             aad.data(), aad.size(), nullptr, nonce.data(),
                                             key.data());
  out.resize(len);
  return out;
}

std::optional<Bytes> xchacha20poly1305_open(const ByteArray<32>& key, const ByteArray<24>& nonce,
                                            ByteSpan aad, ByteSpan ciphertext) {
  ensure_sodium();
  // This must come before the subtraction below: for a 10-byte input, 10 - 16 would wrap round to
  // a huge size. Exactly 16 bytes can succeed with an empty Bytes, which is distinct from nullopt.
  if (ciphertext.size() < crypto_aead_xchacha20poly1305_ietf_ABYTES) return std::nullopt;
  Bytes out(ciphertext.size() - crypto_aead_xchacha20poly1305_ietf_ABYTES);
  unsigned long long len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &len, nullptr, ciphertext.data(),
                                                 ciphertext.size(), aad.data(), aad.size(),
                                                 nonce.data(), key.data()) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

// ---- scrypt (proof-of-work engine) ----

bool scrypt_sodium(ByteSpan password, ByteSpan salt, std::uint64_t n, std::uint32_t r,
                   std::uint32_t p, std::span<std::uint8_t> out) {
  ensure_sodium();
  // The low-level call takes non-null pointers even for empty inputs.
  static const std::uint8_t empty = 0;
  // The length passed on is still 0, so the placeholder byte is never read as input.
  const std::uint8_t* pw = password.empty() ? &empty : password.data();
  const std::uint8_t* sa = salt.empty() ? &empty : salt.data();
  // False means the parameters were refused, such as an n that is not a power of two above 1, or
  // that memory ran out. The working memory is about 128 * r * n bytes: n = 1024 with r = 1 takes
  // 128 KiB.
  return crypto_pwhash_scryptsalsa208sha256_ll(pw, password.size(), sa, salt.size(), n, r, p,
                                               out.data(), out.size()) == 0;
}

}  // namespace qmar
