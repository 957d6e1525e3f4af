// The rate index against an ordered set of the same records, through orders that split,
// merge and empty its blocks.
#include "node/mempool/rate_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <set>
#include <vector>

namespace qmar::mempool {
namespace {

// Gives the set the same ordering function the index sorts by, so a difference between the two
// points at the index's blocks and not at two readings of the order.
struct Ascending {
  bool operator()(const RateRecord& a, const RateRecord& b) const { return ascending_rate(a, b); }
};

// Records with their txids kept alive at stable addresses.
class Records {
 public:
  // The returned record points at the id stored here, so the Records object must outlive the index
  // and the model that hold such records.
  RateRecord make(std::uint64_t fee, std::uint64_t size, std::mt19937_64& rng, bool shared_prefix) {
    Hash256& id = m_ids.emplace_back();
    for (auto& b : id.bytes) b = static_cast<std::uint8_t>(rng());
    // Ids that agree in their first eight bytes are ordered by the rest.
    if (shared_prefix) std::fill(id.bytes.begin(), id.bytes.begin() + 8, std::uint8_t{0x5a});
    // The prefix is computed after the id has its final bytes; taken earlier, it would not match
    // the id under shared prefixes. The last field cycles through 0, 1 and 2 so that a lookup has
    // something besides the id to compare.
    return RateRecord{fee, size, RateRecord::prefix_of(id), &id, nullptr, static_cast<std::uint32_t>(fee % 3)};
  }

