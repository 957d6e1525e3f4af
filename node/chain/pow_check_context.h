// The proof-of-work environment the header check runs in when a block is added. RandomX
// hashing is slow, so peer intake hashes a block's RandomX checks before it takes the
// chain lock and leaves the hashes in a small queue; the header check then finds each one
// there by seed, blob and target instead of hashing again under the lock. A queued hash is
// still compared with the target, so the queue can only save work, never change a verdict.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/hash.h"
#include "common/result.h"
#include "common/uint256.h"
#include "consensus/errors.h"
#include "consensus/pow_check.h"
#include "node/chain/block_id_hasher.h"
#include "pow-algos/pow_cache.h"

namespace qmar::chain {

// One hashed RandomX check. Seed, blob hash and target are its key.
struct RandomXResult {
  Hash256 seed;
  Hash256 blob_hash;         // SHA-256 of the hashing blob
  ByteArray<32> target{};    // little-endian, as the check compares it
  Hash256 hash;              // the RandomX hash of the blob

  friend bool operator==(const RandomXResult&, const RandomXResult&) = default;
};

// Enough for the blocks peers have in flight at once; an entry pushed out early only costs
// its block a hash under the lock.
inline constexpr std::size_t RANDOMX_QUEUE_CAP = 32;

// Results in arrival order, at most RANDOMX_QUEUE_CAP: a push onto a full queue drops the
// oldest entry. No lock of its own: it lives behind the proof-of-work checker's mutex.
//
// An entry stays in its slot from push to take; the arrival order is a list of slots, and
// beside it the first eight bytes of each listed entry's blob hash. A look runs along those
// eight-byte words (a quarter of a kilobyte for a full queue) and reads an entry's whole key
// only where the word matches, so it touches about one entry, wherever the match is. Walking
// the entries themselves (128 bytes each, in a double-ended queue's blocks) took 90 to 150 ns
// a check along a full queue, half again the SHA-256 of the blob, and was the part of a check
// that a core shared with another guest slowed most.
class RandomXResultQueue {
 public:
  void push(const RandomXResult& result);
  // The hash of the first entry with this key, which leaves the queue (the others keep
  // their order); nothing when no entry matches.
  std::optional<Hash256> take(const Hash256& seed, const Hash256& blob_hash, const ByteArray<32>& target);

  std::size_t size() const { return m_count; }
  bool empty() const { return m_count == 0; }

 private:
  static_assert(RANDOMX_QUEUE_CAP <= 32, "one bit a slot in m_used");
  void remove_at(std::size_t place);

  std::array<RandomXResult, RANDOMX_QUEUE_CAP> m_slots{};
  std::array<std::uint64_t, RANDOMX_QUEUE_CAP> m_tags{};  // by place in arrival order
  std::array<std::uint8_t, RANDOMX_QUEUE_CAP> m_order{};  // the slot at each place
  std::uint32_t m_used = 0;                               // a bit per slot in use
  std::size_t m_count = 0;
};

// The chain's proof-of-work checker: the queue and a cache of its own (five RandomX
// machines, two KawPow contexts), behind one mutex. add_block locks it around the header
// check; a peer session takes a second handle under the chain lock and fills the queue
// after releasing that lock. The lock is taken outside the chain lock.
inline constexpr std::uint64_t POW_CHECKER_RANDOMX = 5;
inline constexpr std::uint64_t POW_CHECKER_KAWPOW = 2;

// Hashes of headers with their proofs (hash_header_with_proof) whose proofs of work were
// found good, so that a header sync that sees them again skips the check. A first-in,
// first-out list of at most VERIFIED_HEADERS_CAP; a hash already held is not added again.
inline constexpr std::size_t VERIFIED_HEADERS_CAP = 100'000;

class VerifiedHeaders {
 public:
  void insert(const Hash256& hash);
  // Room for `more` inserts without growing the table on the way: a proofs reply adds its
  // headers at once, and each growth hashes every member again.
  void reserve_for(std::size_t more);
  bool contains(const Hash256& hash) const { return m_members.contains(hash); }
  std::size_t size() const { return m_order.size(); }

 private:
  std::deque<Hash256> m_order;
  // Hashed: a header sync's proofs reply asks about and adds 2,000 at a time, and an
  // ordered set walked some seventeen 32-byte comparisons a lookup at its cap.
  std::unordered_set<Hash256, BlockIdHasher> m_members;
};

// Headers a header sync checked in full (the header rules against their ancestors, the
// proof of work and the work they add), by block id, with what their blocks still need from
// that check. A block id commits to the header, its proof and so to every ancestor, so the
// verdict is the one add_block would reach again; only the clock rule depends on the time,
// and a header that was not too far ahead at some moment is not at any later one. At most
// CHECKED_HEADERS_CAP, the oldest dropped first: a dropped record only costs its block a
// second check.
struct CheckedHeader {
  Hash256 pow_hash;             // what the proof-of-work check returned, the work hash's input
  U256 work;                    // the header's normalised work
  std::uint64_t checked_at = 0;  // the Unix time the clock rule was checked at
};

// A few proofs replies ahead of the blocks, for several peers at once.
inline constexpr std::size_t CHECKED_HEADERS_CAP = 20'000;

class CheckedHeaders {
 public:
  // A record already held is kept (the first check stands).
  void insert(const Hash256& id, const CheckedHeader& header);
  // As VerifiedHeaders::reserve_for.
  void reserve_for(std::size_t more);
  // The record of the id, when `now` is not before the time it was checked at.
  std::optional<CheckedHeader> find(const Hash256& id, std::uint64_t now) const;
  void erase(const Hash256& id) { m_members.erase(id); }
  std::size_t size() const { return m_members.size(); }

