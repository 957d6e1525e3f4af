#include "consensus/filter.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

#include "common/tags.h"
#include "consensus/hash_sort.h"

namespace qmar {

namespace {

// MSB-first bit writer; a byte is appended only when a bit is to be written into it, so the
// last byte's unused low bits stay zero. The bits gather in a word and go out four bytes at a
// time into room the writer keeps ahead of them, rather than a byte at a time through the
// list's push_back (a check of its room and a store of its size for every byte).
class BitWriter {
 public:
  // `expected` bytes of room to start with; more is made as needed.
  BitWriter(Bytes& out, std::size_t expected) : m_out(out) { m_out.resize(std::max<std::size_t>(expected, 8)); }

  // Writes the low `n` bits of `v` (n <= 32), most significant first. Inlined: left a call,
  // it took some 6 % of a full block's build.
  [[gnu::always_inline]] void write(std::uint64_t v, unsigned n) {
    m_acc = (m_acc << n) | (v & ((std::uint64_t(1) << n) - 1));
    m_bits += n;
    if (m_bits >= 32) {
      m_bits -= 32;
      if (m_out.size() - m_used < 4) [[unlikely]]
        m_out.resize(2 * m_out.size());
      const std::uint32_t word = static_cast<std::uint32_t>(m_acc >> m_bits);
      std::uint8_t* const at = m_out.data() + m_used;
      at[0] = static_cast<std::uint8_t>(word >> 24);
      at[1] = static_cast<std::uint8_t>(word >> 16);
      at[2] = static_cast<std::uint8_t>(word >> 8);
      at[3] = static_cast<std::uint8_t>(word);
      m_used += 4;
    }
  }
  void write_ones(std::uint64_t count) {
    while (count > 0) {
      const unsigned k = static_cast<unsigned>(std::min<std::uint64_t>(count, 32));
      write(~std::uint64_t(0), k);
      count -= k;
    }
  }
  // Writes out what is pending, the last byte padded with zero bits, and trims the room left.
  void finish() {
    m_out.resize(m_used + (m_bits + 7) / 8);
    for (; m_bits >= 8; m_bits -= 8) m_out[m_used++] = static_cast<std::uint8_t>(m_acc >> (m_bits - 8));
    if (m_bits > 0) m_out[m_used++] = static_cast<std::uint8_t>(m_acc << (8 - m_bits));
    m_bits = 0;
  }

 private:
  Bytes& m_out;
  std::size_t m_used = 0;   // bytes written into m_out
  std::uint64_t m_acc = 0;  // only the low m_bits bits are pending
  unsigned m_bits = 0;      // below 32 between calls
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

// Elements are 32 or 36 bytes (locks and outpoints), compared inline at those sizes.
bool same_bytes(ByteSpan a, ByteSpan b) {
  if (a.size() != b.size()) return false;
  if (a.size() == 32) return std::memcmp(a.data(), b.data(), 32) == 0;
  if (a.size() == 36) return std::memcmp(a.data(), b.data(), 36) == 0;
  return std::memcmp(a.data(), b.data(), a.size()) == 0;
}

// The Golomb-Rice coding of `count` hashes of distinct elements in order, which `each(f)`
// hands to `f`. Mapping a hash into [0, F) by the high half of hash × F never reverses two
// hashes, so hashes sorted once are the sorted filter values for every F.
template <class Each>
BlockFilter code_filter(std::uint64_t count, Each each) {
  BlockFilter filter;
  if (count == 0) return filter;
  const std::uint64_t n = std::min<std::uint64_t>(count, UINT32_MAX);
  filter.element_count = static_cast<std::uint32_t>(n);
  const std::uint64_t range = n * FILTER_M;

  // About P + 2 bits per value.
  BitWriter bits(filter.data, count * (FILTER_P + 2) / 8 + 1);
  std::uint64_t previous = 0;
  each([&](std::uint64_t h) {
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
      return;
    }
    bits.write_ones(ones);
    bits.write(0, 1);
    bits.write(delta, FILTER_P);
  });
  bits.finish();
  return filter;
}

// Hands `f` each item of the `n` items (ordered by hash, their elements' bytes as
// `bytes_of(item)` gives them) whose element differs from those of the items before it, in
// order. Equal elements have equal hashes, so only runs of equal hashes need their bytes
// compared, and each element only against the distinct elements of its run: the first, and
// the others (elements whose hashes collide) in `run` (a run of many copies of two colliding
// elements stays linear). Each item is read once, before `f` sees it, so `f` may write what
// it keeps back over the items already read.
template <class Item, class BytesOf, class F>
void each_distinct(Item* items, std::size_t n, BytesOf&& bytes_of, std::vector<ByteSpan>& run, F&& f) {
  std::uint64_t run_hash = 0;
  ByteSpan run_first;
  for (std::size_t k = 0; k < n; ++k) {
    const std::remove_const_t<Item> item = items[k];
    const ByteSpan bytes = bytes_of(item);
    if (k == 0 || item.hash != run_hash) {
      run_hash = item.hash;
      run_first = bytes;
      if (!run.empty()) run.clear();
      f(item);
      continue;
    }
    if (same_bytes(run_first, bytes)) continue;
    const bool seen = std::any_of(run.begin(), run.end(),
                                  [&](ByteSpan other) { return same_bytes(other, bytes); });
    if (seen) continue;
    run.push_back(bytes);
    f(item);
  }
}

// The elements a filter is built of, lying in two arrays: locks of 32 bytes, then encoded
// outpoints of 36, numbered in that order.
struct ElementArrays {
  const std::uint8_t* locks = nullptr;
  std::size_t lock_count = 0;
  const std::uint8_t* outpoints = nullptr;
  std::size_t outpoint_count = 0;

