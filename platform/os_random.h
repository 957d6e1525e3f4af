// The operating system's random source.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/os_error.h"

namespace qmar {

// Fills `out` from the kernel's random source (getrandom), or reports why it couldn't.
OsStatus os_random_bytes(std::uint8_t* out, std::size_t size);

}  // namespace qmar
