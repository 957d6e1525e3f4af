/*
 * Builds the byte messages that signatures cover and, for spends, hashes them. The three sighash
 * forms share sighash_message as their prefix and differ in the tag and in the byte that v2 and v3
 * append, while deposit_message returns its bytes unhashed. Field order and widths are part of
 * what is signed, so changing either invalidates existing signatures.
 */
#include "consensus/sighash.h"

#include <algorithm>

#include "common/amount.h"
#include "common/tags.h"

namespace qmar {
namespace {

Encoder sighash_message(const ByteArray<4>& magic, const Hash256& txid, std::uint32_t input_index,
                        const TxOutput& spent) {
  // Room for 291 bytes: the 209 is the four stake fields (33 + 32 + 48 + 96), the last 1 the byte
  // that sighash_v2 or sighash_v3 adds.
  Encoder e(4 + 32 + 4 + 8 + 32 + 1 + 209 + 1);
  e.write_array(magic);
  e.write_hash(txid);
  e.write_u32(input_index);
  encode_output(spent, e);
  return e;
}

}  // namespace

Hash256 sighash_v1(const ByteArray<4>& magic, const Hash256& txid, std::uint32_t input_index,
                   const TxOutput& spent) {
  Encoder e = sighash_message(magic, txid, input_index, spent);
  return tagged_hash(tags::SIGHASH_V1(), e.bytes());
}

Hash256 sighash_v2(const ByteArray<4>& magic, const Hash256& txid, std::uint32_t input_index,
                   const TxOutput& spent, std::uint8_t position) {
  Encoder e = sighash_message(magic, txid, input_index, spent);
  e.write_u8(position);
  return tagged_hash(tags::SIGHASH_V2(), e.bytes());
}

Hash256 sighash_v3(const ByteArray<4>& magic, const Hash256& txid, std::uint32_t input_index,
                   const TxOutput& spent, HashLockPath path) {
  Encoder e = sighash_message(magic, txid, input_index, spent);
  e.write_u8(std::uint8_t(path));
  return tagged_hash(tags::SIGHASH_V3(), e.bytes());
}

ByteArray<DEPOSIT_MESSAGE_SIZE> deposit_message(const BlsKey48& finality_key, const Hash256& lock,
                                                const Hash256& reward_lock, Amount amount) {
  Encoder e(DEPOSIT_MESSAGE_SIZE);
  e.write_array(finality_key);
  e.write_hash(lock);
  e.write_hash(reward_lock);
  e.write_u64(amount);
  ByteArray<DEPOSIT_MESSAGE_SIZE> out;
  // The copy has no bound of its own, so the four writes must total exactly 120 bytes to fill the
  // array without running past it.
  std::copy(e.bytes().begin(), e.bytes().end(), out.begin());
  return out;
}

}  // namespace qmar