  std::size_t size() const { return lock_count + outpoint_count; }
  ByteSpan operator[](std::size_t i) const {
    return i < lock_count ? ByteSpan(locks + 32 * i, 32) : ByteSpan(outpoints + 36 * (i - lock_count), 36);
  }
};
static_assert(sizeof(Hash256) == 32 && sizeof(ByteArray<36>) == 36, "the lists are arrays of the elements' bytes");

// An element while its filter is built: its SipHash under the filter key and its number.
struct Record {
  std::uint64_t hash;
  std::uint64_t element;
};

// A build's working memory, one allocation: the records sorted, the records as they came,
// the buckets' bounds, then `extra_bytes` for the caller. A builder that
// allocated several lists each call and freed them all handed the allocator, once they added
// up to more than it keeps, memory that it gave back to the system and faulted in afresh on
// the next call (for a full block some 170 pages, a third of the build's time). One block
// freed is never more than the allocator keeps once it has seen a block of that size.
//
// The bounds are 32-bit record numbers (a list of 2^32 elements and their records would
// take a quarter of a terabyte): a full block's 4,097 take 16 KB and stay in the first-level
// cache while every record is counted into one and then placed by one, where records as
// bounds took 64 KB, twice what that cache holds.
class Work {
 public:
  Work(std::size_t records, std::size_t extra_bytes)
      : m_bits(std::clamp(static_cast<int>(std::bit_width(records)) - 2, 1, 16)),
        m_records(records),
        m_memory(std::make_unique_for_overwrite<Record[]>(2 * records + bound_records() +
                                                          (extra_bytes + sizeof(Record) - 1) / sizeof(Record))) {}

  Record* records() { return m_memory.get(); }
  // Where the records are made, before sort_by_hash sorts them into records().
  Record* incoming() { return m_memory.get() + m_records; }
  // buckets() + 1 bounds, zeroed, for sort_by_hash.
  std::uint32_t* zeroed_bounds() {
    void* const at = m_memory.get() + 2 * m_records;
    std::uint32_t* const bounds = static_cast<std::uint32_t*>(at);
    for (std::size_t b = 0; b <= buckets(); ++b) new (bounds + b) std::uint32_t(0);
    return bounds;
  }
  std::uint8_t* extra() { return reinterpret_cast<std::uint8_t*>(m_memory.get() + 2 * m_records + bound_records()); }
  // About a quarter as many buckets as records, picked by the top bits of the hash.
  std::size_t buckets() const { return std::size_t(1) << m_bits; }
  std::size_t bucket_of(std::uint64_t hash) const { return hash >> (64 - m_bits); }

 private:
  // The room, in records, that the buckets() + 1 bounds take.
  std::size_t bound_records() const {
    return ((buckets() + 1) * sizeof(std::uint32_t) + sizeof(Record) - 1) / sizeof(Record);
  }

