// The one file that includes the RandomX library.
#include "pow-algos/randomx_engine.h"

#include <randomx.h>

#include <cassert>
#include <utility>

namespace qmar {

RandomXFlags randomx_recommended_flags() { return static_cast<RandomXFlags>(randomx_get_flags()); }

RandomXFlags randomx_large_pages_flag() { return static_cast<RandomXFlags>(RANDOMX_FLAG_LARGE_PAGES); }

RandomXVm::RandomXVm(RandomXVm&& other) noexcept
    : m_cache(std::exchange(other.m_cache, nullptr)),
      m_vm(std::exchange(other.m_vm, nullptr)),
      m_cache_large_pages(std::exchange(other.m_cache_large_pages, false)),
      m_vm_large_pages(std::exchange(other.m_vm_large_pages, false)) {}

RandomXVm& RandomXVm::operator=(RandomXVm&& other) noexcept {
  if (this != &other) {
    reset();
    m_cache = std::exchange(other.m_cache, nullptr);
    m_vm = std::exchange(other.m_vm, nullptr);
    m_cache_large_pages = std::exchange(other.m_cache_large_pages, false);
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
  m_vm_large_pages = false;
}

Result<RandomXVm, PowEngineError> create_randomx_vm(const Hash256& seed) {
  return create_randomx_vm_with_flags(seed.span(), randomx_recommended_flags() | randomx_large_pages_flag());
}

Result<RandomXVm, PowEngineError> create_randomx_vm_with_flags(ByteSpan seed, RandomXFlags flags) {
  const auto f = static_cast<randomx_flags>(flags);
  const auto without_large = static_cast<randomx_flags>(flags & ~RANDOMX_FLAG_LARGE_PAGES);
  const bool large = (flags & RANDOMX_FLAG_LARGE_PAGES) != 0;
  // The library returns null when the system refuses large pages (none reserved, or too
  // few left); the same request in normal pages then decides.
  bool cache_large = large;
  randomx_cache* cache = randomx_alloc_cache(f);
  if (cache == nullptr && large) {
    cache_large = false;
    cache = randomx_alloc_cache(without_large);
  }
  if (cache == nullptr) return Err{PowEngineError::randomx(RANDOMX_CACHE_ALLOC_FAILED)};
  randomx_init_cache(cache, seed.data(), seed.size());
  bool vm_large = large;
  randomx_vm* vm = randomx_create_vm(f, cache, /*dataset=*/nullptr);
  if (vm == nullptr && large) {
    vm_large = false;
    vm = randomx_create_vm(without_large, cache, /*dataset=*/nullptr);
  }
  if (vm == nullptr) {
    randomx_release_cache(cache);
    return Err{PowEngineError::randomx(RANDOMX_VM_CREATE_FAILED)};
  }
  RandomXVm out;
  out.m_cache = cache;
  out.m_vm = vm;
  out.m_cache_large_pages = cache_large;
  out.m_vm_large_pages = vm_large;
  return out;
}

Hash256 randomx_hash(RandomXVm& vm, ByteSpan data) {
  assert(!vm.empty());
  Hash256 out;
  randomx_calculate_hash(vm.m_vm, data.data(), data.size(), out.data());
  return out;
}

}  // namespace qmar
