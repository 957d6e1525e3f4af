// This binary replaces operator new and delete so that a test can make one of the calling
// thread's coming allocations fail, the way a node short of memory sees it.
#pragma once

#include <cstddef>

namespace qmar::test_support {

// The calling thread's allocation `skip` requests from now throws std::bad_alloc (0: the
// very next one). Other threads allocate as usual.
void fail_allocation_here(std::size_t skip);
// Disarms it; true when the armed failure was never reached.
bool disarm_allocation_failure_here();

}  // namespace qmar::test_support