  int m_bits;
  std::size_t m_records;
  std::unique_ptr<Record[]> m_memory;
};

// Sorts the `n` incoming records by hash into records() (records of equal hash in any order).
// SipHash spreads the hashes evenly, so bucketing them by their top bits leaves a few records
// in each bucket, and sorting the buckets by insertion finishes the order in linear time; a
// bucket that holds many more (the outputs of many transactions paying one lock, or elements
// ground to crowd one) is sorted by sort_crowded_by_hash's split in three, so the worst case
// stays n log n. Scattered from the incoming array, each record's place is known at once,
// where bucketing in place carried records along chains of dependent loads.
// The caller counted bucket b's records in bound[b + 1] (Work::zeroed_bounds).
void sort_by_hash(Work& work, std::uint32_t* const bound, std::size_t n) {
  Record* const records = work.records();
  const Record* const incoming = work.incoming();
  const std::size_t buckets = work.buckets();
  // Summed, bound[b] is where bucket b begins; each record placed in the bucket moves it on,
  // so that once all are placed it is where the bucket ends.
  for (std::size_t b = 1; b <= buckets; ++b) bound[b] += bound[b - 1];
  for (std::size_t i = 0; i < n; ++i) records[bound[work.bucket_of(incoming[i].hash)]++] = incoming[i];
  std::size_t first = 0;
  for (std::size_t b = 0; b < buckets; ++b) {
    Record* const begin = records + first;
    Record* const end = records + bound[b];
    first = bound[b];
    if (end - begin > 32) {
      sort_crowded_by_hash(begin, end, [](const Record& r) { return r.hash; });
      continue;
    }
    for (Record* i = begin + 1; i < end; ++i) {
      const Record x = *i;
      Record* j = i;
      for (; j > begin && x.hash < (j - 1)->hash; --j) *j = *(j - 1);
      *j = x;
    }
  }
}

// Sorts the `n` records made in work.incoming(), whose buckets' counts `bound` holds
// (Work::zeroed_bounds), and codes the filter of their distinct elements, an element's bytes
// being `bytes_of(record.element)`.
template <class BytesOf>
BlockFilter code_distinct(Work& work, std::uint32_t* const bound, std::size_t n, BytesOf&& bytes_of) {
  sort_by_hash(work, bound, n);
  Record* const records = work.records();
  std::vector<ByteSpan> run;
  std::size_t distinct = 0;
  each_distinct(
      records, n, [&](const Record& r) { return bytes_of(r.element); }, run,
      [&](const Record& r) { records[distinct++] = r; });
  return code_filter(distinct, [&](auto&& f) {
    for (std::size_t i = 0; i < distinct; ++i) f(records[i].hash);
  });
}

// The filter of the elements (duplicates allowed), built in `work` (records for them all).
BlockFilter build_filter(const SipKey& key, const ElementArrays& elements, Work& work) {
  Record* const incoming = work.incoming();
  std::uint32_t* const bound = work.zeroed_bounds();
  auto add = [&](std::size_t i, ByteSpan bytes) {
    const std::uint64_t h = siphash24(key, bytes);
    incoming[i] = Record{h, i};
    ++bound[work.bucket_of(h) + 1];
  };
  for (std::size_t i = 0; i < elements.lock_count; ++i) add(i, ByteSpan(elements.locks + 32 * i, 32));
  for (std::size_t i = 0; i < elements.outpoint_count; ++i)
    add(elements.lock_count + i, ByteSpan(elements.outpoints + 36 * i, 36));
  return code_distinct(work, bound, elements.size(), [&](std::uint64_t i) { return elements[i]; });
}

// Hands `lock` the lock of every output of the block that is not a data output and
// `outpoint` the outpoint every input spends, transaction by transaction. Each transaction's
// lists lie apart from the others', so the walk asks for those a few transactions ahead while
// it reads these: the loads of each list wait on its transaction's, which leaves the
// processor too few of them under way at once on its own. Both ends of each lock and outpoint
// are asked for: where an output or input starts far enough into a cache line, its
// element runs into the next.
template <class Lock, class Outpoint>
void each_element(const Block& block, Lock&& lock, Outpoint&& outpoint) {
  constexpr std::size_t AHEAD = 8;
  const std::size_t count = block.transactions.size();
  for (std::size_t t = 0; t < count; ++t) {
    const Transaction& tx = block.transactions[t];
    if (t + AHEAD < count) {
      const Transaction& ahead = block.transactions[t + AHEAD];
      for (const TxOutput& out : ahead.outputs) {
        __builtin_prefetch(&out.lock);
        __builtin_prefetch(&out.kind);
      }
      for (const TxInput& in : ahead.inputs) {
        __builtin_prefetch(&in.prevout);
        __builtin_prefetch(&in.prevout.index);
      }
    }
    for (const TxOutput& out : tx.outputs)
      if (!out.kind.is_data()) lock(out.lock);
    for (const TxInput& in : tx.inputs) outpoint(in.prevout);
  }
}

// The outpoint's encoding: the txid, then the index as a u32 little-endian.
void encode_outpoint(const OutPoint& prevout, std::uint8_t* out) {
  std::memcpy(out, prevout.txid.data(), 32);
  for (int i = 0; i < 4; ++i) out[32 + i] = static_cast<std::uint8_t>(prevout.index >> (8 * i));
}

// An element of a block named by where its bytes lie in the block, for a record: a lock's
// 32 bytes in its output, or an outpoint's 36 in its input, the low bit of the address marking
// the 36. An OutPoint holds its txid and then its index as a u32, which on a little-endian
// machine are the bytes of its encoding, so an outpoint is hashed and compared in place.
struct BlockElement {
  static_assert(std::endian::native == std::endian::little, "an OutPoint's bytes are its encoding");
  static_assert(sizeof(OutPoint) == 36 && offsetof(OutPoint, index) == 32 && alignof(OutPoint) % 2 == 0,
                "an OutPoint is its txid, then its index, at an even address");
  static_assert(offsetof(TxOutput, lock) % 2 == 0 && alignof(TxOutput) % 2 == 0, "a lock lies at an even address");

