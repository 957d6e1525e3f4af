#include "node/net/frame_worker_threads.h"

#include <algorithm>
#include <thread>

#include "platform/thread_name.h"

namespace qmar {

namespace {
constexpr unsigned MAX_LANES = 4;
}  // namespace

unsigned node_frame_lanes() { return std::clamp(std::thread::hardware_concurrency(), 1u, MAX_LANES); }

std::shared_ptr<FrameWorkers> make_node_frame_workers(CountedThreads& threads) {
  const unsigned lanes = node_frame_lanes();
  // The hook is never called after stop(), which the node calls before it goes, so the
  // starter it holds is alive whenever it runs. A thread that cannot start leaves one lane
  // fewer; the connections work on without it.
  return std::make_shared<FrameWorkers>(lanes, [&threads, lanes](const std::shared_ptr<FrameWorkers>& workers) {
    for (unsigned i = 1; i < lanes; ++i)
      (void)threads.start("frame worker", [workers] {
        set_current_thread_name("frames");
        workers->work();
      });
  });
}

LongWrites::Turn::Turn(LongWrites& writes, EncryptedWriter& writer, std::size_t bytes) {
  if (bytes < FAN_OUT_MIN_BYTES) return;
  m_writes = &writes;
  m_fanned_out = writes.m_under_way.fetch_add(1, std::memory_order_relaxed) == 0;
  writer.use_workers(m_fanned_out ? writes.m_workers : nullptr);
}

LongWrites::Turn::~Turn() {
  if (m_writes) m_writes->m_under_way.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace qmar
