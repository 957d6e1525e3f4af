/*
 * Makes key pairs from a given or a freshly drawn secret, the second by way of the first so that
 * both compute the public key alike, and prints public keys in groups.
 */
#include "common/static_keypair.h"

#include "common/platform/os_random.h"

namespace qmar {

StaticKeypair derive_static_keypair(const X25519Secret& secret) {
  StaticKeypair pair;
  pair.secret = secret;
  pair.public_key = x25519_public_key(pair.secret);
  return pair;
}

Result<StaticKeypair, RandomnessError> generate_static_keypair() {
  X25519Secret drawn;
  auto status = os_random_bytes(drawn.data(), drawn.size());
  if (!status.ok()) {
    // A failed draw may have written some bytes, so the buffer is wiped on this path too.
    secure_wipe(drawn.data(), drawn.size());
    return Err{RandomnessError(status.error())};
  }
  StaticKeypair pair = derive_static_keypair(drawn);
  secure_wipe(drawn.data(), drawn.size());
  return pair;
}

std::string format_node_key(const X25519Public& public_key) {
  std::string hex = to_hex(public_key);
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 8) {
    if (i != 0) out.push_back(' ');
    out.append(hex, i, 8);
  }
  return out;
}

}  // namespace qmar
