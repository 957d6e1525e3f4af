// The "portmap" thread: keeps a UPnP forwarding of the P2P port alive on the local router,
// advertises the router's external port while it holds one, and removes it at shutdown.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "common/thread_safety.h"
#include "node/net/node.h"
#include "node/upnp/port_mapping.h"

namespace qmar {

inline constexpr std::uint64_t PORT_MAP_RETRY_SECONDS = 600;
inline constexpr std::uint64_t PERMANENT_RENEWAL_SECONDS = 1'800;
inline constexpr std::uint64_t SHORTEST_RENEWAL_SECONDS = 60;

// The router calls the thread makes; the real ones unless a test gives its own.
struct PortMapCalls {
  std::function<Result<upnp::GatewayService, upnp::PortMapError>(const SocketAddress& local)> find;
  // `unsettled` as for upnp::create_port_mapping: what a creation the stop cut short may
  // have left on the router.
  std::function<Result<upnp::PortMapping, upnp::PortMapError>(const upnp::GatewayService&, const SocketAddress&,
                                                              std::optional<upnp::PortMapping>& unsettled)>
      create;
  std::function<Status<upnp::PortMapError>(const upnp::GatewayService&, std::uint16_t, const SocketAddress&,
                                           std::uint32_t)>
      add;
  // Waits for the router until the time given at the latest.
  std::function<void(const upnp::GatewayService&, std::uint16_t, MonotonicTime until)> remove;
  // Where the router's forwarding of the port leads; waits as `remove` does.
  std::function<Result<upnp::MappingEntry, upnp::PortMapError>(const upnp::GatewayService&, std::uint16_t,
                                                                MonotonicTime until)>
      entry;
  // Lines for standard output and standard error.
  std::function<void(std::string_view)> say;
  std::function<void(std::string_view)> warn;
};
// The router calls; the search and the mapping it makes or renews end as soon as
// `abandon` says so, the deletion never (it is what a stop does last).
PortMapCalls real_port_map_calls(upnp::Abandon abandon = {});

// Shared by main and the thread; the mutex is held only to copy, store or take the mapping.
struct PortMapState {
  explicit PortMapState(PortMapCalls c) : calls(std::move(c)) {}
  const PortMapCalls calls;
  mutable Mutex mutex;
  std::optional<upnp::PortMapping> mapping GUARDED_BY(mutex);
  // A forwarding the router may hold though the node never heard it was made: a creation
  // the stop cut short after its request had gone. Deleted with the mapping when the
  // router's entry for its port leads to this node.
  std::optional<upnp::PortMapping> unsettled GUARDED_BY(mutex);
};

std::optional<upnp::PortMapping> read_port_mapping(const PortMapState& state) EXCLUDES(state.mutex);
// Takes the mapping (and an unsettled one) out and asks the router to delete each, within
// one upnp::HTTP_DEADLINE for all; so only the first call sends anything. The unsettled one
// is deleted only when the router's entry for its port leads to its local address and port,
// as the port may be another host's (or another node's of this machine); when that can't
// be confirmed, a warning says the port was left.
void delete_port_mapping(PortMapState& state) EXCLUDES(state.mutex);

// One cycle (renewal, else a new search and mapping); the seconds to wait before the next.
// `failed` tells whether the cycle before failed, and is updated.
std::uint64_t port_mapping_cycle(Node& node, const SocketAddress& local, PortMapState& state, bool& failed)
    EXCLUDES(state.mutex);

// Starts the thread; a thread that can't start is reported and the empty state returned.
std::shared_ptr<PortMapState> start_port_mapping(const std::shared_ptr<Node>& node, const SocketAddress& local,
                                                 PortMapCalls calls);
// The same with the router calls, given up at the node's stop.
std::shared_ptr<PortMapState> start_port_mapping(const std::shared_ptr<Node>& node, const SocketAddress& local);
void run_port_mapping(const std::shared_ptr<Node>& node, const SocketAddress& local,
                      const std::shared_ptr<PortMapState>& state);

}  // namespace qmar
