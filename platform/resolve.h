// Name resolution through the system resolver.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/socket_address.h"

namespace qmar {

// Every TCP address the system gives for `host` (a name or an address literal), each with
// `port`, in the resolver's order; empty when it does not resolve. Blocks while the
// resolver works.
std::vector<SocketAddress> resolve_host(const std::string& host, std::uint16_t port);

}  // namespace qmar
