/*
 * Checks that X25519 key derivation and the grouped key text match known answers, and that two
 * generated pairs differ and have public keys that follow from their secrets.
 */
#include "common/static_keypair.h"

#include <gtest/gtest.h>

namespace qmar {
namespace {

TEST(StaticKeypair, DeriveMatchesRfc7748) {
  // RFC 7748 section 6.1, Alice's key pair.
  auto secret = *array_from_hex<32>("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
  StaticKeypair pair = derive_static_keypair(secret);
  EXPECT_EQ(pair.secret, secret);
  EXPECT_EQ(to_hex(pair.public_key),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  // The node key text is the same 64 hex digits cut into eight groups of eight.
  EXPECT_EQ(format_node_key(pair.public_key),
            "8520f009 8930a754 748b7ddc b43ef75a 0dbf3a0d 26381af4 eba4a98e aa9b4e6a");
}

TEST(StaticKeypair, GeneratedPairsAreFreshAndConsistent) {
  auto a = generate_static_keypair();
  auto b = generate_static_keypair();
  // Both results are dereferenced below, so a failed generation has to end the test here.
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->secret, b->secret);
  EXPECT_EQ(a->public_key, x25519_public_key(a->secret));
  EXPECT_EQ(RandomnessError().text(), "the system's randomness failed");
}

}  // namespace
}  // namespace qmar