  static std::uint64_t of(const std::uint8_t* bytes, std::size_t size) {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(bytes)) | (size == 36 ? 1 : 0);
  }
  [[gnu::always_inline]] static ByteSpan bytes(std::uint64_t element) {
    const auto* at = reinterpret_cast<const std::uint8_t*>(static_cast<std::uintptr_t>(element & ~std::uint64_t(1)));
    return ByteSpan(at, (element & 1) != 0 ? 36 : 32);
  }
};

}  // namespace

BlockFilter build_filter_from_elements(const Hash256& parent_block_id,
                                       const FilterElements& elements) {
  if (elements.size() == 0) return BlockFilter{};
  const ElementArrays arrays{reinterpret_cast<const std::uint8_t*>(elements.locks.data()), elements.locks.size(),
                             reinterpret_cast<const std::uint8_t*>(elements.outpoints.data()),
                             elements.outpoints.size()};
  Work work(arrays.size(), 0);
  return build_filter(filter_key(parent_block_id), arrays, work);
}

BlockFilter build_filter_from_sorted(std::span<const HashedFilterElement> sorted) {
  // Counted first, for the coding's range, then coded: no list of the distinct hashes.
  auto bytes_of = [](const HashedFilterElement& e) { return e.bytes; };
  std::vector<ByteSpan> run;
  std::uint64_t count = 0;
  each_distinct(sorted.data(), sorted.size(), bytes_of, run, [&](const HashedFilterElement&) { ++count; });
  return code_filter(count, [&](auto&& f) {
    each_distinct(sorted.data(), sorted.size(), bytes_of, run, [&](const HashedFilterElement& e) { f(e.hash); });
  });
}

std::size_t move_distinct_to_front(std::span<HashedFilterElement> sorted) {
  std::vector<ByteSpan> run;
  std::size_t kept = 0;
  each_distinct(
      sorted.data(), sorted.size(), [](const HashedFilterElement& e) { return e.bytes; }, run,
      [&](const HashedFilterElement& e) { sorted[kept++] = e; });
  return kept;
}

BlockFilter build_filter_from_distinct_parts(std::span<const std::vector<HashedFilterElement>> parts) {
  std::uint64_t count = 0;
  for (const auto& part : parts) count += part.size();
  return code_filter(count, [&](auto&& f) {
    for (const auto& part : parts)
      for (const HashedFilterElement& e : part) f(e.hash);
  });
}

FilterElements block_filter_elements(const Block& block) {
  FilterElements e;
  each_element(
      block, [&](const Hash256& lock) { e.locks.push_back(lock); },
      [&](const OutPoint& prevout) { encode_outpoint(prevout, e.outpoints.emplace_back().data()); });
  e.normalize();
  return e;
}

BlockFilter build_block_filter(const Block& block) {
  std::size_t outputs = 0, inputs = 0;
  for (const Transaction& tx : block.transactions) {
    outputs += tx.outputs.size();
    inputs += tx.inputs.size();
  }
  if (outputs + inputs == 0) return BlockFilter{};
  // Each element is hashed where it lies in the block, and its record names it by its place
  // there (BlockElement): the walk asks for the lists ahead of its hashing (each_element), so
  // a copy of the elements would only add their 400 KB (for a full block) to what the build
  // writes and reads back. Runs of equal hashes read their elements in the block again.
  Work work(outputs + inputs, 0);
  Record* const incoming = work.incoming();
  std::uint32_t* const bound = work.zeroed_bounds();
  const SipKey key = filter_key(block.header.parent);
  std::size_t n = 0;
  auto add = [&](const std::uint8_t* bytes, std::size_t size) {
    const std::uint64_t h = siphash24(key, ByteSpan(bytes, size));
    incoming[n++] = Record{h, BlockElement::of(bytes, size)};
    ++bound[work.bucket_of(h) + 1];
  };
  each_element(
      block, [&](const Hash256& lock) { add(lock.data(), 32); },
      [&](const OutPoint& prevout) { add(reinterpret_cast<const std::uint8_t*>(&prevout), 36); });
  return code_distinct(work, bound, n, BlockElement::bytes);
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
