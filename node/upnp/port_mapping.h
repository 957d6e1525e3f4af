// Asking a UPnP Internet Gateway Device on the local network to forward a TCP port to this
// node: the router search, the SOAP calls, and the choice of external port and lease.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"
#include "common/socket_address.h"
#include "node/upnp/http_client.h"
#include "node/upnp/upnp_texts.h"

namespace qmar::upnp {

inline constexpr std::size_t DESCRIPTION_MAX = 65'536;
inline constexpr std::size_t SOAP_ANSWER_MAX = 16'384;
inline constexpr std::uint32_t FIRST_LEASE = 3'600;
inline constexpr std::size_t RANDOM_CANDIDATES = 4;

// One forwarding the router accepted.
struct PortMapping {
  GatewayService service;
  std::uint16_t external_port = 0;
  std::uint32_t lease = 0;  // seconds; 0 is permanent
  SocketAddress local;      // IPv4 address and port it forwards to
  friend bool operator==(const PortMapping&, const PortMapping&) = default;
};

// Where the search is sent and whose answers count. Tests aim it at a fake router on
// loopback; nothing else changes it.
struct SearchTarget {
  SocketAddress address = SocketAddress::ipv4({239, 255, 255, 250}, 1900);
  HostFilter allowed;  // private IPv4 addresses when empty
  std::chrono::milliseconds receive_timeout{300};
  std::chrono::milliseconds search_time{3'000};
  int receive_attempts = 32;
};

std::string m_search_datagram(std::string_view device_type);

// The SSDP search from the local IPv4 address, then each new location's description.
// Every wait of these calls ends as soon as `abandon` says so (see http_request).
Result<GatewayService, PortMapError> find_igd(const SocketAddress& local, const SearchTarget& target = {},
                                              const Abandon& abandon = {});

// The action's body POSTed to the control URL; the answer body, or the router's errorCode.
// `sent` and `until` as for http_request.
Result<std::string, PortMapError> soap_call(const GatewayService& service, std::string_view action,
                                            const SoapArguments& arguments, const Abandon& abandon = {},
                                            bool* sent = nullptr, std::optional<MonotonicTime> until = {});
Status<PortMapError> add_port_mapping(const GatewayService& service, std::uint16_t external_port,
                                      const SocketAddress& local, std::uint32_t lease, const Abandon& abandon = {},
                                      bool* sent = nullptr);
// The local port first, then four random ones (from `seed`, drawn from the system when
// absent); a 725 answer retries with a permanent lease, and after the local port fails a
// ":2" service is asked for AddAnyPortMapping once.
//
// A creation given up (`abandon`) while an AddPortMapping waited for its answer leaves the
// router's part unknown: it may have made the forwarding. `unsettled`, when given, is then
// set to that forwarding, for the caller to delete once the router's entry for the port
// shows it leads to this node: the router may have been refusing it (718) because another
// host holds that port, and a router without secure mode deletes any host's forwarding
// when asked. A request cut before it was sent whole is not counted, as the router can't
// have carried it out.
Result<PortMapping, PortMapError> create_port_mapping(const GatewayService& service, const SocketAddress& local,
                                                      std::optional<std::uint64_t> seed = {},
                                                      const Abandon& abandon = {},
                                                      std::optional<PortMapping>* unsettled = nullptr);
// The router's TCP forwarding of `external_port`: where it leads, or why that isn't known
// (no such entry is a refusal, 714). `until` as for delete_port_mapping_on.
Result<MappingEntry, PortMapError> port_mapping_entry(const GatewayService& service, std::uint16_t external_port,
                                                      std::optional<MonotonicTime> until = {});
// Waits for the router until `until` at the latest, when given and sooner than HTTP_DEADLINE.
void delete_port_mapping_on(const GatewayService& service, std::uint16_t external_port,
                            std::optional<MonotonicTime> until = {});

// The random candidate ports of a seed: xorshift64, each port x mod 64511 + 1024.
std::vector<std::uint16_t> candidate_ports(std::uint16_t local_port, std::uint64_t seed);

}  // namespace qmar::upnp
