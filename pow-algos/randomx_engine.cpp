// The one file that includes the RandomX library.
#include "pow-algos/randomx_engine.h"

#include <randomx.h>

#include <algorithm>
#include <cassert>
#include <utility>
#include <vector>

#include "pow-algos/internal/anonymous_mappings.h"

namespace qmar {

RandomXFlags randomx_recommended_flags() { return static_cast<RandomXFlags>(randomx_get_flags()); }

RandomXFlags randomx_large_pages_flag() { return static_cast<RandomXFlags>(RANDOMX_FLAG_LARGE_PAGES); }

namespace {

// The library returns null when the system refuses large pages (none reserved, or too few
// left); the same request in normal pages then decides. `large` says which one it got.
//
// In normal pages a machine's 2 MiB scratchpad is the library's own allocation (the heap's,
// not 2 MiB-aligned, and the library takes no memory from us), so it gets no transparent
// huge pages. A trial that put it in one 2 MiB page anyway gained little: the fastest
// hashes 0.1 to 1.5 % faster on one thread and none with 14 threads hashing at once (its
// 512 pages of 4 KiB are few beside the cache's 65,536), so the scratchpad is left where the
// library puts it.
randomx_vm* create_vm(RandomXFlags flags, randomx_cache* cache, bool& large) {
  large = (flags & RANDOMX_FLAG_LARGE_PAGES) != 0;
  randomx_vm* vm = randomx_create_vm(static_cast<randomx_flags>(flags), cache, /*dataset=*/nullptr);
  if (vm == nullptr && large) {
    large = false;
    vm = randomx_create_vm(static_cast<randomx_flags>(flags & ~RANDOMX_FLAG_LARGE_PAGES), cache,
                           /*dataset=*/nullptr);
  }
  return vm;
}

// A cache's 256 MiB, which every light hash reads at random places all over.
constexpr std::uintptr_t CACHE_BYTES = std::uintptr_t{256} << 20;

// A cache in normal pages, asked to be backed by the kernel's transparent huge pages (which
// need no reserve) as its pages are first written, when the kernel gives them on request.
// In 4 KiB pages nearly every read of the cache misses the TLB, and on a virtual machine
// each miss walks two sets of page tables: a light hash took 45 to 56 ms in normal pages
// and 26 to 30 ms in 2 MiB ones, and its time swung with whatever the other cores left of
// those tables in the shared cache. The library allocates the cache itself, so its
// mapping is found as the one of at least a cache's size that the allocation added.
//
// An allocator that holds a free block of a cache's size (what a process that freed a few
// hundred megabytes of small allocations keeps) hands the cache out of it, and no mapping
// is added: that cache stayed in normal pages, already resident, and its hashes took 46 to
// 60 ms where a cache made in the same process a moment earlier took 33. So such a cache
// is kept while another is asked for, which the allocator then has to map anew, up to
// CACHE_TRIES caches; the ones that found no new mapping are given back (they were never
// written), and only if none did is the first one used.
constexpr int CACHE_TRIES = 4;

randomx_cache* alloc_cache_in_normal_pages(RandomXFlags flags, bool& advised) {
  advised = false;
  const auto normal = static_cast<randomx_flags>(flags & ~RANDOMX_FLAG_LARGE_PAGES);
  std::vector<randomx_cache*> in_held_memory;
  randomx_cache* cache = nullptr;
  for (int attempt = 0; attempt < CACHE_TRIES && cache == nullptr; ++attempt) {
    const std::vector<MemoryRange> before = anonymous_mappings_now();
    randomx_cache* got = randomx_alloc_cache(normal);
    if (got == nullptr) break;
    const std::vector<MemoryRange> after = anonymous_mappings_now();
    bool mapped = false;
    for (const MemoryRange& r : added_ranges(before, after)) {
      // Only what the allocation added (or another thread's meanwhile: advice changes no
      // contents), not a neighbour the kernel joined it to.
      if (r.size() >= CACHE_BYTES) {
        mapped = true;
        advised |= advise_huge_pages(r);
      }
    }
    // A memory map that can't be read says nothing about where the cache went.
    if (mapped || after.empty()) {
      cache = got;
    } else {
      in_held_memory.push_back(got);
    }
  }
  if (cache == nullptr && !in_held_memory.empty()) {
    cache = in_held_memory.front();
    in_held_memory.erase(in_held_memory.begin());
  }
  for (randomx_cache* c : in_held_memory) randomx_release_cache(c);
  return cache;
}

// The cache as create_vm does the machine, with one step more: with the JIT flag, a
// refused large-page cache leaks an object of the library (72 bytes each time), while the
// same request without the flags of the processor fails cleanly. So a bare large-page
// cache is asked for first, and given back at once, to learn whether the system has one.
randomx_cache* alloc_cache(RandomXFlags flags, bool& large, bool& advised) {
  large = (flags & RANDOMX_FLAG_LARGE_PAGES) != 0;
  advised = false;
  if (large) {
    randomx_cache* probe = randomx_alloc_cache(RANDOMX_FLAG_LARGE_PAGES);
    if (probe == nullptr) {
      large = false;
    } else {
      randomx_release_cache(probe);
      if (randomx_cache* cache = randomx_alloc_cache(static_cast<randomx_flags>(flags))) return cache;
      large = false;  // the reserve ran out between the two requests
    }
  }
  return alloc_cache_in_normal_pages(flags, advised);
}

}  // namespace

RandomXVm::RandomXVm(RandomXVm&& other) noexcept
    : m_cache(std::exchange(other.m_cache, nullptr)),
      m_vm(std::exchange(other.m_vm, nullptr)),
      m_flags(other.m_flags),
      m_cache_large_pages(std::exchange(other.m_cache_large_pages, false)),
      m_cache_huge_pages_asked(std::exchange(other.m_cache_huge_pages_asked, false)),
      m_vm_large_pages(std::exchange(other.m_vm_large_pages, false)) {}

RandomXVm& RandomXVm::operator=(RandomXVm&& other) noexcept {
  if (this != &other) {
    reset();
    m_cache = std::exchange(other.m_cache, nullptr);
    m_vm = std::exchange(other.m_vm, nullptr);
    m_flags = other.m_flags;
    m_cache_large_pages = std::exchange(other.m_cache_large_pages, false);
    m_cache_huge_pages_asked = std::exchange(other.m_cache_huge_pages_asked, false);
    m_vm_large_pages = std::exchange(other.m_vm_large_pages, false);
  }
  return *this;
}

RandomXVm::~RandomXVm() { reset(); }

void RandomXVm::reset() {
  // The machine refers to the cache, so it goes first.
  if (m_vm != nullptr) randomx_destroy_vm(m_vm);
  if (m_cache != nullptr) randomx_release_cache(m_cache);
  m_vm = nullptr;
  m_cache = nullptr;
  m_cache_large_pages = false;
  m_cache_huge_pages_asked = false;
  m_vm_large_pages = false;
}

Result<RandomXVm, PowEngineError> create_randomx_vm(const Hash256& seed) {
  return create_randomx_vm_with_flags(seed.span(), randomx_recommended_flags() | randomx_large_pages_flag());
}

Result<RandomXVm, PowEngineError> create_randomx_vm_with_flags(ByteSpan seed, RandomXFlags flags) {
  bool cache_large = false, cache_advised = false;
  randomx_cache* cache = alloc_cache(flags, cache_large, cache_advised);
  if (cache == nullptr) return Err{PowEngineError::randomx(RANDOMX_CACHE_ALLOC_FAILED)};
  randomx_init_cache(cache, seed.data(), seed.size());
  bool vm_large = false;
  randomx_vm* vm = create_vm(flags, cache, vm_large);
  if (vm == nullptr) {
    randomx_release_cache(cache);
    return Err{PowEngineError::randomx(RANDOMX_VM_CREATE_FAILED)};
  }
  RandomXVm out;
  out.m_cache = cache;
  out.m_vm = vm;
  out.m_flags = flags;
  out.m_cache_large_pages = cache_large;
  out.m_cache_huge_pages_asked = cache_advised;
  out.m_vm_large_pages = vm_large;
  return out;
}

Hash256 randomx_hash(RandomXVm& vm, ByteSpan data) {
  assert(!vm.empty());
  Hash256 out;
  randomx_calculate_hash(vm.m_vm, data.data(), data.size(), out.data());
  return out;
}

RandomXWorker::RandomXWorker(RandomXWorker&& other) noexcept : m_vm(std::exchange(other.m_vm, nullptr)) {}

RandomXWorker& RandomXWorker::operator=(RandomXWorker&& other) noexcept {
  if (this != &other) {
    if (m_vm != nullptr) randomx_destroy_vm(m_vm);
    m_vm = std::exchange(other.m_vm, nullptr);
  }
  return *this;
}

RandomXWorker::~RandomXWorker() {
  if (m_vm != nullptr) randomx_destroy_vm(m_vm);
}

Result<RandomXWorker, PowEngineError> create_randomx_worker(const RandomXVm& owner) {
  assert(!owner.empty());
  // Light-mode machines only read the cache, so any number of them may share it. A machine
  // the system refuses large pages is built whole by the library and torn down before it
  // says so, which takes longer than the machine asked in normal pages (14 workers: 2.3 to
  // 3.3 ms against 1.0 to 1.4), so a worker asks for large pages only when its owner's
  // machine got them; a system that refused the owner's has none to give the next one.
  const RandomXFlags flags = owner.m_vm_large_pages ? owner.m_flags : owner.m_flags & ~RANDOMX_FLAG_LARGE_PAGES;
  bool large = false;
  randomx_vm* vm = create_vm(flags, owner.m_cache, large);
  if (vm == nullptr) return Err{PowEngineError::randomx(RANDOMX_VM_CREATE_FAILED)};
  RandomXWorker out;
  out.m_vm = vm;
  return out;
}

Hash256 randomx_hash(RandomXWorker& worker, ByteSpan data) {
  assert(!worker.empty());
  Hash256 out;
  randomx_calculate_hash(worker.m_vm, data.data(), data.size(), out.data());
  return out;
}

}  // namespace qmar
