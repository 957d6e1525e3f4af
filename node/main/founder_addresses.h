// The founder addresses of a seed server (--founder-addrs): daily notes from these
// addresses are booked as founder-run.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/ip_address.h"

namespace qmar {

// The file's addresses, one a line: lines split at line feeds (a carriage return before the
// line feed dropped), white space trimmed from both ends; empty lines and lines beginning
// with "#" skipped. The first line that is no address fails the whole parse.
Result<std::vector<IpAddress>, IpAddressParseError> parse_founder_addresses(std::string_view text);

// The founder set the statistics counter keeps: sorted, each address once.
std::set<IpAddress> founder_address_set(const std::vector<IpAddress>& addresses);

}  // namespace qmar
