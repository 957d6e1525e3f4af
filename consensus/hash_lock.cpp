/*
 * Encodes and decodes a lock with two spending paths and judges a spend of it. Decoding settles
 * only the layout and the list lengths; thresholds and keys are judged in check_hash_lock. That
 * check decodes the program, lets the args choose the path, tests the path's secret or age, and
 * then verifies signatures by that path's keys. The arg builders produce the two forms it accepts.
 */
#include "consensus/hash_lock.h"

#include "consensus/lock.h"

namespace qmar {
namespace {

DecodeResult<std::vector<PublicKey33>> read_keys(Decoder& d) {
  return d.read_list(MAX_WITNESS_KEYS, [](Decoder& dec) { return dec.read_array33(); });
}

void write_keys(const std::vector<PublicKey33>& keys, Encoder& e) {
  e.write_list(keys, [](const PublicKey33& k, Encoder& enc) { enc.write_array(k); });
}

DecodeResult<std::vector<KeySignature>> read_signature_list(Decoder& d) {
  return d.read_list(MAX_WITNESS_SIGNATURES, decode_key_signature);
}

}  // namespace

void encode_hash_lock(const HashLock& h, Encoder& e) {
  e.write_hash(h.secret_hash);
  e.write_u8(h.claim_threshold);
  write_keys(h.claim_keys, e);
  e.write_u32(h.timeout);
  e.write_u8(h.refund_threshold);
  write_keys(h.refund_keys, e);
}

Bytes encode_hash_lock(const HashLock& h) {
  Encoder e;
  encode_hash_lock(h, e);
  return std::move(e).take();
}

// Reads the fields in the order encode_hash_lock writes them, so the two must change together. A
// threshold of 0 or unsorted keys still decode here.
DecodeResult<HashLock> decode_hash_lock(Decoder& d) {
  HashLock h;
  h.secret_hash = QMAR_TRY(d.read_hash());
  h.claim_threshold = QMAR_TRY(d.read_u8());
  h.claim_keys = QMAR_TRY(read_keys(d));
  h.timeout = QMAR_TRY(d.read_u32());
  h.refund_threshold = QMAR_TRY(d.read_u8());
  h.refund_keys = QMAR_TRY(read_keys(d));
  return h;
}

Bytes encode_signature_list(const std::vector<KeySignature>& sigs) {
  Encoder e;
  e.write_list(sigs, encode_key_signature);
  return std::move(e).take();
}

// The leading byte names the path, 0x00 for a claim and 0x01 for a refund. The signature list goes
// last in both forms, which is where check_hash_lock reads it.
std::vector<Bytes> hash_lock_claim_args(const ByteArray<32>& secret, const std::vector<KeySignature>& sigs) {
  return {Bytes{0x00}, Bytes(secret.begin(), secret.end()), encode_signature_list(sigs)};
}

std::vector<Bytes> hash_lock_refund_args(const std::vector<KeySignature>& sigs) {
  return {Bytes{0x01}, encode_signature_list(sigs)};
}

Result<HashLockSpend, TxError> check_hash_lock(const Hash256& txid, std::uint32_t input_index,
                                               const TxOutput& spent, std::uint64_t coin_height,
                                               std::uint64_t block_height, const ByteArray<4>& magic,
                                               ByteSpan program, const std::vector<Bytes>& args) {
  const TxError bad(TxError::Kind::BadHashLock);
  auto lock = decode_exact(program, decode_hash_lock);
  if (!lock.ok()) return Err{bad};
  const HashLock& h = lock.value();

  HashLockSpend spend;
  const Bytes* secret = nullptr;
  // The selector byte and the number of args must agree: 0x01 with three args is refused, as is a
  // claim whose secret isn't 32 bytes long.
  if (args.size() == 2 && args[0] == Bytes{0x01}) {
    spend.path = HashLockPath::Refund;
  } else if (args.size() == 3 && args[0] == Bytes{0x00} && args[1].size() == 32) {
    spend.path = HashLockPath::Claim;
    secret = &args[1];
  } else {
    return Err{bad};
  }
  auto sigs = decode_exact(args.back(), read_signature_list);
  if (!sigs.ok()) return Err{bad};

  if (spend.path == HashLockPath::Claim) {
    if (sha256(*secret) != h.secret_hash) return Err{TxError(TxError::Kind::WrongSecret, input_index)};
  } else {
    // A block at or below the coin's height gives age 0 instead of wrapping round. With a coin at
    // height 100 and a timeout of 10, block 109 gives age 9 and is too soon, while block 110
    // passes.
    std::uint64_t age = block_height > coin_height ? block_height - coin_height : 0;
    if (age < h.timeout) return Err{TxError(TxError::Kind::TooSoon, input_index)};
    spend.wait = h.timeout;
  }

  // Both key sets must be well formed, even the one this spend doesn't use. This comes after the
  // secret and age tests, so a wrong secret is reported ahead of a malformed key set.
  if (program.size() > MAX_PROGRAM_BYTES || !key_set_ok(h.claim_threshold, h.claim_keys) ||
      !key_set_ok(h.refund_threshold, h.refund_keys)) {
    return Err{bad};
  }

  const bool claim = spend.path == HashLockPath::Claim;
  const std::vector<PublicKey33>& keys = claim ? h.claim_keys : h.refund_keys;
  const std::uint8_t threshold = claim ? h.claim_threshold : h.refund_threshold;
  // The threshold is enforced here alone: verify_witness_signatures checks the signatures it is
  // given and doesn't count them.
  if (!signature_list_shape_ok(keys.size(), threshold, sigs.value())) {
    return Err{TxError(TxError::Kind::BadSignatureList)};
  }
  Hash256 digest = sighash_v3(magic, txid, input_index, spent, spend.path);
  QMAR_CHECK(verify_witness_signatures(keys, sigs.value(), digest, input_index));
  return spend;
}

}  // namespace qmar
