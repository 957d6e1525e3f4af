// Runs the input as a sequence of operations on a persistent map and vector and on std::map
// and std::vector side by side, keeping snapshots and sometimes continuing from one, and
// stops on the first difference or broken tree invariant.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <vector>

#include "common/persistent_map.h"
#include "common/persistent_vector.h"

namespace {

// Wide values keep leaves small (8 entries), so a few hundred keys already make a deep tree.
struct Value {
  std::array<std::uint64_t, 15> words{};
  friend bool operator==(const Value&, const Value&) = default;
};
Value value_of(std::uint32_t x) {
  Value v;
  v.words[0] = x;
  v.words[14] = ~std::uint64_t{x};
  return v;
}

using PMap = qmar::PersistentMap<std::uint32_t, Value>;
using SMap = std::map<std::uint32_t, Value>;
using PVec = qmar::PersistentVector<std::uint32_t>;
using SVec = std::vector<std::uint32_t>;

void check(bool ok) {
  if (!ok) std::abort();
}

void check_same(const PMap& p, const SMap& s) {
  check(p.size() == s.size() && p.check_invariants());
  auto it = p.begin();
  for (const auto& [k, v] : s) {
    check(it != p.end() && it->first == k && it->second == v);
    ++it;
  }
  check(it == p.end());
}

void check_same(const PVec& p, const SVec& s) {
  check(p.size() == s.size());
  std::size_t i = 0;
  for (std::uint32_t x : p) check(x == s[i++]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  PMap pm;
  SMap sm;
  PVec pv;
  SVec sv;
  std::vector<std::pair<PMap, SMap>> map_snaps;
  std::vector<std::pair<PVec, SVec>> vec_snaps;
  std::uint32_t counter = 0;
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    const std::uint8_t op = data[i];
    const std::uint32_t key = static_cast<std::uint32_t>(data[i + 1]) | (static_cast<std::uint32_t>(op & 0x30) << 4);
    ++counter;
    switch (op & 0x0f) {
      case 0: case 1: case 2: case 3:
        check(pm.insert(key, value_of(counter)) == sm.emplace(key, value_of(counter)).second);
        break;
      case 4:
        check(pm.insert_or_assign(key, value_of(counter)) == (sm.count(key) == 0));
        sm.insert_or_assign(key, value_of(counter));
        break;
      case 5: case 6: case 7:
        check(pm.erase(key) == (sm.erase(key) == 1));
        break;
      case 8: {
        // A run of sequential inserts or erases, to cross node sizes quickly.
        for (std::uint32_t k = key; k < key + 64; ++k) {
          if (op & 0x40) {
            pm.erase(k);
            sm.erase(k);
          } else {
            pm.insert_or_assign(k, value_of(k));
            sm.insert_or_assign(k, value_of(k));
          }
        }
        break;
      }
      case 9:
        map_snaps.emplace_back(pm, sm);
        vec_snaps.emplace_back(pv, sv);
        break;
      case 10:
        if (!map_snaps.empty()) {
          const auto& m = map_snaps[key % map_snaps.size()];
          pm = m.first;
          sm = m.second;
          const auto& v = vec_snaps[key % vec_snaps.size()];
          pv = v.first;
          sv = v.second;
        }
        break;
      case 11:
        for (std::uint32_t k = 0; k <= key % 200; ++k) {
          pv.push_back(counter + k);
          sv.push_back(counter + k);
        }
        break;
      case 12:
        for (std::uint32_t k = 0; k <= key % 200; ++k) {
          check(pv.pop_back() == !sv.empty());
          if (!sv.empty()) sv.pop_back();
        }
        break;
      case 13:
        check(pv.set(key, counter) == (key < sv.size()));
        if (key < sv.size()) sv[key] = counter;
        break;
      case 14: {
        auto a = pm.lower_bound(key);
        auto b = sm.lower_bound(key);
        check((a == pm.end()) == (b == sm.end()));
        if (b != sm.end()) check(a->first == b->first);
        break;
      }
      default:
        if (Value* v = pm.get_mut(key)) {
          v->words[1] = counter;
          sm.at(key).words[1] = counter;
        } else {
          check(sm.count(key) == 0);
        }
        break;
    }
  }
  check_same(pm, sm);
  check_same(pv, sv);
  for (const auto& [p, s] : map_snaps) check_same(p, s);
  for (const auto& [p, s] : vec_snaps) check_same(p, s);
  return 0;
}
