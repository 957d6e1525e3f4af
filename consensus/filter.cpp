#include "consensus/filter.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "common/tags.h"

namespace qmar {

namespace {

// MSB-first bit writer; a byte is appended only when a bit is to be written into it, so the
// last byte's unused low bits stay zero.
class BitWriter {
 public:
  explicit BitWriter(Bytes& out) : m_out(out) {}

  // Writes the low `n` bits of `v` (n <= 32), most significant first.
  void write(std::uint64_t v, unsigned n) {
    m_acc = (m_acc << n) | (v & ((std::uint64_t(1) << n) - 1));
    m_bits += n;
    while (m_bits >= 8) {
      m_bits -= 8;
      m_out.push_back(static_cast<std::uint8_t>(m_acc >> m_bits));
    }
  }
  void write_ones(std::uint64_t count) {
    while (count > 0) {
      const unsigned k = static_cast<unsigned>(std::min<std::uint64_t>(count, 32));
      write(~std::uint64_t(0), k);
      count -= k;
    }
  }
  void finish() {
    if (m_bits > 0) m_out.push_back(static_cast<std::uint8_t>(m_acc << (8 - m_bits)));
    m_bits = 0;
  }

 private:
  Bytes& m_out;
  std::uint64_t m_acc = 0;  // only the low m_bits bits are pending
  unsigned m_bits = 0;      // below 8 between calls
};

}  // namespace

namespace {

// Any strict order serves to find duplicates: the first eight bytes as a native integer, then
// the rest. Elements are hashes or start with one, so the integers nearly always decide.
template <class T>
void sort_unique(std::vector<T>& items) {
  auto less = [](const T& a, const T& b) {
    std::uint64_t x, y;
    std::memcpy(&x, a.data(), 8);
    std::memcpy(&y, b.data(), 8);
    if (x != y) return x < y;
    return std::memcmp(a.data() + 8, b.data() + 8, sizeof(T) - 8) < 0;
  };
  auto equal = [](const T& a, const T& b) { return std::memcmp(a.data(), b.data(), sizeof(T)) == 0; };
  std::sort(items.begin(), items.end(), less);
  items.erase(std::unique(items.begin(), items.end(), equal), items.end());
}

}  // namespace

void FilterElements::normalize() {
  sort_unique(locks);
  sort_unique(outpoints);
}

SipKey filter_key(const Hash256& parent_block_id) {
  const Hash256 h = tagged_hash(tags::FILTER_KEY_V1(), parent_block_id.span());
  ByteArray<16> key;
  std::memcpy(key.data(), h.data(), 16);
  return SipKey::from_bytes(key);
}

std::uint64_t hash_to_range(const SipKey& key, ByteSpan element, std::uint64_t range) {
  const unsigned __int128 product =
      static_cast<unsigned __int128>(siphash24(key, element)) * range;
  return static_cast<std::uint64_t>(product >> 64);
}

std::uint64_t hash_to_range(const Hash256& parent_block_id, ByteSpan element,
                            std::uint64_t range) {
  return hash_to_range(filter_key(parent_block_id), element, range);
}

namespace {

bool same_bytes(ByteSpan a, ByteSpan b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

// The distinct hashes of elements sorted by hash. Mapping a hash into [0, F) by the high
// half of hash × F never reverses two hashes, so hashes sorted once are the sorted filter
// values for every F, and the distinct elements can be found after hashing: equal elements
// have equal hashes, so only runs of equal hashes need their bytes compared, and each element
// only against the distinct elements of its run (a run of many copies of two colliding
// elements stays linear).
std::vector<std::uint64_t> distinct_hashes(std::span<const HashedFilterElement> sorted) {
  std::vector<std::uint64_t> out;
  out.reserve(sorted.size());
  // The distinct elements of the current run of equal hashes, listed only once the run has a
  // second element: most runs have one.
  std::vector<ByteSpan> run;
  std::size_t run_start = 0;
  for (std::size_t k = 0; k < sorted.size(); ++k) {
    const ByteSpan bytes = sorted[k].bytes;
    if (k == 0 || sorted[k].hash != sorted[k - 1].hash) {
      run_start = k;
      out.push_back(sorted[k].hash);
      continue;
    }
    if (k == run_start + 1) run.assign(1, sorted[run_start].bytes);
    const bool seen = std::any_of(run.begin(), run.end(),
                                  [&](ByteSpan other) { return same_bytes(other, bytes); });
    if (seen) continue;
    run.push_back(bytes);
    out.push_back(sorted[k].hash);
  }
  return out;
}

BlockFilter code_filter(const std::vector<std::uint64_t>& hashes) {
  BlockFilter filter;
  if (hashes.empty()) return filter;
  const std::uint64_t n = std::min<std::uint64_t>(hashes.size(), UINT32_MAX);
  filter.element_count = static_cast<std::uint32_t>(n);
  const std::uint64_t range = n * FILTER_M;

  // About P + 2 bits per value.
  filter.data.reserve(hashes.size() * (FILTER_P + 2) / 8 + 1);
  BitWriter bits(filter.data);
  std::uint64_t previous = 0;
  for (std::uint64_t h : hashes) {
    const std::uint64_t v =
        static_cast<std::uint64_t>((static_cast<unsigned __int128>(h) * range) >> 64);
    const std::uint64_t delta = v - previous;
    previous = v;
    const std::uint64_t ones = delta >> FILTER_P;
    if (ones <= 12) {
      // The usual value, its ones, the zero and the remainder in one write of at most 32 bits.
      const std::uint64_t remainder = delta & ((std::uint64_t(1) << FILTER_P) - 1);
      const std::uint64_t code = (((std::uint64_t(1) << ones) - 1) << (FILTER_P + 1)) | remainder;
      bits.write(code, static_cast<unsigned>(ones) + 1 + FILTER_P);
      continue;
    }
    bits.write_ones(ones);
    bits.write(0, 1);
    bits.write(delta, FILTER_P);
  }
  bits.finish();
  return filter;
}

// The records of the elements `for_each(f)` hands to `f` (as ByteSpans), sorted by hash as
// std::sort with HashedFilterElement::before would sort them (records of equal hash in any
// order). SipHash spreads the hashes evenly, so bucketing them by their top bits (about a
// quarter as many buckets as `count_hint`, counted as the elements are hashed) leaves a few
// records in each bucket, and sorting the buckets by insertion finishes the order in linear
// time. A bucket that holds many more (elements ground to crowd one, say) is sorted by
// std::sort, so the worst case stays n log n. The records are bucketed in place: a second
// array of them, allocated and freed on every call, can cost more in fresh pages than the
// sort itself.
template <class ForEach>
std::vector<HashedFilterElement> hash_sorted(const SipKey& key, std::size_t count_hint, ForEach for_each) {
  const int bits = std::clamp(static_cast<int>(std::bit_width(count_hint)) - 2, 1, 16);
  const int shift = 64 - bits;
  const std::size_t buckets = std::size_t(1) << bits;
  // starts[b + 1] counts bucket b, then (summed) starts[b] is where bucket b begins.
  std::vector<std::size_t> starts(buckets + 1, 0);
  std::vector<HashedFilterElement> items;
  items.reserve(count_hint);
  for_each([&](ByteSpan element) {
    items.push_back(HashedFilterElement::of(key, element));
    ++starts[(items.back().hash >> shift) + 1];
  });
  for (std::size_t b = 1; b <= buckets; ++b) starts[b] += starts[b - 1];
  // Each bucket's next free place; a record taken from a place not yet filled is carried to
  // its own bucket, displacing the record there, until one that belongs where it began.
  std::vector<std::size_t> next(starts.begin(), starts.end() - 1);
  for (std::size_t b = 0; b < buckets; ++b) {
    while (next[b] < starts[b + 1]) {
      HashedFilterElement x = items[next[b]];
      std::size_t d = x.hash >> shift;
      while (d != b) {
        std::swap(x, items[next[d]++]);
        d = x.hash >> shift;
      }
      items[next[b]++] = x;
    }
  }
  for (std::size_t b = 0; b < buckets; ++b) {
    const std::size_t begin = starts[b], end = starts[b + 1];
    if (end - begin > 32) {
      std::sort(items.begin() + static_cast<std::ptrdiff_t>(begin), items.begin() + static_cast<std::ptrdiff_t>(end),
                HashedFilterElement::before);
      continue;
    }
    for (std::size_t i = begin + 1; i < end; ++i) {
      const HashedFilterElement x = items[i];
      std::size_t j = i;
      for (; j > begin && x.hash < items[j - 1].hash; --j) items[j] = items[j - 1];
      items[j] = x;
    }
  }
  return items;
}

}  // namespace

BlockFilter build_filter_from_elements(const Hash256& parent_block_id,
                                       const FilterElements& elements) {
  if (elements.size() == 0) return BlockFilter{};
  const std::vector<HashedFilterElement> sorted =
      hash_sorted(filter_key(parent_block_id), elements.size(), [&](auto&& f) {
        for (const Hash256& lock : elements.locks) f(lock.span());
        for (const ByteArray<36>& op : elements.outpoints) f(ByteSpan(op));
      });
  return code_filter(distinct_hashes(sorted));
}

BlockFilter build_filter_from_sorted(std::span<const HashedFilterElement> sorted) {
  return code_filter(distinct_hashes(sorted));
}

namespace {

// The elements of a block as they come, duplicates included.
FilterElements gather_elements(const Block& block) {
  FilterElements e;
  std::size_t outputs = 0, inputs = 0;
  for (const Transaction& tx : block.transactions) {
    outputs += tx.outputs.size();
    inputs += tx.inputs.size();
  }
  e.locks.reserve(outputs);
  e.outpoints.reserve(inputs);
  for (const Transaction& tx : block.transactions) {
    for (const TxOutput& out : tx.outputs)
      if (!out.kind.is_data()) e.locks.push_back(out.lock);
    for (const TxInput& in : tx.inputs) {
      // The outpoint's encoding: the txid, then the index as a u32 little-endian.
      ByteArray<36> op;
      std::memcpy(op.data(), in.prevout.txid.data(), 32);
      for (int i = 0; i < 4; ++i) op[32 + i] = static_cast<std::uint8_t>(in.prevout.index >> (8 * i));
      e.outpoints.push_back(op);
    }
  }
  return e;
}

}  // namespace

FilterElements block_filter_elements(const Block& block) {
  FilterElements e = gather_elements(block);
  e.normalize();
  return e;
}

BlockFilter build_block_filter(const Block& block) {
  return build_filter_from_elements(block.header.parent, gather_elements(block));
}
void encode_block_filter(const BlockFilter& filter, Encoder& enc) {
  enc.write_u32(filter.element_count);
  enc.write_bytes(filter.data);
}

DecodeResult<BlockFilter> decode_block_filter(Decoder& dec) {
  BlockFilter filter;
  filter.element_count = QMAR_TRY(dec.read_u32());
  filter.data = QMAR_TRY(dec.read_bytes(MAX_FILTER_DATA));
  return filter;
}

Bytes filter_to_bytes(const BlockFilter& filter) {
  Encoder enc(8 + filter.data.size());
  encode_block_filter(filter, enc);
  return std::move(enc).take();
}

Hash256 filter_hash(const BlockFilter& filter) {
  Sha256 h = tags::FILTER_V1().begin();
  Encoder head;
  head.write_u32(filter.element_count);
  head.write_len(filter.data.size());
  h.update(head.bytes());
  h.update(filter.data);
  return h.finalize();
}

Hash256 chain_filter_root(const Hash256& filter_hash, const Hash256& parent_filter_root) {
  Sha256 h = tags::FILTER_HEADER_V1().begin();
  h.update(filter_hash).update(parent_filter_root);
  return h.finalize();
}

Hash256 filter_root(const Block& block, const Hash256& parent_filter_root) {
  return chain_filter_root(filter_hash(build_block_filter(block)), parent_filter_root);
}

}  // namespace qmar