 private:
  struct Held {
    CheckedHeader header;
    std::uint64_t serial = 0;  // which insertion made it
  };
  // Insertion order with each insertion's serial: an id erased early stays here until its
  // turn comes, and is dropped then only if no later insertion took it in again.
  std::deque<std::pair<Hash256, std::uint64_t>> m_order;
  std::unordered_map<Hash256, Held, BlockIdHasher> m_members;  // hashed, as above
  std::uint64_t m_serial = 0;
};

struct PowChecker {
  PowChecker() : cache(new_pow_cache(POW_CHECKER_RANDOMX, POW_CHECKER_KAWPOW)) {}
  explicit PowChecker(PowEngines engines)
      : cache(new_pow_cache(POW_CHECKER_RANDOMX, POW_CHECKER_KAWPOW, std::move(engines))) {}

  std::mutex mutex;
  PowCache cache;            // guarded by mutex
  RandomXResultQueue queue;  // guarded by mutex
  VerifiedHeaders verified;  // guarded by mutex
  CheckedHeaders checked;    // guarded by mutex
};

// A RandomX machine holds a 256 MiB cache, and a cache only evicts when it is full: after a
// header sync, or once the chain has moved on a few seeds, the old seeds' machines would
// stay for the life of the process (up to five in the checker and one in the second cache,
// about 1.7 GiB with their extra machines). So a machine unused this long is released; a
// seed still in use is used far more often than that.
inline constexpr std::chrono::minutes RANDOMX_IDLE_RELEASE{30};

// The use counts of one cache as seen now and then, so that what went unused for
// RANDOMX_IDLE_RELEASE can be told from the counts alone (the cache has no clock).
class IdleRandomXRelease {
 public:
  // With the cache locked: notes its use count at `now` (a monotonic time, handed in as the
  // engine takes every time) and releases the RandomX machines not used since the newest
  // count noted at least RANDOMX_IDLE_RELEASE before `now`; the number released.
  std::size_t pass(PowCache& cache, std::chrono::steady_clock::time_point now);

 private:
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> m_marks;  // oldest first
};

// What the key of a check is made of.
RandomXResult randomx_result_key(const Hash256& seed, ByteSpan blob, const U256& target);

// The header check's environment over the locked checker's cache and queue. Both must
// outlive it, and the caller holds the checker's mutex for as long as it is used.
class PowCheckContext final : public PowHasher {
 public:
  PowCheckContext(PowCache& cache, RandomXResultQueue& queue) : m_cache(cache), m_direct(cache), m_queue(queue) {}

  // The cache's machine for the seed, built when missing; the cache's failure unchanged.
  Status<BlockError> randomx_vm(const Hash256& seed) override;
  // The cache's KawPow context for the epoch; the cache's failure unchanged.
  Result<const KawPowContext*, BlockError> kawpow_context(std::uint64_t epoch) override;
  // The queued hash of this seed, blob and target when there is one (used once), else a
  // hash computed now; either way InsufficientWork unless it is at most the target read
  // little-endian.
  Result<Hash256, BlockError> randomx_check(const Hash256& seed, ByteSpan blob, const U256& target) override;

 private:
  PowCache& m_cache;
  CachePowHasher m_direct;
  RandomXResultQueue& m_queue;
};

// One RandomX check of a header group: the seed, the hashing blob, the target.
struct RandomXCheck {
  Hash256 seed;
  Bytes blob;
  U256 target;
};

// Every check's verdict, in order: the hash when it is at most its target, InsufficientWork
// when above, or the cache's failure for the seed. Checks under one seed are spread over
// up to `threads` machines that share the seed's cache (0 counts as 1); the extra machines
// are kept with the seed's cache entry and reused by the next group. The caller holds the
// cache's mutex throughout.
std::vector<Result<Hash256, BlockError>> hash_randomx_group(PowCache& cache, std::span<const RandomXCheck> checks,
                                                            unsigned threads);

// Hashes the checks as hash_randomx_group does and queues every hash computed, so that the
// header checks of the same blocks under the chain lock find them.
void queue_randomx_group(PowCache& cache, RandomXResultQueue& queue, std::span<const RandomXCheck> checks,
                         unsigned threads);

// The cores of this machine, at least 1.
unsigned hashing_threads();

}  // namespace qmar::chain
