#include "consensus/filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

#include "testing/test_util.h"

// Expected values come from testdata/filter_vectors.py (SipHash-2-4 and the Golomb-Rice
// coding written separately in Python).

namespace qmar {
namespace {

using test::hex;
using test::unhex;

Hash256 H(std::string_view text) { return *parse_hash_hex(text); }
ByteArray<36> outpoint(std::uint8_t txid_byte, std::uint32_t index) {
  ByteArray<36> op;
  op.fill(txid_byte);
  for (int i = 0; i < 4; ++i) op[32 + i] = static_cast<std::uint8_t>(index >> (8 * i));
  return op;
}

const Hash256 PARENT = test::filled_hash(0x11);

TEST(Filter, KeyComesFromTheParent) {
  // First 16 bytes of the tagged hash: e63ebfc1c0cae785 77b45b9193d8bd5c, read little-endian.
  EXPECT_EQ(filter_key(PARENT), (SipKey{0x85e7cac0c1bf3ee6ull, 0x5cbdd893915bb477ull}));
  EXPECT_EQ(hash_to_range(PARENT, test::filled_hash(0xaa).span(), FILTER_M), 560'379u);
}

TEST(Filter, KnownFilters) {
  struct Case {
    const char* name;
    FilterElements elements;
    std::uint32_t n;
    const char* data;
    const char* hash;
    const char* root_over_zero;
  };
  const Case cases[] = {
      {"empty", {}, 0, "", "b328d8fe43852ac4811559b0c5b886b1139a2f67cdda0b697facaff18e69326a",
       nullptr},
      // One element: 1 + 1 + 19 bits in 3 bytes.
      {"one lock", {{test::filled_hash(0xaa)}, {}}, 1, "8467d8",
       "97b35b246bd806f6000fde996934a0012cad4aefa831bd344b6d41fec84b5f0b",
       "7d44246096fac22636e38e1a33b64554a315b53f589f4451a92a49820f3df6cc"},
      // A lock given twice counts once.
      {"two locks and an outpoint",
       {{test::filled_hash(0xaa), test::filled_hash(0xbb), test::filled_hash(0xaa)}, {outpoint(0xcc, 1)}},
       3, "537f2d1bc04a79a4", "cf84a22f48e6f4840ee57a2fc2794b1305c955ce61319ff252531eeaf5ab450d",
       "52f4724c776c0c7259bee2b6395267f24d3428adc6213873ed71cec5394b0138"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The lists go in as given: the builder itself counts a repeated element once.
    BlockFilter f = build_filter_from_elements(PARENT, c.elements);
    EXPECT_EQ(f.element_count, c.n);
    EXPECT_EQ(hex(f.data), c.data);
    EXPECT_EQ(filter_hash(f), H(c.hash));
    if (c.root_over_zero) {
      EXPECT_EQ(chain_filter_root(filter_hash(f), Hash256::zero()), H(c.root_over_zero));
    }
  }
}

TEST(Filter, SameParentSameKeyOtherParentOtherFilter) {
  FilterElements e{{test::filled_hash(0xaa)}, {}};
  EXPECT_EQ(build_filter_from_elements(PARENT, e), build_filter_from_elements(test::filled_hash(0x11), e));
  EXPECT_NE(build_filter_from_elements(test::filled_hash(0x12), e).data,
            build_filter_from_elements(PARENT, e).data);
}

// Elements hashed apart (in runs, each sorted on its own, then merged) code the filter the
// builder makes of the same lists, repeats across runs counted once.
TEST(Filter, FromSortedHashesIsTheBuildersFilter) {
  FilterElements all;
  for (std::uint8_t b = 0; b < 40; ++b) {
    all.locks.push_back(test::filled_hash(static_cast<std::uint8_t>(b % 23)));
    all.outpoints.push_back(outpoint(static_cast<std::uint8_t>(b % 17), b % 3));
  }
  const SipKey key = filter_key(PARENT);
  for (std::size_t runs : {1u, 2u, 7u}) {
    SCOPED_TRACE(runs);
    std::vector<HashedFilterElement> merged;
    for (std::size_t r = 0; r < runs; ++r) {
      std::vector<HashedFilterElement> run;
      for (std::size_t i = r; i < all.locks.size(); i += runs) {
        run.push_back(HashedFilterElement::of(key, all.locks[i].span()));
        run.push_back(HashedFilterElement::of(key, ByteSpan(all.outpoints[i])));
      }
      std::sort(run.begin(), run.end(), HashedFilterElement::before);
      std::vector<HashedFilterElement> both;
      std::merge(merged.begin(), merged.end(), run.begin(), run.end(), std::back_inserter(both),
                 HashedFilterElement::before);
      merged = std::move(both);
    }
    EXPECT_EQ(build_filter_from_sorted(merged), build_filter_from_elements(PARENT, all));
  }
  EXPECT_EQ(build_filter_from_sorted({}), build_filter_from_elements(PARENT, {}));
}

// The builder's own sort, over sets large enough to spread over thousands of buckets, over a
// set ground so that most elements crowd one and over one whose outputs mostly pay one lock,
// codes the filter of the same records sorted by std::sort.
TEST(Filter, LargeAndCrowdedSetsSortAsStdSortDoes) {
  const SipKey key = filter_key(PARENT);
  auto counted = [](std::uint64_t i) {
    Hash256 h = test::filled_hash(0x5a);
    for (int k = 0; k < 8; ++k) h.bytes[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(i >> (8 * k));
    return h;
  };
  FilterElements spread;  // repeats included, as a block's locks repeat
  for (std::uint64_t i = 0; i < 9'000; ++i) spread.locks.push_back(counted(i % 7'000));
  for (std::uint32_t i = 0; i < 3'000; ++i) spread.outpoints.push_back(outpoint(static_cast<std::uint8_t>(i), i % 1'000));
  FilterElements crowded;  // 150 of 200 elements in the lowest 64th of the hashes
  for (std::uint64_t i = 0; crowded.locks.size() < 150; ++i)
    if (siphash24(key, counted(i).span()) >> 58 == 0) crowded.locks.push_back(counted(i));
  for (std::uint64_t i = 0; i < 50; ++i) crowded.locks.push_back(counted(1'000'000 + i));
  crowded.locks.push_back(crowded.locks[3]);
  // Most outputs paying one lock, as a block of many payments to one party: a bucket of one
  // hash many times over, out of order amid distinct elements and a second repeated lock.
  FilterElements one_lock;
  for (std::uint64_t i = 0; i < 3'000; ++i) {
    one_lock.locks.push_back(counted(i % 5 == 0 ? 2'000'000 + i : 77));
    if (i % 7 == 0) one_lock.locks.push_back(counted(78));
  }
  for (std::uint32_t i = 0; i < 500; ++i) one_lock.outpoints.push_back(outpoint(static_cast<std::uint8_t>(i), i));
  FilterElements one{{counted(1)}, {}};
  for (const FilterElements* e : {&spread, &crowded, &one_lock, &one}) {
    std::vector<HashedFilterElement> sorted;
    for (const Hash256& l : e->locks) sorted.push_back(HashedFilterElement::of(key, l.span()));
    for (const auto& op : e->outpoints) sorted.push_back(HashedFilterElement::of(key, ByteSpan(op)));
    std::sort(sorted.begin(), sorted.end(), HashedFilterElement::before);
    // Compared whole, not printed: the large filters run to kilobytes.
    EXPECT_TRUE(build_filter_from_elements(PARENT, *e) == build_filter_from_sorted(sorted)) << e->size();
  }
}

// Distinct elements of one hash each keep a value; copies of one element keep one, however
// they interleave with the others of that hash.
TEST(Filter, EqualHashesAreToldApartByTheirBytes) {
  const Hash256 a = test::filled_hash(0x01);
  const Hash256 b = test::filled_hash(0x02);
  const ByteArray<36> c = outpoint(0x01, 0);
  const std::vector<HashedFilterElement> sorted{{5, a.span()}, {5, b.span()}, {5, a.span()}, {5, ByteSpan(c)},
                                                {5, b.span()}, {9, a.span()}, {9, a.span()}};
  EXPECT_EQ(build_filter_from_sorted(sorted).element_count, 4u);
}

// Sorted elements cut into parts where the hash changes, each part's copies moved out, code
// the filter of the whole list with its copies: repeats next to each other, apart amid
// colliding elements, and a part that is all one element's copies.
TEST(Filter, DistinctPartsCodeTheFilterOfTheWhole) {
  const SipKey key = filter_key(PARENT);
  std::vector<Hash256> locks;
  for (std::uint8_t b = 0; b < 60; ++b) locks.push_back(test::filled_hash(static_cast<std::uint8_t>(b % 19)));
  std::vector<HashedFilterElement> hashed;
  for (const Hash256& l : locks) hashed.push_back(HashedFilterElement::of(key, l.span()));
  std::sort(hashed.begin(), hashed.end(), HashedFilterElement::before);
  const Hash256 a = test::filled_hash(0x01);
  const Hash256 b = test::filled_hash(0x02);
  const ByteArray<36> c = outpoint(0x01, 0);
  const std::vector<HashedFilterElement> colliding{{5, a.span()}, {5, b.span()}, {5, a.span()}, {5, ByteSpan(c)},
                                                   {5, b.span()}, {9, a.span()}, {9, a.span()}, {9, a.span()}};
  const std::vector<HashedFilterElement>* const lists[] = {&hashed, &colliding};
  for (const std::vector<HashedFilterElement>* sorted : lists) {
    for (const std::size_t every : {1u, 3u, 1000u}) {
      SCOPED_TRACE(testing::Message() << sorted->size() << " " << every);
      std::vector<std::vector<HashedFilterElement>> parts(1);
      std::size_t hashes_in_part = 0;
      for (std::size_t i = 0; i < sorted->size(); ++i) {
        const bool new_hash = i == 0 || (*sorted)[i].hash != (*sorted)[i - 1].hash;
        if (new_hash && hashes_in_part == every) {
          parts.emplace_back();
          hashes_in_part = 0;
        }
        if (new_hash) ++hashes_in_part;
        parts.back().push_back((*sorted)[i]);
      }
      for (auto& part : parts) part.resize(move_distinct_to_front(part));
      EXPECT_EQ(build_filter_from_distinct_parts(parts), build_filter_from_sorted(*sorted));
    }
  }
  EXPECT_EQ(build_filter_from_distinct_parts({}), BlockFilter{});
}

// The Golomb-Rice coding bit by bit, as written out: for each value's distance from the one
// before, its quotient by 2^P in ones, a zero, then its low P bits, most significant first.
Bytes reference_coding(const std::vector<std::uint64_t>& hashes) {
  std::vector<bool> bits;
  const unsigned __int128 range = static_cast<unsigned __int128>(hashes.size()) * FILTER_M;
  std::uint64_t previous = 0;
  for (std::uint64_t h : hashes) {
    const auto v = static_cast<std::uint64_t>((static_cast<unsigned __int128>(h) * range) >> 64);
    const std::uint64_t delta = v - previous;
    previous = v;
    for (std::uint64_t q = 0; q < (delta >> FILTER_P); ++q) bits.push_back(true);
    bits.push_back(false);
    for (int b = FILTER_P - 1; b >= 0; --b) bits.push_back(((delta >> b) & 1) != 0);
  }
  Bytes out((bits.size() + 7) / 8, 0);
  for (std::size_t i = 0; i < bits.size(); ++i)
    if (bits[i]) out[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
  return out;
}

// Distances short and long (quotients past what one write of a value holds), equal values,
// and values crowded at the top of the range, whose first distance's hundreds of ones make
// the coding longer than the two bits a value over P it is first given room for, code as the
// reference does.
TEST(Filter, CodingOfNearAndFarValues) {
  std::vector<std::uint64_t> at_the_top;
  for (std::uint64_t i = 0; i < 300; ++i) at_the_top.push_back(~0ull - 300 + i);
  const std::vector<std::vector<std::uint64_t>> cases = {
      {0},
      {0, 1, 2},
      {1ull << 40, 1ull << 41, 1ull << 62, ~0ull},
      {5, 5ull << 58, (5ull << 58) + 1, (6ull << 58)},
      {0, 0x0100'0000'0000'0000ull, 0x0200'0000'0000'0000ull, 0x0210'0000'0000'0000ull, ~0ull - 1, ~0ull},
      at_the_top,
  };
  for (const auto& hashes : cases) {
    SCOPED_TRACE(hashes.size());
    // Distinct bytes for every value, so that each is coded.
    std::vector<Hash256> elements(hashes.size());
    std::vector<HashedFilterElement> sorted;
    for (std::size_t i = 0; i < hashes.size(); ++i) {
      elements[i] = test::filled_hash(0x02);
      elements[i].bytes[0] = static_cast<std::uint8_t>(i);
      elements[i].bytes[1] = static_cast<std::uint8_t>(i >> 8);
      sorted.push_back({hashes[i], elements[i].span()});
    }
    const BlockFilter f = build_filter_from_sorted(sorted);
    EXPECT_EQ(f.element_count, hashes.size());
    EXPECT_EQ(hex(f.data), hex(reference_coding(hashes)));
  }
}

TEST(Filter, RootChainsToTheParentRoot) {
  const Hash256 fh = test::filled_hash(0x01);
  EXPECT_NE(chain_filter_root(fh, Hash256::zero()), chain_filter_root(fh, test::filled_hash(0x02)));
}

TEST(Filter, Codec) {
  BlockFilter f{3, unhex("537f2d1bc04a79a4")};
  Bytes bytes = filter_to_bytes(f);
  EXPECT_EQ(hex(bytes), "03000000" "08000000" "537f2d1bc04a79a4");
  auto back = decode_exact(bytes, decode_block_filter);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, f);

  Encoder at_max;
  at_max.write_u32(1);
  at_max.write_bytes(Bytes(MAX_FILTER_DATA, 0));
  EXPECT_TRUE(decode_exact(at_max.bytes(), decode_block_filter).ok());

  Encoder over;
  over.write_u32(1);
  over.write_bytes(Bytes(MAX_FILTER_DATA + 1, 0));
  auto r = decode_exact(over.bytes(), decode_block_filter);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), DecodeError::too_long(1'000'001, 1'000'000));
}

}  // namespace
}  // namespace qmar
