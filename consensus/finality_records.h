// The records that carry the finality gadget: a FinalityVote (source and target
// checkpoints signed by a BLS finality key), an Attestation (one committee slot's
// aggregated vote with participation bits), and Evidence (two conflicting signed votes
// sharing a key). Also the domain digest every finality signature signs, participation
// bits, the stateless checks of a block's finality data and its two roots.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/codec.h"
#include "common/hash.h"
#include "common/result.h"
#include "consensus/errors.h"
#include "consensus/params.h"
#include "consensus/transaction.h"

namespace qmar {

struct Block;

inline constexpr std::size_t FINALITY_VOTE_SIZE = 88;
inline constexpr std::uint64_t MAX_PARTICIPATION_BYTES = 1'000'000;
inline constexpr std::uint64_t MAX_SIGNED_VOTE_KEYS = 64;
inline constexpr std::uint64_t MAX_INLINE_PROOFS = 128;
// The fewest bytes of an attestation (slot, vote, empty participation bits, signature) and of
// evidence (two signed votes with no keys, no proofs): what bounds their lists' reservations.
inline constexpr std::size_t SMALLEST_ATTESTATION_ENCODING = 4 + FINALITY_VOTE_SIZE + 4 + 96;
inline constexpr std::size_t SMALLEST_EVIDENCE_ENCODING = 2 * (4 + FINALITY_VOTE_SIZE + 96) + 4;

struct FinalityVote {
  std::uint64_t slot_height = 0;
  std::uint64_t source_epoch = 0;
  Hash256 source_hash;
  std::uint64_t target_epoch = 0;
  Hash256 target_hash;  // the block at height target_epoch x finality_epoch_blocks

  friend bool operator==(const FinalityVote&, const FinalityVote&) = default;
};

struct Attestation {
  std::uint32_t slot_index = 0;
  FinalityVote vote;
  Bytes participation_bits;  // bit i mod 8 of byte i / 8 for committee position i
  BlsSignature96 signature{};

  friend bool operator==(const Attestation&, const Attestation&) = default;
};

struct SignedFinalityVote {
  std::vector<BlsKey48> keys;  // valid: 1 to max_evidence_keys, strictly ascending
  FinalityVote vote;
  BlsSignature96 signature{};  // aggregate of all keys over the vote

  friend bool operator==(const SignedFinalityVote&, const SignedFinalityVote&) = default;
};

// A proof of possession for a key that has none in the finality state.
struct InlineProof {
  BlsKey48 key{};
  BlsSignature96 proof{};

  friend bool operator==(const InlineProof&, const InlineProof&) = default;
};

struct Evidence {
  SignedFinalityVote first;
  SignedFinalityVote second;
  std::vector<InlineProof> proofs;

  friend bool operator==(const Evidence&, const Evidence&) = default;
};

void encode_finality_vote(const FinalityVote& v, Encoder& e);
DecodeResult<FinalityVote> decode_finality_vote(Decoder& d);
Bytes encode_finality_vote(const FinalityVote& v);
void encode_attestation(const Attestation& a, Encoder& e);
DecodeResult<Attestation> decode_attestation(Decoder& d);
void encode_signed_vote(const SignedFinalityVote& v, Encoder& e);
DecodeResult<SignedFinalityVote> decode_signed_vote(Decoder& d);
void encode_inline_proof(const InlineProof& p, Encoder& e);
DecodeResult<InlineProof> decode_inline_proof(Decoder& d);
void encode_evidence(const Evidence& ev, Encoder& e);
DecodeResult<Evidence> decode_evidence(Decoder& d);

// What binds a finality signature to one network: its magic, its genesis block id and the
// domain version. Built once per network by whoever holds the genesis id, so no digest
// rebuilds the genesis block.
struct FfgDomain {
  ByteArray<4> magic{};
  Hash256 genesis_id;
  std::uint32_t version = 0;
};

FfgDomain ffg_domain(const NetworkParams& params, const Hash256& genesis_id);

// tagged_hash("QMAR/ffg/" + name, magic || genesis id || version (u32) || data).
Hash256 ffg_domain_digest(const FfgDomain& domain, std::string_view name, ByteSpan data);
// The "vote" digest of a finality vote and the "deposit" digest of a deposit message.
Hash256 finality_vote_digest(const FfgDomain& domain, const FinalityVote& vote);
Hash256 deposit_digest(const FfgDomain& domain, ByteSpan deposit_message);

// ceil(n / 8) zero bytes with the bit of every position set; positions at or above n
// are ignored.
Bytes make_participation_bits(std::uint64_t n, std::span<const std::uint32_t> positions);

// The validator indices at the committee positions in [first, end) whose bits are set;
// positions beyond the bits or the committee are not read.
std::vector<std::uint32_t> participation_bits_to_indices(ByteSpan bits, std::uint64_t first, std::uint64_t end,
                                                         std::span<const std::uint32_t> committee);

// The keys, ascending, without duplicates.
std::set<BlsKey48> collect_key_set(std::span<const BlsKey48> keys);

// The stateless checks of a block's finality data (counts, signature budget, order,
// repeats and the shape of every evidence item); any failure is BadFinalityData.
Status<BlockError> check_finality_data(std::span<const Attestation> attestations,
                                       std::span<const Evidence> evidence, std::uint64_t signatures_spent,
                                       const NetworkParams& params);

// Stake outputs over all of a block's transactions, coinbase included: each carries one
// deposit signature to check.
std::uint64_t count_stake_outputs(std::span<const Transaction> transactions);

// check_finality_data with the block's stake outputs as the signatures spent.
Status<BlockError> check_block_finality_data(std::span<const Transaction> transactions,
                                             std::span<const Attestation> attestations,
                                             std::span<const Evidence> evidence, const NetworkParams& params);
Status<BlockError> check_block_finality_data(const Block& block, const NetworkParams& params);

// tagged_hash("QMAR/ffg-attestations/v1", count (u32) || encodings).
Hash256 finality_attestations_root(std::span<const Attestation> attestations);
// tagged_hash("QMAR/ffg-evidence/v1", count (u32) || encodings).
Hash256 finality_evidence_root(std::span<const Evidence> evidence);

}  // namespace qmar
