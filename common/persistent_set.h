// PersistentSet: an ordered set with value semantics whose copies share structure. Same
// costs and threading rules as PersistentMap.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <utility>

#include "common/internal/persistent_btree.h"

namespace qmar {

template <class K, class Cmp = std::less<K>>
class PersistentSet {
  // The tree orders entries by what key() returns. The map pulls the key out of a pair; here the
  // entry is the key, so nothing is stored beside it.
  struct Traits {
    using Key = K;
    using Entry = K;
    using Compare = Cmp;
    static const K& key(const K& e) { return e; }
  };

 public:
  using key_compare = Cmp;
  using key_type = K;
  using value_type = K;
  using Tree = internal::PersistentBTree<Traits>;
  using const_iterator = typename Tree::const_iterator;
  using iterator = const_iterator;

  PersistentSet() = default;
  // Goes through insert, which leaves a present key alone: {3, 1, 3} gives a set of size 2.
  PersistentSet(std::initializer_list<K> items) {
    for (const auto& k : items) insert(k);
  }

  std::size_t size() const { return m_tree.size(); }
  bool empty() const { return m_tree.empty(); }
  void clear() { m_tree.clear(); }
  bool contains(const K& k) const { return m_tree.find(k) != nullptr; }
  std::size_t count(const K& k) const { return contains(k) ? 1 : 0; }

  // Adds k; true when it was new.
  bool insert(K k) { return m_tree.insert(std::move(k)); }
  // Removes k; true when it was present.
  bool erase(const K& k) { return m_tree.erase(k); }

  // Elements can be read but not changed in place: each is its own sort key, so altering one could
  // break the tree's order. To change one, erase it and insert the new value.
  const_iterator begin() const { return m_tree.begin(); }
  const_iterator end() const { return m_tree.end(); }
  // The first element not less than k: in {10, 20, 30}, 15 and 20 both lead to 20, and 31 leads to
  // end().
  const_iterator lower_bound(const K& k) const { return m_tree.lower_bound(k); }
  const_iterator upper_bound(const K& k) const { return m_tree.upper_bound(k); }
  const K* last() const { return m_tree.last(); }

  friend bool operator==(const PersistentSet& a, const PersistentSet& b) { return a.m_tree == b.m_tree; }

  // True means equal contents, but false proves nothing: equal sets built separately have
  // different roots.
  bool shares_root_with(const PersistentSet& o) const { return m_tree.same_root(o.m_tree); }
  bool check_invariants() const { return m_tree.check_invariants(); }

 private:
  Tree m_tree;
};

}  // namespace qmar
