// What a block's merkle root commits to besides its transactions: the stake changes of its
// transactions, its extensions, attestations, evidence and votes, each as one summary leaf
// after the transactions' wtxids. BlockCommitments carries the stake changes with the path
// that ties them to the header, so a reader can check them without the transactions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/codec.h"
#include "common/hash.h"
#include "consensus/block.h"
#include "consensus/checked_block.h"
#include "consensus/transaction.h"

namespace qmar {

// Each list of StakeChanges holds at most this many items once decoded (and in a valid block).
inline constexpr std::uint64_t MAX_STAKE_CHANGE_ITEMS = 27'000;
inline constexpr std::uint64_t MAX_COMMITMENT_PATH = 32;

// The stake-relevant digest of a block's transactions (those without inputs are skipped).
struct StakeChanges {
  std::vector<OutPoint> unbonding_inputs;  // every input of a transaction with an unbonding output; sorted
  std::vector<OutPoint> new_stakes;        // every stake output; sorted
  std::vector<Hash256> record_txids;       // transactions with a record extension, block order

  friend bool operator==(const StakeChanges&, const StakeChanges&) = default;
};

StakeChanges stake_changes_of_block(const Block& block);
// The same from the view's transaction ids.
StakeChanges stake_changes_of_block(const CheckedBlockView& view);
void encode_stake_changes(const StakeChanges& changes, Encoder& enc);
// Each list count at most 27,000.
DecodeResult<StakeChanges> decode_stake_changes(Decoder& dec);

// tagged_hash("QMAR/stake-change/v2", the StakeChanges encoding).
Hash256 stake_changes_root(const StakeChanges& changes);
// tagged_hash("QMAR/block-ext/v1", u32 count, then per extension u32 type, u32 length, data).
Hash256 block_extensions_root(std::span<const BlockExtension> extensions);
// tagged_hash("QMAR/votes/v1", u32 count, then each 137-byte vote).
Hash256 block_votes_root(std::span<const BlockVote> votes);

// The wtxids in block order, then the stake-change root, the extension root (only when the
// block has extensions), the attestations root, the evidence root and the votes root.
std::vector<Hash256> block_merkle_leaves(const Block& block, const StakeChanges& changes);
// The same from the view's witness ids.
std::vector<Hash256> block_merkle_leaves(const CheckedBlockView& view, const StakeChanges& changes);
Hash256 block_merkle_root(const Block& block);

struct BlockMerkleProof {
  std::vector<Hash256> branch;
  std::uint32_t leaf_count = 0;

  friend bool operator==(const BlockMerkleProof&, const BlockMerkleProof&) = default;
};

// The branch of transaction `tx_index`'s leaf with the leaf count; absent when the index is not
// below the number of transactions or the block has 2^32 leaves or more.
std::optional<BlockMerkleProof> block_merkle_proof(const Block& block, std::size_t tx_index);

struct BlockCommitments {
  StakeChanges stake_changes;
  std::optional<Hash256> extensions_root;
  Hash256 attestations_root;
  Hash256 evidence_root;
  // The left siblings of the stake-change leaf's node, bottom first, at every level where that
  // node has an odd index.
  std::vector<Hash256> path;
  std::uint32_t leaf_count = 0;  // 0xFFFFFFFF when that large or larger

  friend bool operator==(const BlockCommitments&, const BlockCommitments&) = default;
};

BlockCommitments build_block_commitments(const Block& block);
void encode_block_commitments(const BlockCommitments& commitments, Encoder& enc);
// The stake-change limits, a flag byte of 0 or 1 (else InvalidValue "flag"), a path of at most
// 32 hashes.
DecodeResult<BlockCommitments> decode_block_commitments(Decoder& dec);

}  // namespace qmar
