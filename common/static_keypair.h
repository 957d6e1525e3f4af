// The X25519 static key pair of a node (its identity in the encrypted transport).
#pragma once

#include <string>

#include "common/crypto.h"
#include "common/platform/os_error.h"
#include "common/result.h"

namespace qmar {

// The 32-byte secret followed by its 32-byte public key. The secret is wiped when the
// pair is dropped.
struct StaticKeypair {
  X25519Secret secret{};
  X25519Public public_key{};

  StaticKeypair() = default;
  StaticKeypair(const StaticKeypair&) = default;
  StaticKeypair& operator=(const StaticKeypair&) = default;
  ~StaticKeypair() { secure_wipe(secret.data(), secret.size()); }
};

// The operating system's random source failed.
class RandomnessError {
 public:
  RandomnessError() = default;
  explicit RandomnessError(OsError cause) : cause_(cause) {}
  const OsError& cause() const { return cause_; }
  std::string text() const { return "the system's randomness failed"; }
  std::string debug() const { return "Randomness(" + cause_.debug() + ")"; }

 private:
  OsError cause_;
};

// The pair of a stored secret: the secret copied, its public key computed.
StaticKeypair derive_static_keypair(const X25519Secret& secret);

// A new secret from the operating system's random source and its public key.
Result<StaticKeypair, RandomnessError> generate_static_keypair();

// Eight groups of eight lower-case hex digits separated by single blanks.
std::string format_node_key(const X25519Public& public_key);

}  // namespace qmar
