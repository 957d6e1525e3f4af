// The proof of work a block carries besides its header, the header forms exchanged with
// peers, and (with the transaction records) the block itself with its decode limits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <variant>

#include "common/bytes.h"
#include "common/codec.h"
#include "common/hash.h"
#include "consensus/block_header.h"

namespace qmar {

struct MergedMiningProof;  // a parent chain's auxiliary proof of work
struct MoneroProof;        // a Monero block mined through P2Pool's merge mining

// The whole PowProof encoding, tag byte included, is at most this long.
inline constexpr std::size_t MAX_POW_PROOF_SIZE = 101'000;

// Tag 0: the header's own hash is the work; tag 1: a merged-mining proof; tag 2: a Monero
// proof. The two proofs are large and immutable once decoded, so each is held by its own
// shared allocation and a copied PowProof shares it.
class PowProof {
 public:
  enum class Kind : std::uint8_t { None = 0, MergedMining = 1, Monero = 2 };

  PowProof() = default;  // None
  static PowProof none() { return PowProof(); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_none() const { return kind() == Kind::None; }
  // The proof of that kind, or nullptr.
  const MergedMiningProof* merged_mining() const;
  const MoneroProof* monero() const;

 private:
  std::variant<std::monostate, std::shared_ptr<const MergedMiningProof>,
               std::shared_ptr<const MoneroProof>>
      v_;
};

// Tag byte, then the variant's own encoding.
void encode_pow_proof(const PowProof& proof, Encoder& enc);
// Tag 0, 1 or 2 and the variant; any other tag is InvalidValue "unsupported proof-of-work
// proof". A proof that consumed more than MAX_POW_PROOF_SIZE bytes (tag included) is
// TooLong(consumed, MAX_POW_PROOF_SIZE).
DecodeResult<PowProof> decode_pow_proof(Decoder& dec);
// Plain SHA-256 of the proof's encoding, tag byte included.
Hash256 pow_proof_digest(const PowProof& proof);

// A header followed by its proof.
struct HeaderWithProof {
  BlockHeader header;
  PowProof pow_proof;
};

void encode_header_with_proof(const HeaderWithProof& value, Encoder& enc);
DecodeResult<HeaderWithProof> decode_header_with_proof(Decoder& dec);
Hash256 block_id_of_header_with_proof(const HeaderWithProof& value);

// One typed byte string carried by a block.
struct BlockExtension {
  std::uint32_t ext_type = 0;
  Bytes data;

  friend bool operator==(const BlockExtension&, const BlockExtension&) = default;
};

inline constexpr std::size_t MAX_BLOCK_EXTENSION_DATA = 65'536;

}  // namespace qmar
