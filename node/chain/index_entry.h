// IndexEntry: one indexed block's record in column "index" and in Chain.index. Beside the
// header and height it carries the chain work and the back-pointers that let a later block
// find its algorithm's and its merged seed's history without walking the chain.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/codec.h"
#include "common/hash.h"
#include "common/uint256.h"
#include "consensus/block.h"
#include "consensus/block_header.h"

namespace qmar::chain {

inline constexpr std::size_t ALGORITHM_COUNT = 4;

struct IndexEntry {
  // Total work from genesis up to and including this block.
  U512 chain_work;
  BlockHeader header;
  std::uint64_t height = 0;
  // Set later, when the block is found invalid; stored as a byte, any nonzero is true.
  bool invalid = false;
  // Per PowAlgorithm, the latest block after genesis on this branch (this one included)
  // whose header names that algorithm.
  std::array<std::optional<Hash256>, ALGORITHM_COUNT> algo_tips;
  // The block carries a proof other than none; column "proofs" holds it.
  bool has_proof = false;
  // The latest block of the branch whose merged RandomX seed changed the merged-seed state;
  // column "seeds" holds the state under that id.
  std::optional<Hash256> seed_tip;
  Hash256 proof_digest;
  Hash256 work_hash;

  friend bool operator==(const IndexEntry&, const IndexEntry&) = default;
};

// 360 bytes with no back-pointer and no seed, 520 with all five.
inline constexpr std::size_t INDEX_ENTRY_MIN_SIZE = 360;
inline constexpr std::size_t INDEX_ENTRY_MAX_SIZE = 520;

// Header, u64 height, chain work as 64 bytes big-endian, status byte, four optional
// algorithm tips, proof flag, optional seed tip, proof digest, work hash. Optional ids are
// a flag byte (0 none, 1 present) and then the 32 bytes.
void encode_index_entry(const IndexEntry& entry, Encoder& enc);
Bytes index_entry_bytes(const IndexEntry& entry);

// Reads the fields in order and leaves what follows. A flag other than 0 or 1 is
// InvalidValue "a back-pointer flag" (algorithm tips), "a proof flag" or "a merged-seed
// back-pointer flag"; the status byte accepts any value.
DecodeResult<IndexEntry> decode_index_entry(Decoder& dec);
// One whole stored value: nothing may follow the entry.
DecodeResult<IndexEntry> decode_index_entry_exact(ByteSpan bytes);

// The genesis block's entry: its header at height 0 with the work of its own bits, no
// back-pointer and no seed even for its own algorithm, no proof, and the work hash of its
// header over an all-zero proof-of-work hash.
IndexEntry genesis_index_entry(const Block& genesis);

}  // namespace qmar::chain
