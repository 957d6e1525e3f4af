// A vector with a fixed capacity and inline storage: the element arrays of the persistent
// collections' nodes. Only the first size() slots hold constructed elements.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace qmar::internal {

template <class T, std::size_t CAP>
class InlineVec {
 public:
  InlineVec() = default;
  // Copies the elements (in one block when that is all a copy is); if a copy throws, the
  // ones already made are destroyed.
  InlineVec(const InlineVec& o) {
    if constexpr (std::is_trivially_copy_constructible_v<T> && std::is_trivially_destructible_v<T>) {
      // One block copy (the standard algorithm copies such pairs one by one).
      std::memcpy(m_buf, o.m_buf, o.m_size * sizeof(T));
      m_size = o.m_size;
    } else if constexpr (std::is_nothrow_copy_constructible_v<T>) {
      std::uninitialized_copy(o.begin(), o.end(), data());
      m_size = o.m_size;
    } else {
      for (std::size_t i = 0; i < o.m_size; ++i) emplace_back(o[i]);
    }
  }
  InlineVec& operator=(const InlineVec&) = delete;
  ~InlineVec() { clear(); }

  static constexpr std::size_t capacity() { return CAP; }
  std::size_t size() const { return m_size; }
  bool empty() const { return m_size == 0; }
  bool full() const { return m_size == CAP; }

  T* data() { return std::launder(reinterpret_cast<T*>(m_buf)); }
  const T* data() const { return std::launder(reinterpret_cast<const T*>(m_buf)); }
  T& operator[](std::size_t i) { return data()[i]; }
  const T& operator[](std::size_t i) const { return data()[i]; }
  T* begin() { return data(); }
  T* end() { return data() + m_size; }
  const T* begin() const { return data(); }
  const T* end() const { return data() + m_size; }
  T& back() { return data()[m_size - 1]; }
  const T& back() const { return data()[m_size - 1]; }

  template <class... A>
  void emplace_back(A&&... args) {
    assert(m_size < CAP);
    ::new (static_cast<void*>(data() + m_size)) T(std::forward<A>(args)...);
    ++m_size;
  }
  void pop_back() {
    assert(m_size > 0);
    --m_size;
    std::destroy_at(data() + m_size);
  }
  // Inserts at pos, shifting the later elements up by one.
  template <class U>
  void insert(std::size_t pos, U&& v) {
    assert(pos <= m_size && m_size < CAP);
    if (pos == m_size) {
      emplace_back(std::forward<U>(v));
      return;
    }
    T tmp(std::forward<U>(v));
    emplace_back(std::move(back()));
    T* d = data();
    for (std::size_t i = m_size - 2; i > pos; --i) d[i] = std::move(d[i - 1]);
    d[pos] = std::move(tmp);
  }
  void erase(std::size_t pos) {
    assert(pos < m_size);
    T* d = data();
    for (std::size_t i = pos; i + 1 < m_size; ++i) d[i] = std::move(d[i + 1]);
    pop_back();
  }
  // Moves the elements [from, size()) to the end of dst.
  void move_tail_to(std::size_t from, InlineVec& dst) {
    assert(from <= m_size && dst.m_size + (m_size - from) <= CAP);
    for (std::size_t i = from; i < m_size; ++i) dst.emplace_back(std::move((*this)[i]));
    truncate(from);
  }
  void clear() { truncate(0); }

  // Destroys the elements [n, size()).
  void truncate(std::size_t n) {
    assert(n <= m_size);
    if constexpr (!std::is_trivially_destructible_v<T>) std::destroy(data() + n, data() + m_size);
    m_size = static_cast<std::uint32_t>(n);
  }

 private:
  std::uint32_t m_size = 0;  // first, beside the node's header
  alignas(T) unsigned char m_buf[CAP * sizeof(T)];
};

}  // namespace qmar::internal
