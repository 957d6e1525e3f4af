// The 217-byte block header, its hash, and the block id that binds the proof of work from
// header format 5 on.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/codec.h"
#include "common/hash.h"

namespace qmar {

inline constexpr std::size_t BLOCK_HEADER_SIZE = 217;

// Header formats, carried in the low byte of `version`; the bits above carry upgrade
// signals (deployment bit n is version bit n + 8).
inline constexpr std::uint8_t HEADER_FORMAT_4 = 4;
inline constexpr std::uint8_t HEADER_FORMAT_5 = 5;

struct BlockHeader {
  std::uint32_t version = 0;
  Hash256 parent;       // block id of the parent block
  Hash256 merkle_root;  // root of the block's merkle tree
  Hash256 filter_root;  // the block's compact-filter chain value
  Hash256 stake_root;   // hash of the stake-root record in force for this block
  Hash256 reserved;     // read by no rule; zero in every block the node builds
  std::uint64_t time = 0;
  std::uint32_t bits = 0;   // compact target of the block's algorithm
  std::uint8_t algo = 0;    // PowAlgorithm; any byte decodes, validation refuses values above 3
  std::uint64_t nonce = 0;  // 0 when the proof is a merged-mining or Monero proof
  Hash256 extra;            // RandomX seed, KawPow mix hash, or zero

  friend bool operator==(const BlockHeader&, const BlockHeader&) = default;
};

// The header format: the low byte of the version.
inline std::uint8_t header_format(std::uint32_t version) {
  return static_cast<std::uint8_t>(version & 0xff);
}

// Appends the 217 bytes; never fails.
void encode_header(const BlockHeader& header, Encoder& enc);
// Reads the 217 bytes; the only failure is UnexpectedEnd. No field is checked.
DecodeResult<BlockHeader> decode_header(Decoder& dec);
// The 217-byte encoding as a fixed array.
ByteArray<BLOCK_HEADER_SIZE> header_bytes(const BlockHeader& header);

// sha256d of the 217-byte encoding.
Hash256 header_hash(const BlockHeader& header);

// The block id from a header and the SHA-256 of its proof's encoding: the header hash for
// format 4 and below, else tagged_hash("QMAR/block-id/v1", header hash || proof digest).
Hash256 block_id_from_parts(const BlockHeader& header, const Hash256& proof_digest);

// A header followed by the digest of its proof (249 bytes): enough to compute the block id.
struct HeaderWithProofDigest {
  BlockHeader header;
  Hash256 proof_digest;

  friend bool operator==(const HeaderWithProofDigest&, const HeaderWithProofDigest&) = default;
};

inline constexpr std::size_t HEADER_WITH_DIGEST_SIZE = BLOCK_HEADER_SIZE + 32;

void encode_header_with_digest(const HeaderWithProofDigest& value, Encoder& enc);
DecodeResult<HeaderWithProofDigest> decode_header_with_digest(Decoder& dec);
Hash256 block_id_of_header_with_digest(const HeaderWithProofDigest& value);

}  // namespace qmar