 private:
  // A deque leaves its elements in place when it grows at the end. A vector would move them and
  // leave the records' pointers dangling.
  std::deque<Hash256> m_ids;
};

// Each id has one address, so comparing pointers is enough to tell records apart. The visitor
// returns true to keep the walk going.
std::vector<const Hash256*> ascending_ids(const RateIndex& index) {
  std::vector<const Hash256*> out;
  index.ascending([&](const RateRecord& r) {
    out.push_back(r.txid);
    return true;
  });
  return out;
}

std::vector<const Hash256*> highest_first_ids(const RateIndex& index) {
  std::vector<const Hash256*> out;
  index.by_rate_highest_first([&](const RateRecord& r) {
    out.push_back(r.txid);
    return true;
  });
  return out;
}

// Highest rate first, equal rates by txid ascending.
std::vector<const Hash256*> expected_highest_first(const std::set<RateRecord, Ascending>& model) {
  std::vector<RateRecord> all(model.begin(), model.end());
  // The model already lists equal rates by txid ascending, and a stable sort on the rate alone
  // keeps that order. Walking the model backwards would reverse the ties as well.
  std::stable_sort(all.begin(), all.end(), [](const RateRecord& a, const RateRecord& b) {
    return higher_fee_rate(a.fee, a.size, b.fee, b.size);
  });
  std::vector<const Hash256*> out;
  for (const auto& r : all) out.push_back(r.txid);
  return out;
}

void expect_same(const RateIndex& index, const std::set<RateRecord, Ascending>& model, int step) {
  ASSERT_EQ(index.fault(), "") << "step " << step;
  ASSERT_EQ(index.size(), model.size()) << "step " << step;
  std::vector<const Hash256*> want;
  for (const auto& r : model) want.push_back(r.txid);
  ASSERT_EQ(ascending_ids(index), want) << "step " << step;
  ASSERT_EQ(highest_first_ids(index), expected_highest_first(model)) << "step " << step;
  // An empty index has no lowest record to ask for.
  if (!model.empty()) {
    ASSERT_EQ(index.lowest().txid, model.begin()->txid) << "step " << step;
  }
}

struct Shape {
  const char* name;
  int rates;           // distinct fee rates drawn from
  bool shared_prefix;  // ids agreeing in their first eight bytes
  int order;           // 0 random, 1 rising, 2 falling
};

TEST(RateIndex, AgreesWithAnOrderedSet) {
  const Shape shapes[] = {
      {"many rates", 1000, false, 0}, {"few rates", 3, false, 0},      {"one rate", 1, false, 0},
      {"one rate, shared prefixes", 1, true, 0}, {"rising", 1000, false, 1}, {"falling", 1000, false, 2},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    std::mt19937_64 rng(7);
    Records records;
    RateIndex index;
    std::set<RateRecord, Ascending> model;
    // The falling order makes at most 2600 records, so starting at a million keeps the unsigned
    // fee far from zero.
    std::uint64_t next_fee = shape.order == 2 ? 1'000'000 : 1;
    const auto fresh = [&] {
      std::uint64_t fee = 0;
      // Sizes are 100, 150, 200 or 250.
      std::uint64_t size = 100 + rng() % 4 * 50;
      if (shape.order == 0) {
        // The fee is a whole multiple of the size, so equal rates come from different pairs: 300
        // over 100 and 450 over 150 are both 3.
        fee = size * (1 + rng() % static_cast<std::uint64_t>(shape.rates));
      } else {
        // Size 1 makes the fee the rate, so each new record sorts beyond all earlier ones, at one
        // end of the index.
        fee = next_fee;
        size = 1;
        next_fee = shape.order == 1 ? next_fee + 1 : next_fee - 1;
      }
      return records.make(fee, size, rng, shape.shared_prefix);
    };
    // Grow well past a few blocks, then shrink almost to nothing, then grow again, checking
    // against the model all along.
    int step = 0;
    for (int phase = 0; phase < 3; ++phase) {
      const int rounds = phase == 1 ? 1200 : 700;
      for (int k = 0; k < rounds; ++k, ++step) {
        // The outer phases add three times in four, a net gain of about 350 in 700 rounds. The
        // middle one adds once in eight over 1200 rounds, enough to drain that and hover near
        // empty.
        const bool add = phase != 1 ? rng() % 4 != 0 : rng() % 8 == 0;
        if (add || model.empty()) {
          const RateRecord r = fresh();
          index.insert(r);
          model.insert(r);
        } else {
          auto it = model.begin();
          std::advance(it, static_cast<std::ptrdiff_t>(rng() % model.size()));
          // Copied first, because erasing from the set invalidates the iterator and the record is
          // still needed for the index.
          const RateRecord gone = *it;
          model.erase(it);
          ASSERT_TRUE(index.erase(gone));
          ASSERT_EQ(index.find(gone), nullptr);
          ASSERT_FALSE(index.erase(gone));
        }
        if (step % 97 == 0) expect_same(index, model, step);
      }
      expect_same(index, model, step);
      for (const auto& r : model) {
        const RateRecord* found = index.find(r);
        ASSERT_NE(found, nullptr);
        ASSERT_EQ(found->txid, r.txid);
        ASSERT_EQ(found->stake_outputs, r.stake_outputs);
      }
    }
  }
}

TEST(RateIndex, WalkStopsWhereTheVisitorSays) {
  std::mt19937_64 rng(3);
  Records records;
  RateIndex index;
  for (int i = 0; i < 1000; ++i) index.insert(records.make(1 + rng() % 5, 1, rng, false));
  const auto all = highest_first_ids(index);
  std::vector<const Hash256*> seen;
  index.by_rate_highest_first([&](const RateRecord& r) {
    seen.push_back(r.txid);
    // The record is stored before the answer is given, so the 333rd visit returns false and is
    // itself counted.
    return seen.size() < 333;
  });
  ASSERT_EQ(seen.size(), 333u);
  EXPECT_TRUE(std::equal(seen.begin(), seen.end(), all.begin()));
}

TEST(RateIndex, UsageFollowsTheBlocks) {
  std::mt19937_64 rng(5);
  Records records;
  RateIndex index;
  EXPECT_EQ(index.usage_bytes(), 0u);
  std::vector<RateRecord> in;
  for (int i = 0; i < 5000; ++i) {
    in.push_back(records.make(1 + rng() % 1000, 1, rng, false));
    index.insert(in.back());
  }
  // The bound allows for 5000 records in half-full blocks, two blocks over, and a separate
  // allowance of 5000 * 24 bytes. Once all records are erased, only that allowance may remain, so
  // emptied blocks must have been given back.
  const std::uint64_t block = heap_chunk(RateIndex::BLOCK * sizeof(RateRecord));
  // Blocks split in halves are at least half full.
  EXPECT_LE(index.usage_bytes(), (5000 / (RateIndex::BLOCK / 2) + 2) * block + heap_chunk(5000 * 24));
  for (const auto& r : in) ASSERT_TRUE(index.erase(r));
  EXPECT_TRUE(index.empty());
  EXPECT_EQ(index.fault(), "");
  EXPECT_LE(index.usage_bytes(), heap_chunk(5000 * 24));
}

}  // namespace
}  // namespace qmar::mempool
