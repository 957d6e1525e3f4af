// The hash lock, the one program version with rules (version 2): a coin that the claim
// keys may take by revealing a secret whose SHA-256 the lock names, or the refund keys may
// take back once the coin has aged `timeout` blocks.
#pragma once

#include <cstdint>
#include <vector>

#include "common/codec.h"
#include "common/result.h"
#include "consensus/errors.h"
#include "consensus/sighash.h"
#include "consensus/transaction.h"

namespace qmar {

inline constexpr std::uint8_t HASH_LOCK_VERSION = 2;

struct HashLock {
  Hash256 secret_hash;  // plain SHA-256 of the 32-byte secret
  std::uint8_t claim_threshold = 0;
  std::vector<PublicKey33> claim_keys;
  std::uint32_t timeout = 0;
  std::uint8_t refund_threshold = 0;
  std::vector<PublicKey33> refund_keys;

  friend bool operator==(const HashLock&, const HashLock&) = default;
};

void encode_hash_lock(const HashLock& h, Encoder& e);
Bytes encode_hash_lock(const HashLock& h);
DecodeResult<HashLock> decode_hash_lock(Decoder& d);

// The args of a hash-lock witness for each path. A signature list arg is the encoding
// of a list of key signatures (u32 count, then index and 64 bytes each).
Bytes encode_signature_list(const std::vector<KeySignature>& sigs);
std::vector<Bytes> hash_lock_claim_args(const ByteArray<32>& secret, const std::vector<KeySignature>& sigs);
std::vector<Bytes> hash_lock_refund_args(const std::vector<KeySignature>& sigs);

struct HashLockSpend {
  HashLockPath path = HashLockPath::Claim;
  std::uint32_t wait = 0;  // the timeout on the refund path, 0 on the claim path

  friend bool operator==(const HashLockSpend&, const HashLockSpend&) = default;
};

// Checks input `input_index`'s hash-lock spend: the program decodes exactly; the args
// take one of the two forms (BadHashLock); the claim's secret matches (WrongSecret) or the
// refund's coin is old enough (TooSoon); the lock is well formed (BadHashLock); the
// path's signature list has its shape (BadSignatureList) and verifies over sighash_v3
// (BadPubkey, BadSignature).
Result<HashLockSpend, TxError> check_hash_lock(const Hash256& txid, std::uint32_t input_index,
                                               const TxOutput& spent, std::uint64_t coin_height,
                                               std::uint64_t block_height, const ByteArray<4>& magic,
                                               ByteSpan program, const std::vector<Bytes>& args);

}  // namespace qmar
