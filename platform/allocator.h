// The memory allocator's settings, fixed once as the process starts.
#pragma once

namespace qmar {

// The first call of `main` (before any thread starts), in the node and in every program
// that times the node's work: fixes the C library allocator's thresholds, so that what a
// block's decode, serve or connect costs does not depend on what the process did before.
// The settings and the figures they were chosen from are in allocator_posix.cpp. Where
// the C library has no such settings it does nothing.
void fix_allocator_settings();

}  // namespace qmar
