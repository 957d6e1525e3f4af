// Monero proofs: a RandomX block proven by a Monero block mined through P2Pool's merge
// mining. The Monero miner transaction carries a merge-mining tag in its tx_extra whose
// aux-tree root commits to this block's header hash; the RandomX hash of the Monero
// block's hashing blob, keyed by this block's seed, is the proof-of-work hash.
//
// Monero's structures are read with Monero's encodings: varints, Keccak-256 as the fast
// hash, and Monero's transaction tree. Only the subset this chain accepts is parsed;
// anything else is refused with a fixed text. Every length is checked against the bytes
// that remain before it is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/codec.h"
#include "common/hash.h"
#include "common/result.h"
#include "consensus/errors.h"

namespace qmar {

inline constexpr std::size_t MAX_MONERO_HEADER = 256;
inline constexpr std::size_t MAX_MINER_TX = 100'000;
inline constexpr std::size_t MAX_MONERO_BRANCH = 32;
inline constexpr std::uint64_t MAX_MONERO_TX_COUNT = 1'048'576;

struct MoneroProof {
  Bytes header_blob;  // major, minor, timestamp (varints), previous id (32), nonce (4)
  Bytes miner_tx;     // Monero's serialization, up to and including the RingCT type byte
  std::uint64_t tx_count = 0;          // transactions in the Monero block, miner tx included
  std::vector<Hash256> tx_branch;      // of the miner transaction (leaf 0)
  std::uint32_t aux_slot = 0;          // this chain's slot in the aux tree
  std::uint32_t aux_count = 0;         // chains in the aux tree
  std::vector<Hash256> aux_branch;     // of this block's header hash in the aux tree
  friend bool operator==(const MoneroProof&, const MoneroProof&) = default;
};

void encode_monero_proof(const MoneroProof& proof, Encoder& e);
// The length of that encoding.
std::size_t monero_proof_size(const MoneroProof& proof);
// Refuses, besides the field limits, a proof whose tagged encoding would pass 101,000 bytes.
DecodeResult<MoneroProof> decode_monero_proof(Decoder& d);

// The hashing blob to hash with RandomX, or BadMoneroProof with its reason.
Result<Bytes, BlockError> check_monero_proof(const MoneroProof& proof, const Hash256& block_hash,
                                             const Hash256& chain_id);

// A minimal varint of at most 64 bits at `pos`: the value and the position after it.
Result<std::pair<std::uint64_t, std::size_t>, const char*> read_monero_varint(ByteSpan bytes,
                                                                              std::size_t pos);
void write_monero_varint(Bytes& out, std::uint64_t v);

struct MinerTxLayout {
  std::size_t prefix_end = 0;   // after tx_extra
  std::size_t extra_start = 0;
  std::size_t extra_end = 0;
  std::size_t end = 0;          // after the RingCT type byte
  std::uint64_t height = 0;     // of the generating input
};
Result<MinerTxLayout, const char*> parse_miner_tx(ByteSpan bytes);

struct MergeMiningTag {
  Hash256 root;
  std::uint32_t aux_count = 0;
  std::uint32_t nonce = 0;
};
// The single merge-mining tag of a tx_extra.
Result<MergeMiningTag, const char*> parse_tx_extra(ByteSpan extra);

// This chain's slot in an aux tree of n chains for a tag nonce.
std::uint32_t monero_aux_slot(const Hash256& chain_id, std::uint32_t nonce, std::uint32_t n);
// The miner transaction's id: Keccak-256 over the hashes of its prefix, of its RingCT base
// (the single type byte 0) and 32 zero bytes for the absent prunable part.
Hash256 monero_miner_tx_hash(ByteSpan miner_tx, std::size_t prefix_end);

// The root over a branch of leaf `index` in Monero's tree of `count` leaves; none when the
// branch does not have the length that position needs.
std::optional<Hash256> verify_monero_branch(const Hash256& leaf, const std::vector<Hash256>& branch,
                                            std::uint64_t index, std::uint64_t count);
// The transaction tree root from the miner transaction's hash and branch.
Result<Hash256, const char*> check_monero_tx_branch(const Hash256& leaf, const std::vector<Hash256>& branch,
                                                    std::uint64_t count);
// header || root || count as a varint.
Bytes monero_pow_blob(ByteSpan header, const Hash256& root, std::uint64_t count);
// tagged_hash("QMAR/monero-chain/v1", magic): this chain's id in Monero merge mining.
Hash256 monero_chain_id(const ByteArray<4>& magic);

// A full Monero block blob, as submitted for merge mining.
struct MoneroBlock {
  Bytes header_blob;
  Bytes miner_tx;
  MinerTxLayout layout;
  std::vector<Hash256> tx_hashes;  // the other transactions
};
Result<MoneroBlock, const char*> parse_monero_block(ByteSpan blob);
std::vector<Hash256> monero_miner_tx_branch(const MoneroBlock& block);
// The branch of leaf 0 in Monero's tree over these leaves; empty for fewer than two.
std::vector<Hash256> monero_first_leaf_branch(const std::vector<Hash256>& leaves);
// Keccak-256 of each consecutive pair (left then right); `hashes` holds an even number.
std::vector<Hash256> hash_pairs(const std::vector<Hash256>& hashes);
// Monero's tree root over one or more leaves.
Hash256 monero_tree_root(const std::vector<Hash256>& leaves);

}  // namespace qmar
