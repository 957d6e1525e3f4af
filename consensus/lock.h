// Spend conditions and their locks. An output names no key: it carries the 32-byte lock,
// the tagged hash of the condition that may spend it, and a witness reveals that
// condition. Three kinds never share a tag: key thresholds hash under version 0, policies
// under version 1, programs under their own version (2 to 255).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "common/hash.h"
#include "common/result.h"
#include "consensus/errors.h"
#include "consensus/transaction.h"

namespace qmar {

// One branch of a policy: its own wait (blocks the spent coin must have aged), threshold
// and keys. A policy has up to four; a witness reveals one and names the others by hash.
struct PolicyBranch {
  std::uint32_t wait = 0;
  std::uint8_t threshold = 0;
  std::vector<PublicKey33> keys;
};

// tagged_hash("QMAR/lock/v0", threshold || key count (u32) || keys), keys in the given order.
Hash256 key_threshold_lock(std::uint8_t threshold, std::span<const PublicKey33> keys);
// tagged_hash("QMAR/branch/v1", wait || threshold || key count (u32) || keys).
Hash256 branch_hash(const PolicyBranch& branch);
// tagged_hash("QMAR/lock/v1", count byte (capped at 255) || hashes).
Hash256 policy_lock_hash(std::span<const Hash256> branch_hashes);
// tagged_hash("QMAR/lock/v<version>", program).
Hash256 program_lock_hash(std::uint8_t version, ByteSpan program);

// What a witness reveals: the witness with its signatures left out of account.
using SpendCondition = Witness;

// The lock of a revealed condition. For the policy form the revealed branch's hash is
// placed at min(position, number of other branches).
Hash256 lock_hash(const SpendCondition& condition);

// The structural rules of a witness, first failure winning: the program form's sizes
// and empty plain part (BadWitness), the policy form's branch count and position
// (BadWitness), the plain rules (BadCondition: threshold, 1 to 15 strictly ascending
// valid keys), then the signature list (BadSignatureList: exactly threshold signatures,
// strictly ascending key indexes below the key count).
// `key_valid`, when given, is asked in place of parsing each key: a caller that keeps the
// parses for the signature checks later hands in one that parses and records.
using KeyValidity = std::function<bool(const PublicKey33&)>;
Status<TxError> check_witness_form(const Witness& w, const KeyValidity* key_valid = nullptr);

// The condition's signatures against one digest, in order: an index out of range is
// BadSignatureList, a key that does not parse BadPubkey(input), a signature that does not
// parse or verify BadSignature(input).
Status<TxError> verify_witness_signatures(std::span<const PublicKey33> keys,
                                          std::span<const KeySignature> signatures,
                                          const Hash256& digest, std::uint64_t input_index);

// The rules shared by witnesses and hash locks for one key set: strictly ascending
// indexes below the key count, exactly `threshold` of them.
bool signature_list_shape_ok(std::size_t key_count, std::uint8_t threshold,
                             std::span<const KeySignature> signatures);
// 1 to 15 keys, threshold from 1 to the key count, keys strictly ascending and valid.
bool key_set_ok(std::uint8_t threshold, std::span<const PublicKey33> keys, const KeyValidity* key_valid = nullptr);

}  // namespace qmar
