// Merged-mining proofs: a SHA-256d or Scrypt block proven by the work of a parent chain's
// block whose coinbase commits, through the tree of merged-mined chains, to this block's
// header hash (the auxiliary proof-of-work form that pool software speaks, with the
// merged-mining marker mandatory).
//
// The parent chain's structures keep their own encodings here: CompactSize counts and the
// legacy transaction serialization. Everything else uses the node's codec.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/bytes.h"
#include "common/codec.h"
#include "common/hash.h"
#include "common/result.h"
#include "common/uint256.h"
#include "consensus/block.h"
#include "consensus/errors.h"

namespace qmar {

// This chain's id in the tree of merged-mined chains ("QM").
inline constexpr std::uint32_t MERGED_MINING_CHAIN_ID = 20813;
inline constexpr std::size_t MAX_PARENT_COINBASE = 100'000;
inline constexpr std::size_t MAX_COINBASE_BRANCH = 32;
inline constexpr std::size_t MAX_CHAIN_BRANCH = 30;
inline constexpr std::uint8_t MERGE_MARKER[4] = {0xfa, 0xbe, 0x6d, 0x6d};

struct MergedMiningProof {
  Bytes parent_coinbase;  // legacy (non-witness) serialization, at most 100,000 bytes
  Hash256 parent_hash;    // zero in proofs the node builds; required zero from format 5
  std::vector<Hash256> coinbase_branch;  // at most 32
  std::uint32_t coinbase_index = 0;      // must be 0
  std::vector<Hash256> chain_branch;     // at most 30
  std::uint32_t chain_index = 0;
  ByteArray<80> parent_header{};  // version, previous hash, merkle root, time, bits, nonce
  friend bool operator==(const MergedMiningProof&, const MergedMiningProof&) = default;
};

// The node's encoding (stored, and carried in blocks after the proof tag 1).
void encode_merged_mining_proof(const MergedMiningProof& proof, Encoder& e);
// The length of that encoding.
std::size_t merged_mining_proof_size(const MergedMiningProof& proof);
// Refuses, besides the field limits, a proof whose tagged encoding would pass 101,000 bytes.
DecodeResult<MergedMiningProof> decode_merged_mining_proof(Decoder& d);
// The serialization merged-mining pool software submits. The parent block hash it carries
// is read and dropped (parent_hash of the result is zero). Bytes after the proof are the
// caller's concern.
DecodeResult<MergedMiningProof> parse_aux_pow(Decoder& d);

// The first input's script and the extent of a legacy-serialized coinbase.
struct ParentCoinbaseScript {
  std::size_t script_start = 0;
  std::size_t script_end = 0;
  std::size_t consumed = 0;
};
Result<ParentCoinbaseScript, const char*> parse_parent_coinbase(ByteSpan bytes);
// A CompactSize in its shortest form only.
Result<std::uint64_t, const char*> read_compact_size(Decoder& d);
// The root over a merkle branch: SHA-256d(h || cur) when the index bit is 1, else
// SHA-256d(cur || h), lowest bit first.
Hash256 chain_merkle_root(const Hash256& leaf, const std::vector<Hash256>& branch, std::uint32_t index);
// The number of 4-byte windows equal to fa be 6d 6d.
std::size_t count_merge_marker(ByteSpan bytes);

// Checks the proof for the block with this header hash and returns the parent header's
// hash (the proof-of-work hash): BadAuxPow with its reason, or InsufficientWork when the
// parent hash, read little-endian, is above the target.
Result<Hash256, BlockError> check_merged_mining_proof(const MergedMiningProof& proof,
                                                      const Hash256& block_hash,
                                                      std::uint32_t chain_id, std::uint8_t algo,
                                                      const U256& target);

}  // namespace qmar
