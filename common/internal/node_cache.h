// A small per-thread stock of freed blocks of one size for the persistent collections.
//
// Changing a copy of a persistent collection frees a few nodes and makes as many of the same
// sizes, over and over; serving them from a short per-thread list skips the general
// allocator's bookkeeping. Each thread keeps at most SLOTS blocks per size, the rest go back
// to the heap, and a thread's stock is returned when the thread ends. A block freed on
// another thread than the one that made it simply joins that thread's stock.
//
// Under AddressSanitizer the stock is off, so that a use after free still shows.
#pragma once

#include <cstddef>
#include <new>

namespace qmar::internal {

#if defined(__SANITIZE_ADDRESS__)
#define QMAR_NODE_CACHE_ENABLED 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QMAR_NODE_CACHE_ENABLED 0
#endif
#endif
#ifndef QMAR_NODE_CACHE_ENABLED
#define QMAR_NODE_CACHE_ENABLED 1
#endif

template <std::size_t Size, std::size_t Align>
class NodeCache {
  static constexpr bool kPlain = Align <= __STDCPP_DEFAULT_NEW_ALIGNMENT__;

 public:
  static void* allocate() {
    if constexpr (!kPlain) {
      return ::operator new(Size, std::align_val_t{Align});
    } else {
      if constexpr (QMAR_NODE_CACHE_ENABLED) {
        if (Stock* s = stock(); s && s->count > 0) return s->blocks[--s->count];
      }
      return ::operator new(Size);
    }
  }

  static void deallocate(void* p) noexcept {
    if constexpr (!kPlain) {
      ::operator delete(p, std::align_val_t{Align});
    } else {
      if constexpr (QMAR_NODE_CACHE_ENABLED) {
        if (Stock* s = stock(); s && s->count < SLOTS) {
          s->blocks[s->count++] = p;
          return;
        }
      }
      ::operator delete(p);
    }
  }

 private:
  static constexpr std::size_t SLOTS = 16;

  struct Stock {
    void* blocks[SLOTS];
    std::size_t count = 0;
    ~Stock() {
      t_gone = true;
      while (count > 0) ::operator delete(blocks[--count]);
    }
  };

  // Trivially destructible, so still readable after the thread's stock has been destroyed
  // (nodes of static collections are freed after that, straight to the heap).
  static inline thread_local bool t_gone = false;

  static Stock* stock() {
    if (t_gone) return nullptr;
    thread_local Stock s;
    return &s;
  }
};

}  // namespace qmar::internal
