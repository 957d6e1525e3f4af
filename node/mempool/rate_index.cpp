/*
 * Holds fee-rate records as one strictly ascending sequence cut into blocks, and reaches a record
 * by two binary searches: one over the blocks' last records, one inside the chosen block. This
 * works only while no block is empty and the order runs on from block to block, so insertion and
 * removal restore both before they return. Each block also keeps the full room reserved at its
 * creation, which the usage count relies on.
 */
#include "node/mempool/rate_index.h"

#include <algorithm>
#include <iterator>

namespace qmar::mempool {

// Needs at least one block, as size() - 1 would wrap on none; the callers check first. With blocks
// ending at rates 2, 5 and 9, a record of rate 4 belongs to the second.
std::size_t RateIndex::block_for(const RateRecord& r) const {
  // The first block whose last record is not below r; past the end, the last block.
  const auto it = std::partition_point(m_blocks.begin(), m_blocks.end(),
                                       [&](const std::vector<RateRecord>& b) { return ascending_rate(b.back(), r); });
  if (it == m_blocks.end()) return m_blocks.size() - 1;
  return static_cast<std::size_t>(it - m_blocks.begin());
}

void RateIndex::insert(const RateRecord& r) {
  ++m_size;
  if (m_blocks.empty()) {
    m_blocks.emplace_back().reserve(BLOCK);
    m_blocks.back().push_back(r);
    return;
  }
  std::size_t b = block_for(r);
  auto at = std::lower_bound(m_blocks[b].begin(), m_blocks[b].end(), r, ascending_rate);
  if (m_blocks[b].size() == BLOCK) {
    // A record past the last one (or before the first) of the whole index starts a block of
    // its own, so that records arriving in order leave full blocks behind them; anything
    // else splits the block in two halves.
    const bool at_end = b + 1 == m_blocks.size() && at == m_blocks[b].end();
    const bool at_start = b == 0 && at == m_blocks[b].begin();
    // The full block stays whole: a record above a lone block of 128 leaves blocks of 128 and 1,
    // where a split would leave 64 and 65.
    if (at_end || at_start) {
      const auto place = m_blocks.begin() + static_cast<std::ptrdiff_t>(at_end ? b + 1 : 0);
      auto fresh = m_blocks.emplace(place);
      fresh->reserve(BLOCK);
      fresh->push_back(r);
      return;
    }
    const std::size_t offset = static_cast<std::size_t>(at - m_blocks[b].begin());
    std::vector<RateRecord> upper;
    upper.reserve(BLOCK);
    const auto half = m_blocks[b].begin() + static_cast<std::ptrdiff_t>(BLOCK / 2);
    upper.assign(half, m_blocks[b].end());
    m_blocks[b].erase(half, m_blocks[b].end());
    m_blocks.insert(m_blocks.begin() + static_cast<std::ptrdiff_t>(b + 1), std::move(upper));
    // The erase and the outer insertion can invalidate `at`, so it is rebuilt from the offset.
    // Offset 100 becomes item 36 of the upper half; offset 64 stays below, at the lower half's
    // end.
    if (offset > BLOCK / 2) {
      ++b;
      at = m_blocks[b].begin() + static_cast<std::ptrdiff_t>(offset - BLOCK / 2);
    } else {
      at = m_blocks[b].begin() + static_cast<std::ptrdiff_t>(offset);
    }
  }
  m_blocks[b].insert(at, r);
}

// lower_bound gives the first record not below r; if r is not below it either, the two are equal.
// The pointer leads into a block, so it must not be kept across an insert or erase.
const RateRecord* RateIndex::find(const RateRecord& r) const {
  if (m_blocks.empty()) return nullptr;
  const auto& block = m_blocks[block_for(r)];
  const auto at = std::lower_bound(block.begin(), block.end(), r, ascending_rate);
  if (at == block.end() || ascending_rate(r, *at)) return nullptr;
  return &*at;
}

bool RateIndex::erase(const RateRecord& r) {
  if (m_blocks.empty()) return false;
  const std::size_t b = block_for(r);
  auto& block = m_blocks[b];
  const auto at = std::lower_bound(block.begin(), block.end(), r, ascending_rate);
  if (at == block.end() || ascending_rate(r, *at)) return false;
  block.erase(at);
  --m_size;
  // An empty block must go at once, since block_for() and lowest() read into blocks without a
  // check.
  if (block.empty()) {
    m_blocks.erase(m_blocks.begin() + static_cast<std::ptrdiff_t>(b));
    return true;
  }
  // A block run down to a quarter joins a neighbour it fits beside, so that removals leave
  // no trail of near-empty blocks.
  if (block.size() < BLOCK / 4) {
    // For the first block, b - 1 wraps to the largest size_t and the bounds check skips it.
    for (const std::size_t other : {b + 1, b - 1}) {
      if (other >= m_blocks.size()) continue;
      const std::size_t low = std::min(b, other);
      // Sizes 31 and 97 join into 128, while 31 and 98 stay apart. The limit also keeps the append
      // within the reserved room, so the capacity does not change.
      if (m_blocks[low].size() + m_blocks[low + 1].size() > BLOCK) continue;
      auto& into = m_blocks[low];
      auto& from = m_blocks[low + 1];
      into.insert(into.end(), from.begin(), from.end());
      m_blocks.erase(m_blocks.begin() + static_cast<std::ptrdiff_t>(low + 1));
      break;
    }
  }
  return true;
}

// Equal rates are not below: for 300/100, a record of 600/200 gives 60000 on both sides, so a run
// is entered at its first record. by_rate_highest_first() passes the rate of the record just
// before its end, so each start lies earlier and the walk finishes.
RateIndex::Position RateIndex::first_at_rate(std::uint64_t fee, std::uint64_t size) const {
  const auto below = [&](const RateRecord& x) { return higher_fee_rate(fee, size, x.fee, x.size); };
  const auto it = std::partition_point(m_blocks.begin(), m_blocks.end(),
                                       [&](const std::vector<RateRecord>& b) { return below(b.back()); });
  if (it == m_blocks.end()) return Position{m_blocks.size(), 0};
  const auto at = std::partition_point(it->begin(), it->end(), below);
  return Position{static_cast<std::size_t>(it - m_blocks.begin()), static_cast<std::size_t>(at - it->begin())};
}

// A block counts as BLOCK records however few it holds. With 48-byte records that is 6144 bytes,
// counted as 6160.
std::uint64_t RateIndex::usage_bytes() const {
  if (m_blocks.capacity() == 0) return 0;
  return heap_chunk(m_blocks.capacity() * sizeof(std::vector<RateRecord>)) +
         m_blocks.size() * heap_chunk(BLOCK * sizeof(RateRecord));
}

std::string RateIndex::fault() const {
  std::size_t count = 0;
  const RateRecord* previous = nullptr;
  for (const auto& block : m_blocks) {
    if (block.empty()) return "the rate index holds an empty block";
    if (block.size() > BLOCK) return "a rate index block is over its size";
    if (block.capacity() != BLOCK) return "a rate index block's room is not what its usage counts";
    for (const RateRecord& r : block) {
      // `previous` carries over from block to block, so order between blocks is checked too, and a
      // duplicate fails as well.
      if (previous && !ascending_rate(*previous, r)) return "the rate index is out of order";
      if (r.txid_prefix != RateRecord::prefix_of(*r.txid)) return "a rate record's txid prefix is wrong";
      previous = &r;
      ++count;
    }
  }
  if (count != m_size) return "the rate index count is wrong";
  return {};
}

}  // namespace qmar::mempool
