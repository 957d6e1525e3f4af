/*
 * Fills a buffer from getrandom, looping because one call may deliver fewer bytes than asked or be
 * interrupted by a signal.
 */
#include "platform/os_random.h"

#include <sys/random.h>

namespace qmar {

OsStatus os_random_bytes(std::uint8_t* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::getrandom(out + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err{OsError::last()};
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace qmar
