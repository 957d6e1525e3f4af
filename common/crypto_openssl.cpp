// The one file that includes OpenSSL: SHA-256 (which uses the CPU's SHA extensions),
// HKDF-SHA256, BLAKE2s-256, ChaCha20-Poly1305 and scrypt.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/crypto.h"
#include "common/hash.h"
#include "common/vector_state.h"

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

// ---- ChaCha20-Poly1305 ----

namespace {

constexpr std::size_t AEAD_TAG = 16;

const EVP_CIPHER* chacha_poly_cipher() {
  // Fetched once: naming the algorithm on every context would fetch it every time.
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  if (cipher == nullptr) {
    std::fputs("Error: the cryptography library has no usable ChaCha20-Poly1305\n", stderr);
    std::abort();
  }
  return cipher;
}

[[noreturn]] void seal_failed() {
  std::fputs("Error: the cryptography library failed to encrypt a message\n", stderr);
  std::abort();
}

// EVP takes int lengths; longer inputs go in steps.
bool cipher_update(EVP_CIPHER_CTX* ctx, std::uint8_t* out, const std::uint8_t* in, std::size_t len) {
  constexpr std::size_t STEP = std::size_t{1} << 30;
  while (len > 0) {
    const int n = static_cast<int>(std::min(len, STEP));
    int written = 0;
    if (EVP_CipherUpdate(ctx, out, &written, in, n) != 1) return false;
    // A stream cipher hands back every byte at once; the offsets below rely on it.
    if (out != nullptr && written != n) return false;
    in += n;
    if (out != nullptr) out += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

// One message on a context that holds its key: `seal` encrypts `len` bytes of `in` to
// `out` and appends the tag; otherwise `in` is the ciphertext without its tag, `tag` the
// tag to check, and `out` receives the plaintext.
bool aead_message(EVP_CIPHER_CTX* ctx, bool seal, const ByteArray<12>& nonce, ByteSpan aad,
                  const std::uint8_t* in, std::size_t len, const std::uint8_t* tag,
                  std::uint8_t* out) {
  if (ctx == nullptr) return false;
  // Whatever way this returns, the SSE code that runs next on this thread (see the header).
  struct CleanVectorsOnReturn {
    ~CleanVectorsOnReturn() { clear_vector_upper_state(); }
  } clean;
  if (EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce.data(), seal ? 1 : 0, nullptr) != 1) return false;
  if (!aad.empty() && !cipher_update(ctx, nullptr, aad.data(), aad.size())) return false;
  if (len > 0 && !cipher_update(ctx, out, in, len)) return false;
  if (!seal && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(AEAD_TAG),
                                   const_cast<std::uint8_t*>(tag)) != 1)
    return false;
  int tail = 0;
  if (EVP_CipherFinal_ex(ctx, out + len, &tail) != 1 || tail != 0) return false;
  if (seal && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(AEAD_TAG), out + len) != 1)
    return false;
  return true;
}

}  // namespace

ChaCha20Poly1305::ChaCha20Poly1305(const ByteArray<32>& key) {
  const EVP_CIPHER* cipher = chacha_poly_cipher();
  m_ctx = EVP_CIPHER_CTX_new();
  if (m_ctx != nullptr && EVP_CipherInit_ex2(m_ctx, cipher, key.data(), nullptr, 1, nullptr) != 1) {
    EVP_CIPHER_CTX_free(m_ctx);
    m_ctx = nullptr;
  }
}

ChaCha20Poly1305::~ChaCha20Poly1305() {
  // Freeing the context cleanses the key inside it.
  EVP_CIPHER_CTX_free(m_ctx);
}

ChaCha20Poly1305::ChaCha20Poly1305(ChaCha20Poly1305&& other) noexcept
    : m_ctx(std::exchange(other.m_ctx, nullptr)) {}

ChaCha20Poly1305& ChaCha20Poly1305::operator=(ChaCha20Poly1305&& other) noexcept {
  if (this != &other) {
    EVP_CIPHER_CTX_free(m_ctx);
    m_ctx = std::exchange(other.m_ctx, nullptr);
  }
  return *this;
}

bool ChaCha20Poly1305::seal_into(const ByteArray<12>& nonce, ByteSpan aad, ByteSpan plaintext,
                                 std::uint8_t* out) {
  if (aead_message(m_ctx, true, nonce, aad, plaintext.data(), plaintext.size(), nullptr, out)) return true;
  secure_wipe(out, plaintext.size() + AEAD_TAG);
  return false;
}

bool ChaCha20Poly1305::open_into(const ByteArray<12>& nonce, ByteSpan aad, ByteSpan ciphertext,
                                 std::uint8_t* out) {
  if (ciphertext.size() < AEAD_TAG) return false;
  const std::size_t len = ciphertext.size() - AEAD_TAG;
  if (aead_message(m_ctx, false, nonce, aad, ciphertext.data(), len, ciphertext.data() + len, out))
    return true;
  // The plaintext of a forged frame must not reach anyone.
  secure_wipe(out, len);
  return false;
}

void chacha20poly1305_seal_into(const ByteArray<32>& key, const ByteArray<12>& nonce, ByteSpan aad,
                                ByteSpan plaintext, std::uint8_t* out) {
  ChaCha20Poly1305 cipher(key);
  if (!cipher.seal_into(nonce, aad, plaintext, out)) seal_failed();
}

bool chacha20poly1305_open_into(const ByteArray<32>& key, const ByteArray<12>& nonce, ByteSpan aad,
                                ByteSpan ciphertext, std::uint8_t* out) {
  ChaCha20Poly1305 cipher(key);
  return cipher.open_into(nonce, aad, ciphertext, out);
}

Bytes chacha20poly1305_seal(const ByteArray<32>& key, const ByteArray<12>& nonce, ByteSpan aad,
                            ByteSpan plaintext) {
  Bytes out(plaintext.size() + AEAD_TAG);
  chacha20poly1305_seal_into(key, nonce, aad, plaintext, out.data());
  return out;
}

std::optional<Bytes> chacha20poly1305_open(const ByteArray<32>& key, const ByteArray<12>& nonce,
                                           ByteSpan aad, ByteSpan ciphertext) {
  if (ciphertext.size() < AEAD_TAG) return std::nullopt;
  Bytes out(ciphertext.size() - AEAD_TAG);
  if (!chacha20poly1305_open_into(key, nonce, aad, ciphertext, out.data())) return std::nullopt;
  return out;
}

void release_thread_crypto_state() { OPENSSL_thread_stop(); }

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
