// The dial-back a seed server makes for a peer that asks whether its listening port can be
// reached: at most one check per IPv4 /16 or IPv6 /64 a minute, a few per IPv6 /32 and /48,
// and at most 16 connections under way at once.
#pragma once

#include <cstdint>
#include <functional>

#include "common/bytes.h"
#include "common/socket_address.h"
#include "node/net/node.h"

namespace qmar {

inline constexpr std::uint64_t REACHABILITY_KEY_LIFETIME = 59;
inline constexpr std::size_t REACHABILITY_KEYS_MAX = 4'096;
inline constexpr std::uint32_t REACHABILITY_CHECKS_IN_FLIGHT_MAX = 16;
inline constexpr std::size_t REACHABILITY_PER_32_MAX = 16;
inline constexpr std::size_t REACHABILITY_PER_48_MAX = 2;
inline constexpr std::chrono::seconds REACHABILITY_DIAL_TIMEOUT{5};

enum class ReachabilityCheck : std::uint8_t { NotReachable = 0, Reachable = 1, Refused = 2 };

// Whether a TCP connection to the address opens; the real dial unless a test gives its own.
using DialBack = std::function<bool(const SocketAddress&)>;

// The check map's key: the network group [4, a, b] of an IPv4 (or IPv4-mapped) address; 100
// and the /64 prefix of any other IPv6 address.
Bytes reachability_check_key(const SocketAddress& address);

// Dials the peer's IP address at `port` (no lock held while it waits). Refused means no
// answer is sent.
ReachabilityCheck check_peer_reachability(Node& node, const SocketAddress& peer, std::uint16_t port,
                                          std::uint64_t now, const DialBack& dial = {})
    EXCLUDES(node.reachability_checks_mutex);

}  // namespace qmar
