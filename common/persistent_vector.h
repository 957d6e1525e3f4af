// PersistentVector: a vector with value semantics whose copies share structure.
//
// A trie of fixed-size chunks: leaves hold up to LEAF_CAP elements, inner nodes 32 children,
// filled from the left, so element i is found by the bits of i. Copying is O(1); get, set,
// push_back and pop_back touch O(log n) nodes, copying the ones shared with other vectors
// (and changing in place the ones this vector holds alone). Threading rules are those of
// PersistentMap: copies may be used on different threads at once, one object may not be
// changed while another thread reads it. Nodes are freed with a work list, not recursion.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <utility>

#include "common/internal/inline_vec.h"

namespace qmar {

template <class T>
class PersistentVector {
 public:
  static constexpr std::size_t LEAF_CAP = std::bit_floor(std::clamp<std::size_t>(512 / sizeof(T), 4, 64));
  static constexpr unsigned LEAF_BITS = static_cast<unsigned>(std::countr_zero(LEAF_CAP));
  static constexpr unsigned INNER_BITS = 5;
  static constexpr std::size_t INNER_CAP = std::size_t{1} << INNER_BITS;
  // Inner levels needed to index every std::size_t position.
  static constexpr unsigned MAX_LEVELS = (64 - LEAF_BITS + INNER_BITS - 1) / INNER_BITS;

 private:
  struct Node {
    explicit Node(bool is_leaf) : leaf(is_leaf) {}
    mutable std::atomic<std::size_t> refs{1};
    const bool leaf;
  };
  struct Leaf : Node {
    Leaf() : Node(true) {}
    Leaf(const Leaf& o) : Node(true), items(o.items) {}
    internal::InlineVec<T, LEAF_CAP> items;
  };
  struct Inner : Node {
    Inner() : Node(false) {}
    Inner(const Inner& o) : Node(false), children(o.children) {
      for (Node* c : children) c->refs.fetch_add(1, std::memory_order_relaxed);
    }
    internal::InlineVec<Node*, INNER_CAP> children;
  };
  static Leaf* as_leaf(Node* n) { return static_cast<Leaf*>(n); }
  static const Leaf* as_leaf(const Node* n) { return static_cast<const Leaf*>(n); }
  static Inner* as_inner(Node* n) { return static_cast<Inner*>(n); }
  static const Inner* as_inner(const Node* n) { return static_cast<const Inner*>(n); }

 public:
  using value_type = T;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;

    const_iterator() = default;
    reference operator*() const { return m_leaf->items[m_index & (LEAF_CAP - 1)]; }
    pointer operator->() const { return &**this; }
    const_iterator& operator++() {
      ++m_index;
      if ((m_index & (LEAF_CAP - 1)) == 0) m_leaf = m_index < m_vec->m_size ? m_vec->leaf_of(m_index) : nullptr;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator t = *this;
      ++*this;
      return t;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.m_index == b.m_index; }

   private:
    friend class PersistentVector;
    const_iterator(const PersistentVector* v, std::size_t i)
        : m_vec(v), m_index(i), m_leaf(i < v->m_size ? v->leaf_of(i) : nullptr) {}
    const PersistentVector* m_vec = nullptr;
    std::size_t m_index = 0;
    const Leaf* m_leaf = nullptr;
  };
  using iterator = const_iterator;

  PersistentVector() = default;
  PersistentVector(std::initializer_list<T> items) {
    for (const T& v : items) push_back(v);
  }
  PersistentVector(const PersistentVector& o) : m_root(o.m_root), m_size(o.m_size), m_levels(o.m_levels) {
    if (m_root) m_root->refs.fetch_add(1, std::memory_order_relaxed);
  }
  PersistentVector(PersistentVector&& o) noexcept : m_root(o.m_root), m_size(o.m_size), m_levels(o.m_levels) {
    o.m_root = nullptr;
    o.m_size = 0;
    o.m_levels = 0;
  }
  PersistentVector& operator=(const PersistentVector& o) {
    if (this != &o) {
      PersistentVector t(o);
      swap(t);
    }
    return *this;
  }
  PersistentVector& operator=(PersistentVector&& o) noexcept {
    if (this != &o) {
      PersistentVector t(std::move(o));
      swap(t);
    }
    return *this;
  }
  ~PersistentVector() { release(m_root); }

