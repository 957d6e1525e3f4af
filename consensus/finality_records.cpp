/*
 * Encodes and decodes finality votes, attestations and evidence, computes the digests their
 * signatures cover, and checks the finality data a block carries. The encoders nest: an
 * attestation or signed vote embeds a vote, and evidence embeds two signed votes and its proofs,
 * so a change to the vote's layout alters its digest and both block roots as well.
 * check_finality_data applies the count limits and the signature budget first, then the order of
 * the attestations, then each piece of evidence. These checks cover structure and cost; they
 * verify no signature.
 */
#include "consensus/finality_records.h"

#include <algorithm>
#include <string>
#include <tuple>

#include "common/arith.h"
#include "common/tags.h"
#include "consensus/block.h"

namespace qmar {

// The fields are all of fixed width, 8 + 8 + 32 + 8 + 32 = 88 bytes, and finality_vote_digest
// hashes exactly these bytes, so their order is part of what a signature commits to.
void encode_finality_vote(const FinalityVote& v, Encoder& e) {
  e.write_u64(v.slot_height);
  e.write_u64(v.source_epoch);
  e.write_hash(v.source_hash);
  e.write_u64(v.target_epoch);
  e.write_hash(v.target_hash);
}

Bytes encode_finality_vote(const FinalityVote& v) {
  Encoder e(FINALITY_VOTE_SIZE);
  encode_finality_vote(v, e);
  return std::move(e).take();
}

DecodeResult<FinalityVote> decode_finality_vote(Decoder& d) {
  FinalityVote v;
  v.slot_height = QMAR_TRY(d.read_u64());
  v.source_epoch = QMAR_TRY(d.read_u64());
  v.source_hash = QMAR_TRY(d.read_hash());
  v.target_epoch = QMAR_TRY(d.read_u64());
  v.target_hash = QMAR_TRY(d.read_hash());
  return v;
}

void encode_attestation(const Attestation& a, Encoder& e) {
  e.write_u32(a.slot_index);
  encode_finality_vote(a.vote, e);
  e.write_bytes(a.participation_bits);
  e.write_array(a.signature);
}

DecodeResult<Attestation> decode_attestation(Decoder& d) {
  Attestation a;
  a.slot_index = QMAR_TRY(d.read_u32());
  a.vote = QMAR_TRY(decode_finality_vote(d));
  a.participation_bits = QMAR_TRY(d.read_bytes(MAX_PARTICIPATION_BYTES));
  a.signature = QMAR_TRY(d.read_array96());
  return a;
}

void encode_signed_vote(const SignedFinalityVote& v, Encoder& e) {
  e.write_list(v.keys, [](const BlsKey48& k, Encoder& enc) { enc.write_array(k); });
  encode_finality_vote(v.vote, e);
  e.write_array(v.signature);
}

// Bounds only the number of keys, by a constant; their order and the network's own limit are left
// to check_evidence_item.
DecodeResult<SignedFinalityVote> decode_signed_vote(Decoder& d) {
  SignedFinalityVote v;
  v.keys = QMAR_TRY(d.read_list(MAX_SIGNED_VOTE_KEYS, [](Decoder& dec) { return dec.read_array48(); }));
  v.vote = QMAR_TRY(decode_finality_vote(d));
  v.signature = QMAR_TRY(d.read_array96());
  return v;
}

void encode_inline_proof(const InlineProof& p, Encoder& e) {
  e.write_array(p.key);
  e.write_array(p.proof);
}

DecodeResult<InlineProof> decode_inline_proof(Decoder& d) {
  InlineProof p;
  p.key = QMAR_TRY(d.read_array48());
  p.proof = QMAR_TRY(d.read_array96());
  return p;
}

void encode_evidence(const Evidence& ev, Encoder& e) {
  encode_signed_vote(ev.first, e);
  encode_signed_vote(ev.second, e);
  e.write_list(ev.proofs, encode_inline_proof);
}

DecodeResult<Evidence> decode_evidence(Decoder& d) {
  Evidence ev;
  ev.first = QMAR_TRY(decode_signed_vote(d));
  ev.second = QMAR_TRY(decode_signed_vote(d));
  ev.proofs = QMAR_TRY(d.read_list(MAX_INLINE_PROOFS, decode_inline_proof));
  return ev;
}

FfgDomain ffg_domain(const NetworkParams& params, const Hash256& genesis_id) {
  return FfgDomain{params.magic, genesis_id, params.finality_domain_version};
}

namespace {

// The domain goes in front of the data, so one message gives different digests under another
// magic, genesis or version. The data is written raw, with no length: it can follow unambiguously
// because the 40 bytes before it are of fixed width.
Hash256 domain_digest_with(const HashTag& tag, const FfgDomain& domain, ByteSpan data) {
  Encoder e(4 + 32 + 4 + data.size());
  e.write_array(domain.magic);
  e.write_hash(domain.genesis_id);
  e.write_u32(domain.version);
  e.write_raw(data);
  return tagged_hash(tag, e.bytes());
}

}  // namespace

// The names "vote" and "deposit" take the same tags as finality_vote_digest and deposit_digest, so
// both routes agree on a digest; other names have their tag built from the prefix on every call.
Hash256 ffg_domain_digest(const FfgDomain& domain, std::string_view name, ByteSpan data) {
  if (name == "vote") return domain_digest_with(tags::FFG_VOTE(), domain, data);
  if (name == "deposit") return domain_digest_with(tags::FFG_DEPOSIT(), domain, data);
  std::string tag(tags::FFG_PREFIX);
  tag += name;
  return domain_digest_with(HashTag(tag), domain, data);
}

Hash256 finality_vote_digest(const FfgDomain& domain, const FinalityVote& vote) {
  return domain_digest_with(tags::FFG_VOTE(), domain, encode_finality_vote(vote));
}

Hash256 deposit_digest(const FfgDomain& domain, ByteSpan deposit_message) {
  return domain_digest_with(tags::FFG_DEPOSIT(), domain, deposit_message);
}

// Bit p % 8 of byte p / 8, lowest bit first, stands for position p. Positions at or past n are
// dropped and a repeated one changes nothing: n = 10 with positions 0, 9 and 12 gives the two
// bytes 0x01 0x02.
Bytes make_participation_bits(std::uint64_t n, std::span<const std::uint32_t> positions) {
  Bytes bits(std::size_t((n + 7) / 8), 0);
  for (std::uint32_t p : positions) {
    if (p >= n) continue;
    bits[p / 8] |= std::uint8_t(1u << (p % 8));
  }
  return bits;
}

// Positions count from the start of the bitfield, not from `first`, and results come in committee
// order.
std::vector<std::uint32_t> participation_bits_to_indices(ByteSpan bits, std::uint64_t first, std::uint64_t end,
                                                         std::span<const std::uint32_t> committee) {
  std::vector<std::uint32_t> out;
  // Clamping to both the bits and the committee keeps the two lookups below in bounds. With the
  // single byte 0x05, end = 8 and committee {7, 9, 4}, end becomes 3 and bits 0 and 2 yield 7 and
  // 4.
  end = std::min<std::uint64_t>({end, std::uint64_t(bits.size()) * 8, committee.size()});
  for (std::uint64_t i = first; i < end; ++i) {
    if (bits[std::size_t(i / 8)] >> (i % 8) & 1) out.push_back(committee[std::size_t(i)]);
  }
  return out;
}

std::set<BlsKey48> collect_key_set(std::span<const BlsKey48> keys) {
  return std::set<BlsKey48>(keys.begin(), keys.end());
}

namespace {

Err<BlockError> bad(const char* reason) { return Err{BlockError::bad_finality_data(reason)}; }

// Leaves out the participation bits and the signature, so attestations of one vote and slot index
// by different signers tie and may stand in either order. The tuple holds references into `a` and
// must not outlive it.
auto order_key(const Attestation& a) {
  return std::tie(a.vote.target_epoch, a.slot_index, a.vote.slot_height, a.vote.source_epoch, a.vote.source_hash,
                  a.vote.target_hash);
}

// Expects a run whose order keys are equal, so matching bits and signature mean the whole
// attestation repeats. Every pair is compared because the order key doesn't sort a run by those
// two fields.
bool repeats(std::span<const Attestation> run) {
  for (std::size_t i = 0; i < run.size(); ++i) {
    for (std::size_t j = i + 1; j < run.size(); ++j) {
      if (run[i].participation_bits == run[j].participation_bits && run[i].signature == run[j].signature) {
        return true;
      }
    }
  }
  return false;
}

// Equal neighbours fail too, so passing also proves the keys distinct.
bool strictly_ascending(std::span<const BlsKey48> keys) {
  for (std::size_t i = 1; i < keys.size(); ++i) {
    if (!(keys[i - 1] < keys[i])) return false;
  }
  return true;
}

// Walks both lists in step, advancing past the smaller key, which works only if both ascend;
// check_evidence_item establishes that first. For {1, 4, 7} and {2, 4} it skips 1, then 2, and
// meets at 4.
bool share_a_key(const std::vector<BlsKey48>& a, const std::vector<BlsKey48>& b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i] == b[j]) return true;
    if (a[i] < b[j]) {
      ++i;
    } else {
      ++j;
    }
  }
  return false;
}

