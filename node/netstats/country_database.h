// The offline country database a seed server places note senders with (MaxMind DB format).
#pragma once

#include <cstdint>
#include <string>

#include "common/result.h"
#include "node/netstats/stats_counter.h"

namespace qmar::netstats {

// Larger than any country database; a file past it is refused rather than read whole.
inline constexpr std::uint64_t COUNTRY_FILE_MAX_BYTES = 512ull << 20;

struct CountryDatabaseError {
  std::string message;  // "couldn't read the country file {}: {}"
  std::string text() const { return message; }
};

// Reads the whole file into memory, so that lookups do no I/O and a file replaced or cut
// short while the node runs changes nothing. The lookup gives the Country record's ISO code
// text, or nothing on any failure; an IPv4-mapped IPv6 address is looked up as the IPv4
// address it stands for. Lookups may run on many threads at once.
Result<CountryLookup, CountryDatabaseError> open_country_database(const std::string& path);

}  // namespace qmar::netstats