  void swap(PersistentVector& o) noexcept {
    std::swap(m_root, o.m_root);
    std::swap(m_size, o.m_size);
    std::swap(m_levels, o.m_levels);
  }

  std::size_t size() const { return m_size; }
  bool empty() const { return m_size == 0; }
  void clear() {
    release(m_root);
    m_root = nullptr;
    m_size = 0;
    m_levels = 0;
  }

  // Element i; i must be below size().
  const T& operator[](std::size_t i) const {
    assert(i < m_size);
    return leaf_of(i)->items[i & (LEAF_CAP - 1)];
  }
  // Element i, or nullptr when i is out of range.
  const T* get(std::size_t i) const { return i < m_size ? &(*this)[i] : nullptr; }
  const T& back() const { return (*this)[m_size - 1]; }

  // A changeable element i (copied out of any shared node first), or nullptr when out of
  // range. Valid until this vector is next changed or destroyed.
  T* get_mut(std::size_t i) {
    if (i >= m_size) return nullptr;
    make_mutable(m_root);
    Node* n = m_root;
    for (unsigned level = m_levels; level > 0; --level) {
      Node*& slot = as_inner(n)->children[child_slot(i, level)];
      make_mutable(slot);
      n = slot;
    }
    return &as_leaf(n)->items[i & (LEAF_CAP - 1)];
  }
  // Replaces element i; false (and no change) when i is out of range.
  bool set(std::size_t i, T v) {
    T* p = get_mut(i);
    if (!p) return false;
    *p = std::move(v);
    return true;
  }

  void push_back(T v) {
    if (!m_root) {
      Leaf* l = new Leaf();
      l->items.emplace_back(std::move(v));
      m_root = l;
      m_size = 1;
      return;
    }
    if (m_size == capacity(m_levels)) {  // full: a new root over the old one and a new path
      Node* path = new_path(m_levels, std::move(v));
      Inner* root;
      try {
        root = new Inner();
      } catch (...) {
        release(path);
        throw;
      }
      root->children.emplace_back(m_root);
      root->children.emplace_back(path);
      m_root = root;
      ++m_levels;
      ++m_size;
      return;
    }
    const std::size_t i = m_size;
    make_mutable(m_root);
    Node* n = m_root;
    for (unsigned level = m_levels; level > 0; --level) {
      Inner* in = as_inner(n);
      const std::size_t c = child_slot(i, level);
      if (c == in->children.size()) {  // the path to a new leaf starts here
        Node* fresh = new_path(level - 1, std::move(v));
        in->children.emplace_back(fresh);
        ++m_size;
        return;
      }
      make_mutable(in->children[c]);
      n = in->children[c];
    }
    as_leaf(n)->items.emplace_back(std::move(v));
    ++m_size;
  }