Status<BlockError> check_evidence_item(const Evidence& ev, const NetworkParams& params) {
  for (const SignedFinalityVote* side : {&ev.first, &ev.second}) {
    if (side->keys.empty() || side->keys.size() > params.max_evidence_keys) {
      return bad("evidence names too few or too many keys");
    }
    if (!strictly_ascending(side->keys)) return bad("evidence keys out of order");
  }
  const FinalityVote& a = ev.first.vote;
  const FinalityVote& b = ev.second.vote;
  if (a == b) return bad("evidence votes don't conflict");
  // Differing votes conflict if they share a target epoch, or if the first surrounds the second:
  // epochs 2 to 9 around 3 to 8. The surrounding vote has to come first; the same pair swapped is
  // rejected.
  if (a.target_epoch != b.target_epoch && !(a.target_epoch > b.target_epoch && a.source_epoch < b.source_epoch)) {
    return bad("evidence votes don't conflict");
  }
  if (!share_a_key(ev.first.keys, ev.second.keys)) return bad("evidence votes share no key");
  // Up to max_evidence_keys on each side may need a proof; the doubling saturates so that a huge
  // limit can't wrap to a small one.
  const std::uint64_t max_proofs =
      params.max_evidence_keys > UINT64_MAX / 2 ? UINT64_MAX : 2 * params.max_evidence_keys;
  if (ev.proofs.size() > max_proofs) {
    return bad("too many inline proofs");
  }
  for (std::size_t i = 1; i < ev.proofs.size(); ++i) {
    if (!(ev.proofs[i - 1].key < ev.proofs[i].key)) return bad("inline proofs out of order");
  }
  for (const InlineProof& p : ev.proofs) {
    // Binary search relies on both key lists having passed strictly_ascending above.
    if (!std::binary_search(ev.first.keys.begin(), ev.first.keys.end(), p.key) &&
        !std::binary_search(ev.second.keys.begin(), ev.second.keys.end(), p.key)) {
      return bad("an inline proof for a key the evidence doesn't name");
    }
  }
  return {};
}

}  // namespace

