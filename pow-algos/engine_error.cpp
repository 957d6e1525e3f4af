/*
 * Builds and prints the engines' errors as one tagged record. Each factory sets the kind and the
 * fields that kind uses, leaving the others at their defaults, so errors made by the same factory
 * from equal arguments compare equal. The two printing methods switch on the kind to know which
 * fields to read: one gives a sentence, the other a compact form naming the kind.
 */
#include "pow-algos/engine_error.h"

#include "pow-algos/kawpow_engine.h"

namespace qmar {

PowEngineError PowEngineError::randomx(std::string_view message) {
  PowEngineError e;
  e.kind = Kind::RandomX;
  // Stores a view, not a copy, so the characters must outlive the error, as the header's constants
  // do.
  e.message = message;
  return e;
}

PowEngineError PowEngineError::kawpow_height(std::uint64_t height) {
  PowEngineError e;
  e.kind = Kind::KawPowHeight;
  e.height = height;
  return e;
}

PowEngineError PowEngineError::kawpow_alloc(std::uint64_t epoch) {
  PowEngineError e;
  e.kind = Kind::KawPowAlloc;
  e.epoch = epoch;
  return e;
}

PowEngineError PowEngineError::kawpow_epoch(std::uint64_t epoch) {
  PowEngineError e;
  e.kind = Kind::KawPowEpoch;
  e.epoch = epoch;
  return e;
}

PowEngineError PowEngineError::kawpow_wrong_epoch(std::uint64_t height, std::uint64_t context_epoch) {
  PowEngineError e;
  e.kind = Kind::KawPowWrongEpoch;
  e.height = height;
  // Holds the context's epoch, not the one the height belongs to: height 15000 with context epoch
  // 1 prints "height 15000 isn't in epoch 1".
  e.epoch = context_epoch;
  return e;
}

std::string PowEngineError::text() const {
  switch (kind) {
    case Kind::RandomX:
      return "RandomX: " + std::string(message);
    case Kind::KawPowHeight:
      return "KawPow: height " + std::to_string(height) +
             " is beyond the reference's block numbers (2^31)";
    case Kind::KawPowAlloc:
      return "KawPow: the epoch " + std::to_string(epoch) + " context couldn't be allocated";
    case Kind::KawPowEpoch:
      return "KawPow: epoch " + std::to_string(epoch) +
             " is past the last one the reference handles (" +
             std::to_string(KAWPOW_LAST_EPOCH) + ")";
    case Kind::KawPowWrongEpoch:
      return "KawPow: height " + std::to_string(height) + " isn't in epoch " +
             std::to_string(epoch);
  }
  // Reached when the kind holds a value outside the enumeration.
  return "unknown proof-of-work engine error";
}

std::string PowEngineError::debug() const {
  switch (kind) {
    case Kind::RandomX:
      return "RandomX(\"" + std::string(message) + "\")";
    case Kind::KawPowHeight:
      return "KawPowHeight(" + std::to_string(height) + ")";
    case Kind::KawPowAlloc:
      return "KawPowAlloc(" + std::to_string(epoch) + ")";
    case Kind::KawPowEpoch:
      return "KawPowEpoch(" + std::to_string(epoch) + ")";
    case Kind::KawPowWrongEpoch:
      return "KawPowWrongEpoch { height: " + std::to_string(height) +
             ", epoch: " + std::to_string(epoch) + " }";
  }
  return "Unknown";
}

}  // namespace qmar
