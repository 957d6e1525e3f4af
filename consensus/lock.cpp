/*
 * Turns spend conditions into lock hashes and checks the witnesses that reveal them. lock_hash
 * picks the program, plain or policy form and hashes it under that form's own tag.
 * check_witness_form judges structure and verifies no signature; verify_witness_signatures does
 * that afterwards against a digest the caller supplies. The key-set and signature-list rules stand
 * as functions of their own so that other lock kinds can apply them too.
 */
#include "consensus/lock.h"

#include <algorithm>
#include <string>

#include "common/arith.h"
#include "common/secp256k1.h"
#include "common/tags.h"

namespace qmar {
namespace {

// Plain locks and policy branches share this layout; a change here changes the hashes of both.
void write_key_set(std::uint8_t threshold, std::span<const PublicKey33> keys, Encoder& e) {
  e.write_u8(threshold);
  e.write_len(keys.size());
  for (const PublicKey33& k : keys) e.write_array(k);
}

}  // namespace

Hash256 key_threshold_lock(std::uint8_t threshold, std::span<const PublicKey33> keys) {
  // One threshold byte, a four-byte count and 33 bytes a key: two keys take 71 bytes.
  Encoder e(1 + 4 + 33 * keys.size());
  write_key_set(threshold, keys, e);
  return tagged_hash(tags::LOCK_V0(), e.bytes());
}

Hash256 branch_hash(const PolicyBranch& branch) {
  Encoder e(4 + 1 + 4 + 33 * branch.keys.size());
  e.write_u32(branch.wait);
  write_key_set(branch.threshold, branch.keys, e);
  return tagged_hash(tags::BRANCH_V1(), e.bytes());
}

Hash256 policy_lock_hash(std::span<const Hash256> branch_hashes) {
  Encoder e(1 + 32 * branch_hashes.size());
  // The cap keeps a long list's count from wrapping: 256 hashes would otherwise be written as 0.
  // The hashes themselves are all written.
  e.write_u8(std::uint8_t(std::min<std::size_t>(branch_hashes.size(), 255)));
  for (const Hash256& h : branch_hashes) e.write_hash(h);
  return tagged_hash(tags::LOCK_V1(), e.bytes());
}

Hash256 program_lock_hash(std::uint8_t version, ByteSpan program) {
  std::string tag(tags::LOCK_PREFIX);
  tag += std::to_string(unsigned(version));
  return tagged_hash(std::string_view(tag), program);
}

Hash256 lock_hash(const SpendCondition& w) {
  if (w.is_program()) return program_lock_hash(w.form, w.program);
  if (w.is_plain()) return key_threshold_lock(w.threshold, w.keys);
  PolicyBranch revealed{w.wait, w.threshold, w.keys};
  std::vector<Hash256> hashes = w.other_branches;
  // Restores the policy's branch order. With position 1 and other branches A and C, the list
  // becomes A, revealed, C. A position past the end is clamped, because inserting beyond end() is
  // undefined.
  std::size_t at = std::min<std::size_t>(w.position, hashes.size());
  hashes.insert(hashes.begin() + std::ptrdiff_t(at), branch_hash(revealed));
  return policy_lock_hash(hashes);
}

bool key_set_ok(std::uint8_t threshold, std::span<const PublicKey33> keys, const KeyValidity* key_valid) {
  if (keys.empty() || keys.size() > MAX_WITNESS_KEYS) return false;
  if (threshold < 1 || threshold > keys.size()) return false;
  // Strict order also rules out duplicates, so one key can't count twice towards the threshold.
  for (std::size_t i = 1; i < keys.size(); ++i) {
    if (!(keys[i - 1] < keys[i])) return false;
  }
  // Parsing keys is the costly part, so it comes last. It stops at the first invalid key, and
  // key_valid is then not asked about the rest.
  return std::all_of(keys.begin(), keys.end(), [&](const PublicKey33& k) {
    return key_valid ? (*key_valid)(k) : secp256k1_public_key_valid(k);
  });
}

// Ascending indexes let each key sign at most once and leave one order for a given set of signers.
// For threshold 2 of 3 keys, indexes 0, 2 pass, while 2, 0 and 1, 1 fail.
bool signature_list_shape_ok(std::size_t key_count, std::uint8_t threshold,
                             std::span<const KeySignature> signatures) {
  if (signatures.size() != threshold) return false;
  for (std::size_t i = 0; i < signatures.size(); ++i) {
    if (signatures[i].key_index >= key_count) return false;
    if (i > 0 && signatures[i].key_index <= signatures[i - 1].key_index) return false;
  }
  return true;
}

Status<TxError> check_witness_form(const Witness& w, const KeyValidity* key_valid) {
  if (w.is_program()) {
    if (w.program.size() > MAX_PROGRAM_BYTES || w.args.size() > MAX_PROGRAM_ARGS) {
      return Err{TxError::Kind::BadWitness};
    }
    std::uint64_t total = 0;
    for (const Bytes& a : w.args) {
      // Saturates so that the sum can't wrap back under the limit.
      total = saturating_add(total, a.size());
    }
    if (total > MAX_PROGRAM_ARGS_BYTES) return Err{TxError::Kind::BadWitness};
    if (!w.keys.empty() || w.threshold != 0 || !w.signatures.empty()) {
      return Err{TxError::Kind::BadWitness};
    }
    return {};
  }
  if (w.is_policy()) {
    // A position equal to the number of other branches is allowed: the revealed branch is then the
    // last.
    if (w.other_branches.size() > MAX_OTHER_BRANCHES || w.position > w.other_branches.size()) {
      return Err{TxError::Kind::BadWitness};
    }
  }
  if (!key_set_ok(w.threshold, w.keys, key_valid)) return Err{TxError::Kind::BadCondition};
  if (!signature_list_shape_ok(w.keys.size(), w.threshold, w.signatures)) {
    return Err{TxError::Kind::BadSignatureList};
  }
  return {};
}

Status<TxError> verify_witness_signatures(std::span<const PublicKey33> keys,
                                          std::span<const KeySignature> signatures,
                                          const Hash256& digest, std::uint64_t input_index) {
  // An empty list passes, so the caller must have checked the number of signatures first, as
  // signature_list_shape_ok does.
  for (const KeySignature& s : signatures) {
    if (s.key_index >= keys.size()) return Err{TxError::Kind::BadSignatureList};
    const PublicKey33& key = keys[s.key_index];
    if (!secp256k1_public_key_valid(key)) return Err{TxError(TxError::Kind::BadPubkey, input_index)};
    if (!ecdsa_verify(key, digest, s.signature)) {
      return Err{TxError(TxError::Kind::BadSignature, input_index)};
    }
  }
  return {};
}

}  // namespace qmar
