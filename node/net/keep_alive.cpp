/*
 * Runs the background loop that pings peers, drops silent or clogged ones, then rebroadcasts the
 * pools and releases idle RandomX machines. The one thread holds the rebroadcast cursor and the
 * release marks as locals, so both carry over from pass to pass. Deadlines use the monotonic
 * clock, while silence is measured in Unix seconds.
 */
#include "node/net/keep_alive.h"

#include <thread>

#include "node/net/header_sync.h"
#include "node/net/rebroadcast.h"
#include "wire/frame.h"

namespace qmar {

KeepAliveCounts keep_alive_pass(Node& node) {
  KeepAliveCounts counts;
  const std::uint64_t now = node.unix_now();
  const std::vector<std::shared_ptr<Peer>> peers = node.collect_peers();
  Result<Bytes, WireError> ping = frame_message_current(Message(msg::Ping{now}), node.magic());
  if (!ping) return counts;
  for (const std::shared_ptr<Peer>& peer : peers) {
    const std::uint64_t heard = peer->last_heard.load();
    // A last-heard time ahead of `now` counts as no silence; the unsigned difference would
    // otherwise wrap and close a peer that has just spoken.
    const std::uint64_t silent = heard > now ? 0 : now - heard;
    if (silent <= SILENCE_LIMIT_SECONDS && peer->send_queue.push_or_refuse(*ping) == PushOutcome::Pushed) {
      ++counts.pinged;
      continue;
    }
    (void)close_peer(*peer);
    ++counts.closed;
  }
  return counts;
}

MonotonicTime next_keep_alive_due(MonotonicTime due, MonotonicTime now) {
  const MonotonicTime next = due + KEEP_ALIVE_PERIOD;
  // With `due` at 100 s, a pass ending at 104 s gives 130 s and one ending at 135 s gives 135 s,
  // so missed periods aren't made up in a burst.
  return next > now ? next : now;
}

void broadcaster_thread(std::shared_ptr<Node> node) {
  RebroadcastCursor cursor;
  IdleRandomXMarks randomx_marks;
  MonotonicTime due = node->clock.monotonic() + KEEP_ALIVE_PERIOD;
  while (!node->is_stopping()) {
    // The stop flag is read four times a second, so a stopping node does not keep this thread
    // (and its node handle) for a whole period.
    while (node->clock.monotonic() < due && !node->is_stopping())
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    if (node->is_stopping()) break;
    (void)keep_alive_pass(*node);
    (void)rebroadcast_pool(*node, cursor);
    (void)release_idle_randomx(*node, randomx_marks);
    due = next_keep_alive_due(due, node->clock.monotonic());
  }
}

Status<IoError> start_broadcaster(const std::shared_ptr<Node>& node) {
  Status<IoError> started = node->threads.start("keep-alive", [node]() { broadcaster_thread(node); });
  if (!started) return Err{spawn_failure(started.error())};
  return {};
}

}  // namespace qmar
