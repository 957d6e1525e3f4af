// The pools' small ordered containers against std::map and std::set: the same random
// sequence of inserts and erasures on both, crossing between none, one inline and several
// entries again and again, with every content, returned position and copy compared.
#include "node/finality_pools/small_sorted.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

namespace qmar::finality_pools {
namespace {

using Map = SmallSortedMap<std::uint64_t, std::shared_ptr<int>>;
using Reference = std::map<std::uint64_t, std::shared_ptr<int>>;

void expect_same(const Map& map, const Reference& ref) {
  ASSERT_EQ(map.size(), ref.size());
  EXPECT_EQ(map.empty(), ref.empty());
  auto r = ref.begin();
  for (const auto& [key, value] : map) {
    EXPECT_EQ(key, r->first);
    EXPECT_EQ(value, r->second);  // the same object, not an equal one
    ++r;
  }
}

TEST(SmallSorted, MapFollowsStdMap) {
  // Keys from a few values, so that inserts hit taken keys and land before, between and
  // after the entries there, and erasures empty the map often.
  for (const std::uint64_t distinct : {2u, 3u, 6u, 20u}) {
    SCOPED_TRACE(distinct);
    std::mt19937_64 rng(distinct);
    Map map;
    Reference ref;
    for (int step = 0; step < 3000; ++step) {
      const std::uint64_t key = rng() % distinct;
      switch (rng() % 4) {
        case 0:
        case 1: {  // insert, as the pools file
          auto value = std::make_shared<int>(step);
          const auto [it, added] = map.try_emplace(key, value);
          const auto [rit, radded] = ref.try_emplace(key, value);
          EXPECT_EQ(added, radded);
          EXPECT_EQ(it->first, key);
          EXPECT_EQ(it->second, rit->second);
          break;
        }
        case 2: {  // erase by key
          EXPECT_EQ(map.erase(key), ref.erase(key));
          break;
        }
        default: {  // erase at a position: the lowest, or the key's, as the pools drop
          if (ref.empty()) break;
          const bool lowest = rng() % 2 == 0;
          auto rit = lowest ? ref.begin() : ref.find(key);
          if (rit == ref.end()) break;
          const auto it = lowest ? map.begin() : map.find(key);
          ASSERT_NE(it, map.end());
          const auto next = map.erase(it);
          rit = ref.erase(rit);
          if (rit == ref.end()) {
            EXPECT_EQ(next, map.end());
          } else {
            ASSERT_NE(next, map.end());
            EXPECT_EQ(next->first, rit->first);
          }
        }
      }
      expect_same(map, ref);
      for (std::uint64_t k = 0; k < distinct; ++k) {
        EXPECT_EQ(map.contains(k), ref.contains(k));
        if (ref.contains(k)) {
          EXPECT_EQ(map.at(k), ref.at(k));
        }
      }
      if (step % 97 == 0) {  // a copy is a whole copy, and independent of the original
        Map copy = map;
        expect_same(copy, ref);
        copy[distinct] = nullptr;
        expect_same(map, ref);
        Map moved = std::move(copy);
        EXPECT_EQ(moved.size(), ref.size() + 1);
      }
    }
  }
  EXPECT_THROW((void)Map().at(1), std::out_of_range);
}

struct Less {
  bool operator()(int a, int b) const { return a < b; }
};

TEST(SmallSorted, SetFollowsStdSet) {
  std::mt19937_64 rng(11);
  SmallSortedSet<int, Less> set;
  std::set<int> ref;
  for (int step = 0; step < 3000; ++step) {
    const int value = static_cast<int>(rng() % 7);
    switch (rng() % 5) {
      case 0:
      case 1:
      case 2: {  // insert, then keep the 4 greatest, as the attestation pool does
        const auto [it, added] = set.insert(value);
        EXPECT_EQ(added, ref.insert(value).second);
        EXPECT_EQ(*it, value);
        while (set.size() > 4) set.erase(set.begin());
        while (ref.size() > 4) ref.erase(ref.begin());
        break;
      }
      default: {  // prune below a floor
        const int floor = static_cast<int>(rng() % 7);
        EXPECT_EQ(set.erase_if([&](int v) { return v < floor; }),
                  std::erase_if(ref, [&](int v) { return v < floor; }));
      }
    }
    ASSERT_EQ(std::vector<int>(set.begin(), set.end()), std::vector<int>(ref.begin(), ref.end()));
    EXPECT_EQ(set.empty(), ref.empty());
    for (int v = 0; v < 7; ++v) EXPECT_EQ(set.contains(v), ref.contains(v));
  }
}

}  // namespace
}  // namespace qmar::finality_pools
