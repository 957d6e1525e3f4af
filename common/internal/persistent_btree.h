// The shared engine of PersistentMap and PersistentSet: a B+ tree whose nodes are shared
// between copies and never changed while shared.
//
// - Copying a tree copies the root pointer and bumps its reference count: O(1).
// - A change copies the nodes on the path from the root to the changed leaf (and, when
//   rebalancing, a sibling) unless this tree holds the only reference to them, in which case
//   they are changed in place. Every other copy therefore keeps seeing its own version.
//   A copied inner node borrows the children of the node it was copied from instead of
//   counting a reference to each (see Inner), so a copy and one change cost little more than
//   a lookup however large the tree.
// - Reference counts are atomic, and a node reachable from two trees is never written, so
//   copies may be read, changed and destroyed on different threads at the same time. One
//   tree object is like a std::map: no thread may change it while another uses it.
// - Nodes are freed with an explicit work list, never by recursion; the height is
//   logarithmic with a base of at least 4 in any case.
#pragma once

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "common/internal/inline_vec.h"
#include "common/internal/node_cache.h"

namespace qmar::internal {

// Traits: Key, Entry, Compare, static const Key& key(const Entry&).
template <class Traits>
class PersistentBTree {
 public:
  using Key = typename Traits::Key;
  using Entry = typename Traits::Entry;
  using Compare = typename Traits::Compare;
  // Rebalancing moves entries and keys between nodes after the copies that can fail are made.
  static_assert(std::is_nothrow_move_constructible_v<Entry> && std::is_nothrow_move_assignable_v<Entry>);
  static_assert(std::is_nothrow_move_constructible_v<Key> && std::is_nothrow_move_assignable_v<Key>);

  // Leaves of about 1 KiB in all (header and size included: 1 KiB is about the largest block
  // the allocator still serves from its per-thread cache), between 8 and 64 entries; 16
  // children per inner node. Leaves are wide since their copy is one contiguous block; wider
  // inner nodes measured no faster and would make a light copy keep more old nodes alive.
  static constexpr std::size_t LEAF_CAP =
      std::clamp<std::size_t>((1024 - 24) / sizeof(Entry), 8, 64) & ~std::size_t{1};
  static constexpr std::size_t INNER_CAP = 16;
  static constexpr std::size_t LEAF_MIN = LEAF_CAP / 2;
  static constexpr std::size_t INNER_MIN = INNER_CAP / 2;
  // No tree that fits in memory is this tall: every inner node below the root has at least
  // 8 children.
  static constexpr std::size_t MAX_DEPTH = 24;

 private:
  struct Node {
    explicit Node(bool is_leaf) : leaf(is_leaf) {}
    mutable std::atomic<std::size_t> refs{1};
    const bool leaf;
  };
  struct Leaf : Node {
    Leaf() : Node(true) {}
    Leaf(const Leaf& o) : Node(true), entries(o.entries) {}
    InlineVec<Entry, LEAF_CAP> entries;
    static void* operator new(std::size_t) { return NodeCache<sizeof(Leaf), alignof(Leaf)>::allocate(); }
    static void operator delete(void* p) noexcept { NodeCache<sizeof(Leaf), alignof(Leaf)>::deallocate(p); }
  };
  // An inner node either owns all its children (source == nullptr: it holds a reference to
  // each), or it is a light copy of a full node: it then holds one reference to that source,
  // whose children it shows in the slots marked in `borrowed`, and owns only the others.
  // A light copy is made without touching the children it borrows, which is what makes a copy
  // followed by a change cost about as much as a lookup. Its slots still hold the borrowed
  // pointers, so readers never look at the source. A light copy changes its structure (adds,
  // drops or moves children) only after taking references to all its children (`flatten`).
  struct Inner : Node {
    Inner() : Node(false) {}
    Inner(const Inner& o) : Node(false), keys(o.keys), children(o.children) {}
    // keys[i] separates children[i] (keys below it) from children[i + 1] (keys at or above).
    InlineVec<Key, INNER_CAP - 1> keys;
    InlineVec<Node*, INNER_CAP> children;
    Inner* source = nullptr;
    std::uint32_t borrowed = 0;  // bit i: children[i] is source->children[i], not counted here
    static void* operator new(std::size_t) { return NodeCache<sizeof(Inner), alignof(Inner)>::allocate(); }
    static void operator delete(void* p) noexcept { NodeCache<sizeof(Inner), alignof(Inner)>::deallocate(p); }
  };
  static_assert(INNER_CAP <= 32);

