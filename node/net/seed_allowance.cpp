/*
 * Spaces out new seeds by one locked time stamp; a refused try leaves it, so early retries don't
 * lengthen the wait.
 */
#include "node/net/seed_allowance.h"

#include <chrono>

namespace qmar {

bool NewSeedAllowance::try_take(MonotonicTime now) {
  MutexLock lock(m_mutex);
  if (m_last && std::chrono::duration_cast<std::chrono::seconds>(now - *m_last).count() < NEW_SEED_SPACING_SECONDS)
    return false;
  m_last = now;
  return true;
}

}  // namespace qmar
