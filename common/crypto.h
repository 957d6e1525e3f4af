// Thin wrappers over the cryptographic libraries. Only crypto_openssl.cpp and
// crypto_sodium.cpp include the libraries' headers; everything else calls these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/bytes.h"

// OpenSSL's opaque cipher context, declared so that only crypto_openssl.cpp includes its headers.
struct evp_cipher_ctx_st;

namespace qmar {

// ---- OpenSSL ----

// HKDF-SHA256 (RFC 5869): extract with salt, expand with info to `length` bytes.
std::optional<Bytes> hkdf_sha256(ByteSpan key, ByteSpan salt, ByteSpan info, std::size_t length);

// BLAKE2s-256 (RFC 7693), unkeyed.
ByteArray<32> blake2s_256(ByteSpan data);

// ChaCha20-Poly1305 IETF (RFC 8439) through OpenSSL: 32-byte key, 12-byte nonce, 16-byte
// tag appended. OpenSSL's is two to three times libsodium's speed on current processors,
// with the same output.
Bytes chacha20poly1305_seal(const ByteArray<32>& key, const ByteArray<12>& nonce, ByteSpan aad,
                            ByteSpan plaintext);
std::optional<Bytes> chacha20poly1305_open(const ByteArray<32>& key, const ByteArray<12>& nonce,
                                           ByteSpan aad, ByteSpan ciphertext);

// The same into caller memory: `out` has room for plaintext.size() + 16 bytes. Opening
// writes ciphertext.size() - 16 bytes to `out` and is false when the ciphertext is shorter
// than a tag or the tag does not check out; `out` is then zeroed, since the cipher
// decrypts before it knows the tag's verdict.
void chacha20poly1305_seal_into(const ByteArray<32>& key, const ByteArray<12>& nonce, ByteSpan aad,
                                ByteSpan plaintext, std::uint8_t* out);
[[nodiscard]] bool chacha20poly1305_open_into(const ByteArray<32>& key, const ByteArray<12>& nonce,
                                              ByteSpan aad, ByteSpan ciphertext, std::uint8_t* out);

// ChaCha20-Poly1305 with its key loaded once, for a stream of messages under one key (one
// direction of the transport): each message then costs only the cipher, not the setting
// up of a context. Move-only; one thread at a time. The key lives in the library's context
// and is wiped when the object goes.
class ChaCha20Poly1305 {
 public:
  explicit ChaCha20Poly1305(const ByteArray<32>& key);
  ~ChaCha20Poly1305();
  ChaCha20Poly1305(ChaCha20Poly1305&& other) noexcept;
  ChaCha20Poly1305& operator=(ChaCha20Poly1305&& other) noexcept;
  ChaCha20Poly1305(const ChaCha20Poly1305&) = delete;
  ChaCha20Poly1305& operator=(const ChaCha20Poly1305&) = delete;

  // As chacha20poly1305_seal_into; false only when the library fails (then `out` is
  // zeroed and must not be sent). A moved-from object fails every call.
  [[nodiscard]] bool seal_into(const ByteArray<12>& nonce, ByteSpan aad, ByteSpan plaintext,
                               std::uint8_t* out);
  // As chacha20poly1305_open_into.
  [[nodiscard]] bool open_into(const ByteArray<12>& nonce, ByteSpan aad, ByteSpan ciphertext,
                               std::uint8_t* out);

 private:
  evp_cipher_ctx_st* m_ctx = nullptr;
};

// Frees what the library keeps for the calling thread (its error queue among it), which
// it would otherwise free only as the thread exits. A thread calls this last, before it
// tells anyone it has ended, so that a process ending right after holds none of it; a
// later call into the library on the same thread sets it up again.
void release_thread_crypto_state();

// ---- OpenSSL: scrypt ----

// scrypt (RFC 7914) through OpenSSL's EVP_PBE_scrypt, `out.size()` bytes of output. False
// when the library refuses the parameters (N not a power of two above 1, or the memory
// N * r * 128 bytes over its limit); `out` is then unspecified.
bool scrypt_openssl(ByteSpan password, ByteSpan salt, std::uint64_t n, std::uint32_t r,
                    std::uint32_t p, std::span<std::uint8_t> out);

// ---- libsodium ----

// Fills `out` from the operating system's random source.
void random_bytes(std::uint8_t* out, std::size_t size);
template <std::size_t N>
ByteArray<N> random_array() {
  ByteArray<N> out;
  random_bytes(out.data(), N);
  return out;
}

// X25519 (RFC 7748).
using X25519Secret = ByteArray<32>;
using X25519Public = ByteArray<32>;
X25519Public x25519_public_key(const X25519Secret& secret);
// The shared secret, or nothing when it is all zero (the peer's key is a low-order point).
std::optional<ByteArray<32>> x25519(const X25519Secret& secret, const X25519Public& peer);

// Ed25519 (RFC 8032).
using Ed25519Seed = ByteArray<32>;
using Ed25519Public = ByteArray<32>;
using Ed25519Signature = ByteArray<64>;
Ed25519Public ed25519_public_key(const Ed25519Seed& seed);
Ed25519Signature ed25519_sign(const Ed25519Seed& seed, ByteSpan message);
// libsodium's verification: it refuses non-canonical S and small-order or non-canonical
// keys by its own rules. Callers that need a stated strict rule add their own checks.
bool ed25519_verify_sodium(const Ed25519Public& key, ByteSpan message, const Ed25519Signature& sig);

// libsodium's ChaCha20-Poly1305 IETF into caller memory, kept beside the OpenSSL one above
// as the reference it must match byte for byte (tests and benchmarks).
void chacha20poly1305_seal_into_sodium(const ByteArray<32>& key, const ByteArray<12>& nonce,
                                       ByteSpan aad, ByteSpan plaintext, std::uint8_t* out);
[[nodiscard]] bool chacha20poly1305_open_into_sodium(const ByteArray<32>& key,
                                                     const ByteArray<12>& nonce, ByteSpan aad,
                                                     ByteSpan ciphertext, std::uint8_t* out);

// scrypt (RFC 7914) through libsodium's low-level crypto_pwhash_scryptsalsa208sha256_ll.
// False when the library refuses the parameters.
bool scrypt_sodium(ByteSpan password, ByteSpan salt, std::uint64_t n, std::uint32_t r,
                   std::uint32_t p, std::span<std::uint8_t> out);

// XChaCha20-Poly1305 IETF: 32-byte key, 24-byte nonce, 16-byte tag appended.
Bytes xchacha20poly1305_seal(const ByteArray<32>& key, const ByteArray<24>& nonce, ByteSpan aad,
                             ByteSpan plaintext);
std::optional<Bytes> xchacha20poly1305_open(const ByteArray<32>& key, const ByteArray<24>& nonce,
                                            ByteSpan aad, ByteSpan ciphertext);

}  // namespace qmar
