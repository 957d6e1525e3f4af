// One maintenance run over the relay store: the deposit ring rolled to the clock, then
// expiry sweep batches with pauses between them, bounded in time and in batches so the
// store's lock is never held long and deposits and fetches interleave with a big clean-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "common/result.h"
#include "platform/clock.h"
#include "relay/relay_store.h"

namespace qmar {

inline constexpr std::uint32_t MAINTENANCE_MAX_BATCHES = 100;
inline constexpr std::chrono::seconds MAINTENANCE_RUN_TIME{1};
inline constexpr std::chrono::milliseconds MAINTENANCE_PAUSE{5};

// Waits between two batches with the store's lock released; the node sleeps, tests move a
// ManualClock on instead.
using MaintenancePause = std::function<void(std::chrono::milliseconds)>;

// Rolls the ring to `now`, then sweeps batches (fetch records pruned too) until none is
// left, 100 batches have run or a second has passed on `clock`. True when work was left.
Result<bool, RelayError> maintain_relay_store(RelayStore& store, std::uint64_t now, const Clock& clock,
                                              const MaintenancePause& pause);

}  // namespace qmar
