/*
 * Each step takes the store's lock for itself and releases it before the next, so nothing here
 * holds it through a pause.
 */
#include "relay/maintenance.h"

namespace qmar {
namespace {

Result<bool, RelayError> one_batch(RelayStore& store, std::uint64_t now) {
  MutexLock lock(store.mutex());
  return sweep_expired_items(store.state(), now, FetchRecords::Prune, store.limits().fetch_window_secs);
}

}  // namespace

Result<bool, RelayError> maintain_relay_store(RelayStore& store, std::uint64_t now, const Clock& clock,
                                              const MaintenancePause& pause) {
  {
    MutexLock lock(store.mutex());
    roll_ring(store.state().ring, now);
  }
  const MonotonicTime start = clock.monotonic();
  // The first batch runs before the clock is looked at, so a run always tries at least one.
  if (!QMAR_TRY(one_batch(store, now))) return false;
  for (std::uint32_t batches = 1; batches < MAINTENANCE_MAX_BATCHES; ++batches) {
    // Reached only after a batch that reported more work, hence true.
    if (clock.monotonic() - start >= MAINTENANCE_RUN_TIME) return true;
    pause(MAINTENANCE_PAUSE);
    if (!QMAR_TRY(one_batch(store, now))) return false;
  }
  return true;
}

}  // namespace qmar
