// The node program's start, run and orderly stop, in the order the services depend on
// each other. It runs on the process's main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/result.h"
#include "node/start_error.h"

namespace qmar {

class Node;

// How often the wait loop looks at the stop flag, and how long a stop waits for the node's
// threads to end. Sessions, handshakes, dials and RPC reads are cut at once, an answer
// still being written has a second more, and every loop looks at the flag at least four
// times a second; what can take longer is a call under way.
inline constexpr int STOP_POLL_MS = 200;
inline constexpr int STOP_WAIT_MS = 30'000;
// The exit code when threads were still running at that deadline.
inline constexpr int EXIT_STOP_STUCK = 3;

// Stops the node and waits at most `wait` for its threads. Nothing when they all ended;
// otherwise EXIT_STOP_STUCK, once `warn` has been told which threads are still running.
std::optional<int> stop_node_threads(Node& node, std::chrono::milliseconds wait,
                                     const std::function<void(const std::string&)>& warn);

// Parses the command line (a usage error or the help ends the process there), checks and
// prepares everything, starts the services, waits for a stop request and stops in order.
// A failed start returns its failure for run_start to print.
Status<StartError> node_main(int argc, char** argv);

// The chain's progress callback while it rebuilds from an older store.
void print_rebuild_progress(std::uint64_t done, std::uint64_t total);

// Ends the process with `code` once standard output and standard error are flushed,
// without running atexit handlers or static destructors. After node_main every thread
// of the node has ended and the store is closed; what is skipped is only the libraries'
// own teardown. A stop whose threads did not end in time ends the process here too.
[[noreturn]] void end_process(int code);

// The whole program: fixes the allocator's settings, prepares the process, runs node_main,
// prints a failure, and ends the process with end_process on every path past the command
// line.
[[noreturn]] void run_node_program(int argc, char** argv);

}  // namespace qmar
