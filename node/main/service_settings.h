// The settings start-up makes from the command line and hands to the services: the chat
// relay's limits, the merged-mining payout, the finality seeds' never-signed markers. Each
// is made once, on the main thread, before the service that takes it starts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/address.h"
#include "common/hash.h"
#include "common/result.h"
#include "consensus/params.h"
#include "node/args.h"
#include "relay/relay_limits.h"

namespace qmar {

// The chat relay's limits record is the relay store's (relay/relay_limits.h). The store
// checks it when it opens; start-up only fills it (the two products saturate, so a huge
// --relay-days is refused there rather than wrapping to a small value that would pass).

// The limits for `--relay` with the given option values on `network`.
RelayLimits relay_limits_from(std::uint64_t relay_days, std::uint64_t relay_max_mib,
                              std::uint32_t relay_stamp_bits, Network network);
RelayLimits relay_limits_from(const Args& args, Network network);

// The merged-mining payout: the lock `getauxblock` pays without parameters, and the
// algorithm of merged-mining calls that name none (Scrypt when `default_scrypt`, else
// SHA-256d).
struct AuxPayout {
  std::optional<Hash256> payout_lock;
  bool default_scrypt = false;
  friend bool operator==(const AuxPayout&, const AuxPayout&) = default;
};

// The lock of the `--aux-address` text for the network whose address prefix is given; the
// address parser's own error otherwise.
Result<Hash256, AddressError> parse_aux_address(std::string_view address_prefix,
                                                std::string_view text);

// The payout settings from `--aux-address` (parsed for `params`) and `--auxpow-algo`.
Result<AuxPayout, AddressError> aux_payout_from(const Args& args, const NetworkParams& params);

// With --finality-seed-never-signed on: the path of the seed's ".used" marker when no such
// file exists (the seed is taken as never signed, and the signer creates the marker once it
// signs). Nothing when the switch is off or the marker exists.
std::string used_seed_marker_path(std::string_view seed_path);
std::optional<std::string> seed_used_marker_exists(std::string_view seed_path, bool never_signed);

}  // namespace qmar
