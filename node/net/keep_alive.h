// The keep-alive thread: every 30 seconds a ping to every peer heard from within 120
// seconds, a close for the others and for any peer whose queue refuses the ping, and then
// the rebroadcast of the pools (rebroadcast.h).
#pragma once

#include <chrono>
#include <cstdint>

#include "common/result.h"
#include "node/net/node.h"

namespace qmar {

inline constexpr std::chrono::seconds KEEP_ALIVE_PERIOD = std::chrono::seconds(30);
inline constexpr std::uint64_t SILENCE_LIMIT_SECONDS = 120;

struct KeepAliveCounts {
  std::size_t pinged = 0;
  std::size_t closed = 0;
};

// One pass at the clock's wall time: pings and closes (the rebroadcast is apart).
KeepAliveCounts keep_alive_pass(Node& node) EXCLUDES(node.chain_mutex, node.peers_mutex);

// When the pass after one due at `due` is due, read at `now` once that pass has run: a
// period after `due`, so that the time the passes and the rebroadcast take doesn't push
// every later ping back (a silent peer is closed within 150 s of its last word, not 150 s
// plus five passes' work); at once when the pass ran past that.
MonotonicTime next_keep_alive_due(MonotonicTime due, MonotonicTime now);

// The thread body: runs a pass every period, until the stop flag is set.
void broadcaster_thread(std::shared_ptr<Node> node);
// Starts it; "failed to spawn thread: ..." when the system cannot create it.
Status<IoError> start_broadcaster(const std::shared_ptr<Node>& node);

}  // namespace qmar
