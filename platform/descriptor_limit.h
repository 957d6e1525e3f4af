// The process's limit on open file descriptors, which bounds sockets, store files and every
// other handle together.
#pragma once

#include <cstdint>

#include "platform/io_error.h"

namespace qmar {

struct DescriptorLimit {
  std::uint64_t soft = 0;  // what is enforced
  std::uint64_t hard = 0;  // how far the process itself may raise it; UNLIMITED_DESCRIPTORS for none
  friend bool operator==(const DescriptorLimit&, const DescriptorLimit&) = default;
};

inline constexpr std::uint64_t UNLIMITED_DESCRIPTORS = UINT64_MAX;

IoResult<DescriptorLimit> descriptor_limit();

// Raises the soft limit to `want`, or to the hard limit when that is lower; a soft limit
// already at `want` or above is left as it is. Returns the limit in force afterwards.
IoResult<DescriptorLimit> raise_descriptor_limit(std::uint64_t want);

}  // namespace qmar
