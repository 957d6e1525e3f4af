// How often a peer may make the node build a RandomX cache for a seed it has not seen.
// Building one costs seconds of work and hundreds of megabytes, so a cell allows one new
// seed a minute: one cell for all inbound peers together, and one per outbound session.
#pragma once

#include <optional>

#include "common/thread_safety.h"
#include "platform/clock.h"

namespace qmar {

inline constexpr std::int64_t NEW_SEED_SPACING_SECONDS = 60;

class NewSeedAllowance {
 public:
  // True, stamping `now`, when no new seed was allowed yet or the last one was at least 60
  // whole seconds ago; false otherwise.
  bool try_take(MonotonicTime now) EXCLUDES(m_mutex);

 private:
  Mutex m_mutex;
  std::optional<MonotonicTime> m_last GUARDED_BY(m_mutex);
};

}  // namespace qmar
