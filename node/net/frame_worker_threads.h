// The node's frame workers: the cores its connections seal long writes and open long runs
// of frames on.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include "node/net/threads.h"
#include "transport/encrypted_connection.h"
#include "transport/frame_workers.h"

namespace qmar {

// Up to four lanes (fewer on a machine with fewer cores), with one thread for each lane
// beside a connection's own. The threads start through `threads`, counted as "frame
// worker", the first time a connection could use them, so a node that never moves a long
// run starts none; each ends when the workers are stopped.
std::shared_ptr<FrameWorkers> make_node_frame_workers(CountedThreads& threads);
// The lanes of those workers on this machine.
unsigned node_frame_lanes();

// The long writes (FAN_OUT_MIN_BYTES or more) under way on a node's connections, which share
// its frame workers. The workers cut the time of one long write, a block to one peer, by
// sealing its next frames on other cores while its writer sends. When several writers have
// long writes at once (a block, or a burst of relays, going to many peers) each already
// seals on a core of its own: workers added to theirs would only be more threads for the
// same cores, and on a busy machine a writer would wait, spinning, for frames a worker
// that the system stopped still holds. So a long write seals over the workers only while
// no other long write is under way; the bytes sent are the same either way.
class LongWrites {
 public:
  explicit LongWrites(std::shared_ptr<FrameWorkers> workers) : m_workers(std::move(workers)) {}
  LongWrites(const LongWrites&) = delete;
  LongWrites& operator=(const LongWrites&) = delete;

  // Held across one write of `bytes` on `writer`: a long write is counted while it lasts,
  // and `writer` seals it over the workers when it is the only one (on its own thread
  // otherwise). A shorter write leaves `writer` as it is: it never fans out.
  class Turn {
   public:
    Turn(LongWrites& writes, EncryptedWriter& writer, std::size_t bytes);
    ~Turn();
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    // Whether this write seals over the workers.
    bool fanned_out() const { return m_fanned_out; }

   private:
    LongWrites* m_writes = nullptr;  // null for a write that is not long
    bool m_fanned_out = false;
  };

  // The long writes under way now.
  unsigned under_way() const { return m_under_way.load(std::memory_order_relaxed); }

 private:
  const std::shared_ptr<FrameWorkers> m_workers;
  std::atomic<unsigned> m_under_way{0};
};

}  // namespace qmar
