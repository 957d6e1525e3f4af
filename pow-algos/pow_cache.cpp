/*
 * Keeps a bounded number of RandomX VMs, keyed by seed, and KawPow contexts, keyed by epoch, and
 * builds them on demand through replaceable engine functions. Both getters draw a number from one
 * shared tick counter and hand it to lookup, which returns a hit or evicts the least recently used
 * entry and builds a new one. Results are pointers into the cache's own maps, so they are good
 * only until their entry is evicted or released.
 */
#include "pow-algos/pow_cache.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace qmar {

std::string PowCacheError::text() const {
  switch (kind) {
    case Kind::Engine:
      return engine.text();
    case Kind::RandomXMissing:
      return "a RandomX VM went missing";
    case Kind::KawPowMissing:
      return "a KawPow context went missing";
  }
  return "unknown proof-of-work cache error";
}

std::string PowCacheError::debug() const {
  switch (kind) {
    case Kind::Engine:
      return "Engine(" + engine.debug() + ")";
    case Kind::RandomXMissing:
      return "RandomXMissing";
    case Kind::KawPowMissing:
      return "KawPowMissing";
  }
  return "Unknown";
}

PowEngines pow_engines(const KawPowVerifier& verifier) {
  PowEngines e;
  e.randomx = [](const Hash256& seed) { return create_randomx_vm(seed); };
  // The verifier is captured by reference, so it must outlive these engines and any cache that
  // holds them.
  e.kawpow = [&verifier](std::uint64_t epoch) { return create_kawpow_context(verifier, epoch); };
  return e;
}

PowEngines pow_engines() { return pow_engines(kawpow_reference_verifier()); }

PowCache new_pow_cache(std::uint64_t randomx_capacity, std::uint64_t kawpow_capacity) {
  return PowCache(randomx_capacity, kawpow_capacity, pow_engines());
}

// A capacity of 0 is raised to 1, because a lookup hands out a pointer to an entry that has to
// stay in the map.
PowCache::PowCache(std::uint64_t randomx_capacity, std::uint64_t kawpow_capacity,
                   PowEngines engines)
    : m_randomx_capacity(std::max<std::uint64_t>(randomx_capacity, 1)),
      m_kawpow_capacity(std::max<std::uint64_t>(kawpow_capacity, 1)),
      m_engines(std::move(engines)) {}

PowCache new_pow_cache(std::uint64_t randomx_capacity, std::uint64_t kawpow_capacity,
                       PowEngines engines) {
  return PowCache(randomx_capacity, kawpow_capacity, std::move(engines));
}

// Both maps share this counter, and a lookup uses up a tick even when its build fails.
std::uint64_t PowCache::next_tick() {
  // 2^64 lookups cannot happen; a wrap would break the recency order, so it stops the process.
  if (m_tick == UINT64_MAX) std::abort();
  return ++m_tick;
}

namespace {

// Removes the least recently used entry (the smallest last use; on a tie the first in key
// order) when the map is at capacity, making room for one more.
template <class Map>
void evict_for_one_more(Map& map, std::uint64_t capacity) {
  // The empty test also keeps erase from being given the end iterator. With capacity 2 and last
  // uses 5 and 3, the entry used at 3 goes.
  if (map.empty() || map.size() < capacity) return;
  auto oldest = map.begin();
  for (auto it = map.begin(); it != map.end(); ++it)
    if (it->second.last_use < oldest->second.last_use) oldest = it;
  map.erase(oldest);
}

// One lookup: a hit refreshes the entry's last use; a miss evicts, builds and inserts.
template <class V, class Map, class Key, class Build>
Result<V*, PowCacheError> lookup(Map& map, std::uint64_t capacity, const Key& key, std::uint64_t t,
                                 Build&& build, PowCacheError::Kind missing) {
  if (auto it = map.find(key); it != map.end()) {
    it->second.last_use = t;
    return &it->second.value;
  }
  // Evicting first means the old engine's memory is released before the new one is built. The cost
  // is that a failed build still loses the evicted entry.
  evict_for_one_more(map, capacity);
  auto built = build(key);
  if (!built.ok()) return Err{PowCacheError(built.error())};
  map.insert_or_assign(key, typename Map::mapped_type{std::move(built).value(), t});
  auto it = map.find(key);
  if (it == map.end()) return Err{PowCacheError(missing)};
  it->second.last_use = t;
  return &it->second.value;
}

}  // namespace

Result<RandomXVm*, PowCacheError> PowCache::get_randomx_vm(const Hash256& seed) {
  std::uint64_t t = next_tick();
  return lookup<RandomXVm>(m_randomx_vms, m_randomx_capacity, seed, t, m_engines.randomx,
                           PowCacheError::Kind::RandomXMissing);
}

Result<PowCache::RandomXMachines, PowCacheError> PowCache::get_randomx_machines(const Hash256& seed,
                                                                               std::size_t count) {
  RandomXVm* owner = QMAR_TRY(get_randomx_vm(seed));
  auto it = m_randomx_vms.find(seed);
  if (it == m_randomx_vms.end()) return Err{PowCacheError(PowCacheError::Kind::RandomXMissing)};
  std::vector<RandomXWorker>& workers = it->second.workers;
  // Workers stay with their VM's entry and are only added: asking for 4 when 2 exist creates 2
  // more. Growing the vector can move them, so a span from an earlier call must not be used after
  // a call that asks for more.
  while (workers.size() < count) {
    auto worker = create_randomx_worker(*owner);
    if (!worker.ok()) break;  // fewer machines only means slower
    workers.push_back(std::move(worker).value());
  }
  // The span is cut to count when more workers exist, and is shorter than count, possibly empty,
  // when creation stopped early.
  return RandomXMachines{owner, std::span<RandomXWorker>(workers.data(), std::min(count, workers.size()))};
}

std::size_t PowCache::release_randomx_unused_since(std::uint64_t tick) {
  std::size_t released = 0;
  for (auto it = m_randomx_vms.begin(); it != m_randomx_vms.end();) {
    // The comparison includes the tick itself: releasing at 7 drops entries last used at 7 or
    // earlier and keeps one used at 8. Pointers and worker spans of a dropped entry end with it.
    if (it->second.last_use <= tick) {
      it = m_randomx_vms.erase(it);
      ++released;
    } else {
      ++it;
    }
  }
  return released;
}

Result<KawPowContext*, PowCacheError> PowCache::get_kawpow_context(std::uint64_t epoch) {
  std::uint64_t t = next_tick();
  return lookup<KawPowContext>(m_kawpow_contexts, m_kawpow_capacity, epoch, t, m_engines.kawpow,
                               PowCacheError::Kind::KawPowMissing);
}

}  // namespace qmar
