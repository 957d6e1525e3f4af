// The proof of work a block carries besides its header, the header forms exchanged with
// peers, and (with the transaction records) the block itself with its decode limits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "common/bytes.h"
#include "common/codec.h"
#include "common/hash.h"
#include "consensus/block_header.h"
#include "consensus/finality_records.h"
#include "consensus/transaction.h"
#include "consensus/vote.h"

namespace qmar {

struct MergedMiningProof;  // a parent chain's auxiliary proof of work
struct MoneroProof;        // a Monero block mined through P2Pool's merge mining

// The whole PowProof encoding, tag byte included, is at most this long.
inline constexpr std::size_t MAX_POW_PROOF_SIZE = 101'000;
// A header and the one tag byte of a proof that carries nothing more.
inline constexpr std::size_t SMALLEST_HEADER_WITH_PROOF_ENCODING = BLOCK_HEADER_SIZE + 1;

// Tag 0: the header's own hash is the work; tag 1: a merged-mining proof; tag 2: a Monero
// proof. The two proofs are large and immutable once decoded, so each is held by its own
// shared allocation and a copied PowProof shares it.
class PowProof {
 public:
  enum class Kind : std::uint8_t { None = 0, MergedMining = 1, Monero = 2 };

  PowProof() = default;  // None
  static PowProof none() { return PowProof(); }
  static PowProof from_merged_mining(MergedMiningProof proof);
  static PowProof from_monero(MoneroProof proof);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_none() const { return kind() == Kind::None; }
  // The proof of that kind, or nullptr.
  const MergedMiningProof* merged_mining() const;
  const MoneroProof* monero() const;

  // Same kind and equal proofs.
  friend bool operator==(const PowProof& a, const PowProof& b);

 private:
  std::variant<std::monostate, std::shared_ptr<const MergedMiningProof>,
               std::shared_ptr<const MoneroProof>>
      v_;
};

// Tag byte, then the variant's own encoding.
void encode_pow_proof(const PowProof& proof, Encoder& enc);
// Tag 0, 1 or 2 and the variant; any other tag is InvalidValue "unsupported proof-of-work
// proof". Each proof's own decoder already refuses a proof whose tagged encoding would pass
// MAX_POW_PROOF_SIZE; in any case a proof that consumed more than MAX_POW_PROOF_SIZE bytes
// (tag included) is TooLong(consumed, MAX_POW_PROOF_SIZE).
DecodeResult<PowProof> decode_pow_proof(Decoder& dec);
// Plain SHA-256 of the proof's encoding, tag byte included.
Hash256 pow_proof_digest(const PowProof& proof);

// A header followed by its proof.
struct HeaderWithProof {
  BlockHeader header;
  PowProof pow_proof;

  friend bool operator==(const HeaderWithProof&, const HeaderWithProof&) = default;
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

// Decode limits of a block's lists (votes: MAX_BLOCK_VOTES).
inline constexpr std::uint64_t MAX_BLOCK_TRANSACTIONS = 62'500;
inline constexpr std::uint64_t MAX_BLOCK_EXTENSIONS = 8;
inline constexpr std::uint64_t MAX_BLOCK_ATTESTATION_COUNT = 64;
inline constexpr std::uint64_t MAX_BLOCK_EVIDENCE_COUNT = 4;

// A block owns all its parts; the first transaction is the coinbase.
struct Block {
  BlockHeader header;
  PowProof pow_proof;
  std::vector<Transaction> transactions;
  std::vector<BlockVote> votes;
  std::vector<BlockExtension> extensions;
  std::vector<Attestation> attestations;
  std::vector<Evidence> evidence;

  friend bool operator==(const Block&, const Block&) = default;
};

void encode_block(const Block& block, Encoder& enc);
Bytes encode_block(const Block& block);
// Reads the seven parts in order; every count is checked against its limit before anything of
// its list is read. Callers decoding a whole stored or received value use decode_exact.
DecodeResult<Block> decode_block(Decoder& dec);

// decode_block in steps: start() reads the header, the proof and the transaction count;
// read_transactions() the next transactions, at most `most` of them, each where it stays in
// the block's list; finish() the lists after the transactions, once all of them are read.
// decode_block runs these steps through at once, so the steps read the same bytes to the same
// block or the same error, whatever the stretches. They let a caller do other work between
// stretches of a block (its benchmark times the decoder in stretches of some hundred
// microseconds). After an error the reader holds what was read before it.
class BlockReader {
 public:
  Status<DecodeError> start(Decoder& dec);
  Status<DecodeError> read_transactions(Decoder& dec, std::size_t most);
  // Transactions still to read.
  std::size_t transactions_left() const { return m_count - m_read; }
  // BadValue when transactions are left to read.
  Status<DecodeError> finish(Decoder& dec);

  const Block& block() const { return m_block; }
  Block take() && { return std::move(m_block); }

 private:
  Block m_block;
  std::uint32_t m_count = 0;
  std::uint32_t m_read = 0;
};

// block_id_from_parts of the header and the proof's digest.
Hash256 block_id(const Block& block);

// The encoded length of the block less that of its proof (tag byte included): the size the
// block size limit counts.
std::uint64_t block_size_without_proof(const Block& block);
// The encoded length of the votes, extensions, attestations and evidence.
std::uint64_t block_tail_size(const Block& block);

}  // namespace qmar
