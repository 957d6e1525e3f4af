// The chat relay's store: relay.db, one SQLite file held open with an exclusive lock for
// the life of the process, and the in-memory state beside it (totals, rate sketches,
// deposit ring). Driven by calls: it owns no thread and reads no clock; every operation is
// handed the time.
//
// One lock guards the state and the connection; every operation holds it for its whole
// database work, so operations never overlap. The salt and the limits are fixed at
// opening and read without it. The in-memory totals change only after a transaction has
// committed, so they always agree with the file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/hash.h"
#include "common/result.h"
#include "common/thread_safety.h"
#include "platform/os_error.h"
#include "platform/os_random.h"
#include "relay/deposit_ring.h"
#include "relay/rate_sketch.h"
#include "relay/relay_error.h"
#include "relay/relay_limits.h"
#include "relay/sqlite_db.h"

namespace qmar {

// Largest rows and envelope bytes one sweep batch deletes, and fetch records it prunes.
inline constexpr std::uint64_t SWEEP_BATCH_ROWS = 1'000;
inline constexpr std::uint64_t SWEEP_BATCH_BYTES = 8'388'608;
inline constexpr std::uint64_t SWEEP_BATCH_FETCH_RECORDS = 1'000;
// The write-ahead log is trimmed back to this size.
inline constexpr std::uint64_t RELAY_JOURNAL_SIZE_LIMIT = 67'108'864;

// Fills a buffer from the system's random source; tests hand in one that fails.
using RelayRandom = OsStatus (*)(std::uint8_t* out, std::size_t size);

struct RelayState {
  std::uint64_t stored_items = 0;  // rows in items: live, tombstones, expired not yet swept
  std::uint64_t stored_bytes = 0;  // their sizes (a tombstone's is 0)
  RateSketch sender_sketch;        // every deposit, by sender
  RateSketch room_sketch;          // room posts, by sender
  std::uint64_t fetch_records = 0;  // rows in fetched
  // Room posts whose content and signature were checked: the one costly step of a deposit
  // that its sender's stamp does not pay for each time (a stamp is paid once, however often
  // the same post is sent).
  std::uint64_t room_posts_checked = 0;
  DepositRing ring;
  sqlite::Database db;
};

class RelayStore {
 public:
  RelayStore(const Hash256& salt, const RelayLimits& limits, RelayState state)
      : m_salt(salt), m_limits(limits), m_state(std::move(state)) {}
  RelayStore(const RelayStore&) = delete;
  RelayStore& operator=(const RelayStore&) = delete;

  const Hash256& salt() const { return m_salt; }
  const RelayLimits& limits() const { return m_limits; }

  Mutex& mutex() RETURN_CAPABILITY(m_mutex) { return m_mutex; }
  RelayState& state() REQUIRES(m_mutex) { return m_state; }

 private:
  const Hash256 m_salt;
  const RelayLimits m_limits;
  Mutex m_mutex;
  RelayState m_state GUARDED_BY(m_mutex);
};

// Checks the limits, opens or creates `path` (taking its exclusive lock), brings its layout
// to the current one, reads the salt, sweeps every expired row and loads the totals.
Result<std::unique_ptr<RelayStore>, RelayError> open_relay_store(const std::string& path, const RelayLimits& limits,
                                                                 std::uint64_t now,
                                                                 RelayRandom random = &os_random_bytes);

// Whether a sweep also prunes the fetch records older than the fetch window.
enum class FetchRecords : std::uint8_t { Keep, Prune };

// One bounded batch of the expiry sweep (the caller holds the store's lock): at most 1000
// expired rows and 8 MiB, earliest expiry first, and with Prune at most 1000 old fetch
// records. True when expired rows or old records may remain.
Result<bool, RelayError> sweep_expired_items(RelayState& state, std::uint64_t now, FetchRecords fetch_records,
                                             std::uint64_t fetch_window_secs);

}  // namespace qmar
