/*
 * Settles start-up questions from the parsed arguments, socket addresses and the open-file limit,
 * and hands back values or errors for the caller to act on. Choosing a network yields a parameter
 * record behind a shared pointer that never frees it, because the record outlives every handle.
 * The address helpers look at raw address bytes and underlie both loopback tests and the choice of
 * a port mapping. The descriptor arithmetic runs forwards to cost a number of connections, and
 * backwards to find how many fit a limit.
 */
#include "node/main/startup_checks.h"

#include <deque>

#include "node/net/slots.h"

namespace qmar {
namespace {

std::shared_ptr<const NetworkParams> built_in(Network n) {
  // The built-in records live for the whole process; the handle only lends them.
  return std::shared_ptr<const NetworkParams>(&params_for(n), [](const NetworkParams*) {});
}

// The private regtest records made for --regtest-id-switch-height. They live until the
// process ends, as the built-in records do: the node's threads may still read theirs after
// `main` has returned. Made on the main thread only.
std::shared_ptr<const NetworkParams> keep_for_process(NetworkParams params) {
  // A deque keeps references to its elements valid when push_back adds another; a vector would
  // move its records on growth and leave earlier handles dangling.
  static std::deque<NetworkParams> kept;
  kept.push_back(std::move(params));
  return std::shared_ptr<const NetworkParams>(&kept.back(), [](const NetworkParams*) {});
}

// Meaningful for IPv4 only, since an IPv6 address may also begin with the byte 127; callers test
// the family first.
bool first_octet_is_127(const SocketAddress& a) { return a.ip_bytes()[0] == 127; }

bool is_ipv6_loopback(const SocketAddress& a) {
  const auto& b = a.ip_bytes();
  for (std::size_t i = 0; i < 15; ++i)
    if (b[i] != 0) return false;
  return b[15] == 1;
}

// A mapped address is ten zero bytes, two 0xFF bytes, then the four IPv4 octets, so the first
// octet sits at index 12.
bool is_ipv4_mapped_127(const SocketAddress& a) {
  const auto& b = a.ip_bytes();
  for (std::size_t i = 0; i < 10; ++i)
    if (b[i] != 0) return false;
  return b[10] == 0xFF && b[11] == 0xFF && b[12] == 127;
}

bool is_private_ipv4(const ByteArray<4>& ip) {
  return ip[0] == 10 || (ip[0] == 172 && ip[1] >= 16 && ip[1] <= 31) ||
         (ip[0] == 192 && ip[1] == 168);
}

// Takes the first four bytes without looking at the family, so the caller must have established
// is_ipv4.
ByteArray<4> ipv4_of(const SocketAddress& a) {
  return {a.ip_bytes()[0], a.ip_bytes()[1], a.ip_bytes()[2], a.ip_bytes()[3]};
}

}  // namespace

Result<ChosenNetwork, StartError> choose_network(const Args& args) {
  auto network = parse_network_name(args.network);
  if (!network) return Err{start_failure::unknown_network(args.network)};
  ChosenNetwork out;
  out.name = std::string(network_name(*network));
  if (args.regtest_id_switch_height) {
    std::uint64_t h = *args.regtest_id_switch_height;
    // Tested before the height itself, so a zero height on another network gets the regtest-only
    // error.
    if (*network != Network::regtest) return Err{start_failure::switch_height_regtest_only()};
    if (h == 0) return Err{start_failure::switch_height_zero()};
    out.notice = "regtest: header format 5 from height " + std::to_string(h) + "\n";
    out.params = keep_for_process(regtest_params_with_version5_height(h));
    return out;
  }
  if (*network == Network::mainnet) {
    if (args.finality_seed_never_signed) return Err{start_failure::never_signed_on_mainnet()};
    out.notice = MAINNET_DEVELOPMENT_WARNING;
  }
  out.params = built_in(*network);
  return out;
}

bool is_merge_mining_loopback(const SocketAddress& address) {
  if (address.is_ipv4()) return first_octet_is_127(address);
  return is_ipv6_loopback(address) || is_ipv4_mapped_127(address);
}

Result<std::optional<std::string>, StartError> check_merge_mining_address(const Args& args) {
  if (!args.merge_mining_rpc || is_merge_mining_loopback(*args.merge_mining_rpc))
    return std::optional<std::string>();
  // The early return covers an absent address, so the optional holds a value from here on.
  const SocketAddress& addr = *args.merge_mining_rpc;
  if (!args.merge_mining_insecure)
    return Err{start_failure::merge_mining_not_loopback(addr.to_string(), addr.port())};
  return std::optional<std::string>(
      "WARNING: the merge-mining listener on " + addr.to_string() +
      " is reachable from other machines and takes no token (--merge-mining-insecure). Anyone "
      "who can reach it can fetch block templates and submit solutions. Limit it to P2Pool's "
      "machine with a firewall.");
}

SocketAddress default_listen_address(const Args& args, const NetworkParams& params) {
  if (args.listen) return *args.listen;
  if (params.network == Network::regtest) return SocketAddress::ipv4_loopback(params.p2p_port);
  return SocketAddress::ipv4({0, 0, 0, 0}, params.p2p_port);
}

bool is_advertise_loopback(const SocketAddress& address) {
  return address.is_ipv4() ? first_octet_is_127(address) : is_ipv6_loopback(address);
}

bool is_unspecified(const SocketAddress& address) {
  std::size_t n = address.is_ipv4() ? 4 : 16;
  for (std::size_t i = 0; i < n; ++i)
    if (address.ip_bytes()[i] != 0) return false;
  return true;
}

std::optional<PortMappingRequest> should_try_upnp(const SocketAddress& bound, Network network,
                                                  bool advertise, bool upnp,
                                                  const std::optional<SocketAddress>& local) {
  if (!advertise || !upnp || network == Network::regtest) return std::nullopt;
  // Stays empty when there is no IPv4 address to map: an unspecified bound address without a local
  // IPv4 one, or a socket bound to one specific IPv6 address.
  std::optional<ByteArray<4>> candidate;
  if (bound.is_ipv4()) {
    if (first_octet_is_127(bound)) return std::nullopt;
    if (is_unspecified(bound)) {
      if (local && local->is_ipv4()) candidate = ipv4_of(*local);
    } else {
      candidate = ipv4_of(bound);
    }
  } else if (is_unspecified(bound) && local && local->is_ipv4()) {
    candidate = ipv4_of(*local);
  }
  if (!candidate || !is_private_ipv4(*candidate)) return std::nullopt;
  return PortMappingRequest{*candidate, bound.port()};
}

// Linear in `inbound`, which is what lets fit_connections_to invert it with one division.
std::uint64_t descriptors_needed(std::uint64_t inbound, std::uint64_t store_tables) {
  return DESCRIPTORS_AT_REST + 2 * DESCRIPTORS_PER_RPC_LISTENER + STORE_DESCRIPTORS_BESIDES_TABLES + store_tables +
         DESCRIPTORS_PER_CONNECTION * (inbound + MAX_OUTBOUND_RESERVATIONS);
}

Result<DescriptorFit, StartError> fit_connections_to(std::uint64_t limit, std::uint64_t store_tables) {
  const std::uint64_t full = descriptors_needed(MAX_INBOUND_RESERVATIONS, store_tables);
  if (limit >= full) return DescriptorFit{MAX_INBOUND_RESERVATIONS, {}};
  const std::uint64_t least = descriptors_needed(MIN_INBOUND_CONNECTIONS, store_tables);
  if (limit < least)
    return Err{StartError::message("the limit on open files is " + std::to_string(limit) + ", below the " +
                                   std::to_string(least) +
                                   " this node needs at the least; raise it (ulimit -n, or LimitNOFILE= for a "
                                   "service) to " + std::to_string(full) + " or more")};
  // Each DESCRIPTORS_PER_CONNECTION beyond the minimum buys one more connection, rounded down so
  // that the cap never needs more than the limit. With limit = least + 10 the cap is 8 + 10 / 4 =
  // 10. The subtraction cannot wrap, because limits under `least` were refused above.
  const std::uint64_t cap = MIN_INBOUND_CONNECTIONS + (limit - least) / DESCRIPTORS_PER_CONNECTION;
  return DescriptorFit{cap, "WARNING: the limit on open files is " + std::to_string(limit) + ", below the " +
                                std::to_string(full) + " a full set of connections needs; accepting at most " +
                                std::to_string(cap) + " inbound connections instead of " +
                                std::to_string(MAX_INBOUND_RESERVATIONS) + "\n"};
}

}  // namespace qmar
