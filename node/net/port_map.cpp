#include "node/net/port_map.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/thread_name.h"

namespace qmar {

namespace {

void write_line(std::FILE* to, std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), to);
  std::fflush(to);
}

void store(PortMapState& state, const upnp::PortMapping& mapping) EXCLUDES(state.mutex) {
  MutexLock lock(state.mutex);
  state.mapping = mapping;
}

std::optional<upnp::PortMapping> take(PortMapState& state) EXCLUDES(state.mutex) {
  MutexLock lock(state.mutex);
  return std::exchange(state.mapping, std::nullopt);
}

void store_unsettled(PortMapState& state, const upnp::PortMapping& mapping) EXCLUDES(state.mutex) {
  MutexLock lock(state.mutex);
  state.unsettled = mapping;
}

}  // namespace

PortMapCalls real_port_map_calls(upnp::Abandon abandon) {
  PortMapCalls calls;
  calls.find = [abandon](const SocketAddress& local) { return upnp::find_igd(local, {}, abandon); };
  calls.create = [abandon](const upnp::GatewayService& s, const SocketAddress& local,
                           std::optional<upnp::PortMapping>& unsettled) {
    return upnp::create_port_mapping(s, local, std::nullopt, abandon, &unsettled);
  };
  calls.add = [abandon](const upnp::GatewayService& s, std::uint16_t port, const SocketAddress& local,
                        std::uint32_t lease) { return upnp::add_port_mapping(s, port, local, lease, abandon); };
  calls.remove = [](const upnp::GatewayService& s, std::uint16_t port, MonotonicTime until) {
    upnp::delete_port_mapping_on(s, port, until);
  };
  calls.entry = [](const upnp::GatewayService& s, std::uint16_t port, MonotonicTime until) {
    return upnp::port_mapping_entry(s, port, until);
  };
  calls.say = [](std::string_view line) { write_line(stdout, line); };
  calls.warn = [](std::string_view line) { write_line(stderr, line); };
  return calls;
}

std::optional<upnp::PortMapping> read_port_mapping(const PortMapState& state) {
  MutexLock lock(state.mutex);
  return state.mapping;
}

void delete_port_mapping(PortMapState& state) {
  std::optional<upnp::PortMapping> held, unsettled;
  {
    MutexLock lock(state.mutex);
    held = std::exchange(state.mapping, std::nullopt);
    unsettled = std::exchange(state.unsettled, std::nullopt);
  }
  // One deadline for every request, so that a router that stalls holds the stop no longer
  // than it would over one: each request gets what those before it left of it.
  // A router that stalls on the held mapping's deletion leaves no time to check and delete
  // the unsettled one: a known trade-off, for a stop that ends in time.
  const MonotonicTime until = system_clock().monotonic() + upnp::HTTP_DEADLINE;
  if (held) state.calls.remove(held->service, held->external_port, until);
  if (!unsettled || (held && held->service == unsettled->service && held->external_port == unsettled->external_port))
    return;
  const std::string port = std::to_string(unsettled->external_port);
  Result<upnp::MappingEntry, upnp::PortMapError> entry =
      state.calls.entry(unsettled->service, unsettled->external_port, until);
  if (!entry) {
    state.calls.warn("port mapping: left the router's port " + port +
                     ", whose forwarding couldn't be confirmed as this node's (" + entry.error().text() + ")\n");
    return;
  }
  const auto& ip = unsettled->local.ip_bytes();
  if (entry->internal_client != ByteArray<4>{ip[0], ip[1], ip[2], ip[3]} ||
      entry->internal_port != unsettled->local.port()) {
    state.calls.warn("port mapping: left the router's port " + port + ", which forwards to another address\n");
    return;
  }
  state.calls.remove(unsettled->service, unsettled->external_port, until);
}

std::uint64_t port_mapping_cycle(Node& node, const SocketAddress& local, PortMapState& state, bool& failed) {
  const PortMapCalls& calls = state.calls;
  const std::optional<upnp::PortMapping> held = read_port_mapping(state);
  Result<upnp::PortMapping, upnp::PortMapError> outcome = Err{upnp::PortMapError::no_router()};
  bool renewed = false;
  if (held) {
    // A failed renewal is not shown: the fresh search that follows decides the cycle.
    if (calls.add(held->service, held->external_port, local, held->lease)) {
      outcome = *held;
      renewed = true;
    }
  }
  std::optional<upnp::PortMapping> unsettled;
  if (!renewed) {
    Result<upnp::GatewayService, upnp::PortMapError> service = calls.find(local);
    outcome = service ? calls.create(*service, local, unsettled) : Err{std::move(service).error()};
  }
  if (!outcome) {
    // A call that failed because the node is stopping says nothing of the router: the mapping
    // held stays held, so the stop's deletion still removes the router's forwarding, and so
    // does one the cut creation may have left there.
    if (node.is_stopping()) {
      if (unsettled) store_unsettled(state, *unsettled);
      return PORT_MAP_RETRY_SECONDS;
    }
    if (!failed)
      calls.warn("port mapping: none (" + outcome.error().text() + "); this node dials out only\n");
    // The router's forwarding, if any, is left to run out; the listening port is advertised.
    if (take(state)) set_listen_port(node, true, local.port());
    failed = true;
    return PORT_MAP_RETRY_SECONDS;
  }
  const upnp::PortMapping& mapping = *outcome;
  if (!held || *held != mapping)
    calls.say("port mapping: the router forwards port " + std::to_string(mapping.external_port) + " to this node\n");
  set_listen_port(node, true, mapping.external_port);
  store(state, mapping);
  failed = false;
  if (mapping.lease == 0) return PERMANENT_RENEWAL_SECONDS;
  const std::uint64_t half = mapping.lease / 2;
  return half < 61 ? SHORTEST_RENEWAL_SECONDS : half;
}

void run_port_mapping(const std::shared_ptr<Node>& node, const SocketAddress& local,
                      const std::shared_ptr<PortMapState>& state) {
  bool failed = false;
  for (;;) {
    if (node->is_stopping()) {
      delete_port_mapping(*state);
      return;
    }
    const std::uint64_t wait = port_mapping_cycle(*node, local, *state, failed);
    const MonotonicTime deadline = node->clock.monotonic() + std::chrono::seconds(wait);
    while (node->clock.monotonic() < deadline && !node->is_stopping())
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

std::shared_ptr<PortMapState> start_port_mapping(const std::shared_ptr<Node>& node, const SocketAddress& local) {
  // A router that stalls would otherwise hold the stop for every call of a cycle (each up
  // to 5 s, a dozen in a cycle that tries every candidate port): past the time the process
  // gives its threads. Weak, since the calls may outlive the node in the state main keeps.
  return start_port_mapping(node, local, real_port_map_calls([weak = std::weak_ptr<Node>(node)] {
                              const std::shared_ptr<Node> n = weak.lock();
                              return !n || n->is_stopping();
                            }));
}

std::shared_ptr<PortMapState> start_port_mapping(const std::shared_ptr<Node>& node, const SocketAddress& local,
                                                 PortMapCalls calls) {
  auto state = std::make_shared<PortMapState>(std::move(calls));
  if (!node->threads.start("port mapping", [node, local, state]() {
        set_current_thread_name("portmap");
        run_port_mapping(node, local, state);
      }))
    state->calls.warn("port mapping: couldn't start its thread\n");
  return state;
}

}  // namespace qmar
