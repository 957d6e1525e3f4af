// The "relay-maintenance" thread: every 30 seconds one bounded maintenance run over the
// node's chat relay store (the deposit ring rolled, expired envelopes, tombstones and old
// fetch records swept). It exists only when the node keeps a relay store.
#pragma once

#include <chrono>
#include <memory>

#include "common/result.h"
#include "node/net/node.h"
#include "platform/io_error.h"

namespace qmar {

inline constexpr std::chrono::seconds RELAY_MAINTENANCE_PERIOD = std::chrono::seconds(30);

// The thread body. The stop flag is looked at once a pass, before the sleep: a node that
// stops while the thread sleeps still gets one more run. Results and errors are dropped;
// maintenance never stops the node and never writes to the log.
void relay_maintenance_thread(std::shared_ptr<Node> node);

// Starts the thread when the node holds a relay store; nothing otherwise. "failed to spawn
// thread: ..." when the system cannot create it.
Status<IoError> start_relay_maintenance(const std::shared_ptr<Node>& node);

}  // namespace qmar
