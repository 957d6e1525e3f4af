// RandomX in light mode: a machine per seed over the seed's cache, never a dataset.
#pragma once

#include <cstdint>

#include "common/bytes.h"
#include "common/hash.h"
#include "common/result.h"
#include "pow-algos/engine_error.h"

// The library's opaque types, declared here so that only randomx_engine.cpp includes its header.
struct randomx_cache;
struct randomx_vm;

namespace qmar {

// The library's flag bits, as an int (see randomx_get_flags).
using RandomXFlags = int;

// The library's recommended flags for the running processor (JIT, hardware AES, ...).
RandomXFlags randomx_recommended_flags();
// The library's large-pages flag: the cache and the machine's scratchpad in the system's
// large pages (2 MiB on x86-64), which the operator reserves (see README). A light hash
// then takes about two thirds of its time in normal pages, the page walks of the 256 MiB
// cache being most of the difference.
RandomXFlags randomx_large_pages_flag();

class RandomXWorker;

// One RandomX light-mode instance for one seed: the cache initialised with the seed and a
// machine over it. It owns both; the machine is destroyed before the cache is released.
// Move-only. A default-constructed or moved-from value holds nothing and must not hash.
// Not thread-safe: one thread at a time hashes on a machine.
class RandomXVm {
 public:
  RandomXVm() = default;
  RandomXVm(RandomXVm&& other) noexcept;
  RandomXVm& operator=(RandomXVm&& other) noexcept;
  RandomXVm(const RandomXVm&) = delete;
  RandomXVm& operator=(const RandomXVm&) = delete;
  ~RandomXVm();

  bool empty() const { return m_vm == nullptr; }
  // Whether the cache and the machine got the large pages they were asked for.
  bool cache_in_large_pages() const { return m_cache_large_pages; }
  bool vm_in_large_pages() const { return m_vm_large_pages; }
  // Whether a cache in normal pages was asked to be backed by transparent huge pages and the
  // kernel took the advice (it then gives them as the pages are first written, as far as it
  // has them free).
  bool cache_asked_huge_pages() const { return m_cache_huge_pages_asked; }

 private:
  friend Result<RandomXVm, PowEngineError> create_randomx_vm_with_flags(ByteSpan seed,
                                                                        RandomXFlags flags);
  friend Hash256 randomx_hash(RandomXVm& vm, ByteSpan data);
  friend class RandomXWorker;
  friend Result<RandomXWorker, PowEngineError> create_randomx_worker(const RandomXVm& owner);
  void reset();

  randomx_cache* m_cache = nullptr;
  randomx_vm* m_vm = nullptr;
  RandomXFlags m_flags = 0;  // as asked for, large pages included
  bool m_cache_large_pages = false;
  bool m_cache_huge_pages_asked = false;
  bool m_vm_large_pages = false;
};

// One more machine over a RandomXVm's cache, so that several threads can hash under one
// seed without building the 256 MiB cache again. It borrows the cache: destroy it before
// the RandomXVm it came from. Move-only; one thread at a time hashes on it.
class RandomXWorker {
 public:
  RandomXWorker() = default;
  RandomXWorker(RandomXWorker&& other) noexcept;
  RandomXWorker& operator=(RandomXWorker&& other) noexcept;
  RandomXWorker(const RandomXWorker&) = delete;
  RandomXWorker& operator=(const RandomXWorker&) = delete;
  ~RandomXWorker();

  bool empty() const { return m_vm == nullptr; }

 private:
  friend Result<RandomXWorker, PowEngineError> create_randomx_worker(const RandomXVm& owner);
  friend Hash256 randomx_hash(RandomXWorker& worker, ByteSpan data);

  randomx_vm* m_vm = nullptr;
};

// create_randomx_vm_with_flags with the recommended flags and large pages. Takes about a
// second (the cache is 256 MiB built with Argon2).
Result<RandomXVm, PowEngineError> create_randomx_vm(const Hash256& seed);
// Fails with "the cache couldn't be allocated" or "the VM couldn't be created"; the
// library's own reasons are not passed on. With the large-pages flag, the cache and the
// machine each fall back to normal pages, silently, when the system has no large pages to
// give: the hash is the same either way, only slower. A cache in normal pages is asked to
// be backed by the kernel's transparent huge pages, which need no reserve.
Result<RandomXVm, PowEngineError> create_randomx_vm_with_flags(ByteSpan seed, RandomXFlags flags);

// The RandomX hash of `data` on the machine (the 217-byte header encoding, or a Monero
// hashing blob).
Hash256 randomx_hash(RandomXVm& vm, ByteSpan data);

// A machine over `owner`'s cache, with its flags; its scratchpad is asked for large pages
// only when the owner's machine got them, and falls back to normal pages as the owner's
// does. "the VM couldn't be created" on failure.
Result<RandomXWorker, PowEngineError> create_randomx_worker(const RandomXVm& owner);
// The same hash as the owner's machine gives.
Hash256 randomx_hash(RandomXWorker& worker, ByteSpan data);

}  // namespace qmar