  static Leaf* as_leaf(Node* n) { return static_cast<Leaf*>(n); }
  static const Leaf* as_leaf(const Node* n) { return static_cast<const Leaf*>(n); }
  static Inner* as_inner(Node* n) { return static_cast<Inner*>(n); }
  static const Inner* as_inner(const Node* n) { return static_cast<const Inner*>(n); }

 public:
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using pointer = const Entry*;
    using reference = const Entry&;

    const_iterator() = default;
    reference operator*() const { return m_leaf->entries[m_idx]; }
    pointer operator->() const { return &m_leaf->entries[m_idx]; }
    const_iterator& operator++() {
      if (++m_idx < m_leaf->entries.size()) return *this;
      next_leaf();
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator t = *this;
      ++*this;
      return t;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.m_leaf == b.m_leaf && a.m_idx == b.m_idx;
    }

   private:
    friend class PersistentBTree;
    struct Frame {
      const Inner* node;
      std::uint32_t idx;
    };
    void descend_leftmost(const Node* n) {
      while (!n->leaf) {
        const Inner* in = as_inner(n);
        m_path[m_depth++] = Frame{in, 0};
        n = in->children[0];
      }
      m_leaf = as_leaf(n);
      m_idx = 0;
    }
    void next_leaf() {
      while (m_depth > 0) {
        Frame& f = m_path[m_depth - 1];
        if (f.idx + 1 < f.node->children.size()) {
          ++f.idx;
          descend_leftmost(f.node->children[f.idx]);
          return;
        }
        --m_depth;
      }
      m_leaf = nullptr;
      m_idx = 0;
    }

    Frame m_path[MAX_DEPTH];
    std::uint32_t m_depth = 0;
    const Leaf* m_leaf = nullptr;
    std::uint32_t m_idx = 0;
  };

  PersistentBTree() = default;
  PersistentBTree(const PersistentBTree& o) : m_root(o.m_root), m_size(o.m_size) {
    if (m_root) m_root->refs.fetch_add(1, std::memory_order_relaxed);
  }
  PersistentBTree(PersistentBTree&& o) noexcept : m_root(o.m_root), m_size(o.m_size) {
    o.m_root = nullptr;
    o.m_size = 0;
  }
  PersistentBTree& operator=(const PersistentBTree& o) {
    if (this != &o) {
      PersistentBTree t(o);
      swap(t);
    }
    return *this;
  }
  PersistentBTree& operator=(PersistentBTree&& o) noexcept {
    if (this != &o) {
      PersistentBTree t(std::move(o));
      swap(t);
    }
    return *this;
  }
  ~PersistentBTree() { release(m_root); }

  void swap(PersistentBTree& o) noexcept {
    std::swap(m_root, o.m_root);
    std::swap(m_size, o.m_size);
  }

  std::size_t size() const { return m_size; }
  bool empty() const { return m_size == 0; }
  void clear() {
    release(m_root);
    m_root = nullptr;
    m_size = 0;
  }

  const Entry* find(const Key& k) const {
    const Node* n = m_root;
    if (!n) return nullptr;
    while (!n->leaf) n = as_inner(n)->children[child_index(as_inner(n), k)];
    const Leaf* l = as_leaf(n);
    std::size_t pos = leaf_lower_bound(l, k);
    if (pos < l->entries.size() && !less(k, Traits::key(l->entries[pos]))) return &l->entries[pos];
    return nullptr;
  }

