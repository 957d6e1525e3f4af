/*
 * Turns a WireError into text for logs or tests by switching on its kind and appending only the
 * fields that kind uses.
 */
#include "wire/wire_error.h"

namespace qmar {

std::string WireError::debug() const {
  switch (kind_) {
    case Kind::WrongMagic:
      return "WrongMagic";
    case Kind::TooLarge:
      return "TooLarge(" + std::to_string(number_) + ")";
    case Kind::BadChecksum:
      return "BadChecksum";
    case Kind::UnknownType:
      return "UnknownType(" + std::to_string(number_) + ")";
    case Kind::Decode:
      return "Decode(" + decode_.debug() + ")";
    // The fixed text is quoted as is, without escaping.
    case Kind::NotForProtocol:
      return "NotForProtocol(" + std::to_string(number_) + ", \"" + std::string(what_) + "\")";
  }
  // Reached only if kind_ holds no declared enumerator, since each case returns.
  return "WireError";
}

}  // namespace qmar
