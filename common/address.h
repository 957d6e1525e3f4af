// Addresses: bech32m text (BIP 350) of a 32-byte lock, with the network's prefix over a
// version byte 0 and the lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/hash.h"
#include "common/result.h"

namespace qmar {

struct AddressError {
  enum class Kind : std::uint8_t { Invalid, WrongNetwork, UnsupportedVersion, WrongLength, InvalidPrefix };

  Kind kind = Kind::Invalid;
  std::string expected_prefix;  // WrongNetwork
  std::uint8_t version = 0;     // UnsupportedVersion

  AddressError() = default;
  AddressError(Kind k) : kind(k) {}  // NOLINT: implicit, so `Err{Kind::X}` converts

  std::string text() const;
  friend bool operator==(const AddressError&, const AddressError&) = default;
};

// The text of an AddressError.
std::string display_address_error(const AddressError& e);

// The address of `lock` under `prefix` (lower case); InvalidPrefix when the prefix is not a
// valid bech32 human-readable part.
Result<std::string, AddressError> encode_address(std::string_view prefix, const Hash256& lock);

// The lock an address text names for the network whose prefix is given. Mixed-case text is
// refused as BIP 350 requires; all upper case is accepted.
Result<Hash256, AddressError> parse_address(std::string_view prefix, std::string_view text);

}  // namespace qmar
