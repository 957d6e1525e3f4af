// Sorting one bucket of records by a 64-bit hash, for the filter builders: their records are
// spread over buckets by the hash's top bits, a few to each, and a bucket is then sorted on
// its own. Elements of equal hash come out in any order, as the filter takes them.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace qmar {

namespace hash_sort_detail {

template <class T, class HashOf>
void insertion_sort(T* first, T* last, HashOf hash_of) {
  if (last - first < 2) return;
  for (T* i = first + 1; i < last; ++i) {
    const T x = *i;
    const std::uint64_t h = hash_of(x);
    T* j = i;
    for (; j > first && h < hash_of(*(j - 1)); --j) *j = *(j - 1);
    *j = x;
  }
}

// A crowded bucket is most often one element many times over (the outputs of many
// transactions paying one lock all hash alike): a comparison sort that splits in two swaps
// those equal records back and forth at every level (some 70 us for 2,900 of them), where a
// split in three takes every record equal to the pivot out of the work at once. Deeper than
// `depth` splits, std::sort finishes the range, so that no choice of elements makes the sort
// quadratic.
template <class T, class HashOf>
void sort_crowded(T* first, T* last, int depth, HashOf hash_of) {
  constexpr std::ptrdiff_t SMALL = 16;
  while (last - first > SMALL) {
    if (depth-- == 0) {
      std::sort(first, last, [&](const T& a, const T& b) { return hash_of(a) < hash_of(b); });
      return;
    }
    const std::uint64_t a = hash_of(*first);
    const std::uint64_t b = hash_of(first[(last - first) / 2]);
    const std::uint64_t c = hash_of(*(last - 1));
    const std::uint64_t pivot = std::max(std::min(a, b), std::min(std::max(a, b), c));
    // [first, below) under the pivot, [below, at) equal to it, [above, last) over it.
    T* below = first;
    T* at = first;
    T* above = last;
    while (at < above) {
      const std::uint64_t h = hash_of(*at);
      if (h < pivot) {
        std::swap(*below++, *at++);
      } else if (h > pivot) {
        std::swap(*at, *--above);
      } else {
        ++at;
      }
    }
    // The shorter side by recursion, the longer by the loop: the stack stays logarithmic.
    if (below - first < last - above) {
      sort_crowded(first, below, depth, hash_of);
      first = above;
    } else {
      sort_crowded(above, last, depth, hash_of);
      last = below;
    }
  }
  insertion_sort(first, last, hash_of);
}

}  // namespace hash_sort_detail

// Sorts the bucket [first, last), much fuller than its share, by hash_of(record) (a
// std::uint64_t): a split in three, bounded in depth by twice the bucket's bit width, so that
// its worst case stays n log n.
template <class T, class HashOf>
void sort_crowded_by_hash(T* first, T* last, HashOf hash_of) {
  const auto n = static_cast<std::size_t>(last - first);
  hash_sort_detail::sort_crowded(first, last, 2 * static_cast<int>(std::bit_width(n)), hash_of);
}

}  // namespace qmar
