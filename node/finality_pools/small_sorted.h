// Small ordered containers for the pools' per-key indexes. A key holds one entry nearly
// always and never more than 16, so a tree per key spent an allocation and a node of some
// 60 to 120 bytes on every entry, and the node-per-key map above it another 48 bytes of tree
// header. Here the entries sit in one array kept in order, and a single entry inside the
// container itself: a key with one entry costs nothing beside its own node in the outer map,
// and one with more one allocation for all of them.
//
// Iterators are pointers into the array; any insert or erase invalidates them all.
#pragma once

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

namespace qmar::finality_pools {

// Elements in the order the caller keeps: none, one held inline, or two or more in a
// vector (never fewer, so a container that shrinks to one entry gives its allocation back).
template <class T>
class InlineOneVector {
 public:
  using iterator = T*;
  using const_iterator = const T*;

  std::size_t size() const {
    switch (m_items.index()) {
      case 0:
        return 0;
      case 1:
        return 1;
      default:
        return std::get<2>(m_items).size();
    }
  }
  bool empty() const { return m_items.index() == 0; }

  T* begin() { return const_cast<T*>(std::as_const(*this).begin()); }
  T* end() { return begin() + size(); }
  const T* begin() const {
    if (const T* one = std::get_if<1>(&m_items)) return one;
    if (const auto* many = std::get_if<2>(&m_items)) return many->data();
    return nullptr;
  }
  const T* end() const { return begin() + size(); }

  // Inserts before `pos` and returns where the new element now is.
  T* insert(const T* pos, T value) {
    const std::size_t at = static_cast<std::size_t>(pos - begin());
    switch (m_items.index()) {
      case 0:
        m_items.template emplace<1>(std::move(value));
        return begin();
      case 1: {
        std::vector<T> many;
        many.reserve(2);
        T& one = std::get<1>(m_items);
        if (at == 0) {
          many.push_back(std::move(value));
          many.push_back(std::move(one));
        } else {
          many.push_back(std::move(one));
          many.push_back(std::move(value));
        }
        m_items.template emplace<2>(std::move(many));
        return begin() + at;
      }
      default: {
        auto& many = std::get<2>(m_items);
        return &*many.insert(many.begin() + static_cast<std::ptrdiff_t>(at), std::move(value));
      }
    }
  }

  // Erases the element at `pos` and returns where the one after it now is.
  T* erase(const T* pos) {
    const std::size_t at = static_cast<std::size_t>(pos - begin());
    if (m_items.index() == 1) {
      m_items.template emplace<0>();
      return end();
    }
    auto& many = std::get<2>(m_items);
    many.erase(many.begin() + static_cast<std::ptrdiff_t>(at));
    settle();
    return begin() + at;
  }

  // Erases every element `pred` holds for; how many it erased.
  template <class P>
  std::size_t erase_if(P pred) {
    if (T* one = std::get_if<1>(&m_items)) {
      if (!pred(std::as_const(*one))) return 0;
      m_items.template emplace<0>();
      return 1;
    }
    if (auto* many = std::get_if<2>(&m_items)) {
      const std::size_t erased = std::erase_if(*many, [&](const T& x) { return pred(x); });
      settle();
      return erased;
    }
    return 0;
  }

 private:
  // Back to the inline form (or none) once the vector holds fewer than two.
  void settle() {
    auto& many = std::get<2>(m_items);
    if (many.size() >= 2) return;
    if (many.empty()) {
      m_items.template emplace<0>();
      return;
    }
    T last = std::move(many.front());
    m_items.template emplace<1>(std::move(last));
  }

  std::variant<std::monostate, T, std::vector<T>> m_items;
};

// A map from keys ordered by `<` to values, ascending by key, on InlineOneVector.
template <class K, class V>
class SmallSortedMap {
 public:
  using value_type = std::pair<K, V>;
  using iterator = value_type*;
  using const_iterator = const value_type*;

  std::size_t size() const { return m_items.size(); }
  bool empty() const { return m_items.empty(); }
  iterator begin() { return m_items.begin(); }
  iterator end() { return m_items.end(); }
  const_iterator begin() const { return m_items.begin(); }
  const_iterator end() const { return m_items.end(); }

  const_iterator find(const K& key) const {
    const_iterator it = lower_bound(key);
    return it != end() && !(key < it->first) ? it : end();
  }
  iterator find(const K& key) { return const_cast<iterator>(std::as_const(*this).find(key)); }
  bool contains(const K& key) const { return find(key) != end(); }
  // As std::map's at(): throws std::out_of_range for a missing key.
  const V& at(const K& key) const {
    const_iterator it = find(key);
    if (it == end()) throw std::out_of_range("SmallSortedMap::at");
    return it->second;
  }
  V& at(const K& key) { return const_cast<V&>(std::as_const(*this).at(key)); }

  // The key's entry, made from `args` when the key had none; whether it was made.
  template <class... A>
  std::pair<iterator, bool> try_emplace(const K& key, A&&... args) {
    iterator it = const_cast<iterator>(lower_bound(key));
    if (it != end() && !(key < it->first)) return {it, false};
    return {m_items.insert(it, value_type(std::piecewise_construct, std::forward_as_tuple(key),
                                          std::forward_as_tuple(std::forward<A>(args)...))),
            true};
  }
  V& operator[](const K& key) { return try_emplace(key).first->second; }

  iterator erase(const_iterator pos) { return m_items.erase(pos); }
  std::size_t erase(const K& key) {
    const_iterator it = find(key);
    if (it == end()) return 0;
    m_items.erase(it);
    return 1;
  }

 private:
  const_iterator lower_bound(const K& key) const {
    return std::lower_bound(begin(), end(), key, [](const value_type& e, const K& k) { return e.first < k; });
  }

  InlineOneVector<value_type> m_items;
};

// A set of distinct elements ordered by `Less`, ascending, on InlineOneVector.
template <class T, class Less>
class SmallSortedSet {
 public:
  using value_type = T;
  using iterator = const T*;
  using const_iterator = const T*;

  std::size_t size() const { return m_items.size(); }
  bool empty() const { return m_items.empty(); }
  const_iterator begin() const { return m_items.begin(); }
  const_iterator end() const { return m_items.end(); }

  bool contains(const T& value) const {
    const_iterator it = std::lower_bound(begin(), end(), value, Less{});
    return it != end() && !Less{}(value, *it);
  }
  // Adds the element unless an equal one is there; where it is, and whether it was added.
  std::pair<const_iterator, bool> insert(const T& value) {
    const_iterator it = std::lower_bound(begin(), end(), value, Less{});
    if (it != end() && !Less{}(value, *it)) return {it, false};
    return {m_items.insert(it, value), true};
  }
  const_iterator erase(const_iterator pos) { return m_items.erase(pos); }
  template <class P>
  std::size_t erase_if(P pred) {
    return m_items.erase_if(pred);
  }

 private:
  InlineOneVector<T> m_items;
};

}  // namespace qmar::finality_pools
