// The one file that includes the RandomX library.
#include "pow-algos/randomx_engine.h"

#include <randomx.h>

#include <cassert>
#include <utility>

namespace qmar {

RandomXFlags randomx_recommended_flags() { return static_cast<RandomXFlags>(randomx_get_flags()); }

RandomXVm::RandomXVm(RandomXVm&& other) noexcept
    : m_cache(std::exchange(other.m_cache, nullptr)),
      m_vm(std::exchange(other.m_vm, nullptr)),
      m_flags(other.m_flags) {}

RandomXVm& RandomXVm::operator=(RandomXVm&& other) noexcept {
  if (this != &other) {
    reset();
    m_cache = std::exchange(other.m_cache, nullptr);
    m_vm = std::exchange(other.m_vm, nullptr);
    m_flags = other.m_flags;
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
}

Result<RandomXVm, PowEngineError> create_randomx_vm(const Hash256& seed) {
  return create_randomx_vm_with_flags(seed.span(), randomx_recommended_flags());
}

Result<RandomXVm, PowEngineError> create_randomx_vm_with_flags(ByteSpan seed, RandomXFlags flags) {
  auto f = static_cast<randomx_flags>(flags);
  randomx_cache* cache = randomx_alloc_cache(f);
  if (cache == nullptr) return Err{PowEngineError::randomx(RANDOMX_CACHE_ALLOC_FAILED)};
  randomx_init_cache(cache, seed.data(), seed.size());
  randomx_vm* vm = randomx_create_vm(f, cache, /*dataset=*/nullptr);
  if (vm == nullptr) {
    randomx_release_cache(cache);
    return Err{PowEngineError::randomx(RANDOMX_VM_CREATE_FAILED)};
  }
  RandomXVm out;
  out.m_cache = cache;
  out.m_vm = vm;
  out.m_flags = flags;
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
  // Light-mode machines only read the cache, so any number of them may share it.
  randomx_vm* vm = randomx_create_vm(static_cast<randomx_flags>(owner.m_flags), owner.m_cache, /*dataset=*/nullptr);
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
