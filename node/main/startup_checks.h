// The decisions start-up makes before and while it starts the services, kept apart from
// the steps that act on them so that each can be checked on its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/socket_address.h"
#include "common/result.h"
#include "consensus/params.h"
#include "node/args.h"
#include "node/rpc/admission.h"
#include "node/start_error.h"

namespace qmar {

// The parameter record in force and the lines start-up prints on standard error about it
// (the format-switch line, or mainnet's development warning).
struct ChosenNetwork {
  std::shared_ptr<const NetworkParams> params;
  std::string name;
  std::string notice;  // empty, or whole lines
};

inline constexpr const char* MAINNET_DEVELOPMENT_WARNING =
    "WARNING: Quillmar is in development. Mainnet parameters are not final and this chain has "
    "no value. Do not send or accept real funds.\n";

// The network named by --network and the record for it, with --regtest-id-switch-height's
// private copy of the regtest record, and the mainnet refusals.
Result<ChosenNetwork, StartError> choose_network(const Args& args);

// Loopback for the merge-mining listener: 127.0.0.0/8, ::1, and ::ffff:127.x.y.z.
bool is_merge_mining_loopback(const SocketAddress& address);

// The merge-mining listener's address check: a non-loopback address fails unless
// --merge-mining-insecure accepts it, in which case the warning text (without its line end)
// is returned for printing once the listener is up.
Result<std::optional<std::string>, StartError> check_merge_mining_address(const Args& args);

// The peer-to-peer listen address: --listen, else 127.0.0.1 on regtest and 0.0.0.0
// elsewhere, on the network's port.
SocketAddress default_listen_address(const Args& args, const NetworkParams& params);

// Loopback for advertising: an IPv4 address whose first octet is 127, or exactly ::1.
bool is_advertise_loopback(const SocketAddress& address);
bool is_unspecified(const SocketAddress& address);

// The address and port to ask the router to map, when one should be asked for at all:
// advertising and UPnP on, not regtest, and a private IPv4 candidate (the bound address, or
// for an unspecified bound address the machine's outbound IPv4 address).
struct PortMappingRequest {
  ByteArray<4> address{};
  std::uint16_t port = 0;
  friend bool operator==(const PortMappingRequest&, const PortMappingRequest&) = default;
};
std::optional<PortMappingRequest> should_try_upnp(const SocketAddress& bound, Network network,
                                                  bool advertise, bool upnp,
                                                  const std::optional<SocketAddress>& local);

}  // namespace qmar

namespace qmar {

// The descriptors the node may hold at once, reconciled with the process's limit at start.
// A connection holds about 3.6 (its socket, the copy its reservation keeps to cut a pending
// handshake, and its threads' wake-ups), counted as 4; an RPC connection 2 while it is
// served, on each of the two RPC listeners; the store its open table files and a few of its
// own; and the node at rest some 24 (listeners, logs, the relay store, the system's own),
// counted twice over.
inline constexpr std::uint64_t DESCRIPTORS_PER_CONNECTION = 4;
inline constexpr std::uint64_t DESCRIPTORS_AT_REST = 48;
inline constexpr std::uint64_t DESCRIPTORS_PER_RPC_LISTENER = 2 * (rpc::CONNECTION_LIMIT + rpc::RESERVED_CONNECTION_LIMIT);
inline constexpr std::uint64_t STORE_DESCRIPTORS_BESIDES_TABLES = 16;
// Below this many inbound connections a node is of little use to the network, and the
// start is refused instead.
inline constexpr std::uint64_t MIN_INBOUND_CONNECTIONS = 8;

// What the node needs with room for `inbound` inbound connections and its outbound ones,
// beside a store that keeps `store_tables` table files open.
std::uint64_t descriptors_needed(std::uint64_t inbound, std::uint64_t store_tables);

struct DescriptorFit {
  std::uint64_t inbound_cap = 0;  // the inbound connections the node accepts at once
  std::string notice;             // empty, or the line saying the cap was lowered to fit
};

// The inbound cap that fits `limit` descriptors (the full cap when it does), or a refusal
// when not even MIN_INBOUND_CONNECTIONS fit.
Result<DescriptorFit, StartError> fit_connections_to(std::uint64_t limit, std::uint64_t store_tables);

}  // namespace qmar
