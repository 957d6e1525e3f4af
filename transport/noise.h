// The Noise protocol framework, as much of it as the peer transport uses:
// "Noise_XX_25519_ChaChaPoly_BLAKE2s" with a prologue, explicit transport nonces and no
// rekey. Pure computation over byte strings: no sockets, no clock. The X25519 and AEAD
// primitives come from common/crypto.h.
//
//   XX:  -> e
//        <- e, ee, s, es
//        -> s, se
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "common/bytes.h"
#include "common/crypto.h"
#include "common/result.h"

namespace qmar::noise {

inline constexpr std::string_view PROTOCOL_NAME = "Noise_XX_25519_ChaChaPoly_BLAKE2s";
inline constexpr std::size_t HASH_LEN = 32;
inline constexpr std::size_t BLOCK_LEN = 64;
inline constexpr std::size_t DH_LEN = 32;
inline constexpr std::size_t TAG_LEN = 16;
// The largest nonce; the framework reserves it, so a cipher refuses to use it.
inline constexpr std::uint64_t MAX_NONCE = ~std::uint64_t{0};

using Key = ByteArray<32>;
using HashValue = ByteArray<32>;

// The ChaChaPoly nonce of counter n: four zero bytes, then n as u64 little-endian.
ByteArray<12> chachapoly_nonce(std::uint64_t n);

// HMAC (RFC 2104) over BLAKE2s-256 with its 64-byte block.
HashValue hmac_blake2s(ByteSpan key, ByteSpan data);

// The framework's HKDF: two (or three) 32-byte outputs from a chaining key and input key
// material (zero, 32 or DH_LEN bytes).
std::pair<HashValue, HashValue> hkdf2(const HashValue& chaining_key, ByteSpan ikm);

// ChaChaPoly with an implicit counter, for the handshake messages.
class CipherState {
 public:
  CipherState() = default;
  ~CipherState() { secure_wipe(m_key.data(), m_key.size()); }
  CipherState(const CipherState&) = default;
  CipherState& operator=(const CipherState&) = default;

  void initialize_key(const Key& key) {
    m_key = key;
    m_has_key = true;
    m_nonce = 0;
  }
  bool has_key() const { return m_has_key; }
  std::uint64_t nonce() const { return m_nonce; }
  const Key& key() const { return m_key; }

  // Without a key the plaintext passes unchanged. Nothing when the nonce is used up.
  std::optional<Bytes> encrypt_with_ad(ByteSpan ad, ByteSpan plaintext);
  // Nothing when the tag does not check out or the nonce is used up; the nonce moves on
  // only after a success.
  std::optional<Bytes> decrypt_with_ad(ByteSpan ad, ByteSpan ciphertext);

 private:
  Key m_key{};
  bool m_has_key = false;
  std::uint64_t m_nonce = 0;
};

class SymmetricState {
 public:
  explicit SymmetricState(std::string_view protocol_name);
  ~SymmetricState() { secure_wipe(m_ck.data(), m_ck.size()); }

  void mix_key(ByteSpan ikm);
  void mix_hash(ByteSpan data);
  std::optional<Bytes> encrypt_and_hash(ByteSpan plaintext);
  std::optional<Bytes> decrypt_and_hash(ByteSpan ciphertext);
  // The two transport keys: the initiator sends with the first, the responder with the second.
  std::pair<Key, Key> split() const;

  const HashValue& handshake_hash() const { return m_h; }
  const HashValue& chaining_key() const { return m_ck; }
  const CipherState& cipher() const { return m_cipher; }

 private:
  HashValue m_ck{};
  HashValue m_h{};
  CipherState m_cipher;
};

enum class Role : std::uint8_t { Initiator, Responder };

// Why a handshake step was refused.
enum class Failure : std::uint8_t {
  OutOfTurn,   // a write when a read is due, or the other way round, or after the last message
  Malformed,   // a message too short for its tokens
  Decrypt,     // a tag did not check out
  LowOrder,    // a Diffie-Hellman result was all zero
  UsedUp,      // a nonce ran out
};
const char* failure_name(Failure f);

// The two directions of a finished handshake. Each half of a connection uses only its own
// key, with its own counter, so the record is shared read-only.
struct TransportKeys {
  Key send{};
  Key receive{};
  TransportKeys() = default;
  TransportKeys(const Key& s, const Key& r) : send(s), receive(r) {}
  TransportKeys(const TransportKeys&) = default;
  TransportKeys& operator=(const TransportKeys&) = default;
  ~TransportKeys() {
    secure_wipe(send.data(), send.size());
    secure_wipe(receive.data(), receive.size());
  }
};

// The XX handshake state of one side.
class HandshakeState {
 public:
  HandshakeState(Role role, const X25519Secret& static_secret, ByteSpan prologue);
  // The same with the static public key already known (it must be the secret's).
  HandshakeState(Role role, const X25519Secret& static_secret, const X25519Public& static_public,
                 ByteSpan prologue);
  ~HandshakeState();
  HandshakeState(const HandshakeState&) = delete;
  HandshakeState& operator=(const HandshakeState&) = delete;

  // Known-answer tests only: the ephemeral secret to use instead of a random one.
  void set_ephemeral_for_test(const X25519Secret& secret) { m_fixed_ephemeral = secret; }

  // The next message with `payload` (encrypted where the pattern has a key).
  Result<Bytes, Failure> write_message(ByteSpan payload);
  // Processes the next message and returns its payload.
  Result<Bytes, Failure> read_message(ByteSpan message);

  Role role() const { return m_role; }
  // Messages done so far (0 to 3).
  int step() const { return m_step; }
  bool is_finished() const { return m_step == 3; }
  // Whether the next step is a write.
  bool writes_next() const;

  const std::optional<X25519Public>& remote_static() const { return m_rs; }
  const HashValue& handshake_hash() const { return m_symmetric.handshake_hash(); }
  // The transport keys by direction, once all three messages are done.
  std::optional<TransportKeys> split() const;

 private:
  bool mix_dh(const X25519Secret& secret, const X25519Public& pub);
  X25519Secret make_ephemeral();

  Role m_role;
  SymmetricState m_symmetric;
  X25519Secret m_s{};
  X25519Public m_s_pub{};
  X25519Secret m_e{};
  X25519Public m_e_pub{};
  std::optional<X25519Public> m_re;
  std::optional<X25519Public> m_rs;
  std::optional<X25519Secret> m_fixed_ephemeral;
  int m_step = 0;
  bool m_failed = false;
};

}  // namespace qmar::noise
