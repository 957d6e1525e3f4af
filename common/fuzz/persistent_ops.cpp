// Runs the input as a sequence of operations on a persistent map and vector and on a plain
// reference beside them, keeping snapshots and sometimes continuing from one, and stops on
// the first difference or broken tree invariant.
//
// Each step checks only what it touched (the keys it wrote or erased, the vector's end and
// the sizes); whole contents, of the live values and of every distinct snapshot, are
// compared once at the end. The map's reference is a flat table over the small key space, so
// a snapshot of it is one copy of a few kilobytes rather than a tree of allocations.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/persistent_map.h"
#include "common/persistent_vector.h"

namespace {

// Wide values keep leaves small (8 entries), so a few hundred keys already make a deep tree.
struct Value {
  std::array<std::uint64_t, 15> words{};
};
Value value_of(std::uint32_t x) {
  Value v;
  v.words[0] = x;
  v.words[14] = ~std::uint64_t{x};
  return v;
}

// Keys are 10 bits from the input, plus up to 63 for a run.
constexpr std::uint32_t KEY_SPACE = 1024 + 64;

// What the reference keeps of a value: the number it was made from and the word a mutation
// changed (values differ from value_of only there).
// (Plain members without initializers, so that copying a table is one memcpy.)
struct Slot {
  bool present;
  std::uint32_t made_from;
  std::uint64_t word1;
};

struct RefMap {
  std::array<Slot, KEY_SPACE> slots{};
  std::size_t size = 0;

  friend bool operator==(const RefMap& a, const RefMap& b) {
    if (a.size != b.size) return false;
    for (std::uint32_t k = 0; k < KEY_SPACE; ++k) {
      const Slot& x = a.slots[k];
      const Slot& y = b.slots[k];
      if (x.present != y.present || (x.present && (x.made_from != y.made_from || x.word1 != y.word1))) return false;
    }
    return true;
  }

