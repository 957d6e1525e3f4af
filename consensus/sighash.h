// The digests that spend signatures sign, and the message a stake's deposit signature
// signs. Each digest covers the spending transaction through its txid (so not its
// witnesses), the input's position and the whole output it spends (amount and kind
// included), and the network magic, so a signature of one network never verifies on
// another.
#pragma once

#include <cstdint>

#include "common/amount.h"
#include "common/bytes.h"
#include "common/hash.h"
#include "consensus/transaction.h"

namespace qmar {

// The two paths of a hash lock, as the byte signed into sighash_v3.
enum class HashLockPath : std::uint8_t { Claim = 0, Refund = 1 };

// Plain form: tagged_hash("QMAR/sighash/v1", magic || txid || input index || spent output).
Hash256 sighash_v1(const ByteArray<4>& magic, const Hash256& txid, std::uint32_t input_index,
                   const TxOutput& spent);
// Policy-branch form: as v1, then the branch position.
Hash256 sighash_v2(const ByteArray<4>& magic, const Hash256& txid, std::uint32_t input_index,
                   const TxOutput& spent, std::uint8_t position);
// Hash lock: as v1, then the path byte.
Hash256 sighash_v3(const ByteArray<4>& magic, const Hash256& txid, std::uint32_t input_index,
                   const TxOutput& spent, HashLockPath path);

// finality key (48) || stake output lock (32) || reward lock (32) || amount (u64).
inline constexpr std::size_t DEPOSIT_MESSAGE_SIZE = 120;
ByteArray<DEPOSIT_MESSAGE_SIZE> deposit_message(const BlsKey48& finality_key, const Hash256& lock,
                                                const Hash256& reward_lock, Amount amount);

}  // namespace qmar