  // The entry of k, made private to this tree so that the caller may change it (but not its
  // key). Valid until this tree is next changed or destroyed.
  Entry* find_mutable(const Key& k) {
    if (!find(k)) return nullptr;
    make_root_mutable();
    Node* n = m_root;
    while (!n->leaf) {
      Inner* in = as_inner(n);
      const std::size_t ci = child_index(in, k);
      make_child_mutable(in, ci);
      n = in->children[ci];
    }
    Leaf* l = as_leaf(n);
    return &l->entries[leaf_lower_bound(l, k)];
  }

  // Adds e unless its key is present; true when added.
  template <class E>
  bool insert(E&& e) {
    if (find(Traits::key(e))) return false;
    return insert_impl<false>(std::forward<E>(e));
  }
  // Adds e, or replaces the entry with its key; true when added.
  template <class E>
  bool insert_or_assign(E&& e) {
    return insert_impl<true>(std::forward<E>(e));
  }

  // Removes the entry of k; true when there was one.
  bool erase(const Key& k) {
    if (!find(k)) return false;
    make_root_mutable();
    erase_rec(m_root, k);
    if (m_root->leaf) {
      if (as_leaf(m_root)->entries.empty()) {
        delete as_leaf(m_root);
        m_root = nullptr;
      }
    } else if (as_inner(m_root)->children.size() == 1) {
      Inner* old = as_inner(m_root);
      flatten(old);
      m_root = old->children[0];
      old->children.clear();  // the reference moves to m_root
      delete old;
    }
    return true;
  }

  const_iterator begin() const {
    const_iterator it;
    if (m_root) it.descend_leftmost(m_root);
    return it;
  }
  const_iterator end() const { return const_iterator(); }

  // The first entry whose key is not less than k (lower) or greater than k (upper).
  const_iterator lower_bound(const Key& k) const { return bound<false>(k); }
  const_iterator upper_bound(const Key& k) const { return bound<true>(k); }

  // The entry with the greatest key, or nullptr when empty.
  const Entry* last() const {
    const Node* n = m_root;
    if (!n) return nullptr;
    while (!n->leaf) n = as_inner(n)->children.back();
    return &as_leaf(n)->entries.back();
  }

  bool same_root(const PersistentBTree& o) const { return m_root == o.m_root; }

  // Entry-wise equality (the entries' operator==), in key order.
  friend bool operator==(const PersistentBTree& a, const PersistentBTree& b) {
    if (a.m_size != b.m_size) return false;
    if (a.m_root == b.m_root) return true;
    return std::equal(a.begin(), a.end(), b.begin());
  }

  std::size_t height() const {
    std::size_t h = 0;
    for (const Node* n = m_root; n; n = n->leaf ? nullptr : as_inner(n)->children[0]) ++h;
    return h;
  }

  // Checks ordering, separators, node occupancy, equal leaf depth and the size; for tests.
  bool check_invariants() const {
    if (!m_root) return m_size == 0;
    std::size_t count = 0;
    std::optional<std::size_t> leaf_depth;
    if (!check_node(m_root, nullptr, nullptr, true, 1, leaf_depth, count)) return false;
    if (count != m_size) return false;
    const Entry* prev = nullptr;
    for (const Entry& e : *this) {
      if (prev && !less(Traits::key(*prev), Traits::key(e))) return false;
      prev = &e;
    }
    return true;
  }

 private:
  struct Split {
    std::optional<Key> key;
    Node* right = nullptr;
  };

  bool less(const Key& a, const Key& b) const { return Compare{}(a, b); }

