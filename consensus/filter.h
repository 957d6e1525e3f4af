// Compact block filters: a Golomb-Rice coded set (P = 19, M = 784,931, the hash-to-range and
// coding of BIP 158) of the locks a block's outputs pay to and the outpoints its inputs spend.
// The SipHash key comes from the parent's block id, so a filter can be built before the
// block's own id exists; each filter root chains the filter's hash to the parent's root.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/bytes.h"
#include "common/codec.h"
#include "common/hash.h"
#include "common/siphash.h"
#include "consensus/block.h"

namespace qmar {

inline constexpr unsigned FILTER_P = 19;
inline constexpr std::uint64_t FILTER_M = 784'931;
inline constexpr std::uint64_t MAX_FILTER_DATA = 1'000'000;

struct BlockFilter {
  std::uint32_t element_count = 0;  // N, capped at 4,294,967,295
  Bytes data;                       // the Golomb-Rice coded values

  friend bool operator==(const BlockFilter&, const BlockFilter&) = default;
};

// The distinct elements of a block. Locks are 32 bytes and outpoint encodings 36, so the two
// kinds never collide and each is kept sorted and free of duplicates on its own.
struct FilterElements {
  std::vector<Hash256> locks;
  std::vector<ByteArray<36>> outpoints;  // 32-byte txid, u32 index little-endian

  std::uint64_t size() const { return locks.size() + outpoints.size(); }
  // Sorts each list and removes duplicates.
  void normalize();
};

// The first 16 bytes of tagged_hash("QMAR/filter-key/v1", parent block id) as (k0, k1).
SipKey filter_key(const Hash256& parent_block_id);

// SipHash-2-4 of the element under the key, mapped to [0, range) by the upper 64 bits of the
// 128-bit product with `range`.
std::uint64_t hash_to_range(const SipKey& key, ByteSpan element, std::uint64_t range);
std::uint64_t hash_to_range(const Hash256& parent_block_id, ByteSpan element, std::uint64_t range);

// The filter of the distinct elements of the lists (duplicates are allowed and count once).
BlockFilter build_filter_from_elements(const Hash256& parent_block_id,
                                       const FilterElements& elements);

// An element's SipHash-2-4 under the filter key, with its bytes: equal hashes of distinct
// elements are told apart by them. The bytes must outlive the record.
struct HashedFilterElement {
  std::uint64_t hash = 0;
  ByteSpan bytes;

  static HashedFilterElement of(const SipKey& key, ByteSpan element) { return {siphash24(key, element), element}; }
  // By hash alone, the order the filter codes its values in.
  static bool before(const HashedFilterElement& a, const HashedFilterElement& b) { return a.hash < b.hash; }
};

// The filter of elements hashed under one parent's key ahead of time (on several threads,
// say), in `sorted` ordered by hash (HashedFilterElement::before); duplicates are allowed and
// count once. The same filter build_filter_from_elements makes of those elements.
BlockFilter build_filter_from_sorted(std::span<const HashedFilterElement> sorted);

// Moves each distinct element of `sorted` (ordered by hash, duplicates allowed) to the front,
// once, in order, and returns how many there are: the rest of the list is left unspecified.
std::size_t move_distinct_to_front(std::span<HashedFilterElement> sorted);

// The filter of elements ordered by hash across `parts` laid end to end, no element coming
// twice (each part after move_distinct_to_front, and copies of an element never in two
// parts): build_filter_from_sorted's filter of them, coded in one pass with no list of them
// all.
BlockFilter build_filter_from_distinct_parts(std::span<const std::vector<HashedFilterElement>> parts);

// The element set of a block: the lock of every output that is not a data output and the
// encoded outpoint every input spends, over all transactions, the coinbase included.
FilterElements block_filter_elements(const Block& block);
// The filter of a block, keyed from its header's parent.
BlockFilter build_block_filter(const Block& block);

// u32 element count, then the data as a byte string.
void encode_block_filter(const BlockFilter& filter, Encoder& enc);
// At most 1,000,000 data bytes.
DecodeResult<BlockFilter> decode_block_filter(Decoder& dec);
Bytes filter_to_bytes(const BlockFilter& filter);

// tagged_hash("QMAR/filter/v1", the filter's encoding).
Hash256 filter_hash(const BlockFilter& filter);
// tagged_hash("QMAR/filter-header/v1", filter hash || parent's filter root); the genesis
// block's parent root is 32 zero bytes.
Hash256 chain_filter_root(const Hash256& filter_hash, const Hash256& parent_filter_root);
// The header's filter_root of a block: chain_filter_root of its filter's hash.
Hash256 filter_root(const Block& block, const Hash256& parent_filter_root);

}  // namespace qmar
