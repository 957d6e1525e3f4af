/*
 * Runs the three-message XX handshake for either side and yields the two transport keys.
 * Diffie-Hellman results go through the HMAC-based key derivation into cipher keys, while a
 * running hash of the exchange is the associated data of each encryption. write_message and
 * read_message must therefore mirror each other token by token: a step mixed in another order
 * gives the ends different keys or hashes, and the next tag fails. Calls alternate by role, and
 * split gives keys only after the third message.
 */
#include "transport/noise.h"

#include <cstring>

namespace qmar::noise {

ByteArray<12> chachapoly_nonce(std::uint64_t n) {
  ByteArray<12> nonce{};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  return nonce;
}

namespace {

// BLAKE2s of the concatenation a || b.
HashValue blake2s_concat(ByteSpan a, ByteSpan b) {
  Bytes buf;
  // Reserving the full size keeps the second insert from moving the buffer, which would free a
  // block still holding part of a key without wiping it.
  buf.reserve(a.size() + b.size());
  buf.insert(buf.end(), a.begin(), a.end());
  buf.insert(buf.end(), b.begin(), b.end());
  HashValue out = blake2s_256(buf);
  secure_wipe(buf.data(), buf.size());
  return out;
}

}  // namespace

HashValue hmac_blake2s(ByteSpan key, ByteSpan data) {
  ByteArray<BLOCK_LEN> block{};
  if (key.size() > BLOCK_LEN) {
    HashValue k = blake2s_256(key);
    std::memcpy(block.data(), k.data(), k.size());
    secure_wipe(k.data(), k.size());
  } else if (!key.empty()) {
    std::memcpy(block.data(), key.data(), key.size());
  }
  ByteArray<BLOCK_LEN> pad;
  for (std::size_t i = 0; i < BLOCK_LEN; ++i) pad[i] = block[i] ^ 0x36;
  HashValue inner = blake2s_concat(pad, data);
  for (std::size_t i = 0; i < BLOCK_LEN; ++i) pad[i] = block[i] ^ 0x5c;
  HashValue out = blake2s_concat(pad, inner);
  secure_wipe(block.data(), block.size());
  secure_wipe(pad.data(), pad.size());
  secure_wipe(inner.data(), inner.size());
  return out;
}

std::pair<HashValue, HashValue> hkdf2(const HashValue& chaining_key, ByteSpan ikm) {
  HashValue temp_key = hmac_blake2s(chaining_key, ikm);
  const std::uint8_t one = 0x01;
  HashValue out1 = hmac_blake2s(temp_key, ByteSpan(&one, 1));
  ByteArray<HASH_LEN + 1> second;
  std::memcpy(second.data(), out1.data(), HASH_LEN);
  second[HASH_LEN] = 0x02;
  HashValue out2 = hmac_blake2s(temp_key, second);
  secure_wipe(temp_key.data(), temp_key.size());
  secure_wipe(second.data(), second.size());
  return {out1, out2};
}

// ---- CipherState ----

std::optional<Bytes> CipherState::encrypt_with_ad(ByteSpan ad, ByteSpan plaintext) {
  if (!m_has_key) return Bytes(plaintext.begin(), plaintext.end());
  // The last nonce is refused before sealing, so the counter can't wrap to 0 and repeat a nonce
  // under the same key.
  if (m_nonce == MAX_NONCE) return std::nullopt;
  Bytes out = chacha20poly1305_seal(m_key, chachapoly_nonce(m_nonce), ad, plaintext);
  ++m_nonce;
  return out;
}

std::optional<Bytes> CipherState::decrypt_with_ad(ByteSpan ad, ByteSpan ciphertext) {
  if (!m_has_key) return Bytes(ciphertext.begin(), ciphertext.end());
  if (m_nonce == MAX_NONCE) return std::nullopt;
  auto out = chacha20poly1305_open(m_key, chachapoly_nonce(m_nonce), ad, ciphertext);
  if (!out) return std::nullopt;
  ++m_nonce;
  return out;
}

// ---- SymmetricState ----

SymmetricState::SymmetricState(std::string_view protocol_name) {
  // Names up to 32 bytes are zero-padded, longer ones hashed; PROTOCOL_NAME has 33 characters, so
  // it is hashed.
  if (protocol_name.size() <= HASH_LEN) {
    std::memcpy(m_h.data(), protocol_name.data(), protocol_name.size());
  } else {
    m_h = blake2s_256(as_bytes(protocol_name));
  }
  m_ck = m_h;
}

// Installs a new cipher key, which also puts the nonce back to 0, and carries the new chaining key
// forward so that later keys depend on all earlier inputs.
void SymmetricState::mix_key(ByteSpan ikm) {
  auto [ck, temp_k] = hkdf2(m_ck, ikm);
  m_ck = ck;
  m_cipher.initialize_key(temp_k);
  secure_wipe(ck.data(), ck.size());
  secure_wipe(temp_k.data(), temp_k.size());
}

void SymmetricState::mix_hash(ByteSpan data) { m_h = blake2s_concat(m_h, data); }

std::optional<Bytes> SymmetricState::encrypt_and_hash(ByteSpan plaintext) {
  auto ct = m_cipher.encrypt_with_ad(m_h, plaintext);
  if (ct) mix_hash(*ct);
  return ct;
}

// Mixes in the ciphertext, not the plaintext, since that is what the sender hashed; after a failed
// tag the hash stays unchanged.
std::optional<Bytes> SymmetricState::decrypt_and_hash(ByteSpan ciphertext) {
  auto pt = m_cipher.decrypt_with_ad(m_h, ciphertext);
  if (pt) mix_hash(ciphertext);
  return pt;
}

std::pair<Key, Key> SymmetricState::split() const { return hkdf2(m_ck, ByteSpan{}); }

// ---- HandshakeState ----

const char* failure_name(Failure f) {
  switch (f) {
    case Failure::OutOfTurn: return "OutOfTurn";
    case Failure::Malformed: return "Malformed";
    case Failure::Decrypt: return "Decrypt";
    case Failure::LowOrder: return "LowOrder";
    case Failure::UsedUp: return "UsedUp";
  }
  return "Unknown";
}

HandshakeState::HandshakeState(Role role, const X25519Secret& static_secret, ByteSpan prologue)
    : HandshakeState(role, static_secret, x25519_public_key(static_secret), prologue) {}

// The prologue must be equal on both ends. A difference goes unnoticed in message 1, which has no
// key, and shows up as Decrypt when the initiator opens the static key in message 2.
HandshakeState::HandshakeState(Role role, const X25519Secret& static_secret,
                               const X25519Public& static_public, ByteSpan prologue)
    : m_role(role), m_symmetric(PROTOCOL_NAME), m_s(static_secret), m_s_pub(static_public) {
  // XX has no pre-messages: the prologue is all that is mixed in before message 1.
  m_symmetric.mix_hash(prologue);
}

HandshakeState::~HandshakeState() {
  secure_wipe(m_s.data(), m_s.size());
  secure_wipe(m_e.data(), m_e.size());
  if (m_fixed_ephemeral) secure_wipe(m_fixed_ephemeral->data(), m_fixed_ephemeral->size());
}

// Parity decides the turn: at step 1 the left side is false, which equals the right side for the
// responder only. At step 3 it would still name the responder, so is_finished has to be asked
// first.
bool HandshakeState::writes_next() const {
  // The initiator writes messages 1 and 3, the responder message 2.
  return (m_step % 2 == 0) == (m_role == Role::Initiator);
}

X25519Secret HandshakeState::make_ephemeral() {
  if (m_fixed_ephemeral) {
    X25519Secret e = *m_fixed_ephemeral;
    secure_wipe(m_fixed_ephemeral->data(), m_fixed_ephemeral->size());
    m_fixed_ephemeral.reset();
    return e;
  }
  return random_array<32>();
}

bool HandshakeState::mix_dh(const X25519Secret& secret, const X25519Public& pub) {
  auto shared = x25519(secret, pub);
  if (!shared) return false;
  m_symmetric.mix_key(*shared);
  secure_wipe(shared->data(), shared->size());
  return true;
}

// With an empty payload the messages take 32, 96 and 64 bytes: message 2 is 32 for the ephemeral
// key, 48 for the sealed static key and 16 for the payload's tag.
Result<Bytes, Failure> HandshakeState::write_message(ByteSpan payload) {
  if (m_failed || is_finished() || !writes_next()) return Err{Failure::OutOfTurn};
  // Any refusal leaves the state unusable: a half-written message cannot be taken back.
  m_failed = true;
  Bytes out;
  auto append = [&out](ByteSpan b) { out.insert(out.end(), b.begin(), b.end()); };
  auto encrypt_static = [&]() -> bool {
    auto ct = m_symmetric.encrypt_and_hash(m_s_pub);
    if (!ct) return false;
    append(*ct);
    return true;
  };
  switch (m_step) {
    case 0:  // -> e
      m_e = make_ephemeral();
      m_e_pub = x25519_public_key(m_e);
      append(m_e_pub);
      m_symmetric.mix_hash(m_e_pub);
      break;
    case 1:  // <- e, ee, s, es
      m_e = make_ephemeral();
      m_e_pub = x25519_public_key(m_e);
      append(m_e_pub);
      m_symmetric.mix_hash(m_e_pub);
      if (!mix_dh(m_e, *m_re)) return Err{Failure::LowOrder};
      if (!encrypt_static()) return Err{Failure::UsedUp};
      // Comes after encrypt_static because the initiator needs the static key inside to compute
      // this same secret, from its m_e and m_rs; mixed in earlier, it would lock that key away
      // from it.
      if (!mix_dh(m_s, *m_re)) return Err{Failure::LowOrder};
      break;
    case 2:  // -> s, se
      if (!encrypt_static()) return Err{Failure::UsedUp};
      if (!mix_dh(m_s, *m_re)) return Err{Failure::LowOrder};
      break;
    default: return Err{Failure::OutOfTurn};
  }
  // An empty payload goes through too: it still changes the hash, and once there is a key it adds
  // the tag that proves the last Diffie-Hellman result.
  auto ct = m_symmetric.encrypt_and_hash(payload);
  if (!ct) return Err{Failure::UsedUp};
  append(*ct);
  m_failed = false;
  ++m_step;
  return out;
}

Result<Bytes, Failure> HandshakeState::read_message(ByteSpan message) {
  if (m_failed || is_finished() || writes_next()) return Err{Failure::OutOfTurn};
  // Set ahead of parsing and cleared only at the end, so one refused message ends the handshake: a
  // correct one after it gets OutOfTurn.
  m_failed = true;
  ByteSpan rest = message;
  auto read_public = [&rest](X25519Public& out) -> bool {
    if (rest.size() < DH_LEN) return false;
    std::memcpy(out.data(), rest.data(), DH_LEN);
    rest = rest.subspan(DH_LEN);
    return true;
  };
  // A static key travels encrypted: 32 bytes and a tag.
  auto read_static = [&]() -> Status<Failure> {
    if (rest.size() < DH_LEN + TAG_LEN) return Err{Failure::Malformed};
    auto pt = m_symmetric.decrypt_and_hash(rest.first(DH_LEN + TAG_LEN));
    if (!pt) return Err{Failure::Decrypt};
    X25519Public rs;
    std::memcpy(rs.data(), pt->data(), DH_LEN);
    // Stored before the payload's tag is checked, so a failed read can leave a key here; only a
    // read that succeeds bears it out.
    m_rs = rs;
    rest = rest.subspan(DH_LEN + TAG_LEN);
    return {};
  };
  switch (m_step) {
    case 0: {  // -> e
      X25519Public re;
      if (!read_public(re)) return Err{Failure::Malformed};
      m_re = re;
      m_symmetric.mix_hash(re);
      break;
    }
    case 1: {  // <- e, ee, s, es
      X25519Public re;
      if (!read_public(re)) return Err{Failure::Malformed};
      m_re = re;
      m_symmetric.mix_hash(re);
      if (!mix_dh(m_e, re)) return Err{Failure::LowOrder};
      QMAR_CHECK(read_static());
      if (!mix_dh(m_e, *m_rs)) return Err{Failure::LowOrder};
      break;
    }
    case 2: {  // -> s, se
      QMAR_CHECK(read_static());
      if (!mix_dh(m_e, *m_rs)) return Err{Failure::LowOrder};
      break;
    }
    default: return Err{Failure::OutOfTurn};
  }
  // With a key the rest must hold at least a tag; without one it is the plain payload.
  if (m_symmetric.cipher().has_key() && rest.size() < TAG_LEN) return Err{Failure::Malformed};
  auto payload = m_symmetric.decrypt_and_hash(rest);
  if (!payload) return Err{Failure::Decrypt};
  m_failed = false;
  ++m_step;
  return std::move(*payload);
}

std::optional<TransportKeys> HandshakeState::split() const {
  if (!is_finished()) return std::nullopt;
  auto [k1, k2] = m_symmetric.split();
  // k1 carries initiator to responder, so the responder takes the pair swapped and each side's
  // send key is the other's receive key.
  TransportKeys keys = m_role == Role::Initiator ? TransportKeys(k1, k2) : TransportKeys(k2, k1);
  secure_wipe(k1.data(), k1.size());
  secure_wipe(k2.data(), k2.size());
  return keys;
}

}  // namespace qmar::noise