  // Index of the child whose key range holds k.
  std::size_t child_index(const Inner* in, const Key& k) const {
    const Key* b = in->keys.begin();
    return static_cast<std::size_t>(
        std::upper_bound(b, in->keys.end(), k, [this](const Key& x, const Key& y) { return less(x, y); }) - b);
  }
  std::size_t leaf_lower_bound(const Leaf* l, const Key& k) const {
    const Entry* b = l->entries.begin();
    return static_cast<std::size_t>(
        std::lower_bound(b, l->entries.end(), k,
                         [this](const Entry& e, const Key& key) { return less(Traits::key(e), key); }) -
        b);
  }
  std::size_t leaf_upper_bound(const Leaf* l, const Key& k) const {
    const Entry* b = l->entries.begin();
    return static_cast<std::size_t>(
        std::upper_bound(b, l->entries.end(), k,
                         [this](const Key& key, const Entry& e) { return less(key, Traits::key(e)); }) -
        b);
  }
  static std::size_t occupancy(const Node* n) {
    return n->leaf ? as_leaf(n)->entries.size() : as_inner(n)->children.size();
  }

  template <bool Upper>
  const_iterator bound(const Key& k) const {
    const_iterator it;
    const Node* n = m_root;
    if (!n) return it;
    while (!n->leaf) {
      const Inner* in = as_inner(n);
      std::size_t ci = child_index(in, k);
      it.m_path[it.m_depth++] = typename const_iterator::Frame{in, static_cast<std::uint32_t>(ci)};
      n = in->children[ci];
    }
    it.m_leaf = as_leaf(n);
    it.m_idx = static_cast<std::uint32_t>(Upper ? leaf_upper_bound(it.m_leaf, k) : leaf_lower_bound(it.m_leaf, k));
    if (it.m_idx == it.m_leaf->entries.size()) it.next_leaf();
    return it;
  }

