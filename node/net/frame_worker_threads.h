// The node's frame workers: the cores its connections seal long writes and open long runs
// of frames on.
#pragma once

#include <memory>

#include "node/net/threads.h"
#include "transport/frame_workers.h"

namespace qmar {

// Up to four lanes (fewer on a machine with fewer cores), with one thread for each lane
// beside a connection's own. The threads start through `threads`, counted as "frame
// worker", the first time a connection could use them, so a node that never moves a long
// run starts none; each ends when the workers are stopped.
std::shared_ptr<FrameWorkers> make_node_frame_workers(CountedThreads& threads);
// The lanes of those workers on this machine.
unsigned node_frame_lanes();

}  // namespace qmar