  // Removes the last element; false when empty.
  bool pop_back() {
    if (m_size == 0) return false;
    make_mutable(m_root);
    if (pop_rec(m_root, m_levels)) {
      delete_private(m_root);
      m_root = nullptr;
      m_levels = 0;
    }
    --m_size;
    while (m_levels > 0 && as_inner(m_root)->children.size() == 1) {
      Inner* old = as_inner(m_root);
      m_root = old->children[0];
      old->children.clear();
      delete old;
      --m_levels;
    }
    return true;
  }

  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, m_size); }

  // Element-wise equality. The layout depends only on the size, so shared subtrees are
  // equal without a look inside.
  friend bool operator==(const PersistentVector& a, const PersistentVector& b) {
    if (a.m_size != b.m_size) return false;
    if (a.m_size == 0) return true;
    return nodes_equal(a.m_root, b.m_root);
  }

  bool shares_root_with(const PersistentVector& o) const { return m_root == o.m_root; }

 private:
  static constexpr std::size_t capacity(unsigned levels) {
    std::size_t c = LEAF_CAP;
    for (unsigned i = 0; i < levels; ++i) c *= INNER_CAP;  // at most 64 * 32^k: fits while it matters
    return c;
  }
  static std::size_t child_slot(std::size_t i, unsigned level) {
    return ((i >> LEAF_BITS) >> (INNER_BITS * (level - 1))) & (INNER_CAP - 1);
  }
  const Leaf* leaf_of(std::size_t i) const {
    const Node* n = m_root;
    for (unsigned level = m_levels; level > 0; --level) n = as_inner(n)->children[child_slot(i, level)];
    return as_leaf(n);
  }
  // A chain of `levels` inner nodes ending in a leaf holding v.
  static Node* new_path(unsigned levels, T&& v) {
    Leaf* l = new Leaf();
    Node* n = l;
    try {
      l->items.emplace_back(std::move(v));
      for (unsigned k = 0; k < levels; ++k) {
        Inner* in = new Inner();
        in->children.emplace_back(n);
        n = in;
      }
    } catch (...) {
      release(n);  // frees the part built so far
      throw;
    }
    return n;
  }
  // Removes the last element below the private node n; true when n is left empty.
  bool pop_rec(Node* n, unsigned level) {
    if (level == 0) {
      as_leaf(n)->items.pop_back();
      return as_leaf(n)->items.empty();
    }
    Inner* in = as_inner(n);
    Node*& slot = in->children.back();
    make_mutable(slot);
    if (pop_rec(slot, level - 1)) {
      delete_private(slot);
      in->children.pop_back();
    }
    return in->children.empty();
  }
  // Frees an emptied node that only this vector held.
  static void delete_private(Node* n) {
    if (n->leaf) delete as_leaf(n);
    else delete as_inner(n);
  }

  static bool nodes_equal(const Node* a, const Node* b) {
    if (a == b) return true;
    if (a->leaf) return std::equal(as_leaf(a)->items.begin(), as_leaf(a)->items.end(), as_leaf(b)->items.begin(),
                                   as_leaf(b)->items.end());
    const auto& ca = as_inner(a)->children;
    const auto& cb = as_inner(b)->children;
    if (ca.size() != cb.size()) return false;
    for (std::size_t k = 0; k < ca.size(); ++k)
      if (!nodes_equal(ca[k], cb[k])) return false;
    return true;
  }

  static void release(Node* n) {
    // acq_rel: the last owner sees every other owner's reads completed before it frees.
    if (!n || n->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (n->leaf) {
      delete as_leaf(n);
      return;
    }
    // Depth first: at most INNER_CAP - 1 pending siblings per level, so a fixed stack will do.
    Inner* work[MAX_LEVELS * INNER_CAP];
    std::size_t pending = 0;
    work[pending++] = as_inner(n);
    while (pending > 0) {
      Inner* in = work[--pending];
      for (Node* c : in->children) {
        if (c->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) continue;
        if (c->leaf) delete as_leaf(c);
        else work[pending++] = as_inner(c);
      }
      delete in;
    }
  }
  static void make_mutable(Node*& slot) {
    if (slot->refs.load(std::memory_order_acquire) == 1) return;
    Node* copy = slot->leaf ? static_cast<Node*>(new Leaf(*as_leaf(slot)))
                            : static_cast<Node*>(new Inner(*as_inner(slot)));
    release(slot);
    slot = copy;
  }

  Node* m_root = nullptr;
  std::size_t m_size = 0;
  unsigned m_levels = 0;
};

}  // namespace qmar