  // Drops one reference; frees the node and, in turn, the children and source it held alone.
  static void release(Node* n) {
    // acq_rel: the last owner sees every other owner's reads completed before it frees.
    if (!n || n->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (n->leaf) {
      delete as_leaf(n);
      return;
    }
    // Depth first. Each freed inner node adds at most its children and its source (a full
    // node of the same level, which adds only children), so a fixed stack will do.
    Inner* work[MAX_DEPTH * (2 * INNER_CAP + 1)];
    std::size_t pending = 0;
    work[pending++] = as_inner(n);
    auto drop = [&](Node* c) {
      if (c->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
      if (c->leaf) delete as_leaf(c);
      else work[pending++] = as_inner(c);
    };
    while (pending > 0) {
      Inner* in = work[--pending];
      const std::uint32_t owned = owned_slots(in);
      for_each_slot(owned, [&](std::size_t i) { __builtin_prefetch(in->children[i], 1); });
      if (in->source) drop(in->source);
      for_each_slot(owned, [&](std::size_t i) { drop(in->children[i]); });
      delete in;
    }
  }

  // Without a popcount instruction in the baseline target, std::popcount is a library call.
  static std::size_t count_bits(std::uint32_t x) {
    x = x - ((x >> 1) & 0x55555555u);
    x = (x & 0x33333333u) + ((x >> 2) & 0x33333333u);
    x = (x + (x >> 4)) & 0x0f0f0f0fu;
    return (x * 0x01010101u) >> 24;
  }

  static std::uint32_t all_slots(std::size_t n) { return n >= 32 ? ~0u : (std::uint32_t{1} << n) - 1; }
  static std::uint32_t owned_slots(const Inner* in) { return all_slots(in->children.size()) & ~in->borrowed; }
  // Calls f(i) for each set bit i of mask, lowest first.
  template <class F>
  static void for_each_slot(std::uint32_t mask, F&& f) {
    for (; mask != 0; mask &= mask - 1) f(static_cast<std::size_t>(__builtin_ctz(mask)));
  }

  // A new private node showing the same entries as n, which stays as it is.
  static Node* copy_of(const Node* n) {
    if (n->leaf) return new Leaf(*as_leaf(n));
    const Inner* src = as_inner(n);
    Inner* c = new Inner(*src);  // the only step that can fail; no count is changed before it
    if (!src->source) {
      c->source = const_cast<Inner*>(src);
      c->borrowed = all_slots(src->children.size());
      src->refs.fetch_add(1, std::memory_order_relaxed);
    } else {
      // Borrow from the same full node, so sources never form chains; count what src owns.
      c->source = src->source;
      c->borrowed = src->borrowed;
      c->source->refs.fetch_add(1, std::memory_order_relaxed);
      for_each_slot(owned_slots(src),
                    [&](std::size_t i) { src->children[i]->refs.fetch_add(1, std::memory_order_relaxed); });
    }
    return c;
  }

  // Turns a private light copy into a full node: it takes a reference to each borrowed child
  // and lets go of its source. Cannot fail.
  static void flatten(Inner* in) {
    if (!in->source) return;
    for_each_slot(in->borrowed, [&](std::size_t i) { in->children[i]->refs.fetch_add(1, std::memory_order_relaxed); });
    in->borrowed = 0;
    Inner* src = in->source;
    in->source = nullptr;
    release(src);
  }
  static void flatten(Node* n) {
    if (!n->leaf) flatten(as_inner(n));
  }

  // Makes the root a node that only this tree refers to, copying it when it is shared.
  void make_root_mutable() {
    if (m_root->refs.load(std::memory_order_acquire) == 1) return;
    Node* copy = copy_of(m_root);
    release(m_root);
    m_root = copy;
  }

  // Makes child i of the private node p a node that only this tree refers to, copying it
  // when it is shared or borrowed from p's source.
  static void make_child_mutable(Inner* p, std::size_t i) {
    Node* c = p->children[i];
    const bool owned = !(p->borrowed >> i & 1);
    if (owned && c->refs.load(std::memory_order_acquire) == 1) return;
    Node* copy = copy_of(c);
    p->children[i] = copy;
    if (owned) {
      release(c);
      return;
    }
    p->borrowed &= ~(std::uint32_t{1} << i);
    // A light copy keeps its source, and so the children it has replaced, alive. Once a
    // quarter of its slots are its own it lets the source go, which bounds what old versions
    // it keeps to a fraction of what it shows.
    const std::size_t n = p->children.size();
    const std::size_t own = n - count_bits(p->borrowed);
    if (own * 4 >= n) flatten(p);
  }

  template <bool Assign, class E>
  bool insert_impl(E&& e) {
    if (!m_root) {
      Leaf* l = new Leaf();
      l->entries.emplace_back(std::forward<E>(e));
      m_root = l;
      m_size = 1;
      return true;
    }
    make_root_mutable();
    // Every node a split may need is allocated before anything is changed below it, so a
    // failed allocation leaves the tree as it was.
    std::unique_ptr<Inner> spare_root;
    if (occupancy(m_root) == (m_root->leaf ? LEAF_CAP : INNER_CAP)) spare_root = std::make_unique<Inner>();
    Split split;
    // The key is read from e only until e is moved into its leaf.
    bool added = insert_rec<Assign>(m_root, std::forward<E>(e), split);
    if (split.right) {
      Inner* root = spare_root.release();
      root->keys.emplace_back(std::move(*split.key));
      root->children.emplace_back(m_root);
      root->children.emplace_back(split.right);
      m_root = root;
    }
    if (added) ++m_size;
    return added;
  }

  template <bool Assign, class E>
  bool insert_rec(Node* n, E&& e, Split& out) {
    const Key& k = Traits::key(e);
    if (n->leaf) {
      Leaf* l = as_leaf(n);
      std::size_t pos = leaf_lower_bound(l, k);
      if (pos < l->entries.size() && !less(k, Traits::key(l->entries[pos]))) {
        if constexpr (Assign) l->entries[pos] = std::forward<E>(e);
        return false;
      }
      // Made first: from here on entries are only moved (k is not read again).
      Entry item(std::forward<E>(e));
      if (!l->entries.full()) {
        l->entries.insert(pos, std::move(item));
        return true;
      }
      auto r_owner = std::make_unique<Leaf>();
      Leaf* r = r_owner.get();
      const std::size_t half = LEAF_CAP / 2;
      out.key.emplace(Traits::key(l->entries[half]));  // the right half's first key, either way
      l->entries.move_tail_to(half, r->entries);
      if (pos <= half) l->entries.insert(pos, std::move(item));
      else r->entries.insert(pos - half, std::move(item));
      out.right = r_owner.release();
      return true;
    }
    Inner* in = as_inner(n);
    const std::size_t ci = child_index(in, k);
    std::unique_ptr<Inner> spare;
    if (in->children.full()) spare = std::make_unique<Inner>();
    make_child_mutable(in, ci);
    Split sub;
    bool added = insert_rec<Assign>(in->children[ci], std::forward<E>(e), sub);
    if (!sub.right) return added;
    flatten(in);
    if (!in->children.full()) {
      in->keys.insert(ci, std::move(*sub.key));
      in->children.insert(ci + 1, sub.right);
      return added;
    }
    // Split this node: the left keeps children [0, h), the right takes [h, CAP), and the
    // separator between them moves up; then the new child goes into its half.
    Inner* r = spare.release();
    const std::size_t h = INNER_CAP / 2;
    Key up = std::move(in->keys[h - 1]);
    in->keys.move_tail_to(h, r->keys);
    in->keys.pop_back();
    in->children.move_tail_to(h, r->children);
    if (ci < h) {
      in->keys.insert(ci, std::move(*sub.key));
      in->children.insert(ci + 1, sub.right);
    } else {
      r->keys.insert(ci - h, std::move(*sub.key));
      r->children.insert(ci - h + 1, sub.right);
    }
    out.key.emplace(std::move(up));
    out.right = r;
    return added;
  }

  // Removes k (present) below the private node n.
  void erase_rec(Node* n, const Key& k) {
    if (n->leaf) {
      Leaf* l = as_leaf(n);
      l->entries.erase(leaf_lower_bound(l, k));
      // Counted here: if a copy made while rebalancing above fails, the tree still holds
      // exactly its entries (with one node below its usual fill).
      --m_size;
      return;
    }
    Inner* in = as_inner(n);
    const std::size_t ci = child_index(in, k);
    make_child_mutable(in, ci);
    erase_rec(in->children[ci], k);
    Node* c = in->children[ci];
    if (occupancy(c) < (c->leaf ? LEAF_MIN : INNER_MIN)) fix_underflow(in, ci);
  }

  // Child ci of the private node in has one element too few: borrow from a sibling that can
  // spare one, else merge with a sibling.
  void fix_underflow(Inner* in, std::size_t ci) {
    flatten(in);
    flatten(in->children[ci]);
    const bool leaf = in->children[ci]->leaf;
    const std::size_t min = leaf ? LEAF_MIN : INNER_MIN;
    if (ci > 0 && occupancy(in->children[ci - 1]) > min) {
      make_child_mutable(in, ci - 1);
      flatten(in->children[ci - 1]);
      borrow_from_left(in, ci);
    } else if (ci + 1 < in->children.size() && occupancy(in->children[ci + 1]) > min) {
      make_child_mutable(in, ci + 1);
      flatten(in->children[ci + 1]);
      borrow_from_right(in, ci);
    } else if (ci > 0) {
      merge(in, ci - 1);
    } else {
      merge(in, ci);
    }
  }

  void borrow_from_left(Inner* in, std::size_t ci) {
    Node* left = in->children[ci - 1];
    Node* cur = in->children[ci];
    if (cur->leaf) {
      Leaf* l = as_leaf(left);
      Leaf* c = as_leaf(cur);
      Key sep = Traits::key(l->entries.back());  // the only copy that can fail, made first
      c->entries.insert(0, std::move(l->entries.back()));
      l->entries.pop_back();
      in->keys[ci - 1] = std::move(sep);
    } else {
      Inner* l = as_inner(left);
      Inner* c = as_inner(cur);
      c->keys.insert(0, std::move(in->keys[ci - 1]));
      c->children.insert(0, l->children.back());
      l->children.pop_back();
      in->keys[ci - 1] = std::move(l->keys.back());
      l->keys.pop_back();
    }
  }

  void borrow_from_right(Inner* in, std::size_t ci) {
    Node* cur = in->children[ci];
    Node* right = in->children[ci + 1];
    if (cur->leaf) {
      Leaf* c = as_leaf(cur);
      Leaf* r = as_leaf(right);
      Key sep = Traits::key(r->entries[1]);  // r's next first key; it has more than LEAF_MIN
      c->entries.emplace_back(std::move(r->entries[0]));
      r->entries.erase(0);
      in->keys[ci] = std::move(sep);
    } else {
      Inner* c = as_inner(cur);
      Inner* r = as_inner(right);
      c->keys.emplace_back(std::move(in->keys[ci]));
      c->children.emplace_back(r->children[0]);
      r->children.erase(0);
      in->keys[ci] = std::move(r->keys[0]);
      r->keys.erase(0);
    }
  }

  // Merges children a and a + 1 of the private node in into child a. Both are made private
  // first (the copies that can fail), then the right one is emptied into the left by moves.
  void merge(Inner* in, std::size_t a) {
    make_child_mutable(in, a);
    make_child_mutable(in, a + 1);
    flatten(in->children[a]);
    flatten(in->children[a + 1]);
    Node* left = in->children[a];
    Node* right = in->children[a + 1];
    if (left->leaf) {
      as_leaf(right)->entries.move_tail_to(0, as_leaf(left)->entries);
    } else {
      Inner* l = as_inner(left);
      Inner* r = as_inner(right);
      l->keys.emplace_back(std::move(in->keys[a]));
      r->keys.move_tail_to(0, l->keys);
      r->children.move_tail_to(0, l->children);  // the references move with them
    }
    in->keys.erase(a);
    in->children.erase(a + 1);
    release(right);  // private and now empty: freed
  }

  bool check_node(const Node* n, const Key* lo, const Key* hi, bool is_root, std::size_t depth,
                  std::optional<std::size_t>& leaf_depth, std::size_t& count) const {
    if (depth > MAX_DEPTH) return false;
    auto in_range = [&](const Key& k) { return (!lo || !less(k, *lo)) && (!hi || less(k, *hi)); };
    if (n->leaf) {
      const Leaf* l = as_leaf(n);
      if (l->entries.empty() || (!is_root && l->entries.size() < LEAF_MIN)) return false;
      for (const Entry& e : l->entries)
        if (!in_range(Traits::key(e))) return false;
      if (leaf_depth && *leaf_depth != depth) return false;
      leaf_depth = depth;
      count += l->entries.size();
      return true;
    }
    const Inner* in = as_inner(n);
    if (in->children.size() != in->keys.size() + 1 || in->children.size() < 2) return false;
    if (!is_root && in->children.size() < INNER_MIN) return false;
    // A light copy borrows from a full node, slot for slot.
    if (!in->source) {
      if (in->borrowed != 0) return false;
    } else {
      const Inner* src = in->source;
      if (src->source || (in->borrowed & ~all_slots(in->children.size())) != 0) return false;
      for (std::size_t i = 0; i < in->children.size(); ++i)
        if ((in->borrowed >> i & 1) && (i >= src->children.size() || src->children[i] != in->children[i]))
          return false;
    }
    for (std::size_t i = 0; i < in->keys.size(); ++i) {
      if (!in_range(in->keys[i])) return false;
      if (i > 0 && !less(in->keys[i - 1], in->keys[i])) return false;
    }
    for (std::size_t i = 0; i < in->children.size(); ++i) {
      const Key* clo = i == 0 ? lo : &in->keys[i - 1];
      const Key* chi = i + 1 == in->children.size() ? hi : &in->keys[i];
      if (!check_node(in->children[i], clo, chi, false, depth + 1, leaf_depth, count)) return false;
    }
    return true;
  }

  Node* m_root = nullptr;
  std::size_t m_size = 0;
};

}  // namespace qmar::internal