  bool insert(std::uint32_t k, std::uint32_t x) {
    if (slots[k].present) return false;
    slots[k] = Slot{true, x, 0};
    ++size;
    return true;
  }
  void assign(std::uint32_t k, std::uint32_t x) {
    if (!slots[k].present) ++size;
    slots[k] = Slot{true, x, 0};
  }
  bool erase(std::uint32_t k) {
    if (!slots[k].present) return false;
    slots[k] = Slot{};
    --size;
    return true;
  }
  // Whether `v` is the value kept at `k`. The words value_of leaves zero are checked in one
  // test, which keeps this cheap enough to run over every snapshot.
  bool holds(std::uint32_t k, const Value& v) const {
    const Slot& s = slots[k];
    std::uint64_t rest = 0;
    for (std::size_t i = 2; i < 14; ++i) rest |= v.words[i];
    return v.words[0] == s.made_from && v.words[1] == s.word1 && v.words[14] == ~std::uint64_t{s.made_from} &&
           rest == 0;
  }
};

using PMap = qmar::PersistentMap<std::uint32_t, Value>;
using PVec = qmar::PersistentVector<std::uint32_t>;
using SVec = std::vector<std::uint32_t>;

void check(bool ok) {
  if (!ok) std::abort();
}

// The one key a step touched.
void check_key(const PMap& p, const RefMap& r, std::uint32_t k) {
  const Value* got = p.get(k);
  check((got != nullptr) == r.slots[k].present);
  if (got) check(r.holds(k, *got));
  check(p.size() == r.size);
}

void check_same(const PMap& p, const RefMap& r) {
  check(p.size() == r.size && p.check_invariants());
  auto it = p.begin();
  for (std::uint32_t k = 0; k < KEY_SPACE; ++k) {
    if (!r.slots[k].present) continue;
    check(it != p.end() && it->first == k && r.holds(k, it->second));
    ++it;
  }
  check(it == p.end());
}

void check_same(const PVec& p, const SVec& s) {
  check(p.size() == s.size());
  std::size_t i = 0;
  for (std::uint32_t x : p) check(x == s[i++]);
}

void check_end(const PVec& p, const SVec& s) {
  check(p.size() == s.size());
  if (!s.empty()) check(p.back() == s.back());
}

constexpr std::size_t MAX_SNAPSHOTS = 32;

struct Snapshot {
  PMap pm;
  RefMap rm;
  PVec pv;
  SVec sv;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  PMap pm;
  RefMap rm;
  PVec pv;
  SVec sv;
  std::vector<Snapshot> snaps;
  snaps.reserve(MAX_SNAPSHOTS);
  std::uint32_t counter = 0;
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    const std::uint8_t op = data[i];
    const std::uint32_t key = static_cast<std::uint32_t>(data[i + 1]) | (static_cast<std::uint32_t>(op & 0x30) << 4);
    ++counter;
    switch (op & 0x0f) {
      case 0: case 1: case 2: case 3:
        check(pm.insert(key, value_of(counter)) == rm.insert(key, counter));
        check_key(pm, rm, key);
        break;
      case 4:
        check(pm.insert_or_assign(key, value_of(counter)) == !rm.slots[key].present);
        rm.assign(key, counter);
        check_key(pm, rm, key);
        break;
      case 5: case 6: case 7:
        check(pm.erase(key) == rm.erase(key));
        check_key(pm, rm, key);
        break;
      case 8: {
        // A run of sequential inserts or erases, to cross node sizes quickly.
        for (std::uint32_t k = key; k < key + 64; ++k) {
          if (op & 0x40) {
            pm.erase(k);
            rm.erase(k);
          } else {
            pm.insert_or_assign(k, value_of(k));
            rm.assign(k, k);
          }
        }
        check_key(pm, rm, key);
        check_key(pm, rm, key + 63);
        break;
      }
      case 9:
        // At most 32 kept: a later one replaces an older, so the end stays cheap.
        if (snaps.size() < MAX_SNAPSHOTS) {
          snaps.push_back(Snapshot{pm, rm, pv, sv});
        } else {
          snaps[key % MAX_SNAPSHOTS] = Snapshot{pm, rm, pv, sv};
        }
        break;
      case 10:
        if (!snaps.empty()) {
          const Snapshot& s = snaps[key % snaps.size()];
          pm = s.pm;
          rm = s.rm;
          pv = s.pv;
          sv = s.sv;
          check_key(pm, rm, key);
          check_end(pv, sv);
        }
        break;
      case 11:
        for (std::uint32_t k = 0; k <= key % 200; ++k) {
          pv.push_back(counter + k);
          sv.push_back(counter + k);
        }
        check_end(pv, sv);
        break;
      case 12:
        for (std::uint32_t k = 0; k <= key % 200; ++k) {
          check(pv.pop_back() == !sv.empty());
          if (!sv.empty()) sv.pop_back();
        }
        check_end(pv, sv);
        break;
      case 13:
        check(pv.set(key, counter) == (key < sv.size()));
        if (key < sv.size()) {
          sv[key] = counter;
          check(pv[key] == counter);
        }
        break;
      case 14: {
        auto a = pm.lower_bound(key);
        std::uint32_t b = key;
        while (b < KEY_SPACE && !rm.slots[b].present) ++b;
        check((a == pm.end()) == (b == KEY_SPACE));
        if (b != KEY_SPACE) check(a->first == b);
        break;
      }
      default:
        if (Value* v = pm.get_mut(key)) {
          v->words[1] = counter;
          check(rm.slots[key].present);
          rm.slots[key].word1 = counter;
        } else {
          check(!rm.slots[key].present);
        }
        check_key(pm, rm, key);
        break;
    }
  }
  check_same(pm, rm);
  check_same(pv, sv);
  // A snapshot taken again with nothing changed shares its roots with the one before it and
  // holds the same references: one walk over the trees covers both.
  for (std::size_t i = 0; i < snaps.size(); ++i) {
    const Snapshot& s = snaps[i];
    if (i > 0 && s.pm.shares_root_with(snaps[i - 1].pm) && s.pv.shares_root_with(snaps[i - 1].pv) &&
        s.rm == snaps[i - 1].rm && s.sv == snaps[i - 1].sv)
      continue;
    check_same(s.pm, s.rm);
    check_same(s.pv, s.sv);
  }
  return 0;
}