Status<BlockError> check_finality_data(std::span<const Attestation> attestations,
                                       std::span<const Evidence> evidence, std::uint64_t signatures_spent,
                                       const NetworkParams& params) {
  if (attestations.size() > params.max_block_attestations || evidence.size() > params.max_block_evidence) {
    return bad("too many");
  }
  // One signature per attestation, two per piece of evidence, one per inline proof, plus those
  // already spent: 3 attestations, one piece of evidence with 2 proofs and 4 spent cost 3 + 2 + 2
  // + 4 = 11. Saturating sums keep an oversized total from wrapping under the budget.
  std::uint64_t cost = saturating_add(attestations.size(), saturating_add(evidence.size(), evidence.size()));
  for (const Evidence& ev : evidence) cost = saturating_add(cost, ev.proofs.size());
  cost = saturating_add(cost, signatures_spent);
  if (cost > params.block_signature_budget) return bad("over the signature budget");

  // A run of equal keys is checked for repeats once it ends, after the order check of
  // the position that ends it.
  std::size_t run_start = 0;
  // Going one past the last index closes the final run. For keys A, A, B, i = 2 checks the first
  // two and i = 3 checks B alone; an empty list never enters the loop.
  for (std::size_t i = 1; i <= attestations.size(); ++i) {
    if (i < attestations.size()) {
      if (order_key(attestations[i]) < order_key(attestations[i - 1])) return bad("attestations out of order");
      if (order_key(attestations[i]) == order_key(attestations[i - 1])) continue;
    }
    if (repeats(attestations.subspan(run_start, i - run_start))) return bad("an attestation repeats");
    run_start = i;
  }

  for (const Evidence& ev : evidence) QMAR_CHECK(check_evidence_item(ev, params));
  return {};
}

// Each stake output counts as one signature already spent in the budget of check_finality_data.
std::uint64_t count_stake_outputs(std::span<const Transaction> transactions) {
  std::uint64_t n = 0;
  for (const Transaction& tx : transactions) {
    for (const TxOutput& out : tx.outputs) n += out.kind.is_stake() ? 1 : 0;
  }
  return n;
}

Status<BlockError> check_block_finality_data(std::span<const Transaction> transactions,
                                             std::span<const Attestation> attestations,
                                             std::span<const Evidence> evidence, const NetworkParams& params) {
  return check_finality_data(attestations, evidence, count_stake_outputs(transactions), params);
}

Status<BlockError> check_block_finality_data(const Block& block, const NetworkParams& params) {
  return check_block_finality_data(block.transactions, block.attestations, block.evidence, params);
}

// The root depends on the order of the list as well as its contents, and an empty list still gives
// a tagged hash, not zero bytes.
Hash256 finality_attestations_root(std::span<const Attestation> attestations) {
  Encoder e;
  e.write_list(attestations, encode_attestation);
  return tagged_hash(tags::FFG_ATTESTATIONS_V1(), e.bytes());
}

Hash256 finality_evidence_root(std::span<const Evidence> evidence) {
  Encoder e;
  e.write_list(evidence, encode_evidence);
  return tagged_hash(tags::FFG_EVIDENCE_V1(), e.bytes());
}

}  // namespace qmar
