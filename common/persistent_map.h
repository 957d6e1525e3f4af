// PersistentMap: an ordered map with value semantics whose copies share structure.
//
// Copying is O(1); find, insert and erase are O(log n); iteration is in key order. Changing
// a copy never shows in the map it was copied from, so a block's state can start as a copy
// of its parent's. Copies may be read, changed and destroyed on different threads at once;
// a single map object is, like std::map, not to be changed while another thread reads it.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <utility>

#include "common/internal/persistent_btree.h"

namespace qmar {

template <class K, class V, class Cmp = std::less<K>>
class PersistentMap {
  struct Traits {
    using Key = K;
    using Entry = std::pair<K, V>;
    using Compare = Cmp;
    static const K& key(const Entry& e) { return e.first; }
  };

 public:
  using key_compare = Cmp;
  using key_type = K;
  using mapped_type = V;
  using value_type = std::pair<K, V>;
  using Tree = internal::PersistentBTree<Traits>;
  using const_iterator = typename Tree::const_iterator;
  using iterator = const_iterator;

  PersistentMap() = default;
  PersistentMap(std::initializer_list<value_type> items) {
    for (const auto& e : items) insert(e.first, e.second);  // the first of equal keys stays, as in std::map
  }

  std::size_t size() const { return m_tree.size(); }
  bool empty() const { return m_tree.empty(); }
  void clear() { m_tree.clear(); }

  // The value of k, or nullptr. Valid until this map is next changed or destroyed.
  const V* get(const K& k) const {
    const value_type* e = m_tree.find(k);
    return e ? &e->second : nullptr;
  }
  bool contains(const K& k) const { return m_tree.find(k) != nullptr; }
  std::size_t count(const K& k) const { return contains(k) ? 1 : 0; }
  const_iterator find(const K& k) const {
    auto it = m_tree.lower_bound(k);
    if (it != end() && !Cmp{}(k, it->first)) return it;
    return end();
  }

  // A changeable value of k (copied out of any shared node first), or nullptr. Valid until
  // this map is next changed or destroyed.
  V* get_mut(const K& k) {
    value_type* e = m_tree.find_mutable(k);
    return e ? &e->second : nullptr;
  }

  // Adds (k, v) unless k is present; true when added.
  bool insert(K k, V v) { return m_tree.insert(value_type(std::move(k), std::move(v))); }
  // Sets the value of k; true when k was new.
  bool insert_or_assign(K k, V v) { return m_tree.insert_or_assign(value_type(std::move(k), std::move(v))); }
  // Removes k; true when it was present.
  bool erase(const K& k) { return m_tree.erase(k); }

  const_iterator begin() const { return m_tree.begin(); }
  const_iterator end() const { return m_tree.end(); }
  const_iterator lower_bound(const K& k) const { return m_tree.lower_bound(k); }
  const_iterator upper_bound(const K& k) const { return m_tree.upper_bound(k); }
  // The entry with the greatest key, or nullptr.
  const value_type* last() const { return m_tree.last(); }

  friend bool operator==(const PersistentMap& a, const PersistentMap& b) { return a.m_tree == b.m_tree; }

  // For tests: whether both share one root, and the tree's structural checks.
  bool shares_root_with(const PersistentMap& o) const { return m_tree.same_root(o.m_tree); }
  bool check_invariants() const { return m_tree.check_invariants(); }
  std::size_t height() const { return m_tree.height(); }

 private:
  Tree m_tree;
};

}  // namespace qmar
