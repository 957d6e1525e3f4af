// The pool's entries in fee-rate order, kept in short sorted runs of small records.
//
// A node-based set costs a cache miss per step of a walk: the nodes lie wherever the heap put
// them. Here a walk reads the records one after another, a block of them at a time, and an
// insertion or removal moves at most one block's records. The blocks are found by a binary
// search over their last records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/hash.h"

namespace qmar::mempool {

struct PooledEntry;

// The heap a request of n bytes takes: the allocator's header, rounded to its 16-byte
// granule, never below its smallest chunk.
constexpr std::uint64_t heap_chunk(std::uint64_t n) {
  const std::uint64_t c = (n + 8 + 15) / 16 * 16;
  return c < 32 ? 32 : c;
}

// True when a pays strictly more per byte than b, by exact 128-bit products.
inline bool higher_fee_rate(std::uint64_t a_fee, std::uint64_t a_size, std::uint64_t b_fee, std::uint64_t b_size) {
  return static_cast<unsigned __int128>(a_fee) * b_size > static_cast<unsigned __int128>(b_fee) * a_size;
}

// One entry as the index keeps it: what the walk weighs it by, and where it lies.
struct RateRecord {
  std::uint64_t fee = 0;
  std::uint64_t size = 0;
  // The txid's first eight bytes, most significant first: equal rates are ordered by txid,
  // and most comparisons end here without reading the txid itself.
  std::uint64_t txid_prefix = 0;
  const Hash256* txid = nullptr;
  const PooledEntry* entry = nullptr;
  std::uint32_t stake_outputs = 0;

  static std::uint64_t prefix_of(const Hash256& id) {
    std::uint64_t p = 0;
    for (int i = 0; i < 8; ++i) p = (p << 8) | id.bytes[static_cast<std::size_t>(i)];
    return p;
  }
};

// Lower rate first, equal rates by txid ascending: the eviction order.
inline bool ascending_rate(const RateRecord& a, const RateRecord& b) {
  if (higher_fee_rate(b.fee, b.size, a.fee, a.size)) return true;
  if (higher_fee_rate(a.fee, a.size, b.fee, b.size)) return false;
  if (a.txid_prefix != b.txid_prefix) return a.txid_prefix < b.txid_prefix;
  return *a.txid < *b.txid;
}

class RateIndex {
 public:
  // The most records a block holds; a fuller one is split in two.
  static constexpr std::size_t BLOCK = 128;

  bool empty() const { return m_size == 0; }
  std::size_t size() const { return m_size; }
  // The lowest rate's first record; the index must not be empty.
  const RateRecord& lowest() const { return m_blocks.front().front(); }

  // `r` must not be in the index yet (no record with its txid).
  void insert(const RateRecord& r);
  // Removes the record of r's fee, size and txid; false when there is none.
  bool erase(const RateRecord& r);
  // The record of r's fee, size and txid, or nullptr.
  const RateRecord* find(const RateRecord& r) const;

  // Every record, lowest rate first, until `visit` returns false.
  template <class Visit>
  void ascending(Visit&& visit) const {
    for (const auto& block : m_blocks)
      for (const RateRecord& r : block)
        if (!visit(r)) return;
  }

  // Every record, highest rate first and equal rates by txid ascending, until `visit`
  // returns false. From the top, each run of equal rates is entered at its first record
  // (found by a binary search) and read forward; the run below ends just before it.
  template <class Visit>
  void by_rate_highest_first(Visit&& visit) const {
    Position end{m_blocks.size(), 0};
    while (end.block != 0 || end.item != 0) {
      const RateRecord& top = before(end);
      const Position start = first_at_rate(top.fee, top.size);
      for (Position p = start; !(p.block == end.block && p.item == end.item); advance(p))
        if (!visit(m_blocks[p.block][p.item])) return;
      end = start;
    }
  }

  // The heap the index takes by the allocator's count (see Mempool::usage_bytes).
  std::uint64_t usage_bytes() const;
  // The blocks are sorted among and within themselves, none empty or over BLOCK, and the
  // count is right; the text of the first fault, or empty.
  std::string fault() const;

 private:
  struct Position {
    std::size_t block;
    std::size_t item;
  };
  const RateRecord& before(Position p) const {
    if (p.item > 0) return m_blocks[p.block][p.item - 1];
    return m_blocks[p.block - 1].back();
  }
  void advance(Position& p) const {
    if (++p.item == m_blocks[p.block].size()) {
      ++p.block;
      p.item = 0;
    }
  }
  // The first record whose rate is at least fee/size.
  Position first_at_rate(std::uint64_t fee, std::uint64_t size) const;
  // The block that holds r or would take it.
  std::size_t block_for(const RateRecord& r) const;

  std::vector<std::vector<RateRecord>> m_blocks;
  std::size_t m_size = 0;
};

}  // namespace qmar::mempool
