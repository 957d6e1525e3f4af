#include "node/chain/pow_check_context.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <map>
#include <system_error>
#include <thread>

#include "consensus/pow_rules.h"
#include "pow-algos/randomx_engine.h"

namespace qmar::chain {
namespace {

// The blob's hash first: it tells two entries apart within its first bytes, where the seed
// is the same for every header of a seed epoch and so compared in full against each entry
// a look passes. A pass along a full queue took 126 ns a look this way and 172 seed first.
bool same_key(const RandomXResult& e, const Hash256& seed, const Hash256& blob_hash, const ByteArray<32>& target) {
  return e.blob_hash == blob_hash && e.seed == seed && e.target == target;
}

// The first eight bytes of a blob hash, as the queue's look compares them before a key.
std::uint64_t tag_of(const Hash256& blob_hash) {
  std::uint64_t tag;
  std::memcpy(&tag, blob_hash.bytes.data(), sizeof tag);
  return tag;
}

Result<Hash256, BlockError> against_target(const Hash256& hash, const U256& target) {
  if (!hash_meets_target(hash, /*little_endian=*/true, target)) return Err{BlockError(BlockError::Kind::InsufficientWork)};
  return hash;
}

// The raw RandomX hash of every check, or the cache's failure for its seed.
std::vector<Result<Hash256, BlockError>> hash_group(PowCache& cache, std::span<const RandomXCheck> checks,
                                                    unsigned threads) {
  std::vector<Result<Hash256, BlockError>> out(checks.size(), Err{BlockError(BlockError::Kind::PowEngine)});
  std::map<Hash256, std::vector<std::size_t>> by_seed;
  std::vector<Hash256> seed_order;
  for (std::size_t i = 0; i < checks.size(); ++i) {
    auto [it, fresh] = by_seed.try_emplace(checks[i].seed);
    if (fresh) seed_order.push_back(checks[i].seed);
    it->second.push_back(i);
  }
  CachePowHasher direct(cache);
  for (const Hash256& seed : seed_order) {
    const std::vector<std::size_t>& todo = by_seed[seed];
    // The cache's own failure text, as a single check would give it.
    auto ready = direct.randomx_vm(seed);
    const std::size_t wanted = std::min<std::size_t>(std::max(threads, 1u), todo.size());
    auto machines = cache.get_randomx_machines(seed, wanted - 1);
    if (!ready.ok() || !machines.ok()) {
      const BlockError e = ready.ok() ? BlockError::pow_engine(machines.error().text()) : ready.error();
      for (std::size_t i : todo) out[i] = Err{e};
      continue;
    }
    RandomXVm& owner = *machines->owner;
    std::span<RandomXWorker> workers = machines->workers;
    std::vector<Hash256> hashes(todo.size());
    std::atomic<std::size_t> next{0};
    auto run = [&](auto& machine) {
      for (std::size_t k = next++; k < todo.size(); k = next++) hashes[k] = randomx_hash(machine, checks[todo[k]].blob);
    };
    std::vector<std::thread> pool;
    pool.reserve(workers.size());
    for (RandomXWorker& worker : workers) {
      // A thread the system refuses only means fewer hands; the rest share the work.
      try {
        pool.emplace_back([&run, &worker] { run(worker); });
      } catch (const std::system_error&) {
        break;
      }
    }
    run(owner);
    for (std::thread& t : pool) t.join();
    for (std::size_t k = 0; k < todo.size(); ++k) out[todo[k]] = hashes[k];
  }
  return out;
}

}  // namespace

void RandomXResultQueue::push(const RandomXResult& result) {
  if (m_count == RANDOMX_QUEUE_CAP) remove_at(0);
  const auto slot = static_cast<std::uint8_t>(std::countr_one(m_used));  // a free one: m_count < cap
  m_used |= std::uint32_t{1} << slot;
  m_slots[slot] = result;
  m_order[m_count] = slot;
  m_tags[m_count] = tag_of(result.blob_hash);
  ++m_count;
}

void RandomXResultQueue::remove_at(std::size_t place) {
  m_used &= ~(std::uint32_t{1} << m_order[place]);
  std::copy(m_order.begin() + static_cast<std::ptrdiff_t>(place) + 1,
            m_order.begin() + static_cast<std::ptrdiff_t>(m_count), m_order.begin() + static_cast<std::ptrdiff_t>(place));
  std::copy(m_tags.begin() + static_cast<std::ptrdiff_t>(place) + 1,
            m_tags.begin() + static_cast<std::ptrdiff_t>(m_count), m_tags.begin() + static_cast<std::ptrdiff_t>(place));
  --m_count;
}

std::optional<Hash256> RandomXResultQueue::take(const Hash256& seed, const Hash256& blob_hash,
                                                const ByteArray<32>& target) {
  const std::uint64_t tag = tag_of(blob_hash);
  for (std::size_t place = 0; place < m_count; ++place) {
    if (m_tags[place] != tag) continue;
    const RandomXResult& e = m_slots[m_order[place]];
    if (!same_key(e, seed, blob_hash, target)) continue;
    const Hash256 hash = e.hash;
    remove_at(place);
    return hash;
  }
  return std::nullopt;
}

void VerifiedHeaders::insert(const Hash256& hash) {
  if (!m_members.insert(hash).second) return;
  m_order.push_back(hash);
  if (m_order.size() > VERIFIED_HEADERS_CAP) {
    m_members.erase(m_order.front());
    m_order.pop_front();
  }
}

namespace {

// Grows `members` once for `more` inserts, never past `cap` members. Only ever grows: a
// table already large enough keeps its buckets (a rehash to fewer would cost as much as
// the growth it is meant to spare).
template <class Table>
void reserve_members(Table& members, std::size_t more, std::size_t cap) {
  const std::size_t want = std::min(members.size() + more, cap);
  if (static_cast<double>(want) > static_cast<double>(members.bucket_count()) * members.max_load_factor())
    members.reserve(want);
}

}  // namespace

void VerifiedHeaders::reserve_for(std::size_t more) { reserve_members(m_members, more, VERIFIED_HEADERS_CAP + 1); }

void CheckedHeaders::reserve_for(std::size_t more) { reserve_members(m_members, more, CHECKED_HEADERS_CAP + 1); }

void CheckedHeaders::insert(const Hash256& id, const CheckedHeader& header) {
  const std::uint64_t serial = ++m_serial;
  if (!m_members.try_emplace(id, Held{header, serial}).second) return;
  m_order.emplace_back(id, serial);
  while (m_order.size() > CHECKED_HEADERS_CAP) {
    const auto [oldest, made] = m_order.front();
    m_order.pop_front();
    if (auto it = m_members.find(oldest); it != m_members.end() && it->second.serial == made) m_members.erase(it);
  }
}

std::optional<CheckedHeader> CheckedHeaders::find(const Hash256& id, std::uint64_t now) const {
  auto it = m_members.find(id);
  if (it == m_members.end() || now < it->second.header.checked_at) return std::nullopt;
  return it->second.header;
}

std::size_t IdleRandomXRelease::pass(PowCache& cache, std::chrono::steady_clock::time_point now) {
  m_marks.emplace_back(now, cache.tick());
  // Only the newest mark that is old enough is needed, and the ones after it.
  while (m_marks.size() > 1 && now - m_marks[1].first >= RANDOMX_IDLE_RELEASE) m_marks.pop_front();
  if (now - m_marks.front().first < RANDOMX_IDLE_RELEASE) return 0;
  return cache.release_randomx_unused_since(m_marks.front().second);
}

RandomXResult randomx_result_key(const Hash256& seed, ByteSpan blob, const U256& target) {
  RandomXResult key;
  key.seed = seed;
  key.blob_hash = sha256(blob);
  key.target = target.to_le();
  return key;
}

Status<BlockError> PowCheckContext::randomx_vm(const Hash256& seed) { return m_direct.randomx_vm(seed); }

Result<const KawPowContext*, BlockError> PowCheckContext::kawpow_context(std::uint64_t epoch) {
  return m_direct.kawpow_context(epoch);
}

Result<Hash256, BlockError> PowCheckContext::randomx_check(const Hash256& seed, ByteSpan blob, const U256& target) {
  const RandomXResult key = randomx_result_key(seed, blob, target);
  // A queued hash was made outside the lock by code that may have compared it with
  // nothing, so it passes only on the same comparison a fresh hash gets.
  if (auto queued = m_queue.take(key.seed, key.blob_hash, key.target)) return against_target(*queued, target);
  return m_direct.randomx_check(seed, blob, target);
}

std::vector<Result<Hash256, BlockError>> hash_randomx_group(PowCache& cache, std::span<const RandomXCheck> checks,
                                                            unsigned threads) {
  std::vector<Result<Hash256, BlockError>> verdicts = hash_group(cache, checks, threads);
  for (std::size_t i = 0; i < checks.size(); ++i) {
    if (verdicts[i].ok()) verdicts[i] = against_target(*verdicts[i], checks[i].target);
  }
  return verdicts;
}

void queue_randomx_group(PowCache& cache, RandomXResultQueue& queue, std::span<const RandomXCheck> checks,
                         unsigned threads) {
  const std::vector<Result<Hash256, BlockError>> hashes = hash_group(cache, checks, threads);
  for (std::size_t i = 0; i < checks.size(); ++i) {
    if (!hashes[i].ok()) continue;
    RandomXResult entry = randomx_result_key(checks[i].seed, checks[i].blob, checks[i].target);
    entry.hash = *hashes[i];
    queue.push(entry);
  }
}

unsigned hashing_threads() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace qmar::chain
