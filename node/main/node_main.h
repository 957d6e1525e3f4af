// The node program's start, run and orderly stop, in the order the services depend on
// each other. It runs on the process's main thread.
#pragma once

#include <cstdint>

#include "common/result.h"
#include "node/start_error.h"

namespace qmar {

// How often the wait loop looks at the stop flag, and how long the shutdown gives the
// threads that saw it to finish their last writes before the cookie goes.
inline constexpr int STOP_POLL_MS = 200;
inline constexpr int SHUTDOWN_GRACE_MS = 300;

// Parses the command line (a usage error or the help ends the process there), checks and
// prepares everything, starts the services, waits for a stop request and stops in order.
// A failed start returns its failure for run_start to print.
Status<StartError> node_main(int argc, char** argv);

// The chain's progress callback while it rebuilds from an older store.
void print_rebuild_progress(std::uint64_t done, std::uint64_t total);

// Ends the process with `code` once standard output and standard error are flushed,
// without running atexit handlers or static destructors: threads started by the services
// (and the store's own) may still be running and using those objects.
[[noreturn]] void end_process(int code);

// The whole program: prepares the process, runs node_main, prints a failure, and
// ends the process with end_process on every path past the command line.
[[noreturn]] void run_node_program(int argc, char** argv);

}  // namespace qmar
