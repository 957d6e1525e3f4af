// PowCache: a bounded least-recently-used cache of RandomX machines by seed and KawPow
// epoch contexts by epoch, so that these large objects are built rarely. A plain object
// with no lock of its own: its owner keeps it behind a mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/hash.h"
#include "common/result.h"
#include "pow-algos/engine_error.h"
#include "pow-algos/kawpow_engine.h"
#include "pow-algos/randomx_engine.h"

namespace qmar {

// A failed lookup: the engine's error, or an entry that vanished inside the lookup.
struct PowCacheError {
  enum class Kind : std::uint8_t { Engine, RandomXMissing, KawPowMissing };
  Kind kind = Kind::Engine;
  PowEngineError engine;  // Engine

  PowCacheError() = default;
  PowCacheError(PowEngineError e) : kind(Kind::Engine), engine(e) {}  // NOLINT: implicit on purpose
  explicit PowCacheError(Kind k) : kind(k) {}

  // The engine error's text, "a RandomX VM went missing" or "a KawPow context went missing".
  std::string text() const;
  std::string debug() const;
  friend bool operator==(const PowCacheError&, const PowCacheError&) = default;
};

// How the cache builds what it lacks.
struct PowEngines {
  std::function<Result<RandomXVm, PowEngineError>(const Hash256& seed)> randomx;
  std::function<Result<KawPowContext, PowEngineError>(std::uint64_t epoch)> kawpow;
};

// The real engines: create_randomx_vm, and create_kawpow_context over `verifier` (which must
// outlive every cache made with them).
PowEngines pow_engines(const KawPowVerifier& verifier);
// The real engines with the reference KawPow verifier.
PowEngines pow_engines();

class PowCache {
 public:
  // Capacities below 1 count as 1.
  PowCache(std::uint64_t randomx_capacity, std::uint64_t kawpow_capacity, PowEngines engines);

  // The machine of a seed, built (after evicting the least recently used machine when the
  // cache is full) when missing. The reference stays valid until the next lookup.
  Result<RandomXVm*, PowCacheError> get_randomx_vm(const Hash256& seed);
  // The same for the KawPow context of an epoch.
  Result<KawPowContext*, PowCacheError> get_kawpow_context(std::uint64_t epoch);

  // The seed's machine (a lookup as get_randomx_vm) and up to `count` more machines over its
  // cache, made on first need and kept with the entry, so that a group of hashes under one
  // seed is spread over several threads without building machines for every group. Fewer
  // come back when the system refuses one. They go when the seed's entry is evicted; both
  // references stay valid until the next lookup.
  struct RandomXMachines {
    RandomXVm* owner = nullptr;
    std::span<RandomXWorker> workers;
  };
  Result<RandomXMachines, PowCacheError> get_randomx_machines(const Hash256& seed, std::size_t count);

  // Releases every RandomX machine (with the extra machines kept beside it) last used at or
  // before `tick`, as tick() read then; the number released. KawPow contexts stay: they are
  // a few tens of MiB where a RandomX cache is 256.
  std::size_t release_randomx_unused_since(std::uint64_t tick);

  // Neither counts as a use.
  bool has_randomx_vm(const Hash256& seed) const { return m_randomx_vms.contains(seed); }
  bool has_kawpow_context(std::uint64_t epoch) const { return m_kawpow_contexts.contains(epoch); }

  std::uint64_t tick() const { return m_tick; }
  std::uint64_t randomx_capacity() const { return m_randomx_capacity; }
  std::uint64_t kawpow_capacity() const { return m_kawpow_capacity; }
  std::size_t randomx_size() const { return m_randomx_vms.size(); }
  std::size_t kawpow_size() const { return m_kawpow_contexts.size(); }

 private:
  template <class V>
  struct Entry {
    V value;
    std::uint64_t last_use;
  };
  // Workers borrow the machine's cache, so they are declared after it: destroyed first.
  struct RandomXEntry {
    RandomXEntry(RandomXVm vm, std::uint64_t use) : value(std::move(vm)), last_use(use) {}
    RandomXVm value;
    std::uint64_t last_use;
    std::vector<RandomXWorker> workers;
  };

  std::uint64_t next_tick();

  std::map<Hash256, RandomXEntry> m_randomx_vms;
  std::map<std::uint64_t, Entry<KawPowContext>> m_kawpow_contexts;
  std::uint64_t m_tick = 0;  // one use counter shared by both maps
  std::uint64_t m_randomx_capacity;
  std::uint64_t m_kawpow_capacity;
  PowEngines m_engines;
};

// An empty cache with capacities max(a, 1) and max(b, 1).
PowCache new_pow_cache(std::uint64_t randomx_capacity, std::uint64_t kawpow_capacity,
                       PowEngines engines);
// The same over the real engines (the chain's cache is (1, 2)).
PowCache new_pow_cache(std::uint64_t randomx_capacity, std::uint64_t kawpow_capacity);

}  // namespace qmar
