#include "node/net/relay_maintenance.h"

#include <thread>

#include "relay/maintenance.h"

namespace qmar {

void relay_maintenance_thread(std::shared_ptr<Node> node) {
  const MaintenancePause pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  while (!node->is_stopping()) {
    // Slept in short steps against the node's clock, so that a test's clock drives it.
    const MonotonicTime until = node->clock.monotonic() + RELAY_MAINTENANCE_PERIOD;
    // ... and the stop flag read between the steps, so that a stop does not wait a period.
    while (node->clock.monotonic() < until && !node->is_stopping())
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    if (node->is_stopping()) break;
    if (RelayStore* store = node->relay_store())
      (void)maintain_relay_store(*store, node->clock.unix_seconds(), node->clock, pause);
  }
}

Status<IoError> start_relay_maintenance(const std::shared_ptr<Node>& node) {
  if (node->relay_store() == nullptr) return {};
  Status<IoError> started = node->threads.start("relay maintenance", [node]() { relay_maintenance_thread(node); });
  if (!started) return Err{spawn_failure(started.error())};
  return {};
}

}  // namespace qmar
