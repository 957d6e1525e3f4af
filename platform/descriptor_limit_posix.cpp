/*
 * Reads and raises RLIMIT_NOFILE, translating the system's "no limit" value both ways.
 */
#include "platform/descriptor_limit.h"

#include <sys/resource.h>

#include <cerrno>

namespace qmar {
namespace {

// The largest 64-bit value stands for no limit, so plain comparisons rank it above finite limits.
std::uint64_t from_rlim(rlim_t v) { return v == RLIM_INFINITY ? UNLIMITED_DESCRIPTORS : static_cast<std::uint64_t>(v); }

}  // namespace

IoResult<DescriptorLimit> descriptor_limit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return Err{IoError::from_os(errno)};
  return DescriptorLimit{from_rlim(r.rlim_cur), from_rlim(r.rlim_max)};
}

IoResult<DescriptorLimit> raise_descriptor_limit(std::uint64_t want) {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return Err{IoError::from_os(errno)};
  const DescriptorLimit now{from_rlim(r.rlim_cur), from_rlim(r.rlim_max)};
  if (now.soft >= want || now.soft >= now.hard) return now;
  // With soft 1024, hard 4096 and `want` 8192 this gives 4096. rlim_max stays as read, so the hard
  // limit is not lowered.
  const std::uint64_t to = want < now.hard ? want : now.hard;
  r.rlim_cur = to == UNLIMITED_DESCRIPTORS ? RLIM_INFINITY : static_cast<rlim_t>(to);
  if (setrlimit(RLIMIT_NOFILE, &r) != 0) return Err{IoError::from_os(errno)};
  return DescriptorLimit{to, now.hard};
}

}  // namespace qmar
