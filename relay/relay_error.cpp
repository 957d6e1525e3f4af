/*
 * Builds the sentence shown for a RelayError, adding the stored detail or layout number where its
 * kind carries one.
 */
#include "relay/relay_error.h"

namespace qmar {

std::string RelayError::text() const {
  switch (kind_) {
    case Kind::Sqlite:
      return "relay store: " + detail_;
    case Kind::InUse:
      return "the relay store is open in another program";
    case Kind::Layout:
      return "the relay store has layout " + std::to_string(found_layout_) + "; this node reads layout " +
             std::to_string(RELAY_LAYOUT);
    case Kind::Damaged:
      return "the relay store is damaged: " + detail_;
    case Kind::Settings:
      return "relay settings: " + detail_;
    case Kind::Random:
      return "the system's random number generator failed";
  }
  // Each kind returns inside the switch, so this is reached only by a value outside the enum.
  return "relay store: unknown error";
}

}  // namespace qmar
